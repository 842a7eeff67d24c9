// The cloud replay read loop ("CloudPlay-"): one frame per video channel per pass, paced to the
// stream and the replay speed; seeks decode without display up to the asked second; at the end of
// incomplete data it waits for the recovery download and swaps it in.
#include <obs.h>

#include <algorithm>
#include <cstring>

#include "cloud_pacing.h"
#include "cloud_tasks.h"
#include "replay_audio.h"
#include "replay_render_session.h"

namespace deck_player {

namespace {

constexpr int64_t kUnset = -1;

bool IsKeyType(int type) { return type == 0 || type == 16; }

struct DisplayClock {
  int64_t displayBase = kUnset;
  int64_t positionBase = kUnset;
  int64_t skipLength = kUnset;
  int64_t skipStart = kUnset;
  int64_t resumePosition = kUnset;

  // Whether a frame of time `t` is shown; ends a pending skip once it has decoded far enough.
  bool Decide(int64_t t) {
    if (skipLength == kUnset) {
      if (displayBase == kUnset) {
        positionBase = 0;
        displayBase = t;
      }
      return true;
    }
    if (skipStart == kUnset) skipStart = t;
    if (t - skipStart >= skipLength) {
      positionBase = std::max<int64_t>(resumePosition, 0);
      skipLength = skipStart = resumePosition = kUnset;
      displayBase = t;
      return true;
    }
    return false;
  }
};

}  // namespace

// One run of the cloud read loop. Each pass applies a pending seek, reads a frame per channel (or
// swaps in the recovery source at the boundary of incomplete data), pumps the sound, then shows
// the frames and waits for the next pass's time on the cloud signal.
class CloudReadRun {
 public:
  CloudReadRun(QelDevice& device, int fps, std::atomic<bool>& stop)
      : device_(device),
        s_(*device.s_),
        c_(s_.cloud),
        fps_(fps),
        stop_(stop),
        loopStart_(SteadyNowMs()),
        channels_(std::clamp(s_.cloudChannelCount.load(), 1, 8)) {
    std::memset(frames_, 0, sizeof frames_);
  }

  void Run() {
    bool running = !stop_;
    while (running && s_.cloudReading) {
      Pass pass;
      pass.start = SteadyNowMs();
      pass.paused = s_.cloudPauseValue.load() >= 1;
      std::fill(std::begin(results_), std::end(results_), 0);
      app_source* oldSource = Read(pass);
      if (oldSource) {
        if (c_.cloudPartial) app_source_close_cache(oldSource);
        app_source_destroy(oldSource);
      }
      if (pass.paused) {
        Wait(kCloudLoadPollMs);
      } else if (pass.atBoundary) {
        ReportWaiting();
        Wait(kCloudLoadPollMs);
      } else {
        Show(pass);
      }
      if (stop_) running = false;
    }
    s_.cloudReading = false;
    if (!s_.preserveRenders[2]) device_.CleanupCloudRenders();
    for (auto& frame : frames_) app_source_frame_free(&frame);
    audio_.ResetAll();
  }

 private:
  struct Pass {
    int64_t start = 0;
    bool paused = false;
    int64_t frameStep = kUnset;
    bool loadEnded = false, atBoundary = false, rendered = false;
    double speed = 1.0;
  };

  void Wait(int64_t ms) {
    c_.pace.WaitFor(ms, [this] { return !s_.cloudReading.load() || stop_.load(); });
  }
  // Under the cloud source mutex: the pending seek, the pause report, the frames and the sound.
  // The source a recovery took over from, to be destroyed after the lock.
  app_source* Read(Pass& pass) {
    std::lock_guard lock(s_.cloudSourceMutex);
    pass.speed = s_.cloudSpeed;
    Seek();
    if (pass.paused) {
      if (!pauseReported_) {
        EmitCloud(s_, "CloudPauseState", device_.CloudSlotTexture(0), 1, 0, 0);
        pauseReported_ = true;
      }
      return nullptr;
    }
    if (pauseReported_) {
      EmitCloud(s_, "CloudPauseState", device_.CloudSlotTexture(0), 0, 0, 0);
      pauseReported_ = false;
    }
    app_source* oldSource = ReadFrames(pass);
    if (s_.audioEnabled[2]) PumpSound(pass.speed);
    return oldSource;
  }
  void Seek();
  app_source* ReadFrames(Pass& pass);
  app_source* TakeOverRecovery(Pass& pass);
  void PumpSound(double speed);
  void ReportWaiting();
  void Show(Pass& pass);
  void ReportProgress(int64_t t0);

  static constexpr const char* kTag = "Cloud replay";

  QelDevice& device_;
  QelDevice::State& s_;
  CloudState& c_;
  const int fps_;
  std::atomic<bool>& stop_;
  const int64_t loopStart_;
  const int channels_;
  app_source_frame frames_[kPlaybackChannels];
  int64_t results_[kPlaybackChannels] = {};
  ReplayAudio audio_{kTag};
  int64_t firstTime_ = kUnset, lastTime_ = kUnset, previousTime_ = kUnset;
  int64_t lastReported_ = kUnset;
  DisplayClock clock_;
  bool pauseReported_ = false, endReported_ = false, waitingReported_ = false;
  int seekFailures_ = 0;
};

// A seek decodes from the key frame before the asked second without showing, up to it. A partial
// download is given more tries (its index grows).
void CloudReadRun::Seek() {
  const int target = c_.seekTarget.load();
  if (!c_.source || target == -1) return;
  const int64_t key = app_source_seek(c_.source, uint32_t(std::max(target, 0)), 0, 0);
  const int allowed = c_.partialMp4 || c_.partialRecording ? 100 : 10;
  if (key < 0 && seekFailures_ <= allowed) {
    ++seekFailures_;
    return;
  }
  const bool ok = key >= 0;
  blog(ok ? LOG_INFO : LOG_WARNING,
       "cloud app_source_seek offset=%lld request_offset=%d attempts=%d partial_zr=%d "
       "partial_mp4=%d",
       (long long)key, target, ok ? seekFailures_ : seekFailures_ + 1, c_.partialRecording ? 1 : 0,
       c_.partialMp4 ? 1 : 0);
  seekFailures_ = 0;
  c_.seekTarget = -1;
  audio_.ResetAll();
  firstTime_ = previousTime_ = clock_.skipStart = lastReported_ = kUnset;
  if (ok) {
    clock_.resumePosition = int64_t(target) * 1000;
    clock_.skipLength = std::max<int64_t>(0, int64_t(target) * 1000 - key);
  } else {
    clock_.skipLength = clock_.resumePosition = kUnset;
  }
}

app_source* CloudReadRun::ReadFrames(Pass& pass) {
  app_source_status status{};
  bool read = false;
  if (c_.source) {
    app_source_video_read_channels(c_.source, frames_, results_, channels_);
    read = app_source_info(c_.source, &status);
  }
  pass.loadEnded = read && status.load_state != APP_SOURCE_LOADING;
  const bool partial = c_.partialMp4 || c_.partialRecording;
  if (partial && read && c_.recoveryBoundary.load() < 0 && status.duration != 0)
    c_.recoveryBoundary = int32_t(status.duration);
  bool anyFrame = false;
  for (int n = 0; n < channels_; ++n) anyFrame = anyFrame || results_[n] > 0;
  pass.atBoundary = (partial && pass.loadEnded && !anyFrame) ||
                    (!partial && c_.cloudPartial && read && status.load_state == APP_SOURCE_FAILED && !anyFrame);
  return pass.atBoundary ? TakeOverRecovery(pass) : nullptr;
}

// At the boundary, a recovery download that reached it becomes the source (the old one is handed
// back to be destroyed) and the replay seeks to the boundary.
app_source* CloudReadRun::TakeOverRecovery(Pass& pass) {
  app_source_status recoveryStatus{};
  const int32_t boundary = c_.recoveryBoundary.load();
  if (!c_.recovery || !app_source_info(c_.recovery, &recoveryStatus) ||
      !(recoveryStatus.load_state == APP_SOURCE_INPUT_ENDED ||
        (boundary >= 0 && uint32_t(boundary) <= recoveryStatus.duration)))
    return nullptr;
  app_source* oldSource = c_.source;
  c_.source = c_.recovery;
  c_.recovery = nullptr;
  c_.primaryStaging = c_.recoveryStaging;
  c_.recoveryStaging.clear();
  c_.partialMp4 = false;
  c_.partialRecording = false;
  c_.recoveryBoundary = -1;
  c_.seekTarget = std::max<int32_t>(boundary, 0);
  pass.loadEnded = waitingReported_ = pass.atBoundary = false;
  blog(LOG_WARNING, "Cloud recovery source took over, target_sec=%d cache_duration=%d", boundary,
       int(recoveryStatus.duration));
  return oldSource;
}

// The sound keeps up with the pictures shown (none while a seek decodes unshown).
void CloudReadRun::PumpSound(double speed) {
  if (clock_.skipLength != kUnset) {
    audio_.ResetAll();
    return;
  }
  const int64_t t0 = results_[0] > 0 ? frames_[0].time_ms : lastTime_;
  int64_t span = t0 == kUnset || firstTime_ == kUnset ? -1 : t0 - firstTime_;
  if (span < 0) span = -1;
  const double ratio = CatchUpSpeedRatio(speed, span, loopStart_, SteadyNowMs());
  ReplayAudioPump(c_.source, audio_, s_.audioEnabled[2], kTag, 100, span, 180, ratio, 1);
  if (!s_.audioEnabled[2]) audio_.ResetAll();
}

void CloudReadRun::ReportWaiting() {
  if (waitingReported_) return;
  const std::string file = device_.CloudCurrentFile();
  EmitCloud(s_, "CloudRecoveryWaiting_" + file, lastTime_, 0, 0, 0);
  waitingReported_ = true;
  blog(LOG_WARNING, "Cloud replay reached cached boundary, waiting for recovery source, file=%s", file.c_str());
}

void CloudReadRun::ReportProgress(int64_t t0) {
  const int64_t position =
      clock_.displayBase == kUnset || t0 < clock_.displayBase ? 0 : clock_.positionBase + (t0 - clock_.displayBase);
  if (IsKeyType(frames_[0].head.type) || lastReported_ == kUnset || position > lastReported_ + 999) {
    int64_t mask = 0;
    for (int n = 0; n < std::min(channels_, 4); ++n) mask |= (results_[n] & 0xff) << (8 * n);
    EmitCloud(s_, "CloudFilePlayProgress_" + device_.CloudCurrentFile(), position, mask, 0, 1);
    lastReported_ = position;
  }
}

void CloudReadRun::Show(Pass& pass) {
  bool shown0 = false;
  int64_t t0 = kUnset;
  if (results_[0] > 0) {
    t0 = frames_[0].time_ms;
    waitingReported_ = endReported_ = false;
    lastTime_ = t0;
    if (previousTime_ != kUnset && t0 > previousTime_) pass.frameStep = t0 - previousTime_;
    if (firstTime_ == kUnset) firstTime_ = t0;
    shown0 = clock_.Decide(t0);
    previousTime_ = t0;
    device_.RenderReplayFrame(&frames_[0], 0, 2, shown0);
    pass.rendered = true;
    if (s_.supportStitch && !s_.splitStream && !s_.stitchCrop) device_.RenderReplayFrame(&frames_[0], 1, 2, shown0);
  }
  for (int n = 1; n < channels_; ++n) {
    if (results_[n] <= 0) continue;
    const bool shown = clock_.Decide(frames_[n].time_ms);
    device_.RenderReplayFrame(&frames_[n], n, 2, shown);
    pass.rendered = true;
  }
  if (shown0) ReportProgress(t0);
  if (clock_.skipLength == kUnset) {
    const int64_t wait = CloudPassWaitMs(pass.frameStep, pass.speed, s_.cloudFrameRate.load(), fps_);
    const int64_t remaining = wait - (SteadyNowMs() - pass.start);
    if (remaining > 0) Wait(remaining);
  }
  if (!endReported_ && firstTime_ != kUnset && pass.loadEnded && !pass.rendered) {
    endReported_ = true;
    audio_.ResetAll();
    const std::string file = device_.CloudCurrentFile();
    EmitCloud(s_, "CloudFilePlayEnd_" + file, 0, 0, 0, 0);
    std::lock_guard lock(c_.namesMutex);
    c_.currentFile.clear();
  }
}

void QelDevice::CloudReplayReadLoop(int fps, std::atomic<bool>& stop) { CloudReadRun(*this, fps, stop).Run(); }

std::string QelDevice::CloudCurrentFile() {
  std::lock_guard lock(s_->cloud.namesMutex);
  return s_->cloud.currentFile;
}

int64_t QelDevice::CloudSlotTexture(int channel) {
  QelRender& slot = s_->slots[2][channel];
  std::lock_guard lock(slot.mutex);
  return slot.textureId;
}

}  // namespace deck_player

namespace deck_player {

// The session lives as long as the device; it is not made here when no replay made it.
static ReplayRenderSession* ExistingSession(QelDevice::State& s) {
  std::lock_guard lock(s.sessionMutex);
  return s.replaySession.get();
}

void QelDevice::FlushCloudRenders() {
  if (ReplayRenderSession* session = ExistingSession(*s_)) session->FlushChannel(2, -1);
}

void QelDevice::CleanupCloudRenders() {
  if (ReplayRenderSession* session = ExistingSession(*s_)) session->CleanupTextures(2);
}

}  // namespace deck_player
