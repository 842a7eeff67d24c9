// The record-replay player's read loop (pool task "RecordPlay-<client>"): each pass reads the
// next video frame of every track, renders them through the replay render session, paces the
// passes to the recording's frame rate or time stamps and the replay speed, carries out seeks,
// plays one step of the sound, and reports pause state, progress, the end, a missing sound track
// and a stall.
//
// The player's source mutex is held for the loading watch, the seek, the reads and the sound step;
// rendering, events and pacing happen outside it. It changes no operation state.
#include <obs.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app_source.h"
#include "qel_device_state.h"
#include "record_replay_player.h"
#include "replay_audio.h"
#include "replay_frame_batch.h"
#include "replay_render_session.h"

namespace deck_player {

namespace {

constexpr char kAudioTag[] = "Local replay";
constexpr int32_t kAudioTargetMs = 100;
constexpr int64_t kAudioLeadMs = 180;
constexpr int64_t kQuietMs = 1499;
constexpr int64_t kStallMs = 14999;
constexpr int kSeekFailuresDropped = 11;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsKey(const app_source_frame& frame) {
  return frame.head.type == APP_SOURCE_TYPE_H264_KEY || frame.head.type == APP_SOURCE_TYPE_H265_KEY;
}

struct PendingEvent {
  std::string event;
  int64_t a, b;
  int32_t channel, extra;
};

// One run of the record read loop: the pass's steps under the source mutex (loading watch, seek,
// reads, sound), then the frames shown, the pacing wait on the player's signal and the end checks.
class RecordReadRun {
 public:
  RecordReadRun(RecordReplayPlayer& player, int interval, std::atomic<bool>& stop)
      : player_(player),
        device_(player.Device()),
        s_(player.Facade()),
        p_(player.state()),
        r_(p_.replay),
        track_(r_.track),
        interval_(interval),
        stop_(stop),
        multi_(track_.multiTrack.load()),
        audioChannels_(multi_ && track_.audioChannelCount.load() == 2 ? 2 : 1),
        loopStart_(NowMs()),
        lastData_(loopStart_) {
    batch_.Init(multi_ ? std::clamp(track_.trackCount.load(), 1, ReplayFrameBatch::kMaxChannels) : 4);
    audio_.queue.gainSource = &s_.audioGain[1];
  }

  void Run() {
    while (Running()) {
      const int64_t passStart = NowMs();
      const bool paused = p_.pauseValue.load() >= 1;
      bool retrySoon = false;
      int64_t readTime = passStart;
      {
        std::lock_guard lock(p_.sourceMutex);
        app_source* source = r_.source;
        WatchLoading(source);
        retrySoon = Seek(source);
        if (!paused)
          readTime = Read(source);
        else
          NotePause();
      }
      for (const PendingEvent& e : events_) player_.Emit(e.event, e.a, e.b, e.channel, e.extra);
      events_.clear();
      if (retrySoon || paused) {
        Wait(retrySoon ? 20 : 100);
        continue;
      }
      if (!Show()) continue;
      Pace(passStart);
      CheckEnd(readTime);
    }
    Finish();
  }

 private:
  bool Running() const { return !stop_.load() && p_.running.load(); }
  // The pacing wait: a stop (which raises the signal) ends it at once.
  void Wait(int64_t ms) {
    p_.pace.WaitFor(ms, [this] { return !Running(); });
  }
  double Speed() const { return p_.speed.load(); }
  std::string File() {
    std::lock_guard names(r_.namesMutex);
    return r_.currentFile;
  }
  int64_t Texture0() {
    std::lock_guard lock(s_.slots[1][0].mutex);
    return s_.slots[1][0].textureId;
  }
  void WatchLoading(app_source* source);
  bool Seek(app_source* source);
  void Reanchor(int32_t request, int64_t offset, bool nvr);
  int64_t Read(app_source* source);
  void PumpSound(app_source* source);
  void NotePause();
  bool Paced(const app_source_frame& frame);
  bool Show();
  void Pace(int64_t passStart);
  void CheckEnd(int64_t readTime);
  void Finish();

  RecordReplayPlayer& player_;
  QelDevice& device_;
  QelDevice::State& s_;
  RecordPlayerState& p_;
  RecordReplayState& r_;
  RecordTrackState& track_;
  const int interval_;
  std::atomic<bool>& stop_;
  const bool multi_;
  const int32_t audioChannels_;
  ReplayFrameBatch batch_;
  ReplayAudio audio_{kAudioTag};
  const int64_t loopStart_;
  int64_t lastData_, anchorFrame_ = 0, anchorWall_ = 0, lastFrame_ = 0;
  int64_t speedOffset_ = 0, speedWall_ = 0, seekBase_ = 0, skipLength_ = -1, skipStart_ = -1;
  double d_ = 1.0;
  int f_ = 0;
  bool dataSeen_ = false, wasPaused_ = false, endReported_ = false, noAudioReported_ = false;
  bool audioSeen_ = false;
  int seekFailures_ = 0;
  std::vector<PendingEvent> events_;
};

void RecordReadRun::WatchLoading(app_source* source) {
  if (!p_.loading.load()) return;
  app_source_status status{};
  if (app_source_info(source, &status) && status.load_state != APP_SOURCE_LOADING) {
    p_.loading = false;
    p_.pace.Raise();  // the loading task waits for this
  }
}

// Carries out a pending seek; true when it failed and is tried again soon.
bool RecordReadRun::Seek(app_source* source) {
  const int32_t request = r_.seekRequest.load();
  if (request == -1 || p_.type.load() == 1) return false;
  app_source_status status{};
  const bool statusRead = app_source_info(source, &status);
  const bool nvr = track_.recorderFile.load();
  const int32_t seekChannel = track_.seekChannel.load();
  const int64_t offset = nvr ? app_source_seek_2(source, uint32_t(request), seekChannel)
                             : app_source_seek(source, uint32_t(request), 0, 0);
  std::string name = File();
  if (offset >= 0) {
    blog(LOG_INFO, "direct replay seek complete file=%s request_sec=%d offset=%lld nvr=%d channel=%d", name.c_str(),
         request, (long long)offset, nvr ? 1 : 0, seekChannel);
    Reanchor(request, offset, nvr);
    return false;
  }
  if (p_.loading.load()) {
    seekFailures_ = 0;
    return true;
  }
  if (++seekFailures_ < kSeekFailuresDropped) return true;
  blog(LOG_WARNING, "direct replay seek failed file=%s request_sec=%d nvr=%d channel=%d", name.c_str(), request,
       nvr ? 1 : 0, seekChannel);
  blog(LOG_WARNING,
       "direct replay seek source_state file=%s cache_duration=%u cache_progress=%u "
       "loading_status=%u",
       name.c_str(), statusRead ? status.duration : 0u, statusRead ? status.progress : 0u,
       statusRead ? status.load_state : 0u);
  seekFailures_ = 0;
  int32_t expected = request;
  r_.seekRequest.compare_exchange_strong(expected, -1);
  return false;
}

// After a seek: the clock starts again, skipping ahead unshown to the asked second where the
// source's key frame came before it.
void RecordReadRun::Reanchor(int32_t request, int64_t offset, bool nvr) {
  seekFailures_ = 0;
  // A newer request that came meanwhile stays.
  int32_t expected = request;
  r_.seekRequest.compare_exchange_strong(expected, -1);
  audio_.ResetAll();
  batch_.ResetKeyWait();
  r_.resync = true;
  anchorFrame_ = lastFrame_ = anchorWall_ = speedOffset_ = speedWall_ = 0;
  d_ = std::max(Speed(), 0.01);
  dataSeen_ = false;
  lastData_ = NowMs();
  if (track_.standardMedia.load() || nvr || p_.type.load() == 2) {
    seekBase_ = int64_t(request) * 1000;
    skipLength_ = std::max<int64_t>(0, int64_t(request) * 1000 - offset);
  } else {
    skipLength_ = -1;
  }
  skipStart_ = -1;
}

// Reads the next frame of every track and plays a step of the sound; the read's time.
int64_t RecordReadRun::Read(app_source* source) {
  if (wasPaused_) {
    wasPaused_ = false;
    events_.push_back({"LocalPauseState", Texture0(), 0, 0, 0});
  }
  if (track_.recorderFile.load())
    batch_.ReadSingle(source);
  else
    batch_.ReadAllChannels(source);
  const int64_t readTime = NowMs();
  for (int i = 0; i < batch_.ChannelCount(); ++i)
    if (batch_.Results()[i] > 0) {
      dataSeen_ = true;
      lastData_ = readTime;
      break;
    }
  PumpSound(source);
  return readTime;
}

void RecordReadRun::PumpSound(app_source* source) {
  const bool audioOn = s_.audioEnabled[1].load();
  const int32_t bufferedBefore = audioOn ? audio_.Buffered() : 0;
  const int64_t v = batch_.Results()[0] > 0 ? int64_t(batch_.Frame(0).head.timestamp)
                    : lastFrame_ > 0        ? lastFrame_
                                            : -1;
  const double ratio = CatchUpSpeedRatio(Speed(), anchorFrame_ < v ? v - anchorFrame_ : -1, loopStart_, NowMs());
  ReplayAudioPump(source, audio_, s_.audioEnabled[1], kAudioTag, kAudioTargetMs, v, kAudioLeadMs, ratio,
                  audioChannels_);
  if (skipLength_ < 0) {
    if (audio_.Buffered() > bufferedBefore) audioSeen_ = true;
  } else {
    audio_.ResetAll();  // nothing sounds while skipping ahead after a seek
  }
  if (!s_.audioEnabled[1].load() && audio_.StreamOpen()) {
    audio_.ResetOutput();
    audio_.tempo.Clear();
  }
}

void RecordReadRun::NotePause() {
  if (wasPaused_) return;
  audio_.ResetAll();
  wasPaused_ = true;
  events_.push_back({"LocalPauseState", Texture0(), 1, 0, 0});
}

// Skipping ahead after a seek: frames are decoded but not shown until the requested time.
bool RecordReadRun::Paced(const app_source_frame& frame) {
  if (skipLength_ < 0) return true;
  const int64_t t = int64_t(frame.head.timestamp);
  if (skipStart_ < 0) skipStart_ = t;
  if (t - skipStart_ < skipLength_) return false;
  skipLength_ = skipStart_ = -1;
  anchorFrame_ = lastFrame_ = t;
  anchorWall_ = speedWall_ = NowMs();
  speedOffset_ = 0;
  r_.resync = false;
  d_ = std::max(Speed(), 0.01);
  return true;
}

// Shows the frames read; false while track 0 still skips ahead (the pass is not paced then).
bool RecordReadRun::Show() {
  const bool track0 = batch_.Results()[0] > 0;
  bool paced0 = true;
  if (track0) {
    app_source_frame& frame = batch_.Frame(0);
    const int64_t t = int64_t(frame.head.timestamp);
    if (endReported_ || r_.resync.load()) {
      anchorFrame_ = t;
      anchorWall_ = speedWall_ = NowMs();
      speedOffset_ = 0;
      d_ = std::max(Speed(), 0.01);
      r_.resync = false;
    }
    f_ = frame.head.frame_rate >= 1 && frame.head.frame_rate <= 60 ? frame.head.frame_rate : 0;
    endReported_ = false;
    paced0 = Paced(frame);
    if (batch_.Accept(0)) {
      device_.RenderReplayFrame(&frame, 0, 1, paced0);
      if (s_.supportStitch.load() && !s_.recorder.load() && !s_.splitStream.load() && !s_.stitchCrop.load())
        device_.RenderReplayFrame(&frame, 1, 1, paced0);
    }
    if (paced0 && (IsKey(frame) || t > lastFrame_ + 999))
      player_.Emit("RecordFilePlayProgress_" + File(), seekBase_ + t - anchorFrame_, batch_.ResultBytes(),
                   frame.head.channel, p_.type.load() == 2 ? 1 : 0);
    lastFrame_ = t;
  }
  for (int i = 1; i < batch_.ChannelCount(); ++i) {
    if (batch_.Results()[i] < 1) continue;
    app_source_frame& frame = batch_.Frame(i);
    const bool paced = Paced(frame);
    if (batch_.Accept(i)) device_.RenderReplayFrame(&frame, i, 1, paced);
  }
  return !(track0 && !paced0);
}

// Standard media and recorder files follow their time stamps at the replay speed; other
// recordings their frame rate.
void RecordReadRun::Pace(int64_t passStart) {
  const double recordSpeed = Speed();
  if ((track_.standardMedia.load() || track_.recorderFile.load()) && anchorWall_ > 0 && lastFrame_ >= anchorFrame_) {
    const int64_t m = lastFrame_ - anchorFrame_;
    const double sp = std::max(recordSpeed, 0.01);
    const int64_t now = NowMs();
    if (sp != d_) {
      speedOffset_ = m;
      speedWall_ = now;
      d_ = sp;
    }
    Wait(std::max<int64_t>(0, int64_t(double(m - speedOffset_) / d_) - (now - speedWall_)));
  } else {
    const int64_t step = FrameRatePacingMs(interval_, f_, recordSpeed);
    if (step > 0) Wait(std::max<int64_t>(0, step - (NowMs() - passStart)));
  }
}

// A recording without sound, its end, or a stall (no data for 15 s) is reported once.
void RecordReadRun::CheckEnd(int64_t readTime) {
  const int64_t now = NowMs();
  const bool loading = p_.loading.load();
  const bool quiet = !multi_ || lastFrame_ - anchorFrame_ > kQuietMs || now - loopStart_ > kQuietMs;
  const std::string name = File();
  if (s_.audioEnabled[1].load() && quiet && !audioSeen_ && !noAudioReported_ && batch_.IsExhausted(loading)) {
    s_.audioEnabled[1] = false;
    noAudioReported_ = true;
    player_.Emit("RecordFileNoAudio_" + name, 0, 0, 0, 0);
    audio_.ResetOutput();
    audio_.tempo.Clear();
  }
  if (endReported_) return;
  if (now - loopStart_ >= kQuietMs + 1 && batch_.IsExhausted(loading)) {
    endReported_ = true;
    if (multi_) track_.endReached = true;
    player_.Emit("RecordFilePlayEnd_" + name, 0, 0, 0, 0);
    audio_.ResetOutput();
    audio_.tempo.Clear();
    std::lock_guard names(r_.namesMutex);
    r_.currentFile.clear();
  } else if (dataSeen_ && readTime - lastData_ > kStallMs) {
    blog(LOG_WARNING, "Record playback stalled, client_id:%lld file:%s idle_ms:%lld", (long long)s_.clientHandle,
         name.c_str(), (long long)(readTime - lastData_));
    s_.preserveRenders[1] = true;
    endReported_ = true;
    p_.running = false;
    p_.pace.Raise();
    player_.Emit("RecordFilePlayStalled_" + name, 0, 0, 0, 0);
  }
}

void RecordReadRun::Finish() {
  r_.readLoopRunning = false;
  ReplayRenderSession* session;
  {
    std::lock_guard lock(s_.sessionMutex);
    session = s_.replaySession.get();
  }
  if (!s_.preserveRenders[1].load() && !r_.keepRendersOnStop.load() && session) {
    for (int mode : {1, 2})
      for (int channel : {0, 1}) device_.ClearStitchCrop(mode, channel);
    session->CleanupRecordTextures();
  }
  audio_.ResetOutput();
  batch_.FreePayloads();
}

}  // namespace

void RecordReplayPlayer::ReadLoop(int interval, std::atomic<bool>& stop) { RecordReadRun(*this, interval, stop).Run(); }

void QelDevice::RecordReplayReadLoop(int interval, std::atomic<bool>& stop) { s_->record.ReadLoop(interval, stop); }

}  // namespace deck_player
