/*
 * Turns reads of any size into whole frame texts by keeping unfinished bytes, and the length once
 * it is known, from one push to the next.
 */
#include "zsdk/wakeup/socket_data.h"

#include <QtEndian>

QStringList SocketData::push(const QByteArray &bytes, bool *tooLong) {
  buffer_.append(bytes);
  QStringList texts;
  for (;;) {
    if (!length_) {
      if (buffer_.size() < 4) break;
      length_ = qFromBigEndian<quint32>(buffer_.constData());
      if (*length_ > kMaxFrame) {
        if (tooLong) *tooLong = true;
        clear();
        break;
      }
    }
    // The prefix stays buffered until its body is in: a length of 5 needs 9 bytes.
    if (buffer_.size() < qsizetype(*length_) + 4) break;
    if (*length_ > 0) texts << QString::fromUtf8(buffer_.constData() + 4, qsizetype(*length_));
    buffer_.remove(0, qsizetype(*length_) + 4);
    length_.reset();
  }
  return texts;
}

void SocketData::clear() {
  buffer_.clear();
  length_.reset();
}
