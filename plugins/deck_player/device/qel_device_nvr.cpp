// The record-replay player's recorder (NVR) replay, record types 3 and 4. Type 3 plays the child
// channels a recorder serves remotely: one time-line source "NVR" carries up to 8 lanes and the
// lane map says which child channel each lane is; the task "NvrRecordDownloading-" reads the lanes
// and renders each frame in the record slot of its channel. Type 4 plays one child channel's
// cached recording through a local child replay. Both hand their sources back through
// OnRecorderSourceReleased.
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
#include "record_replay_player.h"
#include "record_audio_processor.h"
#include "replay_helpers.h"
#include "replay_render_session.h"
#include "scene/video_layout_manager.h"
#include "threadkit/tovo_thread_pool.h"

namespace deck_player {

namespace {

// One lane per byte of a packed 64-bit map, so eight is as many as SetLanes can unpack.
constexpr int kLanes = 8;
// Counts consecutive unmapped frames of one channel, since a matching frame sets that channel's
// count back to zero.
constexpr int kMismatchLimit = 30;

// The recorder task running on this thread, with its player (a device whose last reference goes
// inside its own task must not wait for that task).
thread_local const RecordReplayPlayer* t_recorderTaskPlayer = nullptr;

// The zero wait only polls. A future that was never assigned counts as not running, so the first
// start needs no special case.
bool Running(const std::shared_future<void>& task) {
  return task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

bool IsKey(const app_source_frame& f) { return f.head.type == 0 || f.head.type == 16; }

// Lane k takes byte k, lowest byte first, and 255 marks an unused lane. For 0xFFFFFFFFFFFF0302,
// lane 0 carries channel 2, lane 1 carries channel 3 and the other six are unused; -1 leaves all
// eight unused.
void SetLanes(uint8_t (&lanes)[kLanes], int64_t packed) {
  for (int k = 0; k < kLanes; ++k) lanes[k] = uint8_t((uint64_t(packed) >> (8 * k)) & 0xFF);
}

// The processor is given pointers into both states, so it must be gone before they are. audioStop
// goes back to false before it is built because ClearRecorderRun leaves the flag true after an
// earlier run.
std::shared_ptr<RecordAudioProcessor> MakeRecorderAudio(QelDevice::State& s, RecorderReplayState& n,
                                                        app_source* source) {
  n.audioStop = false;
  auto audio = std::make_shared<RecordAudioProcessor>(source, &n.audioStop, &s.audioEnabled[1], &n.audioChannel);
  audio->SetVolume(s.audioGain[1].load());
  return audio;
}

// The local child replay of a recorder channel, made on first use (recorder mutex held).
std::shared_ptr<ReplayLocalFileInfo> LocalChildReplay(QelDevice& device, RecorderReplayState& n, int child,
                                                      const PlaybackEventCallback& events) {
  // The events callback is taken only when the replay is made; for a channel that already has one,
  // the argument is ignored. The index must be 0 to 15, which StartRecorder checks.
  if (!n.locals[child]) {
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

}  // namespace

// The recorder's events go through the recorder callback (none installed: not sent).
void RecordReplayPlayer::EmitRecorder(const std::string& event, int64_t a, int64_t b, int32_t channel, int32_t extra) {
  PlaybackEventCallback callback;
  {
    // The lock covers only the copy. The call runs without it, so a callback that comes back into
    // the player does not block on callbackMutex.
    std::lock_guard lock(p_.callbackMutex);
    callback = p_.recorderCallback;
  }
  if (callback) callback(event, a, b, channel, extra);
}

// Returns record slot `t`'s position to idle with the empty picture and drops its texture.
void RecordReplayPlayer::CleanRecorderSlot(int t) {
  QelRender& slot = facade_.slots[1][t];
  obs_source* shown;
  int64_t texture;
  {
    std::lock_guard lock(slot.mutex);
    shown = slot.source;
    texture = slot.textureId;
  }
  // A slot without a source holds no position, so there is nothing to undo and no event is sent.
  if (!shown) return;
  auto* manager = VideoLayoutManager::GetInstance();
  manager->UnregisterTexture(texture, nullptr);
  manager->UncacheTextureSource(texture);
  manager->ResetPositionSource(shown, 1, kEmptyFrame, nullptr, nullptr, 0, 0, 0, 0, t);
  device_.ClearStitchCrop(1, t);
  EmitRecorder("RecordModeTextureSizeChanged", texture, -1, t, 0);
}

// The recorder's task "NvrRecordDownloading-<client>": 0, or -1 when the pool refused it. It
// holds the device only while it runs.
int RecordReplayPlayer::SubmitRecorderTask(uint64_t operation) {
  RecorderReplayState& n = p_.recorder;
  const int64_t client = facade_.clientHandle;
  std::weak_ptr<QelDevice> weak = device_.weak_from_this();
  const bool owned = !weak.expired();
  std::shared_future<void> task;
  // Set before the submit because the worker's loop ends as soon as it reads false. Set
  // afterwards, it could stop a quick worker at its first check or overwrite the false a finished
  // one leaves.
  n.taskRunning = true;
  try {
    task = TovoThreadPool::getInstance()
               .submit(TovoThreadPool::Highest, TaskName("NvrRecordDownloading-", client),
                       [this, weak, owned, operation](std::atomic<bool>& stop) {
                         std::shared_ptr<QelDevice> keep = weak.lock();
                         // A failed lock means the device is gone only if a shared_ptr owned it at
                         // submit time. In that case the task must leave before it touches the
                         // player, which goes with the device.
                         if (owned && !keep) return;
                         t_recorderTaskPlayer = this;
                         RecorderWorker(operation, stop);
                         // This may drop the last reference and end the device on this very
                         // thread. The marker must still be set then, so that FinishRecorder skips
                         // waiting for its own task; afterwards only the thread-local is touched,
                         // not the player.
                         keep.reset();
                         t_recorderTaskPlayer = nullptr;
                       })
               .share();
  } catch (const std::exception& e) {
    n.taskRunning = false;
    blog(LOG_WARNING, "NvrRecordDownloading task refused client=%lld error=%s", (long long)client, e.what());
    return -1;
  }
  // The future has a mutex of its own, so it can be copied and tested without the recorder mutex,
  // which the worker takes for each read.
  std::lock_guard lock(n.taskMutex);
  n.task = task;
  return 0;
}

// Type 4: the child channel's cached recording through its local child replay.
int RecordReplayPlayer::StartLocalChild(int child, const std::string& file, int secPos, uint64_t operation) {
  std::weak_ptr<QelDevice> weak = device_.weak_from_this();
  const bool owned = !weak.expired();
  QelDevice* self = &device_;
  auto alive = [weak, owned, self]() -> std::shared_ptr<QelDevice> {
    // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing. The
    // callbacks' null test therefore also works for a device no shared_ptr manages.
    if (!owned) return std::shared_ptr<QelDevice>(std::shared_ptr<QelDevice>(), self);
    return weak.lock();
  };
  std::shared_ptr<ReplayLocalFileInfo> local;
  {
    std::lock_guard lock(p_.recorderMutex);
    blog(LOG_INFO, "[NVR_TRACE][NATIVE] local_file_branch child=%d file=%s sec_pos=%d existing_session=%d", child,
         file.c_str(), secPos, p_.recorder.locals[child] ? 1 : 0);
    PlaybackEventCallback events;
    {
      // callbackMutex is taken inside the recorder mutex here, and also when ShowRecorderFrame
      // emits progress. Taking the two in the opposite order elsewhere could deadlock.
      std::lock_guard callbackLock(p_.callbackMutex);
      events = p_.recorderCallback;
    }
    local = LocalChildReplay(device_, p_.recorder, child, events);
  }
  local->SetVolume(facade_.audioGain[1].load());
  // The replay may be a reused one that StartRemoteLanes or HaltRecorder left paused.
  local->SetPaused(false);
  device_.CommitPlaybackBinding(1, child);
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

// Type 3: the child channel on the lanes of the time line "NVR", made and started on first use.
int RecordReplayPlayer::StartRemoteLanes(int64_t pindexes, int child, int secPos, const std::string& file,
                                         uint64_t operation) {
  RecorderReplayState& n = p_.recorder;
  const int64_t client = facade_.clientHandle;
  blog(LOG_INFO, "[NVR_TRACE][NATIVE] remote_file_branch child=%d file=%s sec_pos=%d", child, file.c_str(), secPos);
  std::shared_ptr<ReplayLocalFileInfo> pausedLocal;  // the channel's local replay pauses
  {
    std::lock_guard lock(p_.recorderMutex);
    pausedLocal = n.locals[child];
  }
  if (pausedLocal) pausedLocal->SetPaused(true);
  {
    std::lock_guard lock(p_.recorderMutex);
    // Progress is counted from the channel's first frame, so a different file drops that base.
    // Asking again for the same file keeps it, and progress runs on.
    if (n.childFileNames[child] != file) {
      n.firstFrameTime[child] = -1;
      n.childFileNames[child] = file;
    }
    SetLanes(n.lanes, pindexes);
    device_.CommitPlaybackBinding(1, child);
    // Rebuilds the inverse of the lane map. With lanes 2, 3, 255 and so on, laneOfChannel[2] is 0,
    // laneOfChannel[3] is 1 and the rest stay -1; an unused lane fails the test against 15 and so
    // never indexes the array.
    std::fill(std::begin(n.laneOfChannel), std::end(n.laneOfChannel), -1);
    for (int k = 0; k < kLanes; ++k)
      if (n.lanes[k] <= 15) n.laneOfChannel[n.lanes[k]] = k;
    // The start position is used only when the time line is made. A start that finds one already
    // there changes the map and leaves the source where it is.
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
  // The running worker looks at the lanes under the recorder mutex for each frame, so it picks up
  // the new map by itself and a second task is not needed. The caller treats 1 as success, like 0;
  // only a negative result is a failure.
  if (Running(task)) {
    EmitRecorder("nvr_record_loading", client, -1, -1, 0);
    blog(LOG_WARNING, "NvrRecord has dowloading,cpid:%ld fname:%s ", long(client), file.c_str());
    return 1;
  }
  ++p_.starts;
  return SubmitRecorderTask(operation);
}

int RecordReplayPlayer::StartRecorder(int type, int64_t pindexes, int child, int secPos, const std::string& file,
                                      PlaybackEventCallback callback, uint64_t operation) {
  blog(LOG_INFO,
       "[NVR_TRACE][NATIVE] RecordPlayNvr enter client=%lld type=%d pindexes=%lld child=%d "
       "sec_pos=%d file=%s op=%llu",
       (long long)facade_.clientHandle, type, (long long)pindexes, child, secPos, file.c_str(),
       (unsigned long long)operation);
  // The child number indexes the per-channel arrays, so it is checked before any state changes.
  if (child < 0 || child > 15) {
    blog(LOG_WARNING, "[NVR_TRACE][NATIVE] RecordPlayNvr reject invalid child=%d", child);
    return -1;
  }
  // A worker left from a type 3 start idles while this is true and reads again once another type 3
  // start clears it.
  p_.recorder.local = type == 4;
  const int64_t generation = ++p_.starts;
  blog(LOG_INFO, "[NVR_TRACE][NATIVE] RecordPlayNvr source_branch local=%d child=%d file=%s", type == 4 ? 1 : 0, child,
       file.c_str());
  blog(LOG_INFO, "[NVR_TRACE][NATIVE] RecordPlayNvr generation=%llu child=%d file=%s", (unsigned long long)generation,
       child, file.c_str());
  if (callback) {
    std::lock_guard lock(p_.callbackMutex);
    // The first callback installed stays; one passed by a later start is dropped.
    if (!p_.recorderCallback) p_.recorderCallback = std::move(callback);
  }
  // Must be true before the task is submitted, since the worker's loop ends when it reads false.
  p_.recorderActive = true;
  if (type == 4) return StartLocalChild(child, file, secPos, operation);
  return StartRemoteLanes(pindexes, child, secPos, file, operation);
}

namespace {

// The time line's reader saw its end (recorder mutex held): true for a normal end. The reader can
// see the end a moment before the loader has set its final state, so that is waited for; a time
// line has no end of its own: the link ending after a segment's end marker is the normal end.
template <typename Ended>
bool EndedNormally(RecordPlayerState& p, Ended ended, int64_t ret, int channel) {
  app_source* source = p.recorder.source;
  app_source_status status{};
  bool read = app_source_info(source, &status);
  // At most 100 steps of 10 ms, so about one second. A completed segment is waited on too, as the
  // state may still move on to input ended; if it does not, it counts as a normal end. A source
  // still loading after that, or a failed status read, does not.
  for (int i = 0;
       i < 100 && read && (status.load_state == APP_SOURCE_LOADING || status.load_state == APP_SOURCE_SEGMENT_COMPLETE);
       ++i) {
    p.pace.WaitFor(10, ended);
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
template <typename Emit>
bool ShowRecorderFrame(QelDevice& device, RecorderReplayState& n, const app_source_frame& frame, int64_t ret,
                       int32_t (&mismatch)[kPlaybackChannels], Emit emit) {
  const int c = frame.head.channel;
  // The cached lane is only a hint. After a map change it may point at a lane that now carries
  // another channel, which the comparison with `mapped` catches. The caller has already limited
  // the channel to 15, so the 255 used for "no lane" can never equal it.
  int lane = n.laneOfChannel[c];
  if (lane == -1) {
    for (int k = 0; k < kLanes && lane < 0; ++k)
      if (n.lanes[k] == c) lane = k;
    n.laneOfChannel[c] = lane;
  }
  const int mapped = lane >= 0 && lane < kLanes ? n.lanes[lane] : 255;
  if (mapped == c) {
    mismatch[c] = 0;
    const int64_t time = int64_t(frame.head.timestamp);
    // The first frame shown becomes zero for the channel's progress: if it has timestamp 5000, a
    // key frame at 7000 reports 2000.
    if (n.firstFrameTime[c] == -1) n.firstFrameTime[c] = int32_t(time);
    // A refused frame is only logged. It still counts as matched, so a full display does not stop
    // the replay.
    if (!device.RenderReplayFrame(&frame, c, 1, true))
      blog(LOG_WARNING, "Nvr 'render' err,display is full! channel:%d", c);
    if (IsKey(frame)) emit("RecordFilePlayProgress_" + n.childFileNames[c], time - n.firstFrameTime[c], ret, c, 0);
    return true;
  }
  // Unmapped frames 1 to 29 in a row are dropped and reading goes on; the 30th returns false and
  // ends the run. Only the first and the 30th are logged. This leaves room for frames of a channel
  // that has just been taken off the map.
  const int count = ++mismatch[c];
  uint64_t active = 0;
  for (int k = 0; k < kLanes; ++k) active |= uint64_t(n.lanes[k]) << (8 * k);
  if (count == 1 || count == kMismatchLimit)
    blog(LOG_WARNING,
         "Nvr 'render' err,channel and pindex is not matched! channel:%d pindex:%d "
         "mapped_channel:%d active:%llu mismatch_count:%d",
         c, lane, mapped, (unsigned long long)active, count);
  if (count < kMismatchLimit) return true;
  blog(LOG_ERROR, "Nvr replay mapping mismatch persisted, stop all replay channels.");
  return false;
}

}  // namespace

// The recorder's sound follows the remote lanes (a local child replay has its own).
void RecordReplayPlayer::StartRecorderSound() {
  RecorderReplayState& n = p_.recorder;
  std::lock_guard lock(p_.recorderMutex);
  if (!n.audio) n.audio = MakeRecorderAudio(facade_, n, n.source);
  if (n.local.load()) return;
  n.audio->Stop();
  n.audio = MakeRecorderAudio(facade_, n, n.source);
  n.audio->SetSource(n.source);
  // The cast turns an unused lane's 255 into -1, so an audioChannel of -1 matches the first unused
  // lane. The sound starts paused only when a lane is found whose pause value is below 128.
  int lane = -1;
  for (int k = 0; k < kLanes && lane < 0; ++k)
    if (int8_t(n.lanes[k]) == n.audioChannel) lane = k;
  n.audio->SetPaused(lane >= 0 && n.lanePause[lane] < 128);
  n.audio->Start();
}

// The end of the recorder's run: its source and sound go, its lanes and names are cleared.
void RecordReplayPlayer::ClearRecorderRun() {
  RecorderReplayState& n = p_.recorder;
  app_source* source;
  std::shared_ptr<RecordAudioProcessor> audio;
  {
    // The pointers are taken out under the lock and released outside it, so other methods see null
    // from here on. The sound is stopped and detached before the source is destroyed, because it
    // was built on that source.
    std::lock_guard lock(p_.recorderMutex);
    source = n.source;
    n.source = nullptr;
    audio = std::move(n.audio);
  }
  if (audio) {
    std::atomic_ref<bool>(n.audioStop).store(true);  // the processor's thread reads it meanwhile
    audio->Stop();
    audio->SetSource(nullptr);
  }
  DestroyReplaySource(source);
  audio.reset();
  facade_.audioEnabled[1] = false;
  std::lock_guard lock(p_.recorderMutex);
  std::fill(std::begin(n.laneOfChannel), std::end(n.laneOfChannel), -1);
  std::fill(std::begin(n.firstFrameTime), std::end(n.firstFrameTime), -1);
  for (std::string& name : n.childFileNames) name.clear();
  // 255 is not below 128, so the next run's sound does not start paused.
  std::fill(std::begin(n.lanePause), std::end(n.lanePause), uint8_t(255));
}

// Runs until the source ends, a frame cannot be placed or a stop is asked for. Then it reports the
// end, lets OnRecorderSourceReleased settle the slots and clears the run. That order matters: the
// end events need the file names and the release needs the source, and ClearRecorderRun drops
// both.
void RecordReplayPlayer::RecorderWorker(uint64_t operation, std::atomic<bool>& stop) {
  RecorderReplayState& n = p_.recorder;
  StartRecorderSound();

  int32_t mismatch[kPlaybackChannels] = {};
  app_source_frame frame{};
  bool normalEnd = false;
  // Three ways to stop: the pool cancels the task, a full stop or a normal release clears
  // recorderActive, or HaltRecorder clears taskRunning.
  const auto ended = [&] { return stop.load() || !p_.recorderActive.load() || !n.taskRunning.load(); };
  const auto emit = [this](const std::string& event, int64_t a, int64_t b, int32_t channel, int32_t extra) {
    EmitRecorder(event, a, b, channel, extra);
  };
  while (!ended()) {
    if (n.local.load()) {
      p_.pace.WaitFor(100, ended);
      continue;
    }
    int64_t ret;
    bool leave = false;
    {
      // Held for one read and its display, then let go, so starts and channel stops can change the
      // lanes between frames.
      std::lock_guard lock(p_.recorderMutex);
      ret = app_source_video_read(n.source, &frame);
      const int c = frame.head.channel;
      if (ret < 0) {
        normalEnd = EndedNormally(p_, ended, ret, c);
        leave = true;
      } else if (ret > 0 && c > 15) {
        blog(LOG_WARNING, "Nvr 'channel' out of range err! channel:%d ret:%d", c, int(ret));
        leave = true;
      } else if (ret > 0) {
        leave = !ShowRecorderFrame(device_, n, frame, ret, mismatch, emit);
      }
    }
    if (leave) break;
    // Zero means no frame was ready; the short wait keeps the loop from spinning and ends early on
    // a stop.
    if (ret == 0) p_.pace.WaitFor(5, ended);
  }

  if (normalEnd) {
    std::vector<std::pair<int, std::string>> ends;
    {
      // The names are copied so that the end events go out without the recorder mutex.
      std::lock_guard lock(p_.recorderMutex);
      for (int c = 0; c < kPlaybackChannels; ++c)
        if (!n.childFileNames[c].empty()) ends.emplace_back(c, n.childFileNames[c]);
    }
    for (const auto& [c, name] : ends) EmitRecorder("RecordFilePlayEnd_" + name, 0, 0, c, 0);
    device_.UpdatePlaybackState(operation, kLifecycleIdle, 0, std::string(), false, false, false, -1, -1);
  } else {
    device_.UpdatePlaybackState(operation, kLifecycleFailed, -1, "NVR replay source ended unexpectedly", false, false,
                                false, -1, -1);
  }
  app_source* source;
  {
    std::lock_guard lock(p_.recorderMutex);
    source = n.source;
  }
  // taskRunning tells a broken source from a requested stop. If it is still true the slots get the
  // disconnect picture; after HaltRecorder cleared it they get the empty one.
  OnRecorderSourceReleased(operation, source, normalEnd ? false : n.taskRunning.load(),
                           normalEnd ? "nvrRecordPlayEnd" : "nvrRecordPlayBreakDown", -1);

  n.taskRunning = false;
  p_.recorderActive = false;
  app_source_frame_free(&frame);
  ClearRecorderRun();
}

bool RecordReplayPlayer::RecorderRenderFrame(uint64_t operation, const app_source_frame* frame, int channel, int mode) {
  if (frame && IsKey(*frame))
    blog(LOG_INFO,
         "[NVR_TRACE][NATIVE] render_cb client=%lld op=%llu channel=%d mode=%d type=%d len=%u "
         "ts=%llu",
         (long long)facade_.clientHandle, (unsigned long long)operation, channel, mode, frame->head.type,
         frame->head.len, (unsigned long long)frame->head.timestamp);
  return device_.RenderReplayFrame(frame, channel, mode, true);
}

// Reached from the worker with channel -1, meaning every slot, and from a local child replay with
// the channel it passes. A normal end keeps the pictures; any other end cleans the slots
// concerned.
void RecordReplayPlayer::OnRecorderSourceReleased(uint64_t operation, app_source* source, bool loading,
                                                  const std::string& message, int channel) {
  QelDevice::State& s = facade_;
  // The message text itself selects the branch, so this literal must stay equal to the one
  // RecorderWorker sends.
  const bool normalEnd = message == "nvrRecordPlayEnd";
  blog(LOG_INFO,
       "[NVR_TRACE][NATIVE] release_cb client=%lld op=%llu msg=%s channel=%d loading=%d source=%p "
       "normal_end=%d",
       (long long)s.clientHandle, (unsigned long long)operation, message.c_str(), channel, loading ? 1 : 0,
       static_cast<void*>(source), normalEnd ? 1 : 0);
  if (normalEnd) {
    p_.recorderActive = false;
    device_.UpdatePlaybackState(operation, kLifecycleIdle, 0, std::string(), false, false, false, -1, -1);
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
      EmitRecorder("LocalPauseState", texture, 1, n, 0);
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
    device_.ClearStitchCrop(1, n);
    EmitRecorder("RecordModeTextureSizeChanged", texture, -1, n, 0);
    blog(LOG_INFO, "[NVR_TRACE][NATIVE] release_cb render_cleaned channel=%d texture=%lld normal_end=%d", n,
         (long long)texture, normalEnd ? 1 : 0);
  }
  if (p_.loading.load() && source) {
    for (int n = 0; n < kPlaybackChannels; ++n) {
      if (channel != -1 && channel != n) continue;
      int64_t texture;
      {
        std::lock_guard lock(s.slots[1][n].mutex);
        texture = s.slots[1][n].textureId;
      }
      EmitRecorder(message, texture, 0, n, 0);
      ResetSlot(s.slots[1][n]);
    }
  }
}

// True means the stop is done; false makes Quit go on to the full stop. For type 3, onlyChannel is
// a packed map of the lanes that stay; for type 4 it is a single channel number.
bool RecordReplayPlayer::QuitRecorderChannel(int64_t onlyChannel, bool preserve, uint64_t) {
  RecorderReplayState& n = p_.recorder;
  const int type = p_.type.load();
  ReplayRenderSession* session = device_.getReplayRenderSession();
  if (type == 3) {
    std::vector<int> removed;
    bool lanesLeft = false;
    {
      std::lock_guard lock(p_.recorderMutex);
      uint8_t old[kLanes];
      std::copy(std::begin(n.lanes), std::end(n.lanes), old);
      SetLanes(n.lanes, onlyChannel);
      for (int k = 0; k < kLanes; ++k) lanesLeft |= n.lanes[k] != 255;
      // Collects each channel that was on the old map and is missing from the new one, once even
      // if it had two lanes. Going from lanes 2 and 3 to lane 2 alone gives just channel 3.
      for (int k = 0; k < kLanes; ++k) {
        const int c = old[k];
        if (c > 15 || std::find(removed.begin(), removed.end(), c) != removed.end()) continue;
        if (std::find(std::begin(n.lanes), std::end(n.lanes), uint8_t(c)) == std::end(n.lanes)) removed.push_back(c);
      }
    }
    if (!lanesLeft) {
      if (session) session->FlushChannel(1, -1);
      return false;  // the full stop follows
    }
    // The new map is already in place, so the worker draws no more frames for these channels while
    // their queued presents are flushed.
    for (int t : removed)
      if (session) session->FlushChannel(1, t);
    std::lock_guard lock(p_.recorderMutex);
    for (int t : removed) {
      if (t == n.audioChannel) {
        if (n.audio) n.audio->SetPaused(true);
        n.audioChannel = -1;
      }
      QelRender& slot = facade_.slots[1][t];
      {
        std::lock_guard slotLock(slot.mutex);
        if (!slot.source) continue;
      }
      n.laneOfChannel[t] = -1;
      n.firstFrameTime[t] = -1;
      if (preserve) continue;
      // Must come before ResetSlot, as it reads the source and texture id from the slot.
      CleanRecorderSlot(t);
      ResetSlot(slot);
    }
    return true;
  }
  blog(LOG_INFO, "[NVR_TRACE][NATIVE] QuitRecordPlay branch=local_nvr_channel channel=%lld", (long long)onlyChannel);
  if (onlyChannel >= 0 && onlyChannel <= 15) {
    std::shared_ptr<ReplayLocalFileInfo> local;
    {
      std::lock_guard lock(p_.recorderMutex);
      local = n.locals[onlyChannel];
    }
    // A replay that still ran cleans its slot in its release; one that had ended kept its last
    // picture, whose position goes back to idle here (else it stays taken for good).
    const bool running = local && local->WorkerRunning();
    if (local) local->QuitPlay();
    if (!preserve) {
      if (!running) CleanRecorderSlot(int(onlyChannel));
      ResetSlot(facade_.slots[1][onlyChannel]);
    }
  }
  return true;
}

// The first half of a full stop: it signals and pauses but does not wait for the worker. EndTasks
// calls FinishRecorder later for the wait and the release.
void RecordReplayPlayer::HaltRecorder() {
  RecorderReplayState& n = p_.recorder;
  std::vector<std::shared_ptr<ReplayLocalFileInfo>> locals;
  {
    std::lock_guard lock(p_.recorderMutex);
    if (n.audio) n.audio->SetPaused(true);
    for (auto& local : n.locals)
      if (local) locals.push_back(local);
    if (n.source) {
      app_source_interrupt(n.source);
      app_source_stop(n.source);
    }
  }
  for (auto& local : locals) local->SetPaused(true);
  // Cleared before the raise, so that a worker woken from its wait finds its end condition already
  // true.
  n.taskRunning = false;
  p_.pace.Raise();
}

void RecordReplayPlayer::FinishRecorder() {
  RecorderReplayState& n = p_.recorder;
  std::shared_future<void> task;
  {
    std::lock_guard lock(n.taskMutex);
    task = n.task;
  }
  // Waits without the recorder mutex, because the worker needs it to finish its loop and its
  // cleanup. On the worker's own thread the wait would never return, so it is skipped.
  if (task.valid() && t_recorderTaskPlayer != this) task.wait();
  std::vector<std::shared_ptr<ReplayLocalFileInfo>> locals;
  app_source* source;
  {
    std::lock_guard lock(p_.recorderMutex);
    // A worker that ran to its end has already taken the source. Swapping the pointer for null
    // under the mutex means only one side destroys it; what is left here is, for example, a source
    // whose task the pool refused.
    source = n.source;
    n.source = nullptr;
    for (auto& local : n.locals)
      if (local) locals.push_back(local);
  }
  DestroyReplaySource(source);
  for (auto& local : locals) local->QuitPlay();
}

// --- The facade's recorder methods ---

int QelDevice::RecordPlayNvr(int type, int64_t lanes, int child, int secPos, const std::string& file,
                             PlaybackEventCallback callback, uint64_t operation) {
  return s_->record.StartRecorder(type, lanes, child, secPos, file, std::move(callback), operation);
}

bool QelDevice::QuitRecordPlayNvr(int64_t onlyChannel, bool preserve, uint64_t operation) {
  return s_->record.QuitRecorderChannel(onlyChannel, preserve, operation);
}

void QelDevice::HaltRecorderReplay() { s_->record.HaltRecorder(); }

void QelDevice::FinishRecorderReplay() { s_->record.FinishRecorder(); }

// Runs the loop on the calling thread. It stores no future and sets no task marker, so
// FinishRecorder does not wait for a run started this way.
void QelDevice::NvrReplayWorker(uint64_t operation, std::atomic<bool>& stop) {
  s_->record.RecorderWorker(operation, stop);
}

// The local child replay's callbacks enter here and through OnNvrSourceReleased, carrying the
// operation their start was given.
bool QelDevice::NvrRenderFrame(uint64_t operation, const app_source_frame* frame, int channel, int mode) {
  return s_->record.RecorderRenderFrame(operation, frame, channel, mode);
}

void QelDevice::OnNvrSourceReleased(uint64_t operation, app_source* source, bool loading, const std::string& message,
                                    int channel) {
  s_->record.OnRecorderSourceReleased(operation, source, loading, message, channel);
}

}  // namespace deck_player
