// Sound controls of a device by mode: volume and the audio switch (the live player keeps the
// live sound itself).
#include <obs.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "local_child_replay.h"
#include "qel_device_state.h"
#include "record_audio_processor.h"

namespace deck_player {

void QelDevice::SetAudioVolume(int mode, int percent, int channel) {
  if (mode < 0 || mode >= kPlaybackModes) return;
  State& s = *s_;
  const int clamped = std::clamp(percent, 0, 150);
  s.audioGain[mode] = float(clamped) / 100.0f;
  if (mode == 1) {
    const float gain = s.audioGain[1].load();
    {
      // Play by path: the sound is the first media-file source's.
      std::lock_guard lock(s.mediaFileMutex);
      if (!s.record.mediaTracks.empty() && s.record.mediaTracks.front().source)
        obs_source_set_volume(s.record.mediaTracks.front().source, gain);
    }
    // The recorder's output and the local child replays of the channel (all of them when the
    // channel is not one).
    std::vector<std::shared_ptr<ReplayLocalFileInfo>> locals;
    {
      std::lock_guard lock(s.recorderMutex);
      if (s.recorderReplay.audio) s.recorderReplay.audio->SetVolume(gain);
      for (int n = 0; n < kPlaybackChannels; ++n)
        if (s.recorderReplay.locals[n] && (channel < 0 || channel > 15 || channel == n))
          locals.push_back(s.recorderReplay.locals[n]);
    }
    for (auto& local : locals) local->SetVolume(gain);
  }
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
  if (mode == 1) {
    std::lock_guard lock(s.mediaFileMutex);
    if (!s.record.mediaTracks.empty()) {
      s.record.mediaFileAudio = enabled;
      if (obs_source* first = s.record.mediaTracks.front().source) {
        obs_source_set_monitoring_type(first, enabled ? OBS_MONITORING_TYPE_MONITOR_ONLY : OBS_MONITORING_TYPE_NONE);
        obs_source_set_volume(first, enabled ? s.audioGain[1].load() : 0.0f);
      }
    }
    std::shared_ptr<ReplayLocalFileInfo> local;
    {
      std::lock_guard lock(s.recorderMutex);
      RecorderReplayState& n = s.recorderReplay;
      if (n.audio) {
        // Off pauses it; on with remote recorder lanes follows the pause of the channel's lane.
        bool pause = !enabled;
        if (enabled && s.recordType.load() == 3 && channel >= 0)
          for (int k = 0; k < 8; ++k)
            if (s.recorderLanes[k] == channel) pause = s.recorderLanePause[k] != 255;
        n.audio->SetPaused(pause);
      }
      if (channel >= 0 && channel < kPlaybackChannels) local = n.locals[channel];
    }
    if (local) local->SetAudioEnabled(enabled);
  }
  std::lock_guard lock(s.stateMutex);
  if (s.current.operationId != 0) {
    s.current.audioEnabled = enabled;
    s.operations[s.current.operationId] = s.current;
  }
}

}  // namespace deck_player
