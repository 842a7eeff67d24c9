#include "pass_pacing.h"

#include <algorithm>

namespace deck_player {

void PassPacing::Observe(uint64_t frame, const std::vector<uint64_t>& pictures) {
  // A frame not observed (nobody looked) may have replaced a waiting picture for its own reason.
  const bool next = observed_ && frame == frame_ + 1;
  if (parts_.size() != pictures.size()) {
    parts_.assign(pictures.size(), Part{});
    for (size_t i = 0; i < pictures.size(); ++i) parts_[i].picture = pictures[i];
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    Part& part = parts_[i];
    if (part.picture == pictures[i]) continue;
    if (part.waiting && next) ++skipped_;
    if (next && part.changed) {
      std::rotate(part.gaps, part.gaps + kGapsKept - 1, part.gaps + kGapsKept);
      part.gaps[0] = uint8_t(std::min<uint64_t>(frame - part.changedAt, 255));
    }
    part.picture = pictures[i];
    part.changedAt = frame;
    part.changed = true;
    part.waiting = true;
  }
  frame_ = frame;
  observed_ = true;
}

bool PassPacing::Due() const {
  bool waiting = false;
  for (const Part& part : parts_) {
    if (!part.waiting) continue;
    waiting = true;
    // The shortest gap of late: the next picture may come that soon after this one. A picture
    // that came later than that may be followed by one on time: it waits for nothing.
    const uint8_t shortest = *std::min_element(part.gaps, part.gaps + kGapsKept);
    const uint64_t waited = frame_ - part.changedAt;
    if (shortest == 0 || part.gaps[0] > shortest || waited + 1 >= shortest || waited >= kMostWaitFrames) return true;
  }
  // A change the pacing did not see come (the parts were just laid out anew) is drawn at once.
  return !waiting;
}

void PassPacing::Drawn() {
  for (Part& part : parts_) part.waiting = false;
}

}  // namespace deck_player
