#include "core/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// QJsonDocument writes only arrays and objects, so a single value goes through a one-element
// array and the brackets come off again.
QByteArray _valueText(const QJsonValue &value) {
  const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

}  // namespace

OrderedJson &OrderedJson::add(const QString &key, const QJsonValue &value) {
  _entries.append({key, value});
  return *this;
}

QJsonValue OrderedJson::value(const QString &key) const {
  for (const auto &entry : _entries)
    if (entry.first == key) return entry.second;
  return QJsonValue(QJsonValue::Undefined);
}

QByteArray OrderedJson::toBytes() const {
  QByteArray out = "{";
  for (qsizetype i = 0; i < _entries.size(); ++i) {
    if (i) out += ',';
    out += _valueText(QJsonValue(_entries[i].first));
    out += ':';
    out += _valueText(_entries[i].second);
  }
  out += '}';
  return out;
}
