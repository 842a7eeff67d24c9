#pragma once
// The channel sets of "livePlay": what its intent covers and which wall positions its start hands
// to the device.
#include <cstdint>
#include <vector>

namespace deck_player {

// Requested channels (element 2): negative means all 16, otherwise the low 16 bits.
inline uint64_t LiveRequestedMask(int64_t requested) { return requested < 0 ? 0xFFFFu : uint64_t(requested) & 0xFFFFu; }

// The intent covers the scope (element 4) when given, else the requested channels, else all.
inline uint64_t LiveIntentScope(int64_t requested, int64_t scope) {
  if (scope >= 0) return uint64_t(scope) & 0xFFFFu;
  return LiveRequestedMask(requested);
}

// Positions of channels outside the effective mask, and beyond channel 15, become -1.
inline std::vector<int32_t> LivePositionsFor(std::vector<int32_t> positions, uint64_t effective) {
  for (size_t i = 0; i < positions.size(); ++i)
    if (i >= 16 || !(effective & (uint64_t{1} << i))) positions[i] = -1;
  return positions;
}

}  // namespace deck_player
