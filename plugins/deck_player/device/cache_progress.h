#pragma once
// Progress of a recorder download: the recorder reports the time stamp it has reached, and
// 0x0FFFFFFF when the stretch is done.
#include <algorithm>
#include <cstdint>

namespace deck_player {

inline constexpr int64_t kRecorderDone = 0x0FFFFFFF;

// Percent of a stretch of `size` (its duration) from the first value seen, `start`.
inline int RecorderProgressPercent(int64_t value, int64_t start, int64_t size) {
  if (value == kRecorderDone) return 100;
  if (size <= 0) return 0;
  const int64_t done = std::clamp<int64_t>(value - start, 0, size);
  return int(std::min<int64_t>(done * 100 / size, 100));
}

}  // namespace deck_player
