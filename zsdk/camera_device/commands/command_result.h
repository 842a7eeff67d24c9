#pragma once
// One CGI reply (or a wait that timed out) and how its "key=value;" text becomes a map.
#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Text to text in insertion order; the first occurrence of a key wins. Copies share the pairs
// until one of them is changed, so a large reply's map is handed on without copying it.
class OrderedTextMap {
 public:
  bool insert(const QString &key, const QString &value);  // false when the key was there
  std::optional<QString> value(const QString &key) const;
  bool contains(const QString &key) const;
  const std::vector<std::pair<QString, QString>> &pairs() const;
  size_t size() const { return data_ ? data_->pairs.size() : 0; }
  bool isEmpty() const { return size() == 0; }
  QString toText() const;  // "{a: 1, b: 2}"

 private:
  struct Data {
    std::vector<std::pair<QString, QString>> pairs;
    QHash<QString, size_t> index;  // key to its place in `pairs`
  };
  static std::shared_ptr<Data> _made(Data data);
  std::shared_ptr<Data> data_;
};

struct CommandResult {
  bool ok = false;
  int replyNumber = 0;
  std::optional<QByteArray> data;
  // The map of `data` when it was parsed already (off the UI thread, for a large reply).
  std::optional<OrderedTextMap> parsed;

  OrderedTextMap getMap() const;
  // The map of a reply's text.
  static OrderedTextMap parse(const QByteArray &bytes);
  // UTF-8 when the bytes are UTF-8, else GBK; malformed sequences become U+FFFD.
  static QString getString2(const QByteArray &bytes);
};

namespace UTF8Check {
bool isUtf8Format(const QByteArray &bytes);
}

// GBK bytes to text through iconv; each byte as the character of its code when iconv is missing.
QString decodeGbk(const QByteArray &bytes);
