#pragma once
// A JSON object that keeps its keys in insertion order. QJsonObject sorts its keys, but the
// engine's events are read by order ("v" and "type" first), so they are written with this.
#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

class OrderedJson {
 public:
  OrderedJson &add(const QString &key, const QJsonValue &value);

  const QList<QPair<QString, QJsonValue>> &entries() const { return _entries; }
  QJsonValue value(const QString &key) const;  // Undefined when absent
  // Compact text, keys in insertion order: {"v":1,"type":"ack",...}
  QByteArray toBytes() const;

 private:
  QList<QPair<QString, QJsonValue>> _entries;
};
