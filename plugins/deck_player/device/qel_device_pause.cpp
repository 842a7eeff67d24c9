// Pause of a mode's playback, and the operation state that follows it.
#include <obs.h>

#include "app_source.h"
#include "qel_device_state.h"

namespace deck_player {

void QelDevice::SetPause(int mode, bool paused, int channel) {
  switch (mode) {
    case 0:
      s_->live.Pause(paused, channel);
      break;
    case 1:
      if (!SetRecordPause(paused, channel)) return;
      break;
    case 2:
      s_->cloud.Pause(paused, channel);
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

}  // namespace deck_player
