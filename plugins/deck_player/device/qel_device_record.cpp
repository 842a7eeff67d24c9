// The record-replay player's start, loading task and stop (mode 1): Start picks the source by
// record type (memory-card download, time-line replay, cached recording), the loading task follows
// the source's loading and caches the finished file, PlayReadLoop starts the read loop, and Quit
// stops everything.
//
// Start and Quit hold the player's mutex for their whole run and wait for the tasks under it; the
// tasks never take it. The source pointer changes only under the source mutex; the tasks read the
// status without it (a source is destroyed only after both tasks have ended).
#include <obs.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "app_source.h"
#include "cache_commit.h"
#include "dual_sensor.h"
#include "file_attributes.h"
#include "qel_device_state.h"
#include "record_replay_player.h"
#include "replay_audio.h"
#include "replay_helpers.h"
#include "replay_render_session.h"
#include "threadkit/tovo_thread_pool.h"

namespace deck_player {

namespace {

// The record task running on this thread, with its player: a device whose last reference goes
// inside its own task must not wait for that task while it stops.
enum class RecordTask { kNone, kDownload, kReadLoop };
thread_local const RecordReplayPlayer* t_recordTaskPlayer = nullptr;
thread_local RecordTask t_recordTask = RecordTask::kNone;

bool Running(const std::shared_future<void>& task) {
  return task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

std::string CacheName(const std::string& file) { return file + ".zr"; }

// The loading task's pace: a source tells nobody when its load state changes, so the task looks
// again after each step (a stop or the end of loading cuts the step short).
constexpr int64_t kLoadPollMs = 20;

// A cached recording played to its end keeps its duration as an attribute: set when missing.
// The duration set, or 0 when the file had one.
int NoteCachedDuration(const std::string& path, const app_source_status& status) {
  std::string value;
  int got = FileAttributes::GetAttribute(path, kDurationAttribute, value);
  if (got == FileAttributes::kSuccess) {
    blog(LOG_WARNING, "GetAttribute 'duration: %s ' ok", value.c_str());
    return 0;
  }
  blog(LOG_WARNING, "FileAttributes %s failed path=%s attr=%s result=%d(%s)", "GetAttribute", path.c_str(),
       kDurationAttribute, got, FileAttributes::ResultName(got));
  LogFileAccessDiagnostic(path, "FileAttributes access diagnostic");
  got = FileAttributes::SetAttribute(path, kDurationAttribute, std::to_string(status.duration));
  if (got != FileAttributes::kSuccess) {
    blog(LOG_WARNING, "FileAttributes %s failed path=%s attr=%s result=%d(%s)", "SetAttribute", path.c_str(),
         kDurationAttribute, got, FileAttributes::ResultName(got));
    LogFileAccessDiagnostic(path, "FileAttributes access diagnostic");
  }
  return int(status.duration);
}

}  // namespace

// Recorder child channels (types 3 and 4) play through the recorder replay.
int RecordReplayPlayer::StartRecorderChild(int type, int64_t size, int checkHead, int secPos, const std::string& file,
                                           PlaybackEventCallback callback, uint64_t op) {
  p_.type = type;
  blog(LOG_INFO,
       "[NVR_TRACE][NATIVE] RecordPlay branch=nvr client=%lld type=%d channel=%d sec_pos=%d "
       "file=%s op=%llu",
       (long long)facade_.clientHandle, type, int(size), secPos, file.c_str(), (unsigned long long)op);
  const int result = StartRecorder(type, size, checkHead, secPos, file, std::move(callback), op);
  if (result < 0)
    device_.UpdatePlaybackState(op, kLifecycleFailed, result, "NVR record play rejected", false, false, false, -1, -1);
  else
    device_.UpdatePlaybackState(op, kLifecycleStarting, 0, std::string(), true, false, false, -1, -1);
  return result;
}

// A start while the loading task runs: the file it loads already (not a time line) just binds.
bool RecordReplayPlayer::AlreadyLoading(int type, const std::string& file, uint64_t op) {
  RecordReplayState& r = p_.replay;
  const int64_t client = facade_.clientHandle;
  Emit("record_dowloading", client, -1, -1, 0);
  std::string loading;
  {
    std::lock_guard names(r.namesMutex);
    loading = r.loadingFile;
  }
  blog(LOG_WARNING, "Record has dowloading,cpid:%ld fname:%s loading_fname:%s", long(client), file.c_str(),
       loading.c_str());
  if (type == 1 || file != loading) return false;
  device_.CommitPlaybackBinding(1, -1);
  device_.UpdatePlaybackState(op, kLifecycleStarting, 0, std::string(), true, false, false, -1, -1);
  return true;
}

// Replaces a running replay: its tasks end and its source goes, while the record slots keep
// their last pictures until the new one draws.
void RecordReplayPlayer::EndRunning(const std::shared_future<void>& loadTask,
                                    const std::shared_future<void>& readTask) {
  RecordReplayState& r = p_.replay;
  facade_.preserveRenders[1] = true;
  r.keepRendersOnStop = true;
  p_.running = false;
  p_.loading = false;
  p_.pace.Raise();
  ++p_.loads;
  TovoThreadPool::cancelQueuedTask(TaskName("RecordDownloading-", facade_.clientHandle));
  TovoThreadPool::cancelQueuedTask(TaskName("RecordPlay-", facade_.clientHandle));
  if (loadTask.valid() && t_recordTaskPlayer != this) loadTask.wait();
  if (readTask.valid() && t_recordTaskPlayer != this) readTask.wait();
  r.readLoopRunning = false;
  // Presents of the ended run still queued or running go first: none draws after the new start.
  ReplayRenderSession* session = ExistingSession();
  if (session && t_recordTaskPlayer != this) session->FlushChannel(1, -1);
  DestroyReplaySource(TakeSourceUnderLock(p_.sourceMutex, r.source));
  p_.running = true;
}

// The loading task "RecordDownloading-<client>". It holds the device only while it runs (its
// future, kept by the player, keeps the callable).
void RecordReplayPlayer::SubmitLoader(int type, int64_t generation, int64_t size) {
  std::weak_ptr<QelDevice> weak = device_.weak_from_this();
  const bool owned = !weak.expired();
  const int64_t client = facade_.clientHandle;
  try {
    std::shared_future<void> task = TovoThreadPool::getInstance()
                                        .submit(TovoThreadPool::Highest, TaskName("RecordDownloading-", client),
                                                [this, weak, owned, type, generation, size](std::atomic<bool>& stop) {
                                                  std::shared_ptr<QelDevice> self = weak.lock();
                                                  if (owned && !self) return;
                                                  t_recordTaskPlayer = this;
                                                  t_recordTask = RecordTask::kDownload;
                                                  Loader(type, generation, size, stop);
                                                  self.reset();
                                                  t_recordTaskPlayer = nullptr;
                                                  t_recordTask = RecordTask::kNone;
                                                })
                                        .share();
    std::lock_guard tasks(p_.replay.taskMutex);
    p_.replay.downloadTask = task;
  } catch (const std::exception& e) {
    blog(LOG_WARNING, "RecordDownloading task refused client=%lld error=%s", (long long)client, e.what());
  }
}

// The replay state a start of types 0 to 2 begins from.
void RecordReplayPlayer::Prepare(int type, int checkHead, int secPos, PlaybackEventCallback callback) {
  RecordReplayState& r = p_.replay;
  p_.pauseValue = 0;
  r.track.Reset();
  {
    std::lock_guard names(r.namesMutex);
    r.playPath.clear();
  }
  p_.running = true;
  if (callback) {
    std::lock_guard lock(p_.callbackMutex);
    if (!p_.callback) p_.callback = std::move(callback);
  }
  r.seekRequest = secPos;
  if (type == 1) {
    r.pendingTimeLineChannel = checkHead & 0xFF;
    r.pendingTimeLineKey = secPos;
  }
}

// Only a two-sensor camera's cache is converted or probed (not a recorder's).
void RecordReplayPlayer::ProbeDualSensorCache(const std::string& file) {
  QelDevice::State& s = facade_;
  if (!s.supportStitch.load() || s.recorder.load()) return;
  const std::string path = device_.RecordCacheFolder() + "/" + CacheName(file);
  UpgradeDualSensorCache(path);
  const DualSensorFormat format = DetectDualSensorFormat(path);
  s.splitStream = format.independent;
  s.stitchCrop = format.independent ? false : format.duplicate ? true : format.channels >= 2;
}

void RecordReplayPlayer::StoreSource(app_source* source) {
  DestroyReplaySource(TakeSourceUnderLock(p_.sourceMutex, p_.replay.source));
  std::lock_guard lock(p_.sourceMutex);
  p_.replay.source = source;
}

// A time line of the camera, on the channel and key the start asked for (cached when wanted).
void RecordReplayPlayer::OpenTimeLine(int checkHead, const std::string& file) {
  RecordReplayState& r = p_.replay;
  DestroyReplaySource(TakeSourceUnderLock(p_.sourceMutex, r.source));
  r.timeLineCache = ((checkHead >> 8) & 0xFF) == 0;
  uint64_t handle = uint64_t(facade_.clientHandle);
  void* args[] = {&handle};
  app_source* source = app_source_create(APP_SOURCE_KIND_TIME_LINE, args, 1, nullptr);
  if (source) {
    std::lock_guard lock(p_.sourceMutex);
    r.source = source;
    if (r.pendingTimeLineChannel.load() != 0) {
      app_source_set_time_line_channel(source, r.pendingTimeLineChannel, r.pendingTimeLineKey);
      r.pendingTimeLineChannel = 0;
    }
  }
  std::lock_guard names(r.namesMutex);
  r.currentFile = file;
}

// Starts the stored source's loading; false when there is none.
bool RecordReplayPlayer::StartSource(const std::string& file) {
  RecordReplayState& r = p_.replay;
  std::lock_guard lock(p_.sourceMutex);
  if (!r.source) return false;
  p_.loading = true;
  r.resync = true;
  app_source_start(r.source);
  std::lock_guard names(r.namesMutex);
  r.loadingFile = file;
  return true;
}

// The source of a start of types 0 to 2: 0 when it is stored (or none is needed), 1 when a
// complete cache plays as it is, -1 on failure (the operation state set).
int RecordReplayPlayer::OpenSource(int type, int64_t size, int checkHead, const std::string& file, uint64_t op) {
  RecordReplayState& r = p_.replay;
  if (type == 0) {
    if (device_.checkUsrCacheDir(file, false, -1)) ProbeDualSensorCache(file);
    // A complete cache plays as it is; a shorter one is deleted and loaded again.
    if (device_.CleanTruncatedRecordFile(CacheName(file), 0, int32_t(std::clamp<int64_t>(size, 0, INT32_MAX)))) {
      device_.UpdatePlaybackState(op, kLifecyclePlaying, 0, std::string(), true, false, false, -1, -1);
      return 1;
    }
    int64_t handle = facade_.clientHandle;
    uint64_t cardSize = uint64_t(std::max<int64_t>(size, 0));
    int check = checkHead;
    // The card and time-line sources refuse (null) a client that is not live.
    app_source* source = CreateCardSource(&handle, &cardSize, &check);
    if (!source) {
      device_.UpdatePlaybackState(op, kLifecycleFailed, -1, "create card source failed", false, false, false, -1, -1);
      return -1;
    }
    p_.loading = false;
    StoreSource(source);
    std::lock_guard names(r.namesMutex);
    r.loadingFile = file;
    r.currentFile = file;
  } else if (type == 1) {
    OpenTimeLine(checkHead, file);
  } else if (type == 2) {
    if (device_.checkUsrCacheDir(file, false, -1)) {
      ProbeDualSensorCache(file);
      DestroyReplaySource(TakeSourceUnderLock(p_.sourceMutex, r.source));
      app_source* source = CreateRecordFileSource(device_.RecordCacheFolder() + "/" + CacheName(file));
      if (!source) {
        device_.UpdatePlaybackState(op, kLifecycleFailed, -1, "create local source failed", false, false, false, -1,
                                    -1);
        return -1;
      }
      StoreSource(source);
      std::lock_guard names(r.namesMutex);
      r.currentFile = file;
    }
  } else {
    blog(LOG_ERROR, "Record type is not support!");
    device_.UpdatePlaybackState(op, kLifecycleFailed, 0, "unsupported record type", false, false, false, -1, -1);
    return -1;
  }
  return 0;
}

int RecordReplayPlayer::Start(int type, int64_t size, int checkHead, int secPos, const std::string& file,
                              PlaybackEventCallback callback, uint64_t operationId) {
  QelDevice::State& s = facade_;
  RecordReplayState& r = p_.replay;
  const uint64_t op = device_.BeginPlaybackOperation(operationId, 1, type, file);
  blog(LOG_INFO,
       "[NVR_TRACE][NATIVE] RecordPlay enter client=%lld type=%d size=%lld check_head=%d "
       "sec_pos=%d file=%s op=%llu",
       (long long)s.clientHandle, type, (long long)size, checkHead, secPos, file.c_str(), (unsigned long long)op);
  std::lock_guard replayLock(p_.mutex);
  s.splitStream = false;
  s.stitchCrop = false;

  if (type == 3 || type == 4) return StartRecorderChild(type, size, checkHead, secPos, file, std::move(callback), op);

  Prepare(type, checkHead, secPos, std::move(callback));

  std::shared_future<void> loadTask, readTask;
  {
    std::lock_guard tasks(r.taskMutex);
    loadTask = r.downloadTask;
    readTask = r.readLoopTask;
  }
  if (type != 2 && Running(loadTask) && AlreadyLoading(type, file, op)) return 1;

  // Replace a running replay; the record slots keep their last pictures until the new one draws.
  bool sourceExists;
  {
    std::lock_guard lock(p_.sourceMutex);
    sourceExists = r.source != nullptr;
  }
  if (sourceExists || Running(loadTask) || Running(readTask)) EndRunning(loadTask, readTask);

  device_.CommitPlaybackBinding(1, -1);
  p_.type = type;
  ++p_.starts;
  const int64_t generation = ++p_.loads;

  if (const int opened = OpenSource(type, size, checkHead, file, op); opened != 0) return opened;

  if (!StartSource(file)) {
    device_.UpdatePlaybackState(op, kLifecycleFailed, 0, "record source unavailable", false, false, false, -1, -1);
    return -1;
  }
  if (type == 2) PlayReadLoop(15);

  SubmitLoader(type, generation, size);
  device_.UpdatePlaybackState(op, kLifecycleStarting, 0, std::string(), true, false, false, -1, -1);
  return 0;
}

void RecordReplayPlayer::Loader(int type, int64_t generation, int64_t size, std::atomic<bool>& stop) {
  RecordReplayState& r = p_.replay;
  p_.type = type;
  app_source* source;
  {
    std::lock_guard lock(p_.sourceMutex);
    source = r.source;
  }
  auto loadingFile = [&] {
    std::lock_guard names(r.namesMutex);
    return r.loadingFile;
  };
  auto startReadLoop = [&](int fps) {
    if (!p_.running.load() || r.readLoopRunning.load()) return;
    {
      std::lock_guard names(r.namesMutex);
      r.currentFile = r.loadingFile;
    }
    PlayReadLoop(fps);
  };
  auto current = [&] { return generation == p_.loads.load(); };
  // Time-line segment complete: cache it when wanted, report, play.
  auto segmentComplete = [&](const app_source_status& status) {
    int result = -1;
    const std::string file = loadingFile();
    {
      std::lock_guard lock(p_.sourceMutex);
      if (type == 1 && r.timeLineCache.load() && device_.checkUsrCacheDir(file, false, -1) &&
          StageAndCommitCache(device_, r.source, file, int(status.duration), false, ".zr"))
        result = 1;
    }
    Emit("RecordFileLoadDone_" + file, result, size, 0, 0);
    startReadLoop(status.frame_rate);
  };
  // Loaded completely: commit the cache (card) or check its duration (cached file), report, play.
  auto loaded = [&](const app_source_status& status) {
    int result = 0;
    const std::string file = loadingFile();
    {
      std::lock_guard lock(p_.sourceMutex);
      if (type == 0 && device_.checkUsrCacheDir(file, false, -1)) {
        StageAndCommitCache(device_, r.source, file, int(status.duration), false, ".zr");
        result = int(status.duration);
      } else if (type == 2 && device_.checkUsrCacheDir(file, false, -1)) {
        result = NoteCachedDuration(device_.RecordCacheFolder() + "/" + CacheName(file), status);
      }
    }
    Emit("RecordFileLoadDone_" + file, status.progress, size, 0, result);
    startReadLoop(status.frame_rate);
  };

  int polls = 0;
  bool finished = false;
  while (!stop.load() && p_.running.load() && p_.loading.load() && current()) {
    app_source_status status{};
    app_source_info(source, &status);
    if (!current()) break;
    if (polls == 100) {
      Emit("RecordFileLoadProgress_" + loadingFile(), status.progress, size, 0, 0);
      polls = 0;
    } else {
      ++polls;
    }
    if (status.load_state == APP_SOURCE_INPUT_ENDED) {
      loaded(status);
      finished = true;
      break;
    }
    if (status.load_state == APP_SOURCE_SEGMENT_COMPLETE) {
      segmentComplete(status);
      finished = true;
      break;
    }
    p_.pace.WaitFor(kLoadPollMs, [&] { return stop.load() || !p_.running.load() || !p_.loading.load(); });
    startReadLoop(status.frame_rate);
  }
  // The read loop clears the loading flag as soon as the load state leaves 0, which may be before
  // this task saw the final state: the completion must still run then.
  if (!finished && !stop.load() && p_.running.load() && current()) {
    app_source_status status{};
    if (app_source_info(source, &status)) {
      if (status.load_state == APP_SOURCE_INPUT_ENDED)
        loaded(status);
      else if (status.load_state == APP_SOURCE_SEGMENT_COMPLETE)
        segmentComplete(status);
    }
  }
  if (current()) p_.loading = false;
}

void RecordReplayPlayer::PlayReadLoop(int fps) {
  RecordReplayState& r = p_.replay;
  const int64_t client = facade_.clientHandle;
  {
    std::lock_guard lock(p_.sourceMutex);
    if (!r.source) return;
  }
  std::lock_guard tasks(r.taskMutex);
  if (Running(r.readLoopTask)) {
    Emit("record_playing", client, -1, -1, 0);
    blog(LOG_WARNING, "Record has playing!");
    return;
  }
  ++p_.starts;
  r.keepRendersOnStop = false;
  r.readLoopRunning = true;
  const int interval = ReadLoopIntervalMs(fps);
  std::weak_ptr<QelDevice> weak = device_.weak_from_this();
  const bool owned = !weak.expired();
  try {
    r.readLoopTask = TovoThreadPool::getInstance()
                         .submit(TovoThreadPool::High, TaskName("RecordPlay-", client),
                                 [this, weak, owned, interval](std::atomic<bool>& stop) {
                                   std::shared_ptr<QelDevice> self = weak.lock();
                                   if (owned && !self) return;
                                   const RecordReplayPlayer* outer = t_recordTaskPlayer;
                                   const RecordTask outerTask = t_recordTask;
                                   t_recordTaskPlayer = this;
                                   t_recordTask = RecordTask::kReadLoop;
                                   ReadLoop(interval, stop);
                                   self.reset();
                                   t_recordTaskPlayer = outer;
                                   t_recordTask = outerTask;
                                 })
                         .share();
  } catch (const std::exception& e) {
    r.readLoopRunning = false;
    blog(LOG_WARNING, "RecordPlay task refused client=%lld error=%s", (long long)client, e.what());
  }
}

// Play by path of standard media files: their sources are all there is. False when there are none.
bool RecordReplayPlayer::QuitMediaFiles(uint64_t op) {
  RecordReplayState& r = p_.replay;
  bool mediaTracks;
  {
    std::lock_guard lock(p_.mediaFileMutex);
    mediaTracks = !r.mediaTracks.empty();
  }
  if (!r.track.standardMedia.load() && !mediaTracks) return false;
  ReleaseMediaFiles();
  r.track.multiTrack = false;
  r.track.standardMedia = false;
  r.track.trackCount = 4;
  r.track.audioChannelCount = 1;
  {
    std::lock_guard names(r.namesMutex);
    r.currentFile.clear();
  }
  device_.UpdatePlaybackState(op, kLifecycleIdle, 0, std::string(), false, false, false, -1, -1);
  return true;
}

// A full stop's end of the tasks and sources (the recorder's too).
void RecordReplayPlayer::EndTasks(bool preserve) {
  RecordReplayState& r = p_.replay;
  for (const char* prefix : {"RecordPlay-", "RecordDownloading-", "NvrRecordDownloading-"})
    TovoThreadPool::cancelQueuedTask(TaskName(prefix, facade_.clientHandle));
  p_.loading = false;
  p_.recorderActive = false;
  r.keepRendersOnStop = preserve;
  p_.running = false;
  HaltRecorder();
  {
    std::lock_guard lock(p_.sourceMutex);
    if (r.source) {
      app_source_interrupt(r.source);
      app_source_stop(r.source);
    }
  }
  std::shared_future<void> loadTask, readTask;
  {
    std::lock_guard tasks(r.taskMutex);
    loadTask = r.downloadTask;
    readTask = r.readLoopTask;
  }
  // A task whose thread drops the device's last reference stops it from inside: skip that one.
  const bool insideLoad = t_recordTaskPlayer == this && t_recordTask == RecordTask::kDownload;
  const bool insideReadLoop = t_recordTaskPlayer == this && t_recordTask == RecordTask::kReadLoop;
  if (loadTask.valid() && !insideLoad) loadTask.wait();
  if (readTask.valid() && !insideReadLoop) readTask.wait();
  r.readLoopRunning = false;
  DestroyReplaySource(TakeSourceUnderLock(p_.sourceMutex, r.source));
  FinishRecorder();
}

void RecordReplayPlayer::Quit(int64_t onlyChannel, bool preserve, uint64_t operationId) {
  RecordReplayState& r = p_.replay;
  const uint64_t op = device_.ResolvePlaybackOperation(operationId, 1);
  const int32_t type = p_.type;
  blog(LOG_INFO,
       "[NVR_TRACE][NATIVE] QuitRecordPlay enter client=%lld only_channel=%lld preserve=%d "
       "current_type=%d op=%llu",
       (long long)facade_.clientHandle, (long long)onlyChannel, preserve ? 1 : 0, type, (unsigned long long)op);
  device_.UpdatePlaybackState(op, kLifecycleStopping, 0, std::string(), true, false, false, -1, -1);
  ReplayRenderSession* session = ExistingSession();
  if (session && (type != 3 || onlyChannel == -1))
    session->FlushChannel(1, onlyChannel < 0 ? -1 : int(std::min<int64_t>(onlyChannel, 15)));
  facade_.preserveRenders[1] = preserve;
  std::lock_guard replayLock(p_.mutex);

  if (QuitMediaFiles(op)) return;
  if (onlyChannel != -1 && (type == 3 || type == 4) && QuitRecorderChannel(onlyChannel, preserve, op)) return;

  blog(LOG_INFO, "[NVR_TRACE][NATIVE] QuitRecordPlay branch=full current_type=%d", type);
  EndTasks(preserve);

  if (!preserve) {
    for (int mode : {1, 2})
      for (int channel : {0, 1}) device_.ClearStitchCrop(mode, channel);
    if (session) session->CleanupRecordTextures();
  }
  for (int n = 0; n < kPlaybackChannels; ++n)
    if (!preserve) ResetSlot(facade_.slots[1][n]);
  {
    std::lock_guard names(r.namesMutex);
    r.currentFile.clear();
    r.playPath.clear();
  }
  r.track.Reset();
  device_.UpdatePlaybackState(op, kLifecycleIdle, 0, std::string(), false, false, false, -1, -1);
}

// --- The facade's record replay methods ---

int QelDevice::RecordPlay(int type, int64_t size, int checkHead, int secPos, const std::string& file,
                          PlaybackEventCallback callback, uint64_t operationId) {
  return s_->record.Start(type, size, checkHead, secPos, file, std::move(callback), operationId);
}

void QelDevice::RecordFileLoader(int type, int64_t generation, int64_t size, std::atomic<bool>& stop) {
  s_->record.Loader(type, generation, size, stop);
}

void QelDevice::playRecordFileSource(int fps) { s_->record.PlayReadLoop(fps); }

void QelDevice::QuitRecordPlay(int64_t onlyChannel, bool preserve, uint64_t operationId) {
  s_->record.Quit(onlyChannel, preserve, operationId);
}

}  // namespace deck_player
