// Sound controls of a device by mode: volume and the audio switch (the live player keeps the
// live sound itself).
#include <algorithm>

#include "qel_device_state.h"

namespace deck_player {

void QelDevice::SetAudioVolume(int mode, int percent, int channel) {
  if (mode < 0 || mode >= kPlaybackModes) return;
  State& s = *s_;
  const int clamped = std::clamp(percent, 0, 150);
  s.audioGain[mode] = float(clamped) / 100.0f;
  if (mode == 1) s.record.SetVolume(s.audioGain[1].load(), channel);
  if (mode == 0) s.live.FollowGain();
  std::lock_guard lock(s.stateMutex);
  if (s.current.operationId != 0) {
    s.current.audioVolume = clamped;
    s.operations[s.current.operationId] = s.current;
  }
}

void QelDevice::SwitchAudio(int mode, bool enabled, int channel) {
  if (mode < 0 || mode >= kPlaybackModes) return;
  State& s = *s_;
  s.audioEnabled[mode] = enabled;
  s.audioChannel[mode] = channel;
  if (mode == 1) s.record.SwitchSound(enabled, channel);
  std::lock_guard lock(s.stateMutex);
  if (s.current.operationId != 0) {
    s.current.audioEnabled = enabled;
    s.operations[s.current.operationId] = s.current;
  }
}

}  // namespace deck_player
