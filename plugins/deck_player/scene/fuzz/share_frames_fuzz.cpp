// The frame payload a sharing producer sends a consumer (a type-3 packet's payload): a texture
// descriptor or a CPU frame. Whatever the bytes, a frame a consumer may take must lie inside the
// payload, and its rows copy into a buffer of width x height x 4 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "scene_share_wire.h"

using namespace deck_player::share;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> payload(data, data + size);
  Descriptor descriptor;
  if (ReadDescriptor(payload, &descriptor) && payload.size() != kFrameHeaderSize) std::abort();
  CpuFrame frame;
  if (!ReadCpuFrame(payload, &frame) || !CpuFrameUsable(frame, payload.size())) return 0;
  const uint8_t* end = payload.data() + payload.size();
  if (frame.pixels < payload.data() || uint64_t(end - frame.pixels) < frame.byteCount) std::abort();
  std::vector<uint8_t> tight(size_t(frame.width) * frame.height * 4);
  CopyTightRows(frame, tight.data());
  return 0;
}
