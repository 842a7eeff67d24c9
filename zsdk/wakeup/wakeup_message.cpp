/*
 * Builds a signed JSON message as text, member by member, so the order of adding is the order on
 * the wire. sign() appends to the same list that signedText() copies and toJson() writes, so it
 * has to come after the other add() calls and before toFrame(): a member added later would be sent
 * but not covered by the signature.
 */
#include "zsdk/wakeup/wakeup_message.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtEndian>

#include <algorithm>

namespace {

QString _text(const WakeupMessage::Value &value) {
  if (const auto *text = std::get_if<QString>(&value)) return *text;
  return QString::number(std::get<int64_t>(value));
}

// A JSON string literal.
QByteArray _quoted(const QString &text) {
  QString out = QStringLiteral("\"");
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u == '"' || u == '\\')
      out += QLatin1Char('\\') + c;
    else if (u < 0x20)
      out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
    else
      out += c;
  }
  return (out + QLatin1Char('"')).toUtf8();
}

}  // namespace

WakeupMessage &WakeupMessage::add(const QString &name, Value value) {
  members_.emplace_back(name, std::move(value));
  return *this;
}

WakeupMessage &WakeupMessage::sign(const QString &accessKey, const QString &signKey, int64_t timestamp, int sign) {
  add(QStringLiteral("AccessKey"), accessKey);
  add(QStringLiteral("timestamp"), timestamp);
  add(QStringLiteral("sign"), int64_t(sign));
  // Comes last, so the three members above are part of the signed text.
  add(QStringLiteral("signature"), signatureOf(signedText(), signKey));
  return *this;
}

WakeupMessage &WakeupMessage::sign(const QString &accessKey, const QString &signKey) {
  return sign(accessKey, signKey, QDateTime::currentSecsSinceEpoch(), int(QRandomGenerator::global()->bounded(9999)));
}

QString WakeupMessage::signedText() const {
  // A copy is sorted, which leaves the sending order alone. Adding event=getStatus and then did=x
  // gives didxeventgetStatus; AccessKey sorts ahead of both, as capitals have lower code units.
  std::vector<std::pair<QString, Value>> sorted;
  for (const auto &member : members_)
    if (member.first != QLatin1String("signature")) sorted.push_back(member);
  // QString orders by UTF-16 code units.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  QString text;
  for (const auto &[name, value] : sorted) text += name + _text(value);
  return text;
}

QString WakeupMessage::signatureOf(const QString &signedText, const QString &signKey) {
  const QByteArray mac =
      QMessageAuthenticationCode::hash(signedText.toUtf8(), signKey.toUtf8(), QCryptographicHash::Sha1);
  return QString::fromLatin1(mac.toBase64());
}

QByteArray WakeupMessage::toJson() const {
  QByteArray out = "{";
  bool first = true;
  for (const auto &[name, value] : members_) {
    if (!first) out += ",";
    first = false;
    out += _quoted(name) + ":";
    if (const auto *text = std::get_if<QString>(&value))
      out += _quoted(*text);
    else
      out += QByteArray::number(qlonglong(std::get<int64_t>(value)));
  }
  return out + "}";
}

QByteArray WakeupMessage::toFrame() const {
  const QByteArray json = toJson();
  QByteArray frame(4, '\0');
  // Counts the UTF-8 bytes of the JSON, without the prefix itself: {"event":"register"} is 20
  // bytes, so the prefix is 00 00 00 14.
  qToBigEndian<quint32>(quint32(json.size()), frame.data());
  return frame + json;
}
