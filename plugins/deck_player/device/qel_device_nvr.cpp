// Recorder (NVR) replay, record types 3 and 4. Type 3 plays the child channels a recorder serves
// remotely: one time-line source "NVR" carries up to 8 lanes and the lane map says which child
// channel each lane is; the task "NvrRecordDownloading-" reads the lanes and renders each frame in
// the record slot of its channel. Type 4 plays one child channel's cached recording through a
// local child replay. Both hand their sources back through OnNvrSourceReleased.
#include <obs.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_source.h"
#include "cache_commit.h"
#include "local_child_replay.h"
#include "qel_device_state.h"
#include "record_audio_processor.h"
#include "replay_helpers.h"
#include "replay_render_session.h"
#include "scene/video_layout_manager.h"
#include "threadkit/tovo_thread_pool.h"

namespace deck_player {

namespace {

constexpr int kLanes = 8;
constexpr int kMismatchLimit = 30;

// The recorder task running on this thread, with its device (a device whose last reference goes
// inside its own task must not wait for that task).
thread_local const QelDevice* t_recorderTaskDevice = nullptr;

bool Running(const std::shared_future<void>& task) {
  return task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

bool IsKey(const app_source_frame& f) { return f.head.type == 0 || f.head.type == 16; }

void SetLanes(uint8_t (&lanes)[kLanes], int64_t packed) {
  for (int k = 0; k < kLanes; ++k) lanes[k] = uint8_t((uint64_t(packed) >> (8 * k)) & 0xFF);
}

// The recorder's events go through the recorder callback (none installed: not sent).
void EmitRecorderEvent(QelDevice::State& s, const std::string& event, int64_t a, int64_t b, int32_t channel,
                       int32_t extra) {
  PlaybackEventCallback callback;
  {
    std::lock_guard lock(s.callbackMutex);
    callback = s.recorderCallback;
  }
  if (callback) callback(event, a, b, channel, extra);
}

std::shared_ptr<RecordAudioProcessor> MakeRecorderAudio(QelDevice::State& s, app_source* source) {
  RecorderReplayState& n = s.recorderReplay;
  n.audioStop = false;
  auto audio = std::make_shared<RecordAudioProcessor>(source, &n.audioStop, &s.audioEnabled[1], &n.audioChannel);
  audio->SetVolume(s.audioGain[1].load());
  return audio;
}

// Returns record slot `t`'s position to idle with the empty picture and drops its texture.
void CleanRecorderSlot(QelDevice& device, int t) {
  QelDevice::State& s = device.state();
  QelRender& slot = s.slots[1][t];
  obs_source* shown;
  int64_t texture;
  {
    std::lock_guard lock(slot.mutex);
    shown = slot.source;
    texture = slot.textureId;
  }
  if (!shown) return;
  auto* manager = VideoLayoutManager::GetInstance();
  manager->UnregisterTexture(texture, nullptr);
  manager->UncacheTextureSource(texture);
  manager->ResetPositionSource(shown, 1, kEmptyFrame, nullptr, nullptr, 0, 0, 0, 0, t);
  device.ClearStitchCrop(1, t);
  EmitRecorderEvent(s, "RecordModeTextureSizeChanged", texture, -1, t, 0);
}

// The local child replay of a recorder channel, made on first use.
std::shared_ptr<ReplayLocalFileInfo> LocalChildReplay(QelDevice& device, int child, const std::string& file,
                                                      int secPos) {
  QelDevice::State& s = device.state();
  RecorderReplayState& n = s.recorderReplay;
  std::lock_guard lock(s.recorderMutex);
  blog(LOG_INFO, "[NVR_TRACE][NATIVE] local_file_branch child=%d file=%s sec_pos=%d existing_session=%d", child,
       file.c_str(), secPos, n.locals[child] ? 1 : 0);
  if (!n.locals[child]) {
    PlaybackEventCallback events;
    {
      std::lock_guard callbackLock(s.callbackMutex);
      events = s.recorderCallback;
    }
    n.locals[child] = std::make_shared<ReplayLocalFileInfo>(
        device.DeviceId(), events,
        [](const std::string& id, std::string& folder, const std::string& name, int32_t ch) {
          return QelDevice::checkUsrCacheDirStatic(id, folder, name, false, ch);
        },
        [](const char* op, const std::string& path, const char* name, int result) {
          LogFileAttributeFailure(op, path, name, result);
        });
  }
  return n.locals[child];
}

// The recorder's task "NvrRecordDownloading-<client>": 0, or -1 when the pool refused it. It
// holds the device only while it runs.
int SubmitRecorderTask(QelDevice& device, uint64_t operation) {
  RecorderReplayState& n = device.state().recorderReplay;
  const int64_t client = device.ClientHandle();
  std::weak_ptr<QelDevice> weak = device.weak_from_this();
  const bool owned = !weak.expired();
  QelDevice* raw = &device;
  std::shared_future<void> task;
  n.taskRunning = true;
  try {
    task = TovoThreadPool::getInstance()
               .submit(TovoThreadPool::Highest, TaskName("NvrRecordDownloading-", client),
                       [raw, weak, owned, operation](std::atomic<bool>& stop) {
                         std::shared_ptr<QelDevice> keep = weak.lock();
                         if (owned && !keep) return;
                         t_recorderTaskDevice = raw;
                         raw->NvrReplayWorker(operation, stop);
                         keep.reset();
                         t_recorderTaskDevice = nullptr;
                       })
               .share();
  } catch (const std::exception& e) {
    n.taskRunning = false;
    blog(LOG_WARNING, "NvrRecordDownloading task refused client=%lld error=%s", (long long)client, e.what());
    return -1;
  }
  std::lock_guard lock(n.taskMutex);
  n.task = task;
  return 0;
}

}  // namespace

int QelDevice::RecordPlayNvr(int type, int64_t pindexes, int child, int secPos, const std::string& file,
                             PlaybackEventCallback callback, uint64_t operation) {
  State& s = *s_;
  RecorderReplayState& n = s.recorderReplay;
  const int64_t client = s.clientHandle;
  blog(LOG_INFO,
       "[NVR_TRACE][NATIVE] RecordPlayNvr enter client=%lld type=%d pindexes=%lld child=%d "
       "sec_pos=%d file=%s op=%llu",
       (long long)client, type, (long long)pindexes, child, secPos, file.c_str(), (unsigned long long)operation);
  if (child < 0 || child > 15) {
    blog(LOG_WARNING, "[NVR_TRACE][NATIVE] RecordPlayNvr reject invalid child=%d", child);
    return -1;
  }
  n.local = type == 4;
  const int64_t generation = ++s.recordStarts;
  blog(LOG_INFO, "[NVR_TRACE][NATIVE] RecordPlayNvr source_branch local=%d child=%d file=%s", type == 4 ? 1 : 0, child,
       file.c_str());
  blog(LOG_INFO, "[NVR_TRACE][NATIVE] RecordPlayNvr generation=%llu child=%d file=%s", (unsigned long long)generation,
       child, file.c_str());
  if (callback) {
    std::lock_guard lock(s.callbackMutex);
    if (!s.recorderCallback) s.recorderCallback = std::move(callback);
  }
  s.recorderActive = true;

  std::weak_ptr<QelDevice> weak = weak_from_this();
  const bool owned = !weak.expired();
  QelDevice* self = this;
  auto alive = [weak, owned, self]() -> std::shared_ptr<QelDevice> {
    if (!owned) return std::shared_ptr<QelDevice>(std::shared_ptr<QelDevice>(), self);
    return weak.lock();
  };

  if (type == 4) {
    std::shared_ptr<ReplayLocalFileInfo> local = LocalChildReplay(*this, child, file, secPos);
    local->SetVolume(s.audioGain[1].load());
    local->SetPaused(false);
    CommitPlaybackBinding(1, child);
    local->Play(
        file, secPos, child,
        [alive, operation](const app_source_frame* frame, int channel, int mode) {
          std::shared_ptr<QelDevice> d = alive();
          return d && d->NvrRenderFrame(operation, frame, channel, mode);
        },
        [alive, operation](app_source* source, bool loading, const std::string& message, int channel) {
          if (std::shared_ptr<QelDevice> d = alive())
            d->OnNvrSourceReleased(operation, source, loading, message, channel);
        });
    blog(LOG_INFO, "[NVR_TRACE][NATIVE] local_file_branch accepted child=%d file=%s sec_pos=%d", child, file.c_str(),
         secPos);
    return 1;
  }

  blog(LOG_INFO, "[NVR_TRACE][NATIVE] remote_file_branch child=%d file=%s sec_pos=%d", child, file.c_str(), secPos);
  std::shared_ptr<ReplayLocalFileInfo> pausedLocal;  // the channel's local replay pauses
  {
    std::lock_guard lock(s.recorderMutex);
    pausedLocal = n.locals[child];
  }
  if (pausedLocal) pausedLocal->SetPaused(true);
  {
    std::lock_guard lock(s.recorderMutex);
    if (s.childFileNames[child] != file) {
      s.firstFrameTime[child] = -1;
      s.childFileNames[child] = file;
    }
    SetLanes(s.recorderLanes, pindexes);
    CommitPlaybackBinding(1, child);
    std::fill(std::begin(s.laneOfChannel), std::end(s.laneOfChannel), -1);
    for (int k = 0; k < kLanes; ++k)
      if (s.recorderLanes[k] <= 15) s.laneOfChannel[s.recorderLanes[k]] = k;
    if (!n.source) {
      // Refused (null) for a client that is not live.
      uint64_t handle = uint64_t(client);
      void* args[] = {&handle};
      app_source* source = app_source_create(APP_SOURCE_KIND_TIME_LINE, args, 1, "NVR");
      if (!source) return -1;
      n.source = source;
      app_source_seek(source, 0, 2, secPos);
      app_source_start(source);
    }
  }
  std::shared_future<void> task;
  {
    std::lock_guard lock(n.taskMutex);
    task = n.task;
  }
  if (Running(task)) {
    EmitRecorderEvent(s, "nvr_record_loading", client, -1, -1, 0);
    blog(LOG_WARNING, "NvrRecord has dowloading,cpid:%ld fname:%s ", long(client), file.c_str());
    return 1;
  }
  ++s.recordStarts;
  return SubmitRecorderTask(*this, operation);
}

namespace {

// The recorder's sound follows the remote lanes (a local child replay has its own).
void StartRecorderAudio(QelDevice::State& s) {
  RecorderReplayState& n = s.recorderReplay;
  std::lock_guard lock(s.recorderMutex);
  if (!n.audio) n.audio = MakeRecorderAudio(s, n.source);
  if (n.local.load()) return;
  n.audio->Stop();
  n.audio = MakeRecorderAudio(s, n.source);
  n.audio->SetSource(n.source);
  int lane = -1;
  for (int k = 0; k < kLanes && lane < 0; ++k)
    if (int8_t(s.recorderLanes[k]) == n.audioChannel) lane = k;
  n.audio->SetPaused(lane >= 0 && s.recorderLanePause[lane] < 128);
  n.audio->Start();
}

// The time line's reader saw its end (recorder mutex held): true for a normal end. The reader can
// see the end a moment before the loader has set its final state, so that is waited for; a time
// line has no end of its own: the link ending after a segment's end marker is the normal end.
template <typename Ended>
bool EndedNormally(QelDevice::State& s, Ended ended, int64_t ret, int channel) {
  app_source* source = s.recorderReplay.source;
  app_source_status status{};
  bool read = app_source_info(source, &status);
  for (int i = 0;
       i < 100 && read && (status.load_state == APP_SOURCE_LOADING || status.load_state == APP_SOURCE_SEGMENT_COMPLETE);
       ++i) {
    s.stopSignal.WaitFor(10, ended);
    read = app_source_info(source, &status);
  }
  const bool normalEnd =
      read && (status.load_state == APP_SOURCE_INPUT_ENDED || status.load_state == APP_SOURCE_SEGMENT_COMPLETE);
  blog(normalEnd ? LOG_INFO : LOG_WARNING, "NVR replay source ended, ret=%d loading_status=%u channel=%d", int(ret),
       status.load_state, channel);
  return normalEnd;
}

// Shows a frame of the time line on its lane's slot (recorder mutex held). False once frames kept
// arriving for a channel no lane maps to: the replay stops.
bool ShowRecorderFrame(QelDevice& device, const app_source_frame& frame, int64_t ret,
                       int32_t (&mismatch)[kPlaybackChannels]) {
  QelDevice::State& s = device.state();
  const int c = frame.head.channel;
  int lane = s.laneOfChannel[c];
  if (lane == -1) {
    for (int k = 0; k < kLanes && lane < 0; ++k)
      if (s.recorderLanes[k] == c) lane = k;
    s.laneOfChannel[c] = lane;
  }
  const int mapped = lane >= 0 && lane < kLanes ? s.recorderLanes[lane] : 255;
  if (mapped == c) {
    mismatch[c] = 0;
    const int64_t time = int64_t(frame.head.timestamp);
    if (s.firstFrameTime[c] == -1) s.firstFrameTime[c] = int32_t(time);
    if (!device.RenderReplayFrame(&frame, c, 1, true))
      blog(LOG_WARNING, "Nvr 'render' err,display is full! channel:%d", c);
    if (IsKey(frame))
      EmitRecorderEvent(s, "RecordFilePlayProgress_" + s.childFileNames[c], time - s.firstFrameTime[c], ret, c, 0);
    return true;
  }
  const int count = ++mismatch[c];
  uint64_t active = 0;
  for (int k = 0; k < kLanes; ++k) active |= uint64_t(s.recorderLanes[k]) << (8 * k);
  if (count == 1 || count == kMismatchLimit)
    blog(LOG_WARNING,
         "Nvr 'render' err,channel and pindex is not matched! channel:%d pindex:%d "
         "mapped_channel:%d active:%llu mismatch_count:%d",
         c, lane, mapped, (unsigned long long)active, count);
  if (count < kMismatchLimit) return true;
  blog(LOG_ERROR, "Nvr replay mapping mismatch persisted, stop all replay channels.");
  return false;
}

// The end of the recorder's run: its source and sound go, its lanes and names are cleared.
void ClearRecorderRun(QelDevice::State& s) {
  RecorderReplayState& n = s.recorderReplay;
  app_source* source;
  std::shared_ptr<RecordAudioProcessor> audio;
  {
    std::lock_guard lock(s.recorderMutex);
    source = n.source;
    n.source = nullptr;
    audio = std::move(n.audio);
  }
  if (audio) {
    n.audioStop = true;
    audio->Stop();
    audio->SetSource(nullptr);
  }
  DestroyReplaySource(source);
  audio.reset();
  s.audioEnabled[1] = false;
  std::lock_guard lock(s.recorderMutex);
  std::fill(std::begin(s.laneOfChannel), std::end(s.laneOfChannel), -1);
  std::fill(std::begin(s.firstFrameTime), std::end(s.firstFrameTime), -1);
  for (int c = 0; c < kPlaybackChannels; ++c) {
    s.childFileNames[c].clear();
    s.childSecondNames[c].clear();
  }
  std::fill(std::begin(s.recorderLanePause), std::end(s.recorderLanePause), uint8_t(255));
}

}  // namespace

void QelDevice::NvrReplayWorker(uint64_t operation, std::atomic<bool>& stop) {
  State& s = *s_;
  RecorderReplayState& n = s.recorderReplay;
  StartRecorderAudio(s);

  int32_t mismatch[kPlaybackChannels] = {};
  app_source_frame frame{};
  bool normalEnd = false;
  const auto ended = [&] { return stop.load() || !s.recorderActive.load() || !n.taskRunning.load(); };
  while (!ended()) {
    if (n.local.load()) {
      s.stopSignal.WaitFor(100, ended);
      continue;
    }
    int64_t ret;
    bool leave = false;
    {
      std::lock_guard lock(s.recorderMutex);
      ret = app_source_video_read(n.source, &frame);
      const int c = frame.head.channel;
      if (ret < 0) {
        normalEnd = EndedNormally(s, ended, ret, c);
        leave = true;
      } else if (ret > 0 && c > 15) {
        blog(LOG_WARNING, "Nvr 'channel' out of range err! channel:%d ret:%d", c, int(ret));
        leave = true;
      } else if (ret > 0) {
        leave = !ShowRecorderFrame(*this, frame, ret, mismatch);
      }
    }
    if (leave) break;
    if (ret == 0) s.stopSignal.WaitFor(5, ended);
  }

  if (normalEnd) {
    std::vector<std::pair<int, std::string>> ends;
    {
      std::lock_guard lock(s.recorderMutex);
      for (int c = 0; c < kPlaybackChannels; ++c)
        if (!s.childFileNames[c].empty()) ends.emplace_back(c, s.childFileNames[c]);
    }
    for (const auto& [c, name] : ends) EmitRecorderEvent(s, "RecordFilePlayEnd_" + name, 0, 0, c, 0);
    UpdatePlaybackState(operation, kLifecycleIdle, 0, std::string(), false, false, false, -1, -1);
  } else {
    UpdatePlaybackState(operation, kLifecycleFailed, -1, "NVR replay source ended unexpectedly", false, false, false,
                        -1, -1);
  }
  app_source* source;
  {
    std::lock_guard lock(s.recorderMutex);
    source = n.source;
  }
  OnNvrSourceReleased(operation, source, normalEnd ? false : n.taskRunning.load(),
                      normalEnd ? "nvrRecordPlayEnd" : "nvrRecordPlayBreakDown", -1);

  n.taskRunning = false;
  s.recorderActive = false;
  app_source_frame_free(&frame);
  ClearRecorderRun(s);
}

bool QelDevice::NvrRenderFrame(uint64_t operation, const app_source_frame* frame, int channel, int mode) {
  if (frame && IsKey(*frame))
    blog(LOG_INFO,
         "[NVR_TRACE][NATIVE] render_cb client=%lld op=%llu channel=%d mode=%d type=%d len=%u "
         "ts=%llu",
         (long long)s_->clientHandle, (unsigned long long)operation, channel, mode, frame->head.type, frame->head.len,
         (unsigned long long)frame->head.timestamp);
  return RenderReplayFrame(frame, channel, mode, true);
}

void QelDevice::OnNvrSourceReleased(uint64_t operation, app_source* source, bool loading, const std::string& message,
                                    int channel) {
  State& s = *s_;
  const bool normalEnd = message == "nvrRecordPlayEnd";
  blog(LOG_INFO,
       "[NVR_TRACE][NATIVE] release_cb client=%lld op=%llu msg=%s channel=%d loading=%d source=%p "
       "normal_end=%d",
       (long long)s.clientHandle, (unsigned long long)operation, message.c_str(), channel, loading ? 1 : 0,
       static_cast<void*>(source), normalEnd ? 1 : 0);
  if (normalEnd) {
    s.recorderActive = false;
    UpdatePlaybackState(operation, kLifecycleIdle, 0, std::string(), false, false, false, -1, -1);
  }
  auto* manager = VideoLayoutManager::GetInstance();
  for (int n = 0; n < kPlaybackChannels; ++n) {
    QelRender& slot = s.slots[1][n];
    obs_source* shown;
    int64_t texture;
    {
      std::lock_guard lock(slot.mutex);
      shown = slot.source;
      texture = slot.textureId;
    }
    if (!shown) {
      blog(LOG_INFO, "[NVR_TRACE][NATIVE] release_cb skip_render channel=%d reason=no_source", n);
      continue;
    }
    if (channel != -1 && channel != n) {
      blog(LOG_INFO, "[NVR_TRACE][NATIVE] release_cb skip_render channel=%d reason=channel_filter target=%d", n,
           channel);
      continue;
    }
    if (normalEnd) {
      // The last picture stays, shown as paused.
      EmitRecorderEvent(s, "LocalPauseState", texture, 1, n, 0);
      blog(LOG_INFO, "[NVR_TRACE][NATIVE] release_cb eof_pause_preserve channel=%d texture=%lld", n,
           (long long)texture);
      continue;
    }
    // Compositor calls go without the slot lock (they enter the graphics context, which is
    // taken before a slot lock).
    manager->UnregisterTexture(texture, nullptr);
    manager->UncacheTextureSource(texture);
    manager->ResetPositionSource(shown, 1, loading && source ? kDisconnectFrame : kEmptyFrame, nullptr, nullptr, 0, 0,
                                 0, 0, n);
    ClearStitchCrop(1, n);
    EmitRecorderEvent(s, "RecordModeTextureSizeChanged", texture, -1, n, 0);
    blog(LOG_INFO, "[NVR_TRACE][NATIVE] release_cb render_cleaned channel=%d texture=%lld normal_end=%d", n,
         (long long)texture, normalEnd ? 1 : 0);
  }
  if (s.recordLoading.load() && source) {
    for (int n = 0; n < kPlaybackChannels; ++n) {
      if (channel != -1 && channel != n) continue;
      int64_t texture;
      {
        std::lock_guard lock(s.slots[1][n].mutex);
        texture = s.slots[1][n].textureId;
      }
      EmitRecorderEvent(s, message, texture, 0, n, 0);
      ResetSlot(s.slots[1][n]);
    }
  }
}

bool QelDevice::QuitRecordPlayNvr(int64_t onlyChannel, bool preserve, uint64_t) {
  State& s = *s_;
  RecorderReplayState& n = s.recorderReplay;
  const int type = s.recordType.load();
  ReplayRenderSession* session = getReplayRenderSession();
  if (type == 3) {
    std::vector<int> removed;
    bool lanesLeft = false;
    {
      std::lock_guard lock(s.recorderMutex);
      uint8_t old[kLanes];
      std::copy(std::begin(s.recorderLanes), std::end(s.recorderLanes), old);
      SetLanes(s.recorderLanes, onlyChannel);
      for (int k = 0; k < kLanes; ++k) lanesLeft |= s.recorderLanes[k] != 255;
      for (int k = 0; k < kLanes; ++k) {
        const int c = old[k];
        if (c > 15 || std::find(removed.begin(), removed.end(), c) != removed.end()) continue;
        if (std::find(std::begin(s.recorderLanes), std::end(s.recorderLanes), uint8_t(c)) == std::end(s.recorderLanes))
          removed.push_back(c);
      }
    }
    if (!lanesLeft) {
      if (session) session->FlushChannel(1, -1);
      return false;  // the full stop follows
    }
    for (int t : removed)
      if (session) session->FlushChannel(1, t);
    std::lock_guard lock(s.recorderMutex);
    for (int t : removed) {
      if (t == n.audioChannel) {
        if (n.audio) n.audio->SetPaused(true);
        n.audioChannel = -1;
      }
      QelRender& slot = s.slots[1][t];
      {
        std::lock_guard slotLock(slot.mutex);
        if (!slot.source) continue;
      }
      s.laneOfChannel[t] = -1;
      s.firstFrameTime[t] = -1;
      if (preserve) continue;
      CleanRecorderSlot(*this, t);
      ResetSlot(slot);
    }
    return true;
  }
  blog(LOG_INFO, "[NVR_TRACE][NATIVE] QuitRecordPlay branch=local_nvr_channel channel=%lld", (long long)onlyChannel);
  if (onlyChannel >= 0 && onlyChannel <= 15) {
    std::shared_ptr<ReplayLocalFileInfo> local;
    {
      std::lock_guard lock(s.recorderMutex);
      local = n.locals[onlyChannel];
    }
    // A replay that still ran cleans its slot in its release; one that had ended kept its last
    // picture, whose position goes back to idle here (else it stays taken for good).
    const bool running = local && local->WorkerRunning();
    if (local) local->QuitPlay();
    if (!preserve) {
      if (!running) CleanRecorderSlot(*this, int(onlyChannel));
      ResetSlot(s.slots[1][onlyChannel]);
    }
  }
  return true;
}

void QelDevice::HaltRecorderReplay() {
  State& s = *s_;
  RecorderReplayState& n = s.recorderReplay;
  std::vector<std::shared_ptr<ReplayLocalFileInfo>> locals;
  {
    std::lock_guard lock(s.recorderMutex);
    if (n.audio) n.audio->SetPaused(true);
    for (auto& local : n.locals)
      if (local) locals.push_back(local);
    if (n.source) {
      app_source_interrupt(n.source);
      app_source_stop(n.source);
    }
  }
  for (auto& local : locals) local->SetPaused(true);
  n.taskRunning = false;
  s.stopSignal.Raise();
}

void QelDevice::FinishRecorderReplay() {
  State& s = *s_;
  RecorderReplayState& n = s.recorderReplay;
  std::shared_future<void> task;
  {
    std::lock_guard lock(n.taskMutex);
    task = n.task;
  }
  if (task.valid() && t_recorderTaskDevice != this) task.wait();
  std::vector<std::shared_ptr<ReplayLocalFileInfo>> locals;
  app_source* source;
  {
    std::lock_guard lock(s.recorderMutex);
    source = n.source;
    n.source = nullptr;
    for (auto& local : n.locals)
      if (local) locals.push_back(local);
  }
  DestroyReplaySource(source);
  for (auto& local : locals) local->QuitPlay();
}

}  // namespace deck_player
