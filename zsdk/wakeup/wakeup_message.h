#pragma once
// One message to a wake-up server: members kept in the order they were added (the servers read
// the JSON text as written), signed with the deployment's keys and framed for the wire.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <variant>
#include <vector>

class WakeupMessage {
 public:
  using Value = std::variant<QString, int64_t>;

  WakeupMessage &add(const QString &name, Value value);

  // Adds "AccessKey", "timestamp" (seconds since 1970, UTC), "sign" (0..9998) and then
  // "signature": Base64 of the HMAC-SHA1, keyed with `signKey`, of every other member's name and
  // value in ascending name order.
  WakeupMessage &sign(const QString &accessKey, const QString &signKey, int64_t timestamp, int sign);
  WakeupMessage &sign(const QString &accessKey, const QString &signKey);

  // The text that is signed: name then value, for all members but "signature", sorted by name.
  QString signedText() const;
  static QString signatureOf(const QString &signedText, const QString &signKey);

  QByteArray toJson() const;
  // A 4-byte big-endian length, then the JSON text.
  QByteArray toFrame() const;

 private:
  std::vector<std::pair<QString, Value>> members_;
};
