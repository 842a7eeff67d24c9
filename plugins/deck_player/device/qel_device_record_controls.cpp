// Controls of the record-replay player: pause and speed, and the signals of play by path's
// media-file tracks (first picture, end of all tracks).
#include <obs.h>

#include <algorithm>
#include <string>

#include "app_source.h"
#include "local_child_replay.h"
#include "qel_device_state.h"
#include "record_audio_processor.h"
#include "record_replay_player.h"
#include "scene/video_layout_manager.h"

namespace deck_player {

// Tries the kinds of replay in turn: open media-file tracks, type 3, type 4, then the single
// source. The result tells these paths apart and doesn't report success: false means media-file
// tracks took the call, and they pause together whatever the channel; the other paths return true
// even when the channel matches nothing.
bool RecordReplayPlayer::Pause(bool paused, int channel) {
  RecordReplayState& r = p_.replay;
  {
    std::lock_guard lock(p_.mediaFileMutex);
    if (!r.mediaTracks.empty()) {
      for (const MediaFileTrack& t : r.mediaTracks)
        if (t.source) obs_source_media_play_pause(t.source, paused);
      return false;
    }
  }
  const int32_t type = p_.type.load();
  if (type == 3) {
    // Recorder lanes: byte k holds k while lane k is paused, 255 while it plays.
    RecorderReplayState& n = p_.recorder;
    std::lock_guard lock(p_.recorderMutex);
    // Channel -1 writes all eight bytes; pausing channel 3 writes 3 into lanePause[3] and leaves
    // the other seven as they were.
    for (int k = 0; k < 8; ++k)
      if (channel == -1 || channel == k) n.lanePause[k] = paused ? uint8_t(k) : uint8_t(255);
    // The recorder's audio output pauses with its lane.
    if (n.audio && (channel == -1 || (channel >= 0 && channel < 8 && int8_t(n.lanes[channel]) == n.audioChannel)))
      n.audio->SetPaused(paused);
    return true;
  }
  if (type == 4) {
    // Local child replays pause one channel at a time.
    if (channel >= 0 && channel < kPlaybackChannels) {
      // The copied pointer keeps the replay alive after recorderMutex is released, so SetPaused
      // runs without that lock even if the slot is replaced meanwhile. Channel -1 pauses nothing
      // here.
      std::shared_ptr<ReplayLocalFileInfo> local;
      {
        std::lock_guard lock(p_.recorderMutex);
        local = p_.recorder.locals[channel];
      }
      if (local) local->SetPaused(paused);
    }
    return true;
  }
  // One bit per paused channel; a negative channel sets 255 or 0 at once. From 0, pausing channel
  // 2 gives 4, then channel 0 gives 5; resuming channel 2 leaves 1, so the source stays paused
  // until channel 0 resumes too. A failed exchange reloads old, and next is worked out again from
  // it, so concurrent calls don't lose each other's bits.
  int64_t old = p_.pauseValue.load(), next;
  do {
    if (channel < 0)
      next = paused ? 255 : 0;
    else if (channel < kPlaybackChannels)
      next = paused ? (old | (int64_t{1} << channel)) : (old & ~(int64_t{1} << channel));
    else
      next = old;
  } while (!p_.pauseValue.compare_exchange_weak(old, next));
  blog(LOG_INFO, "Record play pause flag: %ld", static_cast<long>(next));
  std::lock_guard lock(p_.sourceMutex);
  // The mask is read again under sourceMutex instead of using next, so when calls overlap, the
  // last one to get the lock applies the newest mask.
  if (r.source) app_source_pause(r.source, p_.pauseValue.load() >= 1);
  return true;
}

void RecordReplayPlayer::SetSpeed(double speed) {
  RecordReplayState& r = p_.replay;
  {
    std::lock_guard lock(p_.mediaFileMutex);
    if (!r.mediaTracks.empty()) {
      // Rounds to whole percent and keeps it within 1 to 200: 1.5 gives 150, 0.004 gives 1, 4.0
      // gives 200. mediaSpeed keeps this limited value, not the requested one.
      const int percent = std::clamp(int(speed * 100 + 0.5), 1, 200);
      p_.mediaSpeed = percent / 100.0;
      for (const MediaFileTrack& t : r.mediaTracks) {
        if (!t.source) continue;
        obs_data_t* settings = obs_data_create();
        obs_data_set_int(settings, "speed_percent", percent);
        // The update merges into the source's own settings, so its other keys stay and the local
        // object can be released right away.
        obs_source_update(t.source, settings);
        obs_data_release(settings);
      }
      return;
    }
  }
  std::lock_guard lock(p_.sourceMutex);
  if (r.source) p_.speed = speed;
}

void RecordReplayPlayer::MediaFileFirstFrame(int track) {
  QelDevice::State& s = facade_;
  RecordReplayState& r = p_.replay;
  bool first;
  int64_t texture = 0;
  int32_t position;
  std::string name;
  uint64_t op = 0;
  {
    std::lock_guard lock(p_.mediaFileMutex);
    if (!r.mediaFilePlaying || track < 0 || size_t(track) >= r.mediaTracks.size()) return;
    MediaFileTrack& t = r.mediaTracks[size_t(track)];
    // Tested and set under mediaFileMutex, so two calls for one track can't both count as first.
    // Later calls still refresh the snapshot and the texture below, but send no event.
    first = !t.firstFrameSeen;
    t.firstFrameSeen = true;
    if (track < kPlaybackChannels) {
      // Lock order here is mediaFileMutex, then the slot mutex.
      std::lock_guard slotLock(s.slots[1][track].mutex);
      texture = s.slots[1][track].textureId;
    }
    position = t.position;
    name = r.mediaFileName;
  }
  if (first) op = device_.ResolvePlaybackOperation(0, 1);
  // This also stops tracks at or past kPlaybackChannels: their texture stays 0, so the unchecked
  // slots[1][track] below is in range.
  if (texture <= 0) return;
  QelDevice::RenderSnapshotFrame(&device_, 1, track);
  VideoLayoutManager::GetInstance()->MarkTextureFrameAvailable(texture);
  if (!first) return;
  {
    std::lock_guard slotLock(s.slots[1][track].mutex);
    s.slots[1][track].firstFrameRendered = true;
  }
  Emit("RecordPlayOK", texture, position, track, 0);
  device_.UpdatePlaybackState(op, kLifecyclePlaying, 0, std::string(), true, true, false, track, position);
  blog(LOG_INFO, "Standard file first frame ready file=%s track=%d position=%d texture=%lld", name.c_str(), track,
       position, (long long)texture);
}

void RecordReplayPlayer::MediaFileTrackEnded(int track) {
  RecordReplayState& r = p_.replay;
  std::string name;
  {
    std::lock_guard lock(p_.mediaFileMutex);
    if (track < 0 || size_t(track) >= r.mediaTracks.size()) return;
    r.mediaTracks[size_t(track)].ended = true;
    const bool all =
        std::all_of(r.mediaTracks.begin(), r.mediaTracks.end(), [](const MediaFileTrack& t) { return t.ended; });
    // With two tracks, the first end stops here and the second goes on. Clearing mediaFilePlaying
    // under the same lock makes a repeated end signal return here, so the end event goes out once
    // per play.
    if (!all || !r.mediaFilePlaying) return;
    r.mediaFilePlaying = false;
    name = r.mediaFileName;
  }
  const uint64_t op = device_.ResolvePlaybackOperation(0, 1);
  Emit("RecordFilePlayEnd_" + name, 0, 0, 0, 0);
  device_.UpdatePlaybackState(op, kLifecycleIdle, 0, std::string(), false, false, false, -1, -1);
}

// --- The facade's controls of the record replay ---

bool QelDevice::SetRecordPause(bool paused, int channel) { return s_->record.Pause(paused, channel); }

void QelDevice::SetReplaySpeed(int mode, double speed) {
  // Written as a negated test so that NaN is refused along with zero and negative speeds.
  if (!(speed > 0)) return;
  State& s = *s_;
  if (mode == 1)
    s.record.SetSpeed(speed);
  else if (mode == 2)
    s.cloud.SetSpeed(speed);
  std::lock_guard lock(s.stateMutex);
  // The operation is held twice, as current and as a copy under its id, so both are written under
  // one lock. Id 0 gets no entry.
  if (s.current.operationId != 0) {
    s.current.speed = speed;
    s.operations[s.current.operationId] = s.current;
  }
}

void QelDevice::MediaFileFirstFrame(int track) { s_->record.MediaFileFirstFrame(track); }

void QelDevice::MediaFileTrackEnded(int track) { s_->record.MediaFileTrackEnded(track); }

}  // namespace deck_player
