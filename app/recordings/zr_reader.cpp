/*
 * Finds the records of a recording by their four-byte mark and yields them one at a time, from
 * memory or from a file read in blocks. ZrWalker::next looks for a plausible head, asks _view for
 * the whole record and returns a view into it; readZr and readZrSound walk memory, so their views
 * point into the caller's bytes. zrTimesOf skips the walk and searches backwards from the file's
 * end. nextStartCode is the search on which forEachNal and splitNals rest.
 */
#include "app/recordings/zr_reader.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace {

constexpr qint64 kHead = 40;
constexpr unsigned char kMark[4] = {0x55, 0xAA, 0x15, 0xA8};

// Goes through unsigned bytes, so no sign bit spreads and the machine's byte order does not
// matter: 10 00 00 01 gives 0x01000010.
quint32 _le32(const char *at) {
  const auto *b = reinterpret_cast<const unsigned char *>(at);
  return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

qint64 _le64(const char *at) {
  quint64 value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | quint8(at[i]);
  return qint64(value);
}

int _channel(quint8 layout, quint8 channel) {
  if (layout == 0x90) return channel;
  // Both bytes must agree: layout 0x85 with channel byte 2 gives 2, but with channel byte 3 it
  // falls through to 0.
  if (layout >= 0x83 && layout < 0x83 + 8 && layout - 0x83 == channel) return channel;
  return 0;
}

bool _markAt(QByteArrayView bytes, qsizetype at) {
  return at >= 0 && at + 4 <= bytes.size() && std::memcmp(bytes.data() + at, kMark, 4) == 0;
}

}  // namespace

std::optional<ZrTimes> zrTimesOf(const QString &path, qint64 tailBytes) {
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray head = in.read(kHead);
  if (head.size() < kHead || !_markAt(head, 0)) return std::nullopt;
  const qint64 size = in.size();
  // At least one head is read, and a file shorter than the tail is read from its start.
  const qint64 from = std::max<qint64>(0, size - std::max<qint64>(tailBytes, kHead));
  if (!in.seek(from)) return std::nullopt;
  const QByteArray tail = in.read(size - from);
  // The last head whose record ends where the tail ends or where another head begins: a mark
  // inside a payload hardly ever passes that.
  for (qsizetype at = tail.size() - kHead; at >= 0; --at) {
    if (!_markAt(tail, at)) continue;
    // Summed in 64 bits, so a damaged length cannot wrap: a head at 100 with length 60 ends at
    // 200.
    const qint64 end = qint64(at) + kHead + qint64(_le32(tail.constData() + at + 16));
    if (end > tail.size()) continue;
    // With fewer than four bytes left, only that much of the mark is compared, so a next head that
    // is just being written still confirms this record.
    const qsizetype rest = qsizetype(std::min<qint64>(4, tail.size() - end));
    if (rest > 0 && std::memcmp(tail.constData() + end, kMark, size_t(rest)) != 0) continue;
    return ZrTimes{_le64(head.constData() + 32), _le64(tail.constData() + at + 32)};
  }
  return std::nullopt;
}

namespace zr_detail {

qsizetype nextStartCode(const unsigned char *bytes, qsizetype size, qsizetype from) {
  // A start code ends in the byte 01: look for those and check the two zeros before.
  qsizetype at = from + 2;
  while (at < size) {
    const void *one = std::memchr(bytes + at, 1, size_t(size - at));
    if (!one) return -1;
    const qsizetype end = static_cast<const unsigned char *>(one) - bytes;
    // Starting at from + 2 keeps both looks back inside the range. For 00 00 00 01 searched from
    // 0, the 01 is at 3 and the result is 1.
    if (bytes[end - 1] == 0 && bytes[end - 2] == 0) return end - 2;
    at = end + 1;
  }
  return -1;
}

}  // namespace zr_detail

ZrWalker::ZrWalker(QByteArrayView bytes) : memory_(bytes), size_(bytes.size()) {}

ZrWalker::ZrWalker(int fd, qint64 size, QString name, qint64 blockBytes)
    : fd_(fd), size_(size), block_(std::max<qint64>(blockBytes, 1)), name_(std::move(name)) {}

// From a file, the pointer holds only until the next call, which may shift or enlarge the buffer;
// from memory it points straight into the caller's bytes.
const char *ZrWalker::_view(qint64 at, qint64 count) {
  if (at < 0 || count < 0 || at + count > size_) return nullptr;
  if (fd_ < 0) return memory_.data() + at;
  if (at >= bufferAt_ && at + count <= bufferAt_ + buffered_) return buffer_.data() + (at - bufferAt_);
  // Refill from `at`, keeping what is buffered from there on.
  const qint64 want = std::min(std::max(count, block_), size_ - at);
  // With offsets 0 to 99 buffered and `at` 80, the last 20 bytes move to the front and reading
  // goes on at offset 100. The two ranges can overlap, hence memmove.
  qint64 kept = 0;
  if (at >= bufferAt_ && at < bufferAt_ + buffered_) {
    kept = bufferAt_ + buffered_ - at;
    std::memmove(buffer_.data(), buffer_.data() + (at - bufferAt_), size_t(kept));
  }
  if (qint64(buffer_.size()) < want) buffer_.resize(size_t(want));
  bufferAt_ = at;
  buffered_ = kept;
  while (buffered_ < want) {
    const ssize_t got = ::pread(fd_, buffer_.data() + buffered_, size_t(want - buffered_), off_t(at + buffered_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      throw std::runtime_error(
          ("cannot read " + name_ + ": " + QString::fromLocal8Bit(std::strerror(errno))).toStdString());
    if (got == 0) break;  // the file became shorter: its end is here now
    buffered_ += got;
  }
  if (buffered_ < count) {
    // Remembering the shorter size makes later calls end instead of reading past the end again.
    size_ = at + buffered_;
    return nullptr;
  }
  return buffer_.data();
}

std::optional<ZrRecord> ZrWalker::next() {
  while (at_ + kHead <= size_) {
    const char *head = _view(at_, kHead);
    if (!head) return std::nullopt;
    if (std::memcmp(head, kMark, 4) != 0) {
      ++at_;  // resynchronise after damaged bytes
      continue;
    }
    const quint32 length = _le32(head + 16);
    // An empty record ends the walk; it is not stepped over like damage.
    if (length == 0) break;
    if (length > kZrMaxPayload) {
      // Moves on by one byte, not by the claimed length, so a true head inside that span is still
      // found.
      ++at_;
      continue;
    }
    const qint64 end = at_ + kHead + length;
    if (end > size_) break;  // the writer was cut off mid-record
    // This call may move the buffer and leave `head` dangling, so the fields below are read from
    // `whole`.
    const char *whole = _view(at_, kHead + length);
    if (!whole) break;
    ZrRecord record{quint8(whole[4]), _le64(whole + 32), _channel(quint8(whole[20]), quint8(whole[26])),
                    QByteArrayView(whole + kHead, qsizetype(length))};
    at_ = end;
    return record;
  }
  // Ends the walk for good: further calls return nothing.
  at_ = size_;
  return std::nullopt;
}

QList<QByteArrayView> splitNals(QByteArrayView payload) {
  QList<QByteArrayView> units;
  forEachNal(payload, [&units](QByteArrayView nal) { units.append(nal); });
  return units;
}

QList<ZrFrame> readZr(QByteArrayView file) {
  QList<ZrFrame> frames;
  ZrWalker walker(file);
  while (const std::optional<ZrRecord> record = walker.next()) {
    // The channel is not looked at, so pictures of all channels come mixed, in file order.
    if (record->type != kZrH264Key && record->type != kZrH264Other) continue;
    QList<QByteArrayView> nals = splitNals(record->payload);
    if (!nals.isEmpty()) frames.append(ZrFrame{record->type == kZrH264Key, record->timeMs, std::move(nals)});
  }
  return frames;
}

QList<ZrSound> readZrSound(QByteArrayView file) {
  QList<ZrSound> sounds;
  ZrWalker walker(file);
  while (const std::optional<ZrRecord> record = walker.next())
    if (record->type == kZrAlaw) sounds.append(ZrSound{record->timeMs, record->payload});
  return sounds;
}
