// Pause of a mode's playback, and the operation state that follows it.
#include <obs.h>

#include "app_source.h"
#include "qel_device_state.h"

namespace deck_player {

void QelDevice::SetPause(int mode, bool paused, int channel) {
  auto setBits = [&](std::atomic<int64_t>& value, int64_t all) {
    int64_t old = value.load(), next;
    do {
      if (channel < 0)
        next = paused ? all : 0;
      else if (channel < kPlaybackChannels)
        next = paused ? (old | (int64_t{1} << channel)) : (old & ~(int64_t{1} << channel));
      else
        next = old;
    } while (!value.compare_exchange_weak(old, next));
    return old != next;
  };
  switch (mode) {
    case 0:
      if (setBits(s_->livePauseMask, 0xFFFFFFFF))
        blog(LOG_INFO, "Live play pause flag: %lld", static_cast<long long>(s_->livePauseMask));
      break;
    case 1:
      if (!SetRecordPause(paused, channel)) return;
      break;
    case 2:
      setBits(s_->cloudPauseValue, 255);
      blog(LOG_INFO, "Cloud play pause flag: %ld", static_cast<long>(s_->cloudPauseValue));
      {
        std::lock_guard lock(s_->cloudSourceMutex);
        if (s_->cloud.source) app_source_pause(s_->cloud.source, paused);
        if (s_->cloud.recovery) app_source_pause(s_->cloud.recovery, paused);
      }
      break;
    default:
      blog(LOG_WARNING, "Invalid mode: %d", mode);
      return;
  }
  // Only the current operation of this mode, and only while it runs: live view begins no
  // operation, so a live pause must not mark a replay paused (or a stopped one playing).
  const uint64_t operation = ResolvePlaybackOperation(0, mode);
  if (operation == 0) return;
  PlaybackStateSnapshot snapshot = QueryPlaybackState(operation);
  if (snapshot.lifecycle != kLifecycleStarting && snapshot.lifecycle != kLifecyclePlaying &&
      snapshot.lifecycle != kLifecyclePaused)
    return;
  UpdatePlaybackState(operation, paused ? kLifecyclePaused : kLifecyclePlaying, 0, std::string(), snapshot.sourceActive,
                      snapshot.hasVideoFrame, paused, channel, -1);
}

int64_t QelDevice::LivePauseMask() const { return s_->livePauseMask; }

}  // namespace deck_player
