#pragma once
// The frame payloads of scene sharing (the payload of a type-3 packet), little-endian, packed:
//   "PSTX" descriptor of a shared GPU texture, exactly 40 bytes;
//   "PFRM" CPU frame, a 40-byte header followed by the pixels (red, green, blue, alpha).
// The two headers place the frame number and time at different offsets; both are kept as peers
// read them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace deck_player::share {

constexpr size_t kFrameHeaderSize = 40;

struct Descriptor {
  uint16_t version = 0;
  uint16_t kind = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t handle = 0;
  uint32_t bufferIndex = 0;
  uint64_t frameNumber = 0;
  uint64_t timeMs = 0;
};

struct CpuFrame {
  uint16_t version = 0;
  uint16_t kind = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint64_t frameNumber = 0;
  uint64_t timeMs = 0;
  uint32_t byteCount = 0;
  const uint8_t* pixels = nullptr;  // inside the payload it was read from
};

std::vector<uint8_t> BuildDescriptor(const Descriptor& d);
// Tight rows of width x 4 bytes. False (nothing built) when the byte count does not fit 32 bits.
bool BuildCpuFrame(const uint8_t* rgba, uint32_t width, uint32_t height, uint64_t frameNumber, uint64_t timeMs,
                   std::vector<uint8_t>* out);

// The payload begins "PSTX" and is exactly 40 bytes.
bool ReadDescriptor(const std::vector<uint8_t>& payload, Descriptor* out);
// The payload begins "PFRM" and holds at least the header.
bool ReadCpuFrame(const std::vector<uint8_t>& payload, CpuFrame* out);
// A CPU frame a consumer may take: version 1, kind 1, a size, a byte count of exactly stride x
// height that the payload holds, and rows of at least width x 4 bytes (all without overflow).
bool CpuFrameUsable(const CpuFrame& frame, size_t payloadSize);
// The frame's rows into width x 4-byte tight rows (`out` holds width x height x 4 bytes).
void CopyTightRows(const CpuFrame& frame, uint8_t* out);

// Wall-clock milliseconds since 1970-01-01 UTC.
uint64_t WallClockMs();

}  // namespace deck_player::share
