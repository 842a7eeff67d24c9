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

void QelDevice::CloudReplayReadLoop(int fps, std::atomic<bool>& stop) {
  State& s = *s_;
  CloudState& c = s.cloud;
  const int64_t loopStart = SteadyNowMs();
  const int channels = std::clamp(s.cloudChannelCount.load(), 1, 8);

  app_source_frame frames[kPlaybackChannels];
  std::memset(frames, 0, sizeof frames);
  int64_t results[kPlaybackChannels] = {};
  ReplayAudio audio("Cloud replay");

  int64_t firstTime = kUnset, lastTime = kUnset, previousTime = kUnset;
  int64_t lastReported = kUnset;
  DisplayClock clock;
  bool pauseReported = false, endReported = false, waitingReported = false;
  int seekFailures = 0;

  const std::string tag = "Cloud replay";
  bool running = !stop;
  while (running && s.cloudReading) {
    const int64_t passStart = SteadyNowMs();
    const bool paused = s.cloudPauseValue.load() >= 1;
    int64_t frameStep = kUnset;
    bool loadEnded = false, atBoundary = false, rendered = false;
    app_source* oldSource = nullptr;
    std::fill(std::begin(results), std::end(results), 0);
    double speed;
    {
      std::lock_guard lock(s.cloudSourceMutex);
      speed = s.cloudSpeed;
      const int target = c.seekTarget.load();
      if (c.source && target != -1) {
        const int64_t key = app_source_seek(c.source, uint32_t(std::max(target, 0)), 0, 0);
        const int allowed = c.partialMp4 || c.partialRecording ? 100 : 10;
        if (key < 0 && seekFailures <= allowed) {
          ++seekFailures;
        } else {
          const bool ok = key >= 0;
          blog(ok ? LOG_INFO : LOG_WARNING,
               "cloud app_source_seek offset=%lld request_offset=%d attempts=%d partial_zr=%d "
               "partial_mp4=%d",
               (long long)key, target, ok ? seekFailures : seekFailures + 1,
               c.partialRecording ? 1 : 0, c.partialMp4 ? 1 : 0);
          seekFailures = 0;
          c.seekTarget = -1;
          audio.ResetAll();
          firstTime = previousTime = clock.skipStart = lastReported = kUnset;
          if (ok) {
            clock.resumePosition = int64_t(target) * 1000;
            clock.skipLength = std::max<int64_t>(0, int64_t(target) * 1000 - key);
          } else {
            clock.skipLength = clock.resumePosition = kUnset;
          }
        }
      }
      if (!paused) {
        if (pauseReported) {
          EmitCloud(s, "CloudPauseState", CloudSlotTexture(0), 0, 0, 0);
          pauseReported = false;
        }
        app_source_status status{};
        bool read = false;
        if (c.source) {
          app_source_video_read_channels(c.source, frames, results, channels);
          read = app_source_info(c.source, &status);
        }
        loadEnded = read && status.load_state != APP_SOURCE_LOADING;
        const bool partial = c.partialMp4 || c.partialRecording;
        if (partial && read && c.recoveryBoundary.load() < 0 && status.duration != 0)
          c.recoveryBoundary = int32_t(status.duration);
        bool anyFrame = false;
        for (int n = 0; n < channels; ++n) anyFrame = anyFrame || results[n] > 0;
        atBoundary = (partial && loadEnded && !anyFrame) ||
                     (!partial && c.cloudPartial && read &&
                      status.load_state == APP_SOURCE_FAILED && !anyFrame);
        app_source_status recoveryStatus{};
        const int32_t boundary = c.recoveryBoundary.load();
        if (atBoundary && c.recovery && app_source_info(c.recovery, &recoveryStatus) &&
            (recoveryStatus.load_state == APP_SOURCE_INPUT_ENDED ||
             (boundary >= 0 && uint32_t(boundary) <= recoveryStatus.duration))) {
          oldSource = c.source;
          c.source = c.recovery;
          c.recovery = nullptr;
          c.primaryStaging = c.recoveryStaging;
          c.recoveryStaging.clear();
          c.partialMp4 = false;
          c.partialRecording = false;
          c.recoveryBoundary = -1;
          c.seekTarget = std::max<int32_t>(boundary, 0);
          loadEnded = waitingReported = atBoundary = false;
          blog(LOG_WARNING, "Cloud recovery source took over, target_sec=%d cache_duration=%d",
               boundary, int(recoveryStatus.duration));
        }
        if (s.audioEnabled[2]) {
          if (clock.skipLength == kUnset) {
            const int64_t t0 = results[0] > 0 ? frames[0].time_ms : lastTime;
            int64_t span = t0 == kUnset || firstTime == kUnset ? -1 : t0 - firstTime;
            if (span < 0) span = -1;
            const double ratio = CatchUpSpeedRatio(speed, span, loopStart, SteadyNowMs());
            ReplayAudioPump(c.source, audio, s.audioEnabled[2], tag.c_str(), 100, span, 180, ratio, 1);
            if (!s.audioEnabled[2]) audio.ResetAll();
          } else {
            audio.ResetAll();
          }
        }
      } else if (!pauseReported) {
        EmitCloud(s, "CloudPauseState", CloudSlotTexture(0), 1, 0, 0);
        pauseReported = true;
      }
    }
    if (oldSource) {
      if (c.cloudPartial) app_source_close_cache(oldSource);
      app_source_destroy(oldSource);
    }

    if (paused) {
      SleepMs(100);
    } else if (atBoundary) {
      if (!waitingReported) {
        const std::string file = CloudCurrentFile();
        EmitCloud(s, "CloudRecoveryWaiting_" + file, lastTime, 0, 0, 0);
        waitingReported = true;
        blog(LOG_WARNING,
             "Cloud replay reached cached boundary, waiting for recovery source, file=%s",
             file.c_str());
      }
      SleepMs(100);
    } else {
      bool shown0 = false;
      int64_t t0 = kUnset;
      if (results[0] > 0) {
        t0 = frames[0].time_ms;
        waitingReported = endReported = false;
        lastTime = t0;
        if (previousTime != kUnset && t0 > previousTime) frameStep = t0 - previousTime;
        if (firstTime == kUnset) firstTime = t0;
        shown0 = clock.Decide(t0);
        previousTime = t0;
        RenderReplayFrame(&frames[0], 0, 2, shown0);
        rendered = true;
        if (s.supportStitch && !s.splitStream && !s.stitchCrop)
          RenderReplayFrame(&frames[0], 1, 2, shown0);
      }
      for (int n = 1; n < channels; ++n) {
        if (results[n] <= 0) continue;
        const bool shown = clock.Decide(frames[n].time_ms);
        RenderReplayFrame(&frames[n], n, 2, shown);
        rendered = true;
      }
      if (shown0) {
        const int64_t position = clock.displayBase == kUnset || t0 < clock.displayBase
                                     ? 0
                                     : clock.positionBase + (t0 - clock.displayBase);
        if (IsKeyType(frames[0].head.type) || lastReported == kUnset ||
            position > lastReported + 999) {
          int64_t mask = 0;
          for (int n = 0; n < std::min(channels, 4); ++n)
            mask |= (results[n] & 0xff) << (8 * n);
          EmitCloud(s, "CloudFilePlayProgress_" + CloudCurrentFile(), position, mask, 0, 1);
          lastReported = position;
        }
      }
      if (clock.skipLength == kUnset) {
        const int64_t wait =
            CloudPassWaitMs(frameStep, speed, s.cloudFrameRate.load(), fps);
        const int64_t remaining = wait - (SteadyNowMs() - passStart);
        if (remaining > 0) {
          std::unique_lock lock(c.paceMutex);
          c.pace.wait_for(lock, std::chrono::milliseconds(remaining),
                          [&] { return !s.cloudReading || stop; });
        }
      }
      if (!endReported && firstTime != kUnset && loadEnded && !rendered) {
        endReported = true;
        audio.ResetAll();
        const std::string file = CloudCurrentFile();
        EmitCloud(s, "CloudFilePlayEnd_" + file, 0, 0, 0, 0);
        std::lock_guard lock(c.namesMutex);
        c.currentFile.clear();
      }
    }
    if (stop) running = false;
  }

  s.cloudReading = false;
  if (!s.preserveRenders[2]) CleanupCloudRenders();
  for (auto& frame : frames) app_source_frame_free(&frame);
  audio.ResetAll();
}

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
