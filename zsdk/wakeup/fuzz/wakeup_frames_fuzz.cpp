// A wake-up server's bytes as they come off the connection, cut into reads of any size: the
// frame reader must give the same texts as one pass over the whole stream and stop at an
// over-long length. A message written back with a decoded text as a member must frame and read
// back to the same JSON, which parses to that text.
//
// Input: byte 0 seeds the read sizes; the rest is the stream.
#include <cstdint>
#include <cstdlib>

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QtEndian>

#include <algorithm>

#include "zsdk/wakeup/socket_data.h"
#include "zsdk/wakeup/wakeup_message.h"

namespace {

// The frames of the whole stream in one pass, as the wire format defines them.
QStringList OnePass(const QByteArray& stream, bool* tooLong) {
  QStringList texts;
  qsizetype at = 0;
  while (stream.size() - at >= 4) {
    const quint32 length = qFromBigEndian<quint32>(stream.constData() + at);
    if (length > SocketData::kMaxFrame) {
      *tooLong = true;
      break;
    }
    if (stream.size() - at - 4 < qsizetype(length)) break;
    if (length > 0) texts << QString::fromUtf8(stream.constData() + at + 4, qsizetype(length));
    at += 4 + qsizetype(length);
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t seed = data[0] | 1u;
  const QByteArray stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

  SocketData reader;
  QStringList texts;
  bool tooLong = false;
  for (qsizetype at = 0; at < stream.size() && !tooLong;) {
    seed = seed * 1103515245u + 12345u;
    const qsizetype n = std::min<qsizetype>(1 + qsizetype((seed >> 16) % 64), stream.size() - at);
    texts += reader.push(stream.mid(at, n), &tooLong);
    at += n;
  }
  bool expectTooLong = false;
  const QStringList expected = OnePass(stream, &expectTooLong);
  if (tooLong != expectTooLong || texts != expected) std::abort();
  if (tooLong && reader.buffered() != 0) std::abort();  // the reader starts again empty

  for (const QString& text : texts) {
    // Written back, framed and read again: the same JSON, which parses to the same text.
    const QByteArray frame = WakeupMessage().add(QStringLiteral("event"), text).toFrame();
    SocketData again;
    const QStringList back = again.push(frame);
    const QByteArray json = WakeupMessage().add(QStringLiteral("event"), text).toJson();
    if (back.size() != 1 || back.front().toUtf8() != json) std::abort();
    const QJsonDocument parsed = QJsonDocument::fromJson(json);
    if (!parsed.isObject() || parsed.object().value(QStringLiteral("event")).toString() != text) std::abort();
  }
  return 0;
}
