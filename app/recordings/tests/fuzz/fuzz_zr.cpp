// Recording files of any shape through the reader and the MP4 builder.
#include "app/recordings/zr_to_mp4.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
  const QList<ZrFrame> frames = readZr(bytes);
  const QList<ZrSound> sounds = readZrSound(bytes);
  if (const std::optional<Mp4Result> mp4 = buildMp4(frames, sounds); mp4 && mp4->bytes.size() < 8)
    __builtin_trap();
  for (const ZrFrame &frame : frames)
    for (QByteArrayView nal : frame.nals)
      if ((quint8(nal[0]) & 0x1F) == 7) {
        try {
          spsSize(nal);
        } catch (const SpsError &) {
        }
      }
  return 0;
}
