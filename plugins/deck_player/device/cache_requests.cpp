// Cache requests: make sure a recording exists as a complete cache file (memory card, time line,
// recorder child, or cloud URLs) and export it to a target when one is given. Two scopes (local,
// cloud), each with at most one running cache task ("CacheRecordSource-...").
#include <obs.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "cache_commit.h"
#include "cache_progress.h"
#include "cloud_tasks.h"
#include "dual_sensor.h"
#include "file_attributes.h"
#include "file_naming.h"
#include "qel_media_probe.h"
#include "record_export.h"
#include "replay_helpers.h"

namespace deck_player {

namespace {

constexpr int64_t kStallSeconds = 60;

const char* ScopeWord(bool cloud) { return cloud ? "cloud" : "local"; }

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The worker's pause between passes, cut short once the source stopped loading or the task was
// cancelled: a finished download is not left waiting for the next pass to be noticed. A cancel
// raises the scope's signal; the source tells nobody when it stops loading, so its state is
// looked at again every step.
template <typename ReadStatus, typename Cancelled>
void PauseWhileLoading(WorkerSignal& signal, ReadStatus readStatus, int ms, Cancelled cancelled) {
  constexpr int64_t kStepMs = 10;
  const WorkerClock::time_point until = WorkerClock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    app_source_status status{};
    if (cancelled() || !readStatus(&status) || status.load_state != APP_SOURCE_LOADING) return;
    const WorkerClock::time_point now = WorkerClock::now();
    if (now >= until) return;
    signal.WaitUntil(std::min(until, now + std::chrono::milliseconds(kStepMs)), cancelled);
  }
}

}  // namespace

struct QelDevice::CacheTask {
  int scope = 0;
  int64_t id = 0;
  std::string name;
  std::string cachePath;
  // Where a source that downloads into a file writes, renamed onto the cache path once complete;
  // empty for sources whose store is committed at the end.
  std::string partPath;
  std::string target;
  bool existed = false;
  app_source* source = nullptr;
  bool owns = false;
  // A source borrowed from the record replay is used only under the replay's source mutex, while
  // the replay still holds it (the same source of the same start).
  int64_t borrowedStart = 0;
  int recordType = 0;
  int64_t size = 0;
  int channel = 0;
};

namespace {

// Beside the cache, named apart from a replay's staging (the cache path and ".part"), and ending in
// the cache's own extension and ".part": the FFmpeg source takes its container from that extension.
std::string DownloadPartPath(const std::string& cachePath) {
  const size_t slash = cachePath.rfind('/');
  const size_t dot = cachePath.rfind('.');
  const size_t cut = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : cachePath.size();
  return cachePath.substr(0, cut) + ".download" + cachePath.substr(cut) + ".part";
}

// A cloud request names "file,url,url..."; a local one only the file.
void SplitCacheRequestFile(const std::string& file, bool cloud, std::string& name, std::vector<std::string>& urls) {
  if (!cloud) {
    name = file;
    return;
  }
  std::vector<std::string> entries = SplitCommaList(file);
  if (entries.empty()) return;
  name = entries.front();
  urls.assign(entries.begin() + 1, entries.end());
}

// Mend: the name becomes a file name under the cache folder; it must be one plain name.
bool IsCacheFileName(const std::string& name) {
  if (name.empty()) {
    blog(LOG_ERROR, "CacheRecordSource failed: record_file_name_to is empty");
    return false;
  }
  if (!IsPlainPathComponent(name)) {
    blog(LOG_ERROR, "CacheRecordSource failed: record_file_name_to is not a file name: %s", name.c_str());
    return false;
  }
  return true;
}

// A new request of a scope first ends the scope's running task. False when it did not end in 2 s.
bool EndRunningCacheTask(CacheScope& scope, bool cloud, long long client) {
  blog(LOG_WARNING, "CacheRecordSource found running task in %s scope, request cancel first. client=%lld",
       ScopeWord(cloud), client);
  scope.cancel = true;
  {
    std::lock_guard lock(scope.sourceMutex);
    if (scope.current) app_source_interrupt(scope.current);
  }
  scope.wake.Raise();
  if (scope.task.wait_for(std::chrono::seconds(2)) == std::future_status::timeout) {
    blog(LOG_WARNING,
         "CacheRecordSource previous %s task did not exit within 2 seconds, return. "
         "client=%lld",
         ScopeWord(cloud), client);
    return false;
  }
  blog(LOG_WARNING, "CacheRecordSource previous %s task exited before restart. client=%lld", ScopeWord(cloud), client);
  return true;
}

// A two-sensor camera's recording cache in the legacy split form is dropped; an older packed
// form is upgraded (dropped when that fails). True when the cache is kept.
bool KeepDualSensorCache(const std::string& cachePath) {
  std::string format;
  FileAttributes::GetAttribute(cachePath, kDualSensorFormatAttribute, format);
  if (format == "split_v2") {
    RemoveFileQuietly(cachePath);
    blog(LOG_WARNING, "CacheRecordSource invalidated legacy HX51 ZR cache: %s", cachePath.c_str());
    return false;
  }
  if (!UpgradeDualSensorCache(cachePath)) {
    RemoveFileQuietly(cachePath);
    return false;
  }
  return true;
}

// The memory-card stream of the file; the record replay's own source when it already loads the
// same file (the card stream has one reader: the replay's).
app_source* CardCacheSource(QelDevice::State& s, QelDevice::CacheTask& task, bool& borrowed) {
  if (app_source* replaying = s.record.BorrowCardSource(task.name, task.borrowedStart)) {
    borrowed = true;
    blog(LOG_WARNING, "CacheRecordSource reuses the record replay source for file %s", task.name.c_str());
    return replaying;
  }
  int64_t clientHandle = s.clientHandle;
  uint64_t cardSize = uint64_t(std::max<int64_t>(task.size, 0));
  int checkHead = task.channel;
  void* args[3] = {&clientHandle, &cardSize, &checkHead};
  return app_source_create(APP_SOURCE_KIND_CARD, args, 3, nullptr);
}

// A time-line download (a recorder's copies the camera's records) written to the cache file.
// Null when it cannot be made; `reported` when that was logged here.
app_source* TimeLineCacheSource(QelDevice::State& s, const QelDevice::CacheTask& task, bool& reported) {
  const bool recorder = task.recordType == 3;
  int64_t clientHandle = s.clientHandle;
  void* args[1] = {&clientHandle};
  app_source* source = app_source_create(APP_SOURCE_KIND_TIME_LINE, args, 1, recorder ? "NVR" : nullptr);
  if (!source) return nullptr;
  if (recorder)
    app_source_set_download_mode(source, 2);
  else if (task.channel != 0)
    app_source_set_time_line_channel(source, task.channel, 0);
  const std::string& part = task.partPath;
  FILE* out = std::fopen(part.c_str(), "wb+");
  reported = true;
  if (!out) {
    blog(LOG_ERROR, recorder ? "Failed to open NVR file:%s" : "Failed to open file:%s", part.c_str());
    app_source_destroy(source);
    return nullptr;
  }
  blog(LOG_WARNING, recorder ? "Open NVR file:%s" : "Open file:%s", part.c_str());
  if (app_source_start_download(source, out) != 0) {
    std::fclose(out);
    blog(LOG_ERROR, recorder ? "Failed to start NVR timeline download:%s" : "Failed to start timeline download:%s",
         part.c_str());
    app_source_destroy(source);
    RemoveFileQuietly(part);
    return nullptr;
  }
  reported = false;
  return source;
}

// The task's source for a cache that does not exist yet. False (reported) when there is none.
template <typename Emit>
bool OpenCacheSource(CloudPlayer& player, QelDevice::CacheTask& task, const std::vector<std::string>& urls,
                     int interleaved, Emit emit) {
  QelDevice::State& s = player.Facade();
  const bool cloud = task.scope == 1;
  const int recordType = task.recordType;
  app_source* source = nullptr;
  bool borrowed = false;
  if (!cloud) {
    if (recordType == 0) {
      source = CardCacheSource(s, task, borrowed);
    } else if (recordType == 1 || recordType == 3) {
      bool reported = false;
      source = TimeLineCacheSource(s, task, reported);
      if (reported) return false;
    } else if (recordType == 2) {
      emit("CacheRecordSourceFailedLocalCacheNotFound", task.cachePath, 0);
      return false;
    }
  } else {
    if (urls.empty()) {
      blog(LOG_ERROR, "CacheRecordSource failed: cloud source urls not found for file=%s", task.name.c_str());
      emit("CacheRecordSourceFailedCloudUrlNotFound", task.name, 0);
      return false;
    }
    source = player.OpenUrlSource(recordType, urls, task.partPath);
    if (source && recordType == 1) app_source_set_interleaved_count(source, interleaved);
  }
  if (!source) {
    blog(LOG_ERROR,
         "CacheRecordSource failed: could not create or reuse source, type=%d file=%s "
         "is_cloud=%d",
         recordType, task.name.c_str(), cloud ? 1 : 0);
    emit("CacheRecordSourceFailedCreateSource", task.name, 0);
    return false;
  }
  task.source = source;
  task.owns = !borrowed;
  return true;
}

}  // namespace

void CloudPlayer::SetCacheStallClock(std::function<int64_t()> clock) {
  std::lock_guard lock(c_.cacheScopes[1].mutex);
  c_.cacheStallClock = std::move(clock);
}

bool CloudPlayer::Cache(int recordType, int64_t size, int channelValue, const std::string& file, bool cloud,
                        const std::string& target, CacheEventCallback callback) {
  const int scopeIndex = cloud ? 1 : 0;
  CacheScope& scope = c_.cacheScopes[scopeIndex];
  std::lock_guard scopeLock(scope.mutex);
  auto tell = [&](const char* event, const std::string& what, int value) {
    if (callback) callback(event, what, value, channelValue);
  };
  const int interleaved = CloudInterleavedCount(device_);
  std::string name;
  std::vector<std::string> urls;
  SplitCacheRequestFile(file, cloud, name, urls);
  if (!IsCacheFileName(name)) {
    tell("CacheRecordSourceFailedInvalidFileName", name, 0);
    return false;
  }
  if (TaskRunning(scope.task) && !EndRunningCacheTask(scope, cloud, facade_.clientHandle)) return false;
  if (!device_.checkUsrCacheDir(name, cloud, !cloud && recordType == 3 ? channelValue : -1)) {
    blog(LOG_ERROR, "CacheRecordSource failed: checkUsrCacheDir failed, file=%s is_cloud=%d", name.c_str(),
         cloud ? 1 : 0);
    tell("CacheRecordSourceFailedCheckUsrCacheDir", name, 0);
    return false;
  }
  const std::string cachePath =
      cloud ? device_.CloudCacheFolder() + "/" + name : device_.RecordCacheFolder() + "/" + name + ".zr";
  const CacheCheck check = CheckExistingCache(cachePath, cloud, recordType, urls, interleaved);
  if (check == CacheCheck::kBusy) {
    tell("CacheRecordSourceFailedSourceBusy", name, 0);
    return false;
  }
  const bool exists = check == CacheCheck::kKept;
  if (exists && target.empty()) {
    tell("CacheRecordSourceExists", cachePath, 100);
    return true;
  }

  device_.SetCacheEventCallback(scopeIndex, callback);
  auto emit = [&](const char* event, const std::string& what, int value) {
    device_.EmitCacheEvent(scopeIndex, event, what, value, channelValue);
  };
  QelDevice::CacheTask task;
  task.scope = scopeIndex;
  task.id = ++scope.counter;
  task.name = name;
  task.cachePath = cachePath;
  task.target = target;
  task.existed = exists;
  task.recordType = recordType;
  task.size = size;
  task.channel = channelValue;
  if (!exists && (cloud ? recordType == 1 : recordType == 1 || recordType == 3)) {
    task.partPath = DownloadPartPath(cachePath);
    RemoveFileQuietly(task.partPath);
  }

  if (!exists && !OpenCacheSource(*this, task, urls, interleaved, emit)) return false;
  emit("CacheRecordSourceStart", cachePath, 0);
  return SubmitCacheTask(scope, task);
}

// A cache already there: a two-sensor camera's recording cache checked for its form, an MP4 cloud
// cache that is incomplete or of one track dropped (not while a cloud replay loads).
CloudPlayer::CacheCheck CloudPlayer::CheckExistingCache(const std::string& cachePath, bool cloud, int recordType,
                                                        const std::vector<std::string>& urls, int interleaved) {
  if (!CacheFileExists(cachePath)) return CacheCheck::kNone;
  if (!cloud && facade_.supportStitch && !facade_.recorder && cachePath.size() > 3 &&
      cachePath.compare(cachePath.size() - 3, 3, ".zr") == 0)
    return KeepDualSensorCache(cachePath) ? CacheCheck::kKept : CacheCheck::kNone;
  if (!cloud || recordType != 1 || urls.empty()) return CacheCheck::kKept;
  std::vector<int32_t> streams;
  const bool singleTrack =
      interleaved >= 2 && ProbeMediaStreams(cachePath, &streams, nullptr, IsSupportedMediaCodec) && streams.size() == 1;
  if (IsStandardCloudCache(cachePath) && !singleTrack) return CacheCheck::kKept;
  if (c_.loading) return CacheCheck::kBusy;
  RemoveFileQuietly(cachePath);
  blog(LOG_WARNING, "%s cloud cache before cache task: %s",
       singleTrack ? "Upgrade legacy single-track" : "Clean incomplete standard", cachePath.c_str());
  return CacheCheck::kNone;
}

bool CloudPlayer::SubmitCacheTask(CacheScope& scope, const QelDevice::CacheTask& task) {
  const long long client = facade_.clientHandle;
  scope.cancel = false;
  scope.currentTask = task.id;
  try {
    scope.task = SubmitDeviceTask(
        device_, "CacheRecordSource-" + std::to_string(client) + "-" + ScopeWord(task.scope == 1) + "-" + task.name,
        TovoThreadPool::High, [this, task](std::atomic<bool>& stop) { CacheWorker(task, stop); });
  } catch (const std::exception& e) {
    blog(LOG_WARNING, "CacheRecordSource task refused client=%lld error=%s", client, e.what());
    scope.currentTask = 0;
    if (task.owns) app_source_destroy(task.source);
    return false;
  }
  return true;
}

int CloudPlayer::CancelCache(bool cloud) {
  CloudState& c = c_;
  CacheScope& scope = c.cacheScopes[cloud ? 1 : 0];
  std::lock_guard scopeLock(scope.mutex);
  const int64_t id = scope.currentTask;
  if (id == 0) {
    blog(LOG_WARNING, "CancelCacheRecordSource skipped: no active task in %s scope, client=%lld", ScopeWord(cloud),
         (long long)facade_.clientHandle);
    return 0;
  }
  scope.cancel = true;
  {
    std::lock_guard lock(scope.sourceMutex);
    if (scope.current) app_source_interrupt(scope.current);
  }
  scope.wake.Raise();
  blog(LOG_WARNING, "CancelCacheRecordSource requested, scope=%s task_id=%llu client=%lld", ScopeWord(cloud),
       (unsigned long long)id, (long long)facade_.clientHandle);
  WaitTask(device_, scope.task);
  return 1;
}

namespace {

// One cache request's task: an existing cache is exported; otherwise the source is loaded pass by
// pass (progress reported, a stalled cloud download failed) until it ends, and its store becomes
// the cache file. Each pass waits on the scope's signal, which a cancel raises.
class CacheRun {
 public:
  CacheRun(CloudPlayer& player, const QelDevice::CacheTask& task, std::atomic<bool>& stop)
      : device_(player.Device()),
        s_(player.Facade()),
        c_(player.state()),
        task_(task),
        scope_(c_.cacheScopes[task.scope]),
        cloud_(task.scope == 1),
        stop_(stop),
        exportRecord_{task.target, &device_, task.scope, task.channel} {
    {
      std::lock_guard lock(c_.cacheScopes[1].mutex);
      stallClock_ = c_.cacheStallClock;
    }
    if (!stallClock_) stallClock_ = SteadySeconds;
  }

  void Run() {
    if (task_.existed)
      ExportExisting();
    else
      Download();
    Release();
    Report();
  }

 private:
  void Emit(const char* event, const std::string& what, int value) {
    device_.EmitCacheEvent(task_.scope, event, what, value, task_.channel);
  }
  bool Cancelled() const { return stop_ || scope_.cancel || scope_.currentTask.load() != task_.id; }
  // Runs `use` on the task's source: an owned one at any time, a borrowed one under the record
  // replay's source mutex while the replay still holds it. False when the replay let it go.
  template <typename Use>
  bool WithSource(Use use) {
    if (task_.owns) {
      use(task_.source);
      return true;
    }
    bool held = false;
    s_.record.WithSourceLock(task_.source, task_.borrowedStart, [&](bool stillHeld) {
      held = stillHeld;
      if (held) use(task_.source);
    });
    if (!held) blog(LOG_WARNING, "CacheRecordSource record replay source ended for file %s", task_.name.c_str());
    return held;
  }
  bool ReadStatus(app_source_status* status) {
    bool read = false;
    return WithSource([&](app_source* source) { read = app_source_info(source, status); }) && read;
  }
  void Pause(int ms) {
    PauseWhileLoading(
        scope_.wake, [this](app_source_status* status) { return ReadStatus(status); }, ms,
        [this] { return Cancelled(); });
  }

  void ExportExisting();
  void Download();
  bool ReportProgress(const app_source_status& status);
  void ReportRecorderProgress(const app_source_status& status);
  bool ReportCloudProgress(const app_source_status& status);
  void Complete(const app_source_status& status);
  bool SaveCache(const app_source_status& status);
  bool CommitDownload(const app_source_status& status, bool& reported);
  void Release();
  void Report();

  QelDevice& device_;
  QelDevice::State& s_;
  CloudState& c_;
  const QelDevice::CacheTask& task_;
  CacheScope& scope_;
  const bool cloud_;
  std::atomic<bool>& stop_;
  CachedRecordExport exportRecord_;
  std::function<int64_t()> stallClock_;
  bool cancelled_ = false, failed_ = false, cached_ = false;
  const char* closing_ = nullptr;
  int64_t total_ = 0, recorderStart_ = -1, lastValue_ = -1;
  int lastPercent_ = -1;
  int64_t lastChange_ = 0;
};

void CacheRun::ExportExisting() {
  // Mend: an export that a cancel overtook ends as cancelled, not as finished.
  if (Cancelled())
    cancelled_ = true;
  else if (ExportCachedRecord(exportRecord_, task_.cachePath))
    closing_ = "CacheRecordSourceExportDone";
  else
    failed_ = true;
}

void CacheRun::Download() {
  if (task_.owns) {
    std::lock_guard lock(scope_.sourceMutex);
    scope_.current = task_.source;
  }
  if (!Cancelled()) WithSource([](app_source* source) { app_source_start(source); });
  lastChange_ = stallClock_();
  bool finished = false;
  while (!Cancelled()) {
    app_source_status status{};
    if (!ReadStatus(&status)) {
      Emit("CacheRecordSourceFailedGetSourceInfo", task_.name, 0);
      blog(LOG_ERROR, "CacheRecordSource failed: app_source_info failed for file %s", task_.name.c_str());
      failed_ = true;
      break;
    }
    if (!ReportProgress(status)) break;
    if (status.load_state == APP_SOURCE_INPUT_ENDED || status.load_state == APP_SOURCE_SEGMENT_COMPLETE) {
      Complete(status);
      finished = !cancelled_ && !failed_;
      break;
    }
    if (status.load_state == APP_SOURCE_FAILED) {
      Emit("CacheRecordSourceFailedDownload", task_.name, 0);
      blog(LOG_ERROR, "CacheRecordSource failed: failed to download file %s", task_.name.c_str());
      failed_ = true;
      break;
    }
    Pause(400);
  }
  if (!finished && !failed_ && !cancelled_ && !cached_) cancelled_ = true;
}

// False when the download failed (a stalled cloud source).
bool CacheRun::ReportProgress(const app_source_status& status) {
  if (!cloud_ && task_.recordType == 3) {
    ReportRecorderProgress(status);
  } else if (!cloud_) {
    if (task_.size > 0 && status.rate > 0) {
      total_ += status.rate;
      const int percent = int(std::max<int64_t>(total_ * 100 / task_.size, 0));
      Emit("CacheRecordSourceProgress", task_.name, percent);
      Pause(100);
      blog(LOG_WARNING, "CacheRecordSource progress: %d%% for file %s", percent, task_.name.c_str());
    }
  } else {
    return ReportCloudProgress(status);
  }
  return true;
}

// A recorder's download reports the time it reached within the requested span.
void CacheRun::ReportRecorderProgress(const app_source_status& status) {
  const int64_t value = status.progress;
  if (value == lastValue_) return;
  lastValue_ = value;
  if (value != kRecorderDone && recorderStart_ < 0) recorderStart_ = value;
  const int percent = RecorderProgressPercent(value, recorderStart_, task_.size);
  Emit("CacheRecordSourceProgress", task_.name, percent);
  Pause(100);
  blog(LOG_WARNING,
       "CacheRecordSource NVR progress: %d%% start_ts:%lld cur_ts:%u duration:%lld "
       "file %s",
       percent, (long long)recorderStart_, unsigned(value), (long long)task_.size, task_.name.c_str());
}

bool CacheRun::ReportCloudProgress(const app_source_status& status) {
  const int percent = int(std::clamp<uint32_t>(status.progress, 0, 100));
  Emit("CacheRecordSourceProgress", task_.name, percent);
  Pause(100);
  const int64_t now = stallClock_();
  if (percent == lastPercent_ && status.rate == 0) {
    if (now - lastChange_ >= kStallSeconds) {
      Emit("CacheRecordSourceFailedStalled", task_.name, percent);
      blog(LOG_ERROR, "CacheRecordSource failed: cloud source stalled at %d%% for file %s", percent,
           task_.name.c_str());
      failed_ = true;
      return false;
    }
  } else {
    lastChange_ = now;
    if (percent != lastPercent_)
      blog(LOG_WARNING, "CacheRecordSource cloud source progress: %d%% for file %s", percent, task_.name.c_str());
  }
  lastPercent_ = percent;
  return true;
}

// The store, or the download the source wrote, becomes the cache file. False on failure.
bool CacheRun::SaveCache(const app_source_status& status) {
  bool saved;
  if (!task_.partPath.empty()) {
    bool reported = false;
    saved = CommitDownload(status, reported);
    if (reported) return false;
  } else {
    // Into the folder of the request: later starts and requests move the device's folders.
    // The store is the whole recording: it replaces whatever another writer left at the path.
    // A borrowed source's replay that let go of it has committed the same cache itself.
    auto save = [&](bool held) {
      saved = held ? StageAndCommitCacheAt(device_, task_.source, task_.cachePath, int(status.duration))
                   : CacheFileExists(task_.cachePath);
    };
    if (cloud_) {
      std::lock_guard lock(c_.sourceMutex);
      save(task_.owns);
    } else {
      s_.record.WithSourceLock(task_.source, task_.borrowedStart, [&](bool held) { save(task_.owns || held); });
    }
  }
  if (!saved) {
    Emit("CacheRecordSourceFailedSaveCache", task_.cachePath, 0);
    blog(LOG_ERROR, "CacheRecordSource failed: failed to save cache for file %s", task_.name.c_str());
    return false;
  }
  return true;
}

// The finished download, its attributes set, renamed over the cache path. `reported` when a
// failure sent its own event.
bool CacheRun::CommitDownload(const app_source_status& status, bool& reported) {
  const std::string& part = task_.partPath;
  if (!CacheFileExists(part)) return false;
  const bool mp4 = cloud_ && task_.recordType == 1;
  app_source_stop(task_.source);
  app_source_finish_download(task_.source);
  if (mp4) app_source_close_cache(task_.source);
  if (!cloud_ && task_.recordType == 1 && s_.supportStitch && !s_.recorder && !UpgradeDualSensorCache(part)) {
    Emit("CacheRecordSourceFailedSplitDualSensor", task_.name, 0);
    blog(LOG_ERROR, "CacheRecordSource failed: HX51 TF cache split failed, file=%s", task_.name.c_str());
    reported = true;
    return false;
  }
  if (mp4) {
    MarkStandardCloudCache(part, int(status.duration));
  } else {
    const int result = FileAttributes::SetAttribute(part, kDurationAttribute, std::to_string(status.duration));
    LogFileAttributeFailure("SetAttribute", part, kDurationAttribute, result);
  }
  blog(LOG_WARNING, "SetAttribute 'duration: %d '", int(status.duration));
  if (cloud_) {
    std::lock_guard lock(c_.sourceMutex);
    return AtomicCacheCommit(part, task_.cachePath);
  }
  // Beside the record replay's own commits.
  bool committed = false;
  s_.record.WithSourceLock(task_.source, task_.borrowedStart,
                           [&](bool) { committed = AtomicCacheCommit(part, task_.cachePath); });
  return committed;
}

void CacheRun::Complete(const app_source_status& status) {
  blog(LOG_WARNING, "CacheRecordSource finished %d, progress %d , record_size %d for file %s", int(status.load_state),
       int(status.progress), int(task_.size), task_.name.c_str());
  if (!SaveCache(status)) {
    failed_ = true;
    return;
  }
  cached_ = true;
  blog(LOG_WARNING, "CacheRecordSource cached file: %s", task_.cachePath.c_str());
  if (task_.target.empty()) return;
  if (Cancelled())
    cancelled_ = true;
  else if (!ExportCachedRecord(exportRecord_, task_.cachePath))
    failed_ = true;
  else
    closing_ = "ExportCacheRecordSourceDone";
}

void CacheRun::Release() {
  if (task_.owns && task_.source) {
    {
      std::lock_guard lock(scope_.sourceMutex);
      app_source_interrupt(task_.source);
      if (scope_.current == task_.source) scope_.current = nullptr;
    }
    app_source_stop(task_.source);
    app_source_finish_download(task_.source);
    app_source_destroy(task_.source);
  }
  // A download that did not complete leaves no partial file behind; whatever is at the cache
  // path is not this task's to delete.
  if (!cached_ && !task_.partPath.empty() && CacheFileExists(task_.partPath)) {
    blog(LOG_WARNING, "Clean incomplete cache task file: %s", task_.partPath.c_str());
    RemoveFileQuietly(task_.partPath);
  }
}

void CacheRun::Report() {
  int64_t expected = task_.id;
  scope_.currentTask.compare_exchange_strong(expected, 0);
  if (cancelled_) {
    Emit("CacheRecordSourceCanceled", task_.name, 0);
    blog(LOG_WARNING, "CacheRecordSource task canceled for file %s", task_.name.c_str());
  } else if (!failed_) {
    Emit("CacheRecordSourceFinished", task_.name, 0);
    if (closing_) Emit(closing_, task_.target, 0);
    blog(LOG_WARNING, "CacheRecordSource task finished for file %s", task_.name.c_str());
  }
}

}  // namespace

void CloudPlayer::CacheWorker(const QelDevice::CacheTask& task, std::atomic<bool>& stop) {
  CacheRun(*this, task, stop).Run();
}

}  // namespace deck_player
