#pragma once
// The colour camera_sim paints behind a device's frame-number blocks, so that a test can tell on
// the wall which camera a cell shows. A device's colour follows from its id; the lower half of a
// stitched picture and the child channels of a recorder take the next colours of the palette.
// camera_sim names them in its "listening" line (color=#RRGGBB, lower=..., child0=...).
#include <cstdint>
#include <cstdio>
#include <string>

namespace camera_sim {

struct Rgb {
  int r, g, b;
};

inline constexpr Rgb kPalette[] = {
    {200, 40, 40},  {40, 170, 60},  {50, 80, 210}, {210, 170, 30}, {170, 50, 190}, {30, 170, 180},
    {230, 110, 30}, {110, 200, 40}, {130, 90, 60}, {220, 80, 140}, {70, 130, 110}, {90, 60, 160},
};
inline constexpr int kPaletteSize = int(sizeof(kPalette) / sizeof(kPalette[0]));

inline int colourIndex(const std::string &deviceId) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : deviceId) hash = (hash ^ c) * 16777619u;
  return int(hash % uint32_t(kPaletteSize));
}

// `shift` 0 is the device's own colour; 1 the lower half of a stitched picture; 1 + c child c.
inline Rgb deviceColour(const std::string &deviceId, int shift = 0) {
  return kPalette[(colourIndex(deviceId) + shift) % kPaletteSize];
}

inline std::string colourName(Rgb c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", c.r & 0xFF, c.g & 0xFF, c.b & 0xFF);
  return text;
}

}  // namespace camera_sim
