#include "app/recordings/zr_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace {

constexpr qint64 kHead = 40;
constexpr unsigned char kMark[4] = {0x55, 0xAA, 0x15, 0xA8};

quint32 _le32(const char *at) {
  const auto *b = reinterpret_cast<const unsigned char *>(at);
  return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

qint64 _le64(const char *at) {
  quint64 value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | quint8(at[i]);
  return qint64(value);
}

}  // namespace

namespace zr_detail {

qsizetype nextStartCode(const unsigned char *bytes, qsizetype size, qsizetype from) {
  // A start code ends in the byte 01: look for those and check the two zeros before.
  qsizetype at = from + 2;
  while (at < size) {
    const void *one = std::memchr(bytes + at, 1, size_t(size - at));
    if (!one) return -1;
    const qsizetype end = static_cast<const unsigned char *>(one) - bytes;
    if (bytes[end - 1] == 0 && bytes[end - 2] == 0) return end - 2;
    at = end + 1;
  }
  return -1;
}

}  // namespace zr_detail

ZrWalker::ZrWalker(QByteArrayView bytes) : _memory(bytes), _size(bytes.size()) {}

ZrWalker::ZrWalker(int fd, qint64 size, QString name, qint64 blockBytes)
    : _fd(fd), _size(size), _block(std::max<qint64>(blockBytes, 1)), _name(std::move(name)) {}

const char *ZrWalker::_view(qint64 at, qint64 count) {
  if (at < 0 || count < 0 || at + count > _size) return nullptr;
  if (_fd < 0) return _memory.data() + at;
  if (at >= _bufferAt && at + count <= _bufferAt + _buffered) return _buffer.data() + (at - _bufferAt);
  // Refill from `at`, keeping what is buffered from there on.
  const qint64 want = std::min(std::max(count, _block), _size - at);
  qint64 kept = 0;
  if (at >= _bufferAt && at < _bufferAt + _buffered) {
    kept = _bufferAt + _buffered - at;
    std::memmove(_buffer.data(), _buffer.data() + (at - _bufferAt), size_t(kept));
  }
  if (qint64(_buffer.size()) < want) _buffer.resize(size_t(want));
  _bufferAt = at;
  _buffered = kept;
  while (_buffered < want) {
    const ssize_t got = ::pread(_fd, _buffer.data() + _buffered, size_t(want - _buffered), off_t(at + _buffered));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      throw std::runtime_error(
          ("cannot read " + _name + ": " + QString::fromLocal8Bit(std::strerror(errno))).toStdString());
    if (got == 0) break;  // the file became shorter: its end is here now
    _buffered += got;
  }
  if (_buffered < count) {
    _size = at + _buffered;
    return nullptr;
  }
  return _buffer.data();
}

std::optional<ZrRecord> ZrWalker::next() {
  while (_at + kHead <= _size) {
    const char *head = _view(_at, kHead);
    if (!head) return std::nullopt;
    if (std::memcmp(head, kMark, 4) != 0) {
      ++_at;  // resynchronise after damaged bytes
      continue;
    }
    const quint32 length = _le32(head + 16);
    if (length == 0) break;
    if (length > kZrMaxPayload) {
      ++_at;
      continue;
    }
    const qint64 end = _at + kHead + length;
    if (end > _size) break;  // the writer was cut off mid-record
    const char *whole = _view(_at, kHead + length);
    if (!whole) break;
    ZrRecord record{quint8(whole[4]), _le64(whole + 32), QByteArrayView(whole + kHead, qsizetype(length))};
    _at = end;
    return record;
  }
  _at = _size;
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
