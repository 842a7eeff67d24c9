/*
 * Holds one owned AVFrame per name in a sorted map, under one mutex. Keep and Last first drop what
 * is older than kKeep, so ageing needs no timer, but an idle store holds its pictures until the
 * next such call.
 */
#include "carried_pictures.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace deck_player {

CarriedPictures::~CarriedPictures() { Clear(); }

void CarriedPictures::DropOldLocked(Clock::time_point now) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (now - it->second.at <= kKeep) {
      ++it;
      continue;
    }
    av_frame_free(&it->second.frame);
    it = kept_.erase(it);
  }
}

void CarriedPictures::Keep(const std::string& name, AVFrame* frame, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  DropOldLocked(now);
  if (!frame) return;
  Kept& kept = kept_[name];
  // Frees the picture being replaced; for a new name it is null, which av_frame_free accepts.
  av_frame_free(&kept.frame);
  kept = {frame, now};
}

AVFrame* CarriedPictures::Last(const std::string& name, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  DropOldLocked(now);
  const auto it = kept_.find(name);
  // The clone references the same pixel buffers, which thus outlive the entry if it is dropped
  // here.
  return it == kept_.end() ? nullptr : av_frame_clone(it->second.frame);
}

void CarriedPictures::Forget(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  // The map is sorted, so names sharing a prefix stand together, starting at lower_bound.
  for (auto it = kept_.lower_bound(prefix); it != kept_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    av_frame_free(&it->second.frame);
    it = kept_.erase(it);
  }
}

void CarriedPictures::Clear() {
  std::lock_guard lock(mutex_);
  for (auto& [name, kept] : kept_) av_frame_free(&kept.frame);
  kept_.clear();
}

size_t CarriedPictures::Size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace deck_player
