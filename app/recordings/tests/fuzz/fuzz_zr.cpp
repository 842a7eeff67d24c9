// Recording files of any shape through the reader and both passes of the MP4 builder, in memory
// and through a file in blocks (the way a conversion reads).
#include "app/recordings/zr_to_mp4.h"

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <set>
#include <unistd.h>

namespace {

// The input as a file (in memory), walked in blocks: the same records as from memory. Gives the
// channels the records name.
std::set<int> _walkFile(const QByteArray &bytes) {
  std::set<int> channels;
  static const int file = memfd_create("zr_mp4_fuzz", 0);
  if (file < 0 || ftruncate(file, 0) != 0 || pwrite(file, bytes.constData(), size_t(bytes.size()), 0) != bytes.size())
    return channels;
  // The times of a file still being written, with tails that end anywhere in a record.
  const QString path = QStringLiteral("/proc/self/fd/%1").arg(file);
  if (const std::optional<ZrTimes> times = zrTimesOf(path, 1 + bytes.size() % 97); times && !zrTimesOf(path))
    __builtin_trap();
  // Blocks that end anywhere in a record, by the input's size.
  ZrWalker fromFile(file, bytes.size(), QString(), 1 + bytes.size() % 173);
  ZrWalker fromMemory(bytes);
  for (;;) {
    const std::optional<ZrRecord> a = fromFile.next(), b = fromMemory.next();
    if (a.has_value() != b.has_value()) __builtin_trap();
    if (!a) break;
    if (a->type != b->type || a->timeMs != b->timeMs || a->channel != b->channel || a->payload != b->payload)
      __builtin_trap();
    channels.insert(a->channel);
  }
  return channels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
  const QList<ZrFrame> frames = readZr(bytes);
  const QList<ZrSound> sounds = readZrSound(bytes);
  try {
    if (const std::optional<Mp4Result> mp4 = buildMp4(bytes); mp4 && mp4->bytes.size() < 8) __builtin_trap();
  } catch (const std::runtime_error &) {
    __builtin_trap();  // the same bytes twice: the second pass must find what the first did
  }
  if (!frames.isEmpty()) (void)alignSound(sounds, frames.front().timeMs, 2000);
  for (const ZrFrame &frame : frames)
    for (QByteArrayView nal : frame.nals)
      if ((quint8(nal[0]) & 0x1F) == 7) {
        try {
          spsSize(nal);
        } catch (const SpsError &) {
        }
      }
  // Each further channel's MP4, as a conversion makes them.
  for (const int channel : _walkFile(bytes)) {
    if (channel == 0) continue;
    try {
      if (const std::optional<Mp4Result> mp4 = buildMp4(bytes, channel); mp4 && mp4->bytes.size() < 8) __builtin_trap();
    } catch (const std::runtime_error &) {
      __builtin_trap();
    }
  }
  return 0;
}
