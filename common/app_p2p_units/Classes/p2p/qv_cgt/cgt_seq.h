#pragma once
// 16-bit packet and frame numbers of the channel transport: they run 0..65534 and wrap to 0;
// 65535 never travels and marks an empty entry of the seen ring.
#include <cstdint>

namespace cgt_seq {

inline constexpr uint16_t kEmpty = 65535;
inline constexpr uint16_t kLast = 65534;
inline constexpr int kOlderWindow = 60000;

inline constexpr uint16_t next(uint16_t s) { return s >= kLast ? 0 : uint16_t(s + 1); }

// a is older than b: within a window of 60000 either way round the wrap.
inline constexpr bool older(uint16_t a, uint16_t b) {
  if (a < b) return b - a < kOlderWindow;
  if (a > b) return a - b > kOlderWindow;
  return false;
}

// Steps from b forward to a, not counting the skipped value 65535.
inline constexpr int distance(uint16_t b, uint16_t a) {
  int d = uint16_t(a - b);
  return a < b ? d - 1 : d;
}

inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void wr32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace cgt_seq
