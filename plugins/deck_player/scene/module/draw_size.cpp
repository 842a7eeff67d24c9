#include "draw_size.h"

#include <algorithm>

namespace ppcs {
namespace {
// A renderer drawing per picture counts until the renderers drawing every frame have drawn this
// many passes without a picture of it: a second of the wall's frames. Counted in passes, not in
// time: on a busy machine passes come seconds apart, and the sizes must hold meanwhile.
constexpr uint64_t kPerPicturePasses = 30;
}  // namespace

bool DrawSize::Counts(const Entry& e) const {
  return e.perPicture ? passCount_ - e.passCount <= kPerPicturePasses : e.pass >= previousPass_;
}

void DrawSize::Report(const void* renderer, uint64_t pass, uint32_t width, uint32_t height, bool perPicture) {
  std::lock_guard lock(mutex_);
  // A renderer drawing per picture reports between passes: it moves no pass on.
  if (!perPicture && pass > newestPass_) {
    previousPass_ = newestPass_;
    newestPass_ = pass;
    ++passCount_;
  }
  const bool full = width == 0 || height == 0;
  const Entry entry{renderer, pass, full, width, height, perPicture, passCount_};
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.renderer == renderer; });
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
  std::erase_if(entries_, [&](const Entry& e) { return !Counts(e); });
}

DrawSize::Drawn DrawSize::Current() {
  std::lock_guard lock(mutex_);
  Drawn drawn;
  for (const Entry& e : entries_) {
    if (e.full) return {Kind::kFull, 0, 0};
    drawn.width = std::max(drawn.width, e.width);
    drawn.height = std::max(drawn.height, e.height);
  }
  if (drawn.width > 0 && drawn.height > 0) drawn.kind = Kind::kLimited;
  return drawn;
}

}  // namespace ppcs
