#include "app/recordings/zr_reader.h"

#include <cstring>

namespace {

constexpr qsizetype kHead = 40;
constexpr unsigned char kMark[4] = {0x55, 0xAA, 0x15, 0xA8};
enum : quint8 { kH264Key = 0, kH264Other = 1, kAlaw = 7 };

quint32 _le32(const char *at) {
  const auto *b = reinterpret_cast<const unsigned char *>(at);
  return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

qint64 _le64(const char *at) {
  quint64 value = 0;
  for (int i = 7; i >= 0; --i)
    value = value << 8 | quint8(at[i]);
  return qint64(value);
}

// Walks the records; `take` sees the type, the time stamp and the payload of each whole record.
template <typename Take> void _scan(QByteArrayView file, Take take) {
  const char *data = file.data();
  const qsizetype size = file.size();
  qsizetype at = 0;
  while (at + kHead <= size) {
    if (std::memcmp(data + at, kMark, 4) != 0) {
      ++at;  // resynchronise after damaged bytes
      continue;
    }
    const quint32 length = _le32(data + at + 16);
    if (length == 0)
      break;
    const qint64 end = qint64(at) + kHead + length;
    if (end > size)
      break;  // the writer was cut off mid-record
    take(quint8(data[at + 4]), _le64(data + at + 32), QByteArrayView(data + at + kHead, qsizetype(length)));
    at = qsizetype(end);
  }
}

}  // namespace

QList<QByteArrayView> splitNals(QByteArrayView payload) {
  QList<QByteArrayView> units;
  const auto *b = reinterpret_cast<const unsigned char *>(payload.data());
  const qsizetype size = payload.size();
  qsizetype open = -1;
  qsizetype i = 0;
  while (i + 2 < size) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (open >= 0) {
        // Only one zero byte before a start code belongs to it (00 00 00 01).
        const qsizetype end = open < i && b[i - 1] == 0 ? i - 1 : i;
        if (open < end)
          units.append(payload.sliced(open, end - open));
      }
      i += 3;
      open = i;
    } else {
      ++i;
    }
  }
  if (open >= 0 && open < size)
    units.append(payload.sliced(open));
  return units;
}

QList<ZrFrame> readZr(QByteArrayView file) {
  QList<ZrFrame> frames;
  _scan(file, [&](quint8 type, qint64 timeMs, QByteArrayView payload) {
    if (type != kH264Key && type != kH264Other)
      return;
    QList<QByteArrayView> nals = splitNals(payload);
    if (!nals.isEmpty())
      frames.append(ZrFrame{type == kH264Key, timeMs, std::move(nals)});
  });
  return frames;
}

QList<ZrSound> readZrSound(QByteArrayView file) {
  QList<ZrSound> sounds;
  _scan(file, [&](quint8 type, qint64 timeMs, QByteArrayView payload) {
    if (type == kAlaw)
      sounds.append(ZrSound{timeMs, payload});
  });
  return sounds;
}
