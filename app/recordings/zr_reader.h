#pragma once

// Reads the native recording files (".zr": camera frame records back to back, each with the
// 40-byte head that carries the 8-byte time stamp). Nothing here fails on bad bytes: they are
// skipped, and a broken tail ends the reading.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

// One H.264 access unit: its NAL units without start codes, in payload order (never empty).
struct ZrFrame {
  bool key = false;
  qint64 timeMs = 0;
  QList<QByteArrayView> nals;
};

// One chunk of G.711 A-law sound at 8000 Hz (one byte a sample).
struct ZrSound {
  qint64 timeMs = 0;
  QByteArrayView bytes;
};

// One whole record; the payload is a view that the walker keeps valid until it moves on.
struct ZrRecord {
  quint8 type = 0;
  qint64 timeMs = 0;
  // The camera channel (lens or recorder child) of the record, from head bytes 20 and 26: 0x83 + c
  // with c (below 8) in byte 26, or 0x90 with the sensor in byte 26; any other layout is channel 0.
  int channel = 0;
  QByteArrayView payload;
};

enum : quint8 { kZrH264Key = 0, kZrH264Other = 1, kZrAlaw = 7 };

// A head that claims a longer payload is damage, not a frame (the media plugin's reader takes no
// longer record either): the walk looks for the next head after it.
constexpr quint32 kZrMaxPayload = 16 * 1024 * 1024;

// Walks the records of a recording in memory or in a file. From a file it reads in blocks, so its
// memory stays within a block and the longest record whatever the file's length.
class ZrWalker {
 public:
  // Views point into `bytes`, which must outlive them.
  explicit ZrWalker(QByteArrayView bytes);
  // The first `size` bytes of the open file `fd` (the caller's), read `blockBytes` at a time (more
  // for a longer record); a read error throws std::runtime_error naming `name`.
  ZrWalker(int fd, qint64 size, QString name, qint64 blockBytes = 4 * 1024 * 1024);

  std::optional<ZrRecord> next();

 private:
  // `count` bytes from file offset `at`, contiguous; null past the end.
  const char *_view(qint64 at, qint64 count);

  QByteArrayView memory_;
  int fd_ = -1;
  qint64 size_ = 0;
  qint64 block_ = 0;
  QString name_;
  std::vector<char> buffer_;
  qint64 bufferAt_ = 0;
  qint64 buffered_ = 0;
  qint64 at_ = 0;
};

// The time stamp of the first record of a recording file that may still be written, and that of
// its last whole record (a record the writer is still writing, or a cut tail, is passed over);
// none when the file holds no whole record or cannot be read. Reads the head and at most
// `tailBytes` at the end: the recorder looks at it on the UI thread every 100 ms while a recording
// ends.
struct ZrTimes {
  qint64 firstMs = 0;
  qint64 lastMs = 0;
};
std::optional<ZrTimes> zrTimesOf(const QString &path, qint64 tailBytes = 1024 * 1024);

QList<ZrFrame> readZr(QByteArrayView file);
QList<ZrSound> readZrSound(QByteArrayView file);

// Calls `take` with each NAL unit of an Annex B byte stream, in order; bytes before the first
// start code are dropped, only one zero byte before a start code belongs to it (00 00 00 01),
// and an empty unit is never taken.
template <typename Take>
void forEachNal(QByteArrayView payload, Take take);

// The units forEachNal takes, as a list.
QList<QByteArrayView> splitNals(QByteArrayView payload);

// ---- implementation ---------------------------------------------------------------------------

namespace zr_detail {
// The offset of the first start code (00 00 01) at or after `from`, else -1.
qsizetype nextStartCode(const unsigned char *bytes, qsizetype size, qsizetype from);
}  // namespace zr_detail

template <typename Take>
void forEachNal(QByteArrayView payload, Take take) {
  const auto *b = reinterpret_cast<const unsigned char *>(payload.data());
  const qsizetype size = payload.size();
  qsizetype code = zr_detail::nextStartCode(b, size, 0);
  while (code >= 0) {
    const qsizetype open = code + 3;
    code = zr_detail::nextStartCode(b, size, open);
    qsizetype end = code >= 0 ? code : size;
    if (code >= 0 && open < end && b[end - 1] == 0) --end;
    if (open < end) take(payload.sliced(open, end - open));
  }
}
