#pragma once
// One CGI reply (or a wait that timed out) and how its "key=value;" text becomes a map.
#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// Text to text in insertion order; the first occurrence of a key wins.
class OrderedTextMap {
 public:
  bool insert(const QString &key, const QString &value);  // false when the key was there
  std::optional<QString> value(const QString &key) const;
  bool contains(const QString &key) const { return value(key).has_value(); }
  const std::vector<std::pair<QString, QString>> &pairs() const { return pairs_; }
  size_t size() const { return pairs_.size(); }
  bool isEmpty() const { return pairs_.empty(); }
  QString toText() const;  // "{a: 1, b: 2}"

 private:
  std::vector<std::pair<QString, QString>> pairs_;
};

struct CommandResult {
  bool ok = false;
  int replyNumber = 0;
  std::optional<QByteArray> data;

  OrderedTextMap getMap() const;
  // UTF-8 when the bytes are UTF-8, else GBK; malformed sequences become U+FFFD.
  static QString getString2(const QByteArray &bytes);
};

namespace UTF8Check {
bool isUtf8Format(const QByteArray &bytes);
}

// GBK bytes to text through iconv; each byte as the character of its code when iconv is missing.
QString decodeGbk(const QByteArray &bytes);
