#include "draw_size.h"

#include <algorithm>

namespace ppcs {
namespace {
// A source no renderer reported for this long is not drawn: its next renderer may want any size.
constexpr uint64_t kForgetNs = 1'000'000'000;
// Readers and reporters take the clock before the lock: a reading may be a little older.
bool Forgotten(uint64_t nowNs, uint64_t lastNs) { return nowNs > lastNs && nowNs - lastNs > kForgetNs; }
}  // namespace

bool DrawSize::Counts(const Entry& e, uint64_t nowNs) const {
  return e.perPicture ? !Forgotten(nowNs, e.reportNs) : e.pass >= previousPass_;
}

void DrawSize::Report(const void* renderer, uint64_t pass, uint32_t width, uint32_t height,
                      uint64_t nowNs, bool perPicture) {
  std::lock_guard lock(mutex_);
  if (Forgotten(nowNs, lastReportNs_)) {
    entries_.clear();
    newestPass_ = previousPass_ = 0;
  }
  lastReportNs_ = std::max(lastReportNs_, nowNs);
  // A renderer drawing per picture reports between passes: it moves no pass on.
  if (!perPicture && pass > newestPass_) {
    previousPass_ = newestPass_;
    newestPass_ = pass;
  }
  const bool full = width == 0 || height == 0;
  const Entry entry{renderer, pass, full, width, height, perPicture, nowNs};
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.renderer == renderer; });
  if (it == entries_.end()) {
    entries_.push_back(entry);
  } else if (perPicture) {
    *it = entry;  // its newest picture's size
  } else if (it->pass < pass) {
    // A new pass of this renderer: its earlier size (another layout, a zoom) no longer counts.
    *it = entry;
  } else if (it->pass == pass) {
    // The same pass draws the source once more (its cell, then zoomed over the cell).
    it->full = it->full || full;
    it->width = std::max(it->width, width);
    it->height = std::max(it->height, height);
  }
  // A renderer that left off drawing the source (hidden, another layout) is forgotten.
  std::erase_if(entries_, [&](const Entry& e) { return !Counts(e, nowNs); });
}

DrawSize::Drawn DrawSize::Current(uint64_t nowNs) {
  std::lock_guard lock(mutex_);
  Drawn drawn;
  if (entries_.empty() || Forgotten(nowNs, lastReportNs_)) return drawn;
  for (const Entry& e : entries_) {
    if (!Counts(e, nowNs)) continue;
    if (e.full) return {Kind::kFull, 0, 0};
    drawn.width = std::max(drawn.width, e.width);
    drawn.height = std::max(drawn.height, e.height);
  }
  if (drawn.width > 0 && drawn.height > 0) drawn.kind = Kind::kLimited;
  return drawn;
}

}  // namespace ppcs
