// The record replay read loop (pool task "RecordPlay-<client>"): each pass reads the next video
// frame of every track, renders them through the replay render session, paces the passes to the
// recording's frame rate or time stamps and the replay speed, carries out seeks, plays one step
// of the sound, and reports pause state, progress, the end, a missing sound track and a stall.
//
// The record source mutex is held for the loading watch, the seek, the reads and the sound step;
// rendering, events and pacing happen outside it. It changes no operation state.
#include <obs.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_source.h"
#include "qel_device_state.h"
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
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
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

}  // namespace

void QelDevice::RecordReplayReadLoop(int interval, std::atomic<bool>& stop) {
  State& s = *s_;
  RecordReplayState& r = s.record;
  RecordTrackState& track = r.track;
  const int64_t client = s.clientHandle;
  const bool multi = track.multiTrack.load();
  const int n = multi ? std::clamp(track.trackCount.load(), 1, ReplayFrameBatch::kMaxChannels) : 4;
  ReplayFrameBatch batch;
  batch.Init(n);
  ReplayAudio audio(kAudioTag);
  audio.queue.gainSource = &s.audioGain[1];
  const int32_t audioChannels = multi && track.audioChannelCount.load() == 2 ? 2 : 1;

  const int64_t loopStart = NowMs();
  int64_t lastData = loopStart, anchorFrame = 0, anchorWall = 0, lastFrame = 0;
  int64_t speedOffset = 0, speedWall = 0, seekBase = 0, skipLength = -1, skipStart = -1;
  double d = 1.0;
  int f = 0;
  bool dataSeen = false, wasPaused = false, endReported = false, noAudioReported = false;
  bool audioSeen = false;
  int seekFailures = 0;
  std::vector<PendingEvent> events;

  auto speed = [&] { return s.recordSpeed.load(); };
  auto file = [&] {
    std::lock_guard names(r.namesMutex);
    return r.currentFile;
  };
  auto texture0 = [&] {
    std::lock_guard lock(s.slots[1][0].mutex);
    return s.slots[1][0].textureId;
  };
  auto running = [&] { return !stop.load() && s.recordRunning.load(); };
  // Sleeps in short steps so that a stop does not wait for a long pacing step.
  auto pause = [&](int64_t ms) {
    const int64_t until = NowMs() + ms;
    for (int64_t now = NowMs(); now < until && running(); now = NowMs())
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(until - now, 20)));
  };

  while (running()) {
    const int64_t passStart = NowMs();
    const bool paused = s.recordPauseValue.load() >= 1;
    bool retrySoon = false;
    int64_t readTime = passStart;
    {
      std::lock_guard lock(s.recordSourceMutex);
      app_source* source = r.source;

      if (s.recordLoading.load()) {
        app_source_status status{};
        if (app_source_info(source, &status) && status.load_state != APP_SOURCE_LOADING)
          s.recordLoading = false;
      }

      const int32_t request = r.seekRequest.load();
      if (request != -1 && s.recordType.load() != 1) {
        app_source_status status{};
        const bool statusRead = app_source_info(source, &status);
        const bool nvr = track.recorderFile.load();
        const int32_t seekChannel = track.seekChannel.load();
        const int64_t offset = nvr ? app_source_seek_2(source, uint32_t(request), seekChannel)
                                   : app_source_seek(source, uint32_t(request), 0, 0);
        std::string name = file();
        if (offset < 0) {
          if (s.recordLoading.load()) {
            seekFailures = 0;
            retrySoon = true;
          } else if (++seekFailures < kSeekFailuresDropped) {
            retrySoon = true;
          } else {
            blog(LOG_WARNING, "direct replay seek failed file=%s request_sec=%d nvr=%d channel=%d",
                 name.c_str(), request, nvr ? 1 : 0, seekChannel);
            blog(LOG_WARNING,
                 "direct replay seek source_state file=%s cache_duration=%u cache_progress=%u "
                 "loading_status=%u",
                 name.c_str(), statusRead ? status.duration : 0u, statusRead ? status.progress : 0u,
                 statusRead ? status.load_state : 0u);
            seekFailures = 0;
            int32_t expected = request;
            r.seekRequest.compare_exchange_strong(expected, -1);
          }
        } else {
          blog(LOG_INFO,
               "direct replay seek complete file=%s request_sec=%d offset=%lld nvr=%d channel=%d",
               name.c_str(), request, (long long)offset, nvr ? 1 : 0, seekChannel);
          seekFailures = 0;
          // A newer request that came meanwhile stays.
          int32_t expected = request;
          r.seekRequest.compare_exchange_strong(expected, -1);
          audio.ResetAll();
          batch.ResetKeyWait();
          r.resync = true;
          anchorFrame = lastFrame = anchorWall = speedOffset = speedWall = 0;
          d = std::max(speed(), 0.01);
          dataSeen = false;
          lastData = NowMs();
          if (track.standardMedia.load() || nvr || s.recordType.load() == 2) {
            seekBase = int64_t(request) * 1000;
            skipLength = std::max<int64_t>(0, int64_t(request) * 1000 - offset);
          } else {
            skipLength = -1;
          }
          skipStart = -1;
        }
      }

      if (!paused) {
        if (wasPaused) {
          wasPaused = false;
          events.push_back({"LocalPauseState", texture0(), 0, 0, 0});
        }
        if (track.recorderFile.load())
          batch.ReadSingle(source);
        else
          batch.ReadAllChannels(source);
        readTime = NowMs();
        for (int i = 0; i < batch.ChannelCount(); ++i)
          if (batch.Results()[i] > 0) {
            dataSeen = true;
            lastData = readTime;
            break;
          }
        const bool audioOn = s.audioEnabled[1].load();
        const int32_t bufferedBefore = audioOn ? audio.Buffered() : 0;
        const int64_t v = batch.Results()[0] > 0 ? int64_t(batch.Frame(0).head.timestamp)
                          : lastFrame > 0        ? lastFrame
                                                 : -1;
        const double ratio =
            CatchUpSpeedRatio(speed(), anchorFrame < v ? v - anchorFrame : -1, loopStart, NowMs());
        ReplayAudioPump(source, audio, s.audioEnabled[1], kAudioTag, kAudioTargetMs, v,
                        kAudioLeadMs, ratio, audioChannels);
        if (skipLength < 0) {
          if (audio.Buffered() > bufferedBefore) audioSeen = true;
        } else {
          audio.ResetAll();  // nothing sounds while skipping ahead after a seek
        }
        if (!s.audioEnabled[1].load() && audio.StreamOpen()) {
          audio.ResetOutput();
          audio.tempo.Clear();
        }
      } else if (!wasPaused) {
        audio.ResetAll();
        wasPaused = true;
        events.push_back({"LocalPauseState", texture0(), 1, 0, 0});
      }
    }

    for (const PendingEvent& e : events) EmitRecordEvent(e.event, e.a, e.b, e.channel, e.extra);
    events.clear();
    if (retrySoon) {
      pause(20);
      continue;
    }
    if (paused) {
      pause(100);
      continue;
    }

    // Skipping ahead after a seek: frames are decoded but not shown until the requested time.
    auto skipTest = [&](const app_source_frame& frame) {
      if (skipLength < 0) return true;
      const int64_t t = int64_t(frame.head.timestamp);
      if (skipStart < 0) skipStart = t;
      if (t - skipStart < skipLength) return false;
      skipLength = skipStart = -1;
      anchorFrame = lastFrame = t;
      anchorWall = speedWall = NowMs();
      speedOffset = 0;
      r.resync = false;
      d = std::max(speed(), 0.01);
      return true;
    };

    const bool track0 = batch.Results()[0] > 0;
    bool paced0 = true;
    if (track0) {
      app_source_frame& frame = batch.Frame(0);
      const int64_t t = int64_t(frame.head.timestamp);
      if (endReported || r.resync.load()) {
        anchorFrame = t;
        anchorWall = speedWall = NowMs();
        speedOffset = 0;
        d = std::max(speed(), 0.01);
        r.resync = false;
      }
      f = frame.head.frame_rate >= 1 && frame.head.frame_rate <= 60 ? frame.head.frame_rate : 0;
      endReported = false;
      paced0 = skipTest(frame);
      if (batch.Accept(0)) {
        RenderReplayFrame(&frame, 0, 1, paced0);
        if (s.supportStitch.load() && !s.recorder.load() && !s.splitStream.load() &&
            !s.stitchCrop.load())
          RenderReplayFrame(&frame, 1, 1, paced0);
      }
      if (paced0 && (IsKey(frame) || t > lastFrame + 999))
        EmitRecordEvent("RecordFilePlayProgress_" + file(), seekBase + t - anchorFrame,
                        batch.ResultBytes(), frame.head.channel, s.recordType.load() == 2 ? 1 : 0);
      lastFrame = t;
    }
    for (int i = 1; i < batch.ChannelCount(); ++i) {
      if (batch.Results()[i] < 1) continue;
      app_source_frame& frame = batch.Frame(i);
      const bool paced = skipTest(frame);
      if (batch.Accept(i)) RenderReplayFrame(&frame, i, 1, paced);
    }
    if (track0 && !paced0) continue;

    const double recordSpeed = speed();
    if ((track.standardMedia.load() || track.recorderFile.load()) && anchorWall > 0 &&
        lastFrame >= anchorFrame) {
      const int64_t m = lastFrame - anchorFrame;
      const double sp = std::max(recordSpeed, 0.01);
      const int64_t now = NowMs();
      if (sp != d) {
        speedOffset = m;
        speedWall = now;
        d = sp;
      }
      pause(std::max<int64_t>(0, int64_t(double(m - speedOffset) / d) - (now - speedWall)));
    } else {
      const int64_t step = f == 0 ? int64_t(double(interval) / recordSpeed)
                                  : int64_t(1000.0 / f / recordSpeed);
      if (step > 0) pause(std::max<int64_t>(0, step - (NowMs() - passStart)));
    }

    const int64_t now = NowMs();
    const bool loading = s.recordLoading.load();
    const bool quiet = !multi || lastFrame - anchorFrame > kQuietMs || now - loopStart > kQuietMs;
    const std::string name = file();
    if (s.audioEnabled[1].load() && quiet && !audioSeen && !noAudioReported &&
        batch.IsExhausted(loading)) {
      s.audioEnabled[1] = false;
      noAudioReported = true;
      EmitRecordEvent("RecordFileNoAudio_" + name, 0, 0, 0, 0);
      audio.ResetOutput();
      audio.tempo.Clear();
    }
    if (!endReported) {
      if (now - loopStart >= kQuietMs + 1 && batch.IsExhausted(loading)) {
        endReported = true;
        if (multi) track.endReached = true;
        EmitRecordEvent("RecordFilePlayEnd_" + name, 0, 0, 0, 0);
        audio.ResetOutput();
        audio.tempo.Clear();
        std::lock_guard names(r.namesMutex);
        r.currentFile.clear();
      } else if (dataSeen && readTime - lastData > kStallMs) {
        blog(LOG_WARNING, "Record playback stalled, client_id:%lld file:%s idle_ms:%lld",
             (long long)client, name.c_str(), (long long)(readTime - lastData));
        s.preserveRenders[1] = true;
        endReported = true;
        s.recordRunning = false;
        EmitRecordEvent("RecordFilePlayStalled_" + name, 0, 0, 0, 0);
      }
    }
  }

  r.readLoopRunning = false;
  ReplayRenderSession* session;
  {
    std::lock_guard lock(s.sessionMutex);
    session = s.replaySession.get();
  }
  if (!s.preserveRenders[1].load() && session) {
    for (int mode : {1, 2})
      for (int channel : {0, 1}) ClearStitchCrop(mode, channel);
    session->CleanupRecordTextures();
  }
  audio.ResetOutput();
  batch.FreePayloads();
}

}  // namespace deck_player
