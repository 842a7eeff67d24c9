// Record replay (mode 1) start, download and stop: RecordPlay picks the source by record type
// (memory-card download, time-line replay, cached recording), the download task follows the
// source's loading and caches the finished file, playRecordFileSource starts the read loop, and
// QuitRecordPlay stops everything.
//
// RecordPlay and QuitRecordPlay hold the record replay mutex for their whole run and wait for the
// tasks under it; the tasks never take it. The source pointer changes only under the record
// source mutex; the tasks read the status without it (a source is destroyed only after both tasks
// have ended).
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
#include "replay_audio.h"
#include "replay_helpers.h"
#include "replay_render_session.h"
#include "threadkit/tovo_thread_pool.h"

namespace deck_player {

namespace {

// The record task running on this thread, with its device: a device whose last reference goes
// inside its own task must not wait for that task while it stops.
enum class RecordTask { kNone, kDownload, kReadLoop };
thread_local const QelDevice* t_recordTaskDevice = nullptr;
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

// Recorder child channels (types 3 and 4) play through the recorder replay.
int PlayRecorderChild(QelDevice& device, int type, int64_t size, int checkHead, int secPos, const std::string& file,
                      PlaybackEventCallback callback, uint64_t op) {
  device.state().recordType = type;
  blog(LOG_INFO,
       "[NVR_TRACE][NATIVE] RecordPlay branch=nvr client=%lld type=%d channel=%d sec_pos=%d "
       "file=%s op=%llu",
       (long long)device.ClientHandle(), type, int(size), secPos, file.c_str(), (unsigned long long)op);
  const int result = device.RecordPlayNvr(type, size, checkHead, secPos, file, callback, op);
  if (result < 0)
    device.UpdatePlaybackState(op, kLifecycleFailed, result, "NVR record play rejected", false, false, false, -1, -1);
  else
    device.UpdatePlaybackState(op, kLifecycleStarting, 0, std::string(), true, false, false, -1, -1);
  return result;
}

// A start while the loading task runs: the file it loads already (not a time line) just binds.
bool AlreadyLoading(QelDevice& device, int type, const std::string& file, uint64_t op) {
  RecordReplayState& r = device.state().record;
  const int64_t client = device.ClientHandle();
  device.EmitRecordEvent("record_dowloading", client, -1, -1, 0);
  std::string loading;
  {
    std::lock_guard names(r.namesMutex);
    loading = r.loadingFile;
  }
  blog(LOG_WARNING, "Record has dowloading,cpid:%ld fname:%s loading_fname:%s", long(client), file.c_str(),
       loading.c_str());
  if (type == 1 || file != loading) return false;
  device.CommitPlaybackBinding(1, -1);
  device.UpdatePlaybackState(op, kLifecycleStarting, 0, std::string(), true, false, false, -1, -1);
  return true;
}

// Replaces a running replay: its tasks end and its source goes, while the record slots keep
// their last pictures until the new one draws.
void EndRunningRecordReplay(QelDevice& device, const std::shared_future<void>& downloadTask,
                            const std::shared_future<void>& readLoopTask) {
  QelDevice::State& s = device.state();
  RecordReplayState& r = s.record;
  s.preserveRenders[1] = true;
  r.keepRendersOnStop = true;
  s.recordRunning = false;
  s.recordLoading = false;
  s.stopSignal.Raise();
  ++s.recordDownloads;
  TovoThreadPool::cancelQueuedTask(TaskName("RecordDownloading-", s.clientHandle));
  TovoThreadPool::cancelQueuedTask(TaskName("RecordPlay-", s.clientHandle));
  if (downloadTask.valid() && t_recordTaskDevice != &device) downloadTask.wait();
  if (readLoopTask.valid() && t_recordTaskDevice != &device) readLoopTask.wait();
  r.readLoopRunning = false;
  // Presents of the ended run still queued or running go first: none draws after the new start.
  ReplayRenderSession* session;
  {
    std::lock_guard lock(s.sessionMutex);
    session = s.replaySession.get();
  }
  if (session && t_recordTaskDevice != &device) session->FlushChannel(1, -1);
  DestroyReplaySource(TakeSourceUnderLock(s.recordSourceMutex, r.source));
  s.recordRunning = true;
}

// The loading task "RecordDownloading-<client>". It holds the device only while it runs (its
// future, kept by the device, keeps the callable).
void SubmitRecordLoader(QelDevice& device, int type, int64_t generation, int64_t size) {
  QelDevice* raw = &device;
  std::weak_ptr<QelDevice> weak = device.weak_from_this();
  const bool owned = !weak.expired();
  const int64_t client = device.ClientHandle();
  try {
    std::shared_future<void> task = TovoThreadPool::getInstance()
                                        .submit(TovoThreadPool::Highest, TaskName("RecordDownloading-", client),
                                                [raw, weak, owned, type, generation, size](std::atomic<bool>& stop) {
                                                  std::shared_ptr<QelDevice> self = weak.lock();
                                                  if (owned && !self) return;
                                                  t_recordTaskDevice = raw;
                                                  t_recordTask = RecordTask::kDownload;
                                                  raw->RecordFileLoader(type, generation, size, stop);
                                                  self.reset();
                                                  t_recordTaskDevice = nullptr;
                                                  t_recordTask = RecordTask::kNone;
                                                })
                                        .share();
    std::lock_guard tasks(device.state().record.taskMutex);
    device.state().record.downloadTask = task;
  } catch (const std::exception& e) {
    blog(LOG_WARNING, "RecordDownloading task refused client=%lld error=%s", (long long)client, e.what());
  }
}

// The replay state a start of types 0 to 2 begins from.
void PrepareRecordStart(QelDevice::State& s, int type, int checkHead, int secPos, PlaybackEventCallback callback) {
  RecordReplayState& r = s.record;
  s.recordPauseValue = 0;
  r.track.Reset();
  {
    std::lock_guard names(r.namesMutex);
    r.playPath.clear();
  }
  s.recordRunning = true;
  if (callback) {
    std::lock_guard lock(s.callbackMutex);
    if (!s.recordCallback) s.recordCallback = std::move(callback);
  }
  r.seekRequest = secPos;
  if (type == 1) {
    r.pendingTimeLineChannel = checkHead & 0xFF;
    r.pendingTimeLineKey = secPos;
  }
}

// Only a two-sensor camera's cache is converted or probed (not a recorder's).
void ProbeDualSensorCache(QelDevice& device, const std::string& file) {
  QelDevice::State& s = device.state();
  if (!s.supportStitch.load() || s.recorder.load()) return;
  const std::string path = device.RecordCacheFolder() + "/" + CacheName(file);
  UpgradeDualSensorCache(path);
  const DualSensorFormat format = DetectDualSensorFormat(path);
  s.splitStream = format.independent;
  s.stitchCrop = format.independent ? false : format.duplicate ? true : format.channels >= 2;
}

void StoreRecordSource(QelDevice::State& s, app_source* source) {
  DestroyReplaySource(TakeSourceUnderLock(s.recordSourceMutex, s.record.source));
  std::lock_guard lock(s.recordSourceMutex);
  s.record.source = source;
}

// A time line of the camera, on the channel and key the start asked for (cached when wanted).
void OpenTimeLineReplay(QelDevice::State& s, int checkHead, const std::string& file) {
  RecordReplayState& r = s.record;
  DestroyReplaySource(TakeSourceUnderLock(s.recordSourceMutex, r.source));
  r.timeLineCache = ((checkHead >> 8) & 0xFF) == 0;
  uint64_t handle = uint64_t(s.clientHandle);
  void* args[] = {&handle};
  app_source* source = app_source_create(APP_SOURCE_KIND_TIME_LINE, args, 1, nullptr);
  if (source) {
    std::lock_guard lock(s.recordSourceMutex);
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
bool StartRecordSource(QelDevice::State& s, const std::string& file) {
  RecordReplayState& r = s.record;
  std::lock_guard lock(s.recordSourceMutex);
  if (!r.source) return false;
  s.recordLoading = true;
  r.resync = true;
  app_source_start(r.source);
  std::lock_guard names(r.namesMutex);
  r.loadingFile = file;
  return true;
}

}  // namespace

int QelDevice::RecordPlay(int type, int64_t size, int checkHead, int secPos, const std::string& file,
                          PlaybackEventCallback callback, uint64_t operationId) {
  State& s = *s_;
  RecordReplayState& r = s.record;
  const int64_t client = s.clientHandle;
  const uint64_t op = BeginPlaybackOperation(operationId, 1, type, file);
  blog(LOG_INFO,
       "[NVR_TRACE][NATIVE] RecordPlay enter client=%lld type=%d size=%lld check_head=%d "
       "sec_pos=%d file=%s op=%llu",
       (long long)client, type, (long long)size, checkHead, secPos, file.c_str(), (unsigned long long)op);
  std::lock_guard replayLock(s.recordMutex);
  s.splitStream = false;
  s.stitchCrop = false;

  if (type == 3 || type == 4)
    return PlayRecorderChild(*this, type, size, checkHead, secPos, file, std::move(callback), op);

  PrepareRecordStart(s, type, checkHead, secPos, std::move(callback));

  std::shared_future<void> downloadTask, readLoopTask;
  {
    std::lock_guard tasks(r.taskMutex);
    downloadTask = r.downloadTask;
    readLoopTask = r.readLoopTask;
  }
  if (type != 2 && Running(downloadTask) && AlreadyLoading(*this, type, file, op)) return 1;

  // Replace a running replay; the record slots keep their last pictures until the new one draws.
  bool sourceExists;
  {
    std::lock_guard lock(s.recordSourceMutex);
    sourceExists = r.source != nullptr;
  }
  if (sourceExists || Running(downloadTask) || Running(readLoopTask))
    EndRunningRecordReplay(*this, downloadTask, readLoopTask);

  CommitPlaybackBinding(1, -1);
  s.recordType = type;
  ++s.recordStarts;
  const int64_t generation = ++s.recordDownloads;

  if (type == 0) {
    if (checkUsrCacheDir(file, false, -1)) ProbeDualSensorCache(*this, file);
    // A complete cache plays as it is; a shorter one is deleted and loaded again.
    if (CleanTruncatedRecordFile(CacheName(file), 0, int32_t(std::clamp<int64_t>(size, 0, INT32_MAX)))) {
      UpdatePlaybackState(op, kLifecyclePlaying, 0, std::string(), true, false, false, -1, -1);
      return 1;
    }
    int64_t handle = client;
    uint64_t cardSize = uint64_t(std::max<int64_t>(size, 0));
    int check = checkHead;
    // The card and time-line sources refuse (null) a client that is not live.
    app_source* source = CreateCardSource(&handle, &cardSize, &check);
    if (!source) {
      UpdatePlaybackState(op, kLifecycleFailed, -1, "create card source failed", false, false, false, -1, -1);
      return -1;
    }
    s.recordLoading = false;
    StoreRecordSource(s, source);
    std::lock_guard names(r.namesMutex);
    r.loadingFile = file;
    r.currentFile = file;
  } else if (type == 1) {
    OpenTimeLineReplay(s, checkHead, file);
  } else if (type == 2) {
    if (checkUsrCacheDir(file, false, -1)) {
      ProbeDualSensorCache(*this, file);
      DestroyReplaySource(TakeSourceUnderLock(s.recordSourceMutex, r.source));
      app_source* source = CreateRecordFileSource(RecordCacheFolder() + "/" + CacheName(file));
      if (!source) {
        UpdatePlaybackState(op, kLifecycleFailed, -1, "create local source failed", false, false, false, -1, -1);
        return -1;
      }
      StoreRecordSource(s, source);
      std::lock_guard names(r.namesMutex);
      r.currentFile = file;
    }
  } else {
    blog(LOG_ERROR, "Record type is not support!");
    UpdatePlaybackState(op, kLifecycleFailed, 0, "unsupported record type", false, false, false, -1, -1);
    return -1;
  }

  if (!StartRecordSource(s, file)) {
    UpdatePlaybackState(op, kLifecycleFailed, 0, "record source unavailable", false, false, false, -1, -1);
    return -1;
  }
  if (type == 2) playRecordFileSource(15);

  SubmitRecordLoader(*this, type, generation, size);
  UpdatePlaybackState(op, kLifecycleStarting, 0, std::string(), true, false, false, -1, -1);
  return 0;
}

void QelDevice::RecordFileLoader(int type, int64_t generation, int64_t size, std::atomic<bool>& stop) {
  State& s = *s_;
  RecordReplayState& r = s.record;
  s.recordType = type;
  app_source* source;
  {
    std::lock_guard lock(s.recordSourceMutex);
    source = r.source;
  }
  auto loadingFile = [&] {
    std::lock_guard names(r.namesMutex);
    return r.loadingFile;
  };
  auto startReadLoop = [&](int fps) {
    if (!s.recordRunning.load() || r.readLoopRunning.load()) return;
    {
      std::lock_guard names(r.namesMutex);
      r.currentFile = r.loadingFile;
    }
    playRecordFileSource(fps);
  };
  auto current = [&] { return generation == s.recordDownloads.load(); };
  // Time-line segment complete: cache it when wanted, report, play.
  auto segmentComplete = [&](const app_source_status& status) {
    int result = -1;
    const std::string file = loadingFile();
    {
      std::lock_guard lock(s.recordSourceMutex);
      if (type == 1 && r.timeLineCache.load() && checkUsrCacheDir(file, false, -1) &&
          StageAndCommitCache(*this, r.source, file, int(status.duration), false, ".zr"))
        result = 1;
    }
    EmitRecordEvent("RecordFileLoadDone_" + file, result, size, 0, 0);
    startReadLoop(status.frame_rate);
  };
  // Loaded completely: commit the cache (card) or check its duration (cached file), report, play.
  auto loaded = [&](const app_source_status& status) {
    int result = 0;
    const std::string file = loadingFile();
    {
      std::lock_guard lock(s.recordSourceMutex);
      if (type == 0 && checkUsrCacheDir(file, false, -1)) {
        StageAndCommitCache(*this, r.source, file, int(status.duration), false, ".zr");
        result = int(status.duration);
      } else if (type == 2 && checkUsrCacheDir(file, false, -1)) {
        result = NoteCachedDuration(RecordCacheFolder() + "/" + CacheName(file), status);
      }
    }
    EmitRecordEvent("RecordFileLoadDone_" + file, status.progress, size, 0, result);
    startReadLoop(status.frame_rate);
  };

  int polls = 0;
  bool finished = false;
  while (!stop.load() && s.recordRunning.load() && s.recordLoading.load() && current()) {
    app_source_status status{};
    app_source_info(source, &status);
    if (!current()) break;
    if (polls == 100) {
      EmitRecordEvent("RecordFileLoadProgress_" + loadingFile(), status.progress, size, 0, 0);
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
    s.stopSignal.WaitFor(kLoadPollMs,
                         [&] { return stop.load() || !s.recordRunning.load() || !s.recordLoading.load(); });
    startReadLoop(status.frame_rate);
  }
  // The read loop clears the loading flag as soon as the load state leaves 0, which may be before
  // this task saw the final state: the completion must still run then.
  if (!finished && !stop.load() && s.recordRunning.load() && current()) {
    app_source_status status{};
    if (app_source_info(source, &status)) {
      if (status.load_state == APP_SOURCE_INPUT_ENDED)
        loaded(status);
      else if (status.load_state == APP_SOURCE_SEGMENT_COMPLETE)
        segmentComplete(status);
    }
  }
  if (current()) s.recordLoading = false;
}

void QelDevice::playRecordFileSource(int fps) {
  State& s = *s_;
  RecordReplayState& r = s.record;
  const int64_t client = s.clientHandle;
  {
    std::lock_guard lock(s.recordSourceMutex);
    if (!r.source) return;
  }
  std::lock_guard tasks(r.taskMutex);
  if (Running(r.readLoopTask)) {
    EmitRecordEvent("record_playing", client, -1, -1, 0);
    blog(LOG_WARNING, "Record has playing!");
    return;
  }
  ++s.recordStarts;
  r.keepRendersOnStop = false;
  r.readLoopRunning = true;
  const int interval = ReadLoopIntervalMs(fps);
  std::weak_ptr<QelDevice> weak = weak_from_this();
  const bool owned = !weak.expired();
  try {
    r.readLoopTask = TovoThreadPool::getInstance()
                         .submit(TovoThreadPool::High, TaskName("RecordPlay-", client),
                                 [this, weak, owned, interval](std::atomic<bool>& stop) {
                                   std::shared_ptr<QelDevice> self = weak.lock();
                                   if (owned && !self) {
                                     return;
                                   }
                                   const QelDevice* outer = t_recordTaskDevice;
                                   const RecordTask outerTask = t_recordTask;
                                   t_recordTaskDevice = this;
                                   t_recordTask = RecordTask::kReadLoop;
                                   RecordReplayReadLoop(interval, stop);
                                   self.reset();
                                   t_recordTaskDevice = outer;
                                   t_recordTask = outerTask;
                                 })
                         .share();
  } catch (const std::exception& e) {
    r.readLoopRunning = false;
    blog(LOG_WARNING, "RecordPlay task refused client=%lld error=%s", (long long)client, e.what());
  }
}

void QelDevice::QuitRecordPlay(int64_t onlyChannel, bool preserve, uint64_t operationId) {
  State& s = *s_;
  RecordReplayState& r = s.record;
  const int64_t client = s.clientHandle;
  const uint64_t op = ResolvePlaybackOperation(operationId, 1);
  const int32_t type = s.recordType;
  blog(LOG_INFO,
       "[NVR_TRACE][NATIVE] QuitRecordPlay enter client=%lld only_channel=%lld preserve=%d "
       "current_type=%d op=%llu",
       (long long)client, (long long)onlyChannel, preserve ? 1 : 0, type, (unsigned long long)op);
  UpdatePlaybackState(op, kLifecycleStopping, 0, std::string(), true, false, false, -1, -1);
  ReplayRenderSession* session;
  {
    std::lock_guard lock(s.sessionMutex);
    session = s.replaySession.get();
  }
  if (session && (type != 3 || onlyChannel == -1))
    session->FlushChannel(1, onlyChannel < 0 ? -1 : int(std::min<int64_t>(onlyChannel, 15)));
  s.preserveRenders[1] = preserve;
  std::lock_guard replayLock(s.recordMutex);

  // Play by path of standard media files: their sources are all there is.
  bool mediaTracks;
  {
    std::lock_guard lock(s.mediaFileMutex);
    mediaTracks = !r.mediaTracks.empty();
  }
  if (r.track.standardMedia.load() || mediaTracks) {
    ReleaseMediaFilePlayback();
    r.track.multiTrack = false;
    r.track.standardMedia = false;
    r.track.trackCount = 4;
    r.track.audioChannelCount = 1;
    {
      std::lock_guard names(r.namesMutex);
      r.currentFile.clear();
    }
    UpdatePlaybackState(op, kLifecycleIdle, 0, std::string(), false, false, false, -1, -1);
    return;
  }
  if (onlyChannel != -1 && (type == 3 || type == 4) && QuitRecordPlayNvr(onlyChannel, preserve, op)) return;

  blog(LOG_INFO, "[NVR_TRACE][NATIVE] QuitRecordPlay branch=full current_type=%d", type);
  for (const char* prefix : {"RecordPlay-", "RecordDownloading-", "NvrRecordDownloading-"})
    TovoThreadPool::cancelQueuedTask(TaskName(prefix, client));
  s.recordLoading = false;
  s.recorderActive = false;
  r.keepRendersOnStop = preserve;
  s.recordRunning = false;
  HaltRecorderReplay();
  {
    std::lock_guard lock(s.recordSourceMutex);
    if (r.source) {
      app_source_interrupt(r.source);
      app_source_stop(r.source);
    }
  }
  std::shared_future<void> downloadTask, readLoopTask;
  {
    std::lock_guard tasks(r.taskMutex);
    downloadTask = r.downloadTask;
    readLoopTask = r.readLoopTask;
  }
  // A task whose thread drops the device's last reference stops it from inside: skip that one.
  const bool insideDownload = t_recordTaskDevice == this && t_recordTask == RecordTask::kDownload;
  const bool insideReadLoop = t_recordTaskDevice == this && t_recordTask == RecordTask::kReadLoop;
  if (downloadTask.valid() && !insideDownload) downloadTask.wait();
  if (readLoopTask.valid() && !insideReadLoop) readLoopTask.wait();
  r.readLoopRunning = false;
  DestroyReplaySource(TakeSourceUnderLock(s.recordSourceMutex, r.source));
  FinishRecorderReplay();

  if (!preserve) {
    for (int mode : {1, 2})
      for (int channel : {0, 1}) ClearStitchCrop(mode, channel);
    if (session) session->CleanupRecordTextures();
  }
  for (int n = 0; n < kPlaybackChannels; ++n)
    if (!preserve) ResetSlot(s.slots[1][n]);
  {
    std::lock_guard names(r.namesMutex);
    r.currentFile.clear();
    r.playPath.clear();
  }
  r.track.Reset();
  UpdatePlaybackState(op, kLifecycleIdle, 0, std::string(), false, false, false, -1, -1);
}

}  // namespace deck_player
