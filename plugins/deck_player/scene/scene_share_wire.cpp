/*
 * Writes and parses the two 40-byte frame headers one byte at a time, so neither the host's byte
 * order nor struct padding affects the layout. The builders fill a vector that becomes a packet's
 * payload. On the other side a reader checks magic and size and copies the fields out,
 * CpuFrameUsable then checks those fields against the payload size, and CopyTightRows comes last
 * because it checks nothing itself. No state is shared between calls.
 */
#include "scene_share_wire.h"

#include <chrono>
#include <cstring>

namespace deck_player::share {
namespace {

// The lowest byte goes first: 0x0102 is stored as 02 01.
void Put16(uint8_t* at, uint16_t v) {
  for (int i = 0; i < 2; ++i) at[i] = uint8_t(v >> (8 * i));
}
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = uint8_t(v >> (8 * i));
}
uint16_t Get16(const uint8_t* at) { return uint16_t(at[0] | (at[1] << 8)); }
uint32_t Get32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(at[i]) << (8 * i);
  return v;
}
uint64_t Get64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(at[i]) << (8 * i);
  return v;
}

}  // namespace

std::vector<uint8_t> BuildDescriptor(const Descriptor& d) {
  std::vector<uint8_t> out(kFrameHeaderSize);
  memcpy(out.data(), "PSTX", 4);
  Put16(&out[4], 1);
  Put16(&out[6], 1);
  Put32(&out[8], d.width);
  Put32(&out[12], d.height);
  Put32(&out[16], d.handle);
  Put32(&out[20], 0);
  Put64(&out[24], d.frameNumber);
  Put64(&out[32], d.timeMs);
  return out;
}

bool BuildCpuFrame(const uint8_t* rgba, uint32_t width, uint32_t height, uint64_t frameNumber, uint64_t timeMs,
                   std::vector<uint8_t>* out) {
  const uint64_t stride = uint64_t(width) * 4;
  const uint64_t count = stride * height;
  // The stride test must come first: count can wrap 64 bits only when stride already exceeds 32
  // bits. A 1920 x 1080 frame has stride 7680 and count 8294400.
  if (stride > 0xFFFFFFFFu || count > 0xFFFFFFFFu) return false;
  out->resize(kFrameHeaderSize + size_t(count));
  uint8_t* p = out->data();
  memcpy(p, "PFRM", 4);
  Put16(p + 4, 1);
  Put16(p + 6, 1);
  Put32(p + 8, width);
  Put32(p + 12, height);
  Put32(p + 16, uint32_t(stride));
  Put64(p + 20, frameNumber);
  Put64(p + 28, timeMs);
  Put32(p + 36, uint32_t(count));
  // A zero width or height still builds a bare header, without touching rgba; CpuFrameUsable
  // refuses such a frame.
  if (count) memcpy(p + kFrameHeaderSize, rgba, size_t(count));
  return true;
}

bool ReadDescriptor(const std::vector<uint8_t>& payload, Descriptor* out) {
  if (payload.size() != kFrameHeaderSize || memcmp(payload.data(), "PSTX", 4) != 0) return false;
  const uint8_t* p = payload.data();
  out->version = Get16(p + 4);
  out->kind = Get16(p + 6);
  out->width = Get32(p + 8);
  out->height = Get32(p + 12);
  out->handle = Get32(p + 16);
  out->bufferIndex = Get32(p + 20);
  out->frameNumber = Get64(p + 24);
  out->timeMs = Get64(p + 32);
  return true;
}

bool ReadCpuFrame(const std::vector<uint8_t>& payload, CpuFrame* out) {
  // The size test guards the memcmp and the fixed-offset reads below. The claimed byteCount is not
  // compared with the payload here.
  if (payload.size() < kFrameHeaderSize || memcmp(payload.data(), "PFRM", 4) != 0) return false;
  const uint8_t* p = payload.data();
  out->version = Get16(p + 4);
  out->kind = Get16(p + 6);
  out->width = Get32(p + 8);
  out->height = Get32(p + 12);
  out->stride = Get32(p + 16);
  out->frameNumber = Get64(p + 20);
  out->timeMs = Get64(p + 28);
  out->byteCount = Get32(p + 36);
  out->pixels = p + kFrameHeaderSize;
  return true;
}

bool CpuFrameUsable(const CpuFrame& f, size_t payloadSize) {
  if (f.version != 1 || f.kind != 1 || f.byteCount == 0 || f.width == 0 || f.height == 0) return false;
  if (uint64_t(payloadSize) != uint64_t(f.byteCount) + kFrameHeaderSize) return false;
  // 64-bit products of 32-bit values: no overflow.
  if (uint64_t(f.stride) < uint64_t(f.width) * 4) return false;
  // With the size test above, this keeps each row inside the payload: 2 x 2 pixels at stride 12
  // need byteCount 24 and a 64-byte payload.
  return uint64_t(f.stride) * f.height == f.byteCount;
}

void CopyTightRows(const CpuFrame& f, uint8_t* out) {
  const size_t row = size_t(f.width) * 4;
  // At width 2 and stride 12, row 1 is read from offset 12 and written to offset 8.
  for (uint32_t y = 0; y < f.height; ++y) memcpy(out + size_t(y) * row, f.pixels + size_t(y) * f.stride, row);
}

uint64_t WallClockMs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace deck_player::share
