// The record-replay player's answers to the facade: sound, the stop of every channel, the
// recorder lanes a stop frees, the media-file sources, the callbacks, and the cache task's borrow
// of the card source.
#include "record_replay_player.h"

#include <obs.h>

#include <memory>
#include <vector>

#include "local_child_replay.h"
#include "qel_device_state.h"
#include "record_audio_processor.h"

namespace deck_player {

// Applies the facade's sound and stop controls to the running replay and hands out its lanes,
// sources, callbacks and session. State is reached under the lock that guards it, one block per
// lock, so mediaFileMutex and recorderMutex are never held together. Local child replays and event
// callbacks are copied out under their lock and called after it is released.
void RecordReplayPlayer::SetVolume(float gain, int channel) {
  {
    // Play by path: the sound is the first media-file source's.
    std::lock_guard lock(p_.mediaFileMutex);
    const std::vector<MediaFileTrack>& tracks = p_.replay.mediaTracks;
    if (!tracks.empty() && tracks.front().source) obs_source_set_volume(tracks.front().source, gain);
  }
  // The shared pointers keep the local replays alive after recorderMutex is released.
  std::vector<std::shared_ptr<ReplayLocalFileInfo>> locals;
  {
    std::lock_guard lock(p_.recorderMutex);
    RecorderReplayState& n = p_.recorder;
    if (n.audio) n.audio->SetVolume(gain);
    // Channel 3 picks only locals[3]; a value outside 0 to 15, such as -1, picks every local
    // replay present.
    for (int c = 0; c < kPlaybackChannels; ++c)
      if (n.locals[c] && (channel < 0 || channel > 15 || channel == c)) locals.push_back(n.locals[c]);
  }
  for (auto& local : locals) local->SetVolume(gain);
}

void RecordReplayPlayer::SwitchSound(bool enabled, int channel) {
  {
    std::lock_guard lock(p_.mediaFileMutex);
    RecordReplayState& r = p_.replay;
    if (!r.mediaTracks.empty()) {
      r.mediaFileAudio = enabled;
      if (obs_source* first = r.mediaTracks.front().source) {
        obs_source_set_monitoring_type(first, enabled ? OBS_MONITORING_TYPE_MONITOR_ONLY : OBS_MONITORING_TYPE_NONE);
        obs_source_set_volume(first, enabled ? facade_.audioGain[1].load() : 0.0f);
      }
    }
  }
  std::shared_ptr<ReplayLocalFileInfo> local;
  {
    std::lock_guard lock(p_.recorderMutex);
    RecorderReplayState& n = p_.recorder;
    if (n.audio) {
      // Off pauses it; on with remote recorder lanes follows the pause of the channel's lane.
      bool pause = !enabled;
      // With channel 5 in lane 2, lanePause[2] == 255 lets the sound play and another value pauses
      // it; if no lane carries the channel, it plays.
      if (enabled && p_.type.load() == 3 && channel >= 0)
        for (int k = 0; k < 8; ++k)
          if (n.lanes[k] == channel) pause = n.lanePause[k] != 255;
      n.audio->SetPaused(pause);
    }
    if (channel >= 0 && channel < kPlaybackChannels) local = n.locals[channel];
  }
  if (local) local->SetAudioEnabled(enabled);
}

// The flags are cleared before the signal is raised, so a woken task finds them already false.
// This does not wait for the tasks to finish.
void RecordReplayPlayer::EndRun() {
  p_.running = false;
  p_.loading = false;
  p_.recorderActive = false;
  p_.pace.Raise();
}

int64_t RecordReplayPlayer::DropLanes(uint64_t channels) {
  std::lock_guard lock(p_.recorderMutex);
  int64_t lanes = 0;
  for (int k = 0; k < 8; ++k) {
    uint8_t& lane = p_.recorder.lanes[k];
    // 255 marks a free lane and must not reach the shift, which is undefined from 64 up.
    if (lane < kPlaybackChannels && (channels & (uint64_t{1} << lane))) lane = 255;
    // Lane k fills byte k: if lanes 0 and 1 carry channels 2 and 5, the rest are free and
    // `channels` is 4, the result is 0xFFFFFFFFFFFF05FF.
    lanes |= int64_t(lane) << (8 * k);
  }
  return lanes;
}

// The caller must release the references it receives.
void RecordReplayPlayer::AddMediaFileSources(std::vector<std::pair<obs_source*, int>>& sources) {
  std::lock_guard lock(p_.mediaFileMutex);
  for (const MediaFileTrack& t : p_.replay.mediaTracks)
    if (t.source) sources.emplace_back(obs_source_get_ref(t.source), t.track);
}

// The range check guards the array index; a channel outside it answers -1.
int32_t RecordReplayPlayer::LaneOfChannel(int channel) const {
  return channel >= 0 && channel < kPlaybackChannels ? p_.recorder.laneOfChannel[channel].load() : -1;
}

void RecordReplayPlayer::SetCallback(PlaybackEventCallback callback) {
  std::lock_guard lock(p_.callbackMutex);
  p_.callback = std::move(callback);
}

void RecordReplayPlayer::SetRecorderCallback(PlaybackEventCallback callback) {
  std::lock_guard lock(p_.callbackMutex);
  p_.recorderCallback = std::move(callback);
}

PlaybackEventCallback RecordReplayPlayer::Callback() {
  std::lock_guard lock(p_.callbackMutex);
  return p_.callback ? p_.callback : p_.recorderCallback;
}

// The callback runs without callbackMutex, so it may itself set a new callback without deadlock.
void RecordReplayPlayer::Emit(const std::string& event, int64_t a, int64_t b, int32_t channel, int32_t extra) {
  PlaybackEventCallback callback = Callback();
  if (callback) callback(event, a, b, channel, extra);
}

// `load` is written only on success. The pointer carries no reference, so later use goes through
// WithSourceLock, which checks source and load again.
app_source* RecordReplayPlayer::BorrowCardSource(const std::string& file, int64_t& load) {
  std::lock_guard lock(p_.sourceMutex);
  std::lock_guard names(p_.replay.namesMutex);
  if (!p_.replay.source || p_.type.load() != 0 || p_.replay.loadingFile != file) return nullptr;
  load = p_.loads.load();
  return p_.replay.source;
}

// Null while there is no session; the facade keeps ownership.
ReplayRenderSession* RecordReplayPlayer::ExistingSession() {
  std::lock_guard lock(facade_.sessionMutex);
  return facade_.replaySession.get();
}

}  // namespace deck_player
