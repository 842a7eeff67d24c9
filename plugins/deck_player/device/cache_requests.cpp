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
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The worker's pause between passes, cut short once the source stopped loading or the task was
// cancelled: a finished download is not left waiting for the next pass to be noticed.
template <typename ReadStatus, typename Cancelled>
void PauseWhileLoading(ReadStatus readStatus, int ms, Cancelled cancelled) {
  constexpr int kStepMs = 10;
  for (int waited = 0; waited < ms; waited += kStepMs) {
    app_source_status status{};
    if (cancelled() || !readStatus(&status) || status.load_state != APP_SOURCE_LOADING)
      return;
    SleepMs(std::min(kStepMs, ms - waited));
  }
}

}  // namespace

struct QelDevice::CacheTask {
  int scope = 0;
  int64_t id = 0;
  std::string name;
  std::string cachePath;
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

void QelDevice::SetCacheStallClock(std::function<int64_t()> clock) {
  std::lock_guard lock(s_->cacheScopes[1].mutex);
  s_->cacheStallClock = std::move(clock);
}

bool QelDevice::CacheRecordSource(int recordType, int64_t size, int channelValue,
                                  const std::string& file, bool cloud, const std::string& target,
                                  CacheEventCallback callback) {
  State& s = *s_;
  const int scopeIndex = cloud ? 1 : 0;
  CacheScope& scope = s.cacheScopes[scopeIndex];
  const long long client = s.clientHandle;
  std::lock_guard scopeLock(scope.mutex);
  auto tell = [&](const char* event, const std::string& what, int value) {
    if (callback) callback(event, what, value, channelValue);
  };

  const int interleaved = CloudInterleavedCount(*this);
  std::string name;
  std::vector<std::string> urls;
  if (cloud) {
    std::vector<std::string> entries = SplitCommaList(file);
    if (!entries.empty()) {
      name = entries.front();
      urls.assign(entries.begin() + 1, entries.end());
    }
  } else {
    name = file;
  }
  if (name.empty()) {
    blog(LOG_ERROR, "CacheRecordSource failed: record_file_name_to is empty");
    tell("CacheRecordSourceFailedInvalidFileName", name, 0);
    return false;
  }
  // Mend: the name becomes a file name under the cache folder; it must be one plain name.
  if (!IsPlainPathComponent(name)) {
    blog(LOG_ERROR, "CacheRecordSource failed: record_file_name_to is not a file name: %s",
         name.c_str());
    tell("CacheRecordSourceFailedInvalidFileName", name, 0);
    return false;
  }

  if (TaskRunning(scope.task)) {
    blog(LOG_WARNING,
         "CacheRecordSource found running task in %s scope, request cancel first. client=%lld",
         ScopeWord(cloud), client);
    scope.cancel = true;
    {
      std::lock_guard lock(scope.sourceMutex);
      if (scope.current) app_source_interrupt(scope.current);
    }
    if (scope.task.wait_for(std::chrono::seconds(2)) == std::future_status::timeout) {
      blog(LOG_WARNING,
           "CacheRecordSource previous %s task did not exit within 2 seconds, return. "
           "client=%lld",
           ScopeWord(cloud), client);
      return false;
    }
    blog(LOG_WARNING, "CacheRecordSource previous %s task exited before restart. client=%lld",
         ScopeWord(cloud), client);
  }

  if (!checkUsrCacheDir(name, cloud, !cloud && recordType == 3 ? channelValue : -1)) {
    blog(LOG_ERROR, "CacheRecordSource failed: checkUsrCacheDir failed, file=%s is_cloud=%d",
         name.c_str(), cloud ? 1 : 0);
    tell("CacheRecordSourceFailedCheckUsrCacheDir", name, 0);
    return false;
  }
  const std::string cachePath =
      cloud ? CloudCacheFolder() + "/" + name : RecordCacheFolder() + "/" + name + ".zr";
  bool exists = CacheFileExists(cachePath);

  if (exists && !cloud && s.supportStitch && !s.recorder && cachePath.size() > 3 &&
      cachePath.compare(cachePath.size() - 3, 3, ".zr") == 0) {
    std::string format;
    FileAttributes::GetAttribute(cachePath, kDualSensorFormatAttribute, format);
    if (format == "split_v2") {
      RemoveFileQuietly(cachePath);
      blog(LOG_WARNING, "CacheRecordSource invalidated legacy HX51 ZR cache: %s",
           cachePath.c_str());
      exists = false;
    } else if (!UpgradeDualSensorCache(cachePath)) {
      RemoveFileQuietly(cachePath);
      exists = false;
    }
  }
  if (exists && cloud && recordType == 1) {
    std::vector<int32_t> streams;
    const bool singleTrack = interleaved >= 2 &&
                             ProbeMediaStreams(cachePath, &streams, nullptr, IsSupportedMediaCodec) &&
                             streams.size() == 1;
    if (!urls.empty() && (!IsStandardCloudCache(cachePath) || singleTrack)) {
      if (!s.cloudLoading) {
        RemoveFileQuietly(cachePath);
        blog(LOG_WARNING, "%s cloud cache before cache task: %s",
             singleTrack ? "Upgrade legacy single-track" : "Clean incomplete standard",
             cachePath.c_str());
        exists = false;
      } else {
        tell("CacheRecordSourceFailedSourceBusy", name, 0);
        return false;
      }
    }
  }
  if (exists && target.empty()) {
    tell("CacheRecordSourceExists", cachePath, 100);
    return true;
  }

  SetCacheEventCallback(scopeIndex, callback);
  auto emit = [&](const char* event, const std::string& what, int value) {
    EmitCacheEvent(scopeIndex, event, what, value, channelValue);
  };
  CacheTask task;
  task.scope = scopeIndex;
  task.id = ++scope.counter;
  task.name = name;
  task.cachePath = cachePath;
  task.target = target;
  task.existed = exists;
  task.recordType = recordType;
  task.size = size;
  task.channel = channelValue;

  if (!exists) {
    app_source* source = nullptr;
    bool borrowed = false;
    if (!cloud) {
      int64_t clientHandle = s.clientHandle;
      if (recordType == 0) {
        // The card stream of a file the record replay already loads has one reader: the replay's.
        {
          std::lock_guard lock(s.recordSourceMutex);
          std::lock_guard names(s.record.namesMutex);
          if (s.record.source && s.recordType.load() == 0 && s.record.loadingFile == name) {
            source = s.record.source;
            task.borrowedStart = s.recordDownloads.load();
            borrowed = true;
          }
        }
        if (borrowed) {
          blog(LOG_WARNING, "CacheRecordSource reuses the record replay source for file %s",
               name.c_str());
        } else {
          uint64_t cardSize = uint64_t(std::max<int64_t>(size, 0));
          int checkHead = channelValue;
          void* args[3] = {&clientHandle, &cardSize, &checkHead};
          source = app_source_create(APP_SOURCE_KIND_CARD, args, 3, nullptr);
        }
      } else if (recordType == 1 || recordType == 3) {
        const bool recorder = recordType == 3;
        void* args[1] = {&clientHandle};
        source = app_source_create(APP_SOURCE_KIND_TIME_LINE, args, 1, recorder ? "NVR" : nullptr);
        if (source) {
          if (recorder)
            app_source_set_download_mode(source, 2);
          else if (channelValue != 0)
            app_source_set_time_line_channel(source, channelValue, 0);
          FILE* out = std::fopen(cachePath.c_str(), "wb+");
          if (!out) {
            blog(LOG_ERROR, recorder ? "Failed to open NVR file:%s" : "Failed to open file:%s",
                 cachePath.c_str());
            app_source_destroy(source);
            return false;
          }
          blog(LOG_WARNING, recorder ? "Open NVR file:%s" : "Open file:%s", cachePath.c_str());
          if (app_source_start_download(source, out) != 0) {
            std::fclose(out);
            blog(LOG_ERROR,
                 recorder ? "Failed to start NVR timeline download:%s"
                          : "Failed to start timeline download:%s",
                 cachePath.c_str());
            app_source_destroy(source);
            RemoveFileQuietly(cachePath);
            return false;
          }
        }
      } else if (recordType == 2) {
        emit("CacheRecordSourceFailedLocalCacheNotFound", cachePath, 0);
        return false;
      }
    } else {
      if (urls.empty()) {
        blog(LOG_ERROR, "CacheRecordSource failed: cloud source urls not found for file=%s",
             name.c_str());
        emit("CacheRecordSourceFailedCloudUrlNotFound", name, 0);
        return false;
      }
      source = OpenCloudUrlSource(recordType, urls, recordType == 1 ? cachePath : std::string());
      if (source && recordType == 1) app_source_set_interleaved_count(source, interleaved);
    }
    if (!source) {
      blog(LOG_ERROR,
           "CacheRecordSource failed: could not create or reuse source, type=%d file=%s "
           "is_cloud=%d",
           recordType, name.c_str(), cloud ? 1 : 0);
      emit("CacheRecordSourceFailedCreateSource", name, 0);
      return false;
    }
    task.source = source;
    task.owns = !borrowed;
  }

  emit("CacheRecordSourceStart", cachePath, 0);
  scope.cancel = false;
  scope.currentTask = task.id;
  try {
    scope.task = SubmitDeviceTask(
        *this,
        "CacheRecordSource-" + std::to_string(client) + "-" + ScopeWord(cloud) + "-" + name,
        TovoThreadPool::High,
        [this, task](std::atomic<bool>& stop) { CacheRecordSourceWorker(task, stop); });
  } catch (const std::exception& e) {
    blog(LOG_WARNING, "CacheRecordSource task refused client=%lld error=%s", client, e.what());
    scope.currentTask = 0;
    if (task.owns) app_source_destroy(task.source);
    return false;
  }
  return true;
}

int QelDevice::CancelCacheRecordSource(bool cloud) {
  State& s = *s_;
  CacheScope& scope = s.cacheScopes[cloud ? 1 : 0];
  std::lock_guard scopeLock(scope.mutex);
  const int64_t id = scope.currentTask;
  if (id == 0) {
    blog(LOG_WARNING, "CancelCacheRecordSource skipped: no active task in %s scope, client=%lld",
         ScopeWord(cloud), (long long)s.clientHandle);
    return 0;
  }
  scope.cancel = true;
  {
    std::lock_guard lock(scope.sourceMutex);
    if (scope.current) app_source_interrupt(scope.current);
  }
  blog(LOG_WARNING, "CancelCacheRecordSource requested, scope=%s task_id=%llu client=%lld",
       ScopeWord(cloud), (unsigned long long)id, (long long)s.clientHandle);
  WaitTask(*this, scope.task);
  return 1;
}

void QelDevice::CacheRecordSourceWorker(const CacheTask& task, std::atomic<bool>& stop) {
  State& s = *s_;
  CacheScope& scope = s.cacheScopes[task.scope];
  const bool cloud = task.scope == 1;
  const std::string& name = task.name;
  auto emit = [&](const char* event, const std::string& what, int value) {
    EmitCacheEvent(task.scope, event, what, value, task.channel);
  };
  auto cancelledNow = [&] {
    return stop || scope.cancel || scope.currentTask.load() != task.id;
  };
  // Runs `use` on the task's source: an owned one at any time, a borrowed one under the record
  // replay's source mutex while the replay still holds it. False when the replay let it go.
  auto withSource = [&](auto use) {
    if (task.owns) {
      use(task.source);
      return true;
    }
    std::lock_guard lock(s.recordSourceMutex);
    if (s.record.source != task.source || s.recordDownloads.load() != task.borrowedStart) {
      blog(LOG_WARNING, "CacheRecordSource record replay source ended for file %s", name.c_str());
      return false;
    }
    use(task.source);
    return true;
  };
  auto readStatus = [&](app_source_status* status) {
    bool read = false;
    return withSource([&](app_source* source) { read = app_source_info(source, status); }) && read;
  };
  std::function<int64_t()> stallClock;
  {
    std::lock_guard lock(s.cacheScopes[1].mutex);
    stallClock = s.cacheStallClock;
  }
  if (!stallClock) stallClock = SteadySeconds;

  CachedRecordExport exportRecord{task.target, this, task.scope, task.channel};
  bool cancelled = false, failed = false, cached = false;
  const char* closing = nullptr;

  if (task.existed) {
    // Mend: an export that a cancel overtook ends as cancelled, not as finished.
    if (cancelledNow())
      cancelled = true;
    else if (ExportCachedRecord(exportRecord, task.cachePath))
      closing = "CacheRecordSourceExportDone";
    else
      failed = true;
  } else {
    if (task.owns) {
      std::lock_guard lock(scope.sourceMutex);
      scope.current = task.source;
    }
    if (!cancelledNow()) withSource([](app_source* source) { app_source_start(source); });
    int64_t total = 0, recorderStart = -1, lastValue = -1;
    int lastPercent = -1;
    int64_t lastChange = stallClock();
    bool finished = false;
    while (!cancelledNow()) {
      app_source_status status{};
      if (!readStatus(&status)) {
        emit("CacheRecordSourceFailedGetSourceInfo", name, 0);
        blog(LOG_ERROR, "CacheRecordSource failed: app_source_info failed for file %s",
             name.c_str());
        failed = true;
        break;
      }
      if (!cloud && task.recordType == 3) {
        const int64_t value = status.progress;
        if (value != lastValue) {
          lastValue = value;
          if (value != kRecorderDone && recorderStart < 0) recorderStart = value;
          const int percent = RecorderProgressPercent(value, recorderStart, task.size);
          emit("CacheRecordSourceProgress", name, percent);
          PauseWhileLoading(readStatus, 100, cancelledNow);
          blog(LOG_WARNING,
               "CacheRecordSource NVR progress: %d%% start_ts:%lld cur_ts:%u duration:%lld "
               "file %s",
               percent, (long long)recorderStart, unsigned(value), (long long)task.size,
               name.c_str());
        }
      } else if (!cloud) {
        if (task.size > 0 && status.rate > 0) {
          total += status.rate;
          const int percent = int(std::max<int64_t>(total * 100 / task.size, 0));
          emit("CacheRecordSourceProgress", name, percent);
          PauseWhileLoading(readStatus, 100, cancelledNow);
          blog(LOG_WARNING, "CacheRecordSource progress: %d%% for file %s", percent,
               name.c_str());
        }
      } else {
        const int percent = int(std::clamp<uint32_t>(status.progress, 0, 100));
        emit("CacheRecordSourceProgress", name, percent);
        PauseWhileLoading(readStatus, 100, cancelledNow);
        const int64_t now = stallClock();
        if (percent == lastPercent && status.rate == 0) {
          if (now - lastChange >= kStallSeconds) {
            emit("CacheRecordSourceFailedStalled", name, percent);
            blog(LOG_ERROR, "CacheRecordSource failed: cloud source stalled at %d%% for file %s",
                 percent, name.c_str());
            failed = true;
            break;
          }
        } else {
          lastChange = now;
          if (percent != lastPercent)
            blog(LOG_WARNING, "CacheRecordSource cloud source progress: %d%% for file %s",
                 percent, name.c_str());
        }
        lastPercent = percent;
      }

      if (status.load_state == APP_SOURCE_INPUT_ENDED ||
          status.load_state == APP_SOURCE_SEGMENT_COMPLETE) {
        blog(LOG_WARNING, "CacheRecordSource finished %d, progress %d , record_size %d for file %s",
             int(status.load_state), int(status.progress), int(task.size), name.c_str());
        const bool mp4 = cloud && task.recordType == 1;
        const bool downloadWrote = !cloud && (task.recordType == 1 || task.recordType == 3);
        if (!CacheFileExists(task.cachePath) && !mp4 && !downloadWrote) {
          // Into the folder of the request: later starts and requests move the device's folders.
          std::lock_guard lock(cloud ? s.cloudSourceMutex : s.recordSourceMutex);
          const bool held = task.owns || (s.record.source == task.source &&
                                          s.recordDownloads.load() == task.borrowedStart);
          // A borrowed source's replay may have committed the same cache meanwhile.
          if (held && !CacheFileExists(task.cachePath))
            StageAndCommitCacheAt(*this, task.source, task.cachePath, int(status.duration));
        } else if (CacheFileExists(task.cachePath) && (mp4 || downloadWrote)) {
          app_source_stop(task.source);
          app_source_finish_download(task.source);
          if (mp4) app_source_close_cache(task.source);
          if (!cloud && task.recordType == 1 && s.supportStitch && !s.recorder &&
              !UpgradeDualSensorCache(task.cachePath)) {
            emit("CacheRecordSourceFailedSplitDualSensor", name, 0);
            blog(LOG_ERROR, "CacheRecordSource failed: HX51 TF cache split failed, file=%s",
                 name.c_str());
            failed = true;
            break;
          }
          if (mp4) {
            MarkStandardCloudCache(task.cachePath, int(status.duration));
          } else {
            const int result = FileAttributes::SetAttribute(task.cachePath, kDurationAttribute,
                                                            std::to_string(status.duration));
            LogFileAttributeFailure("SetAttribute", task.cachePath, kDurationAttribute, result);
          }
          blog(LOG_WARNING, "SetAttribute 'duration: %d '", int(status.duration));
        }
        if (!CacheFileExists(task.cachePath)) {
          emit("CacheRecordSourceFailedSaveCache", task.cachePath, 0);
          blog(LOG_ERROR, "CacheRecordSource failed: failed to save cache for file %s",
               name.c_str());
          failed = true;
          break;
        }
        cached = true;
        blog(LOG_WARNING, "CacheRecordSource cached file: %s", task.cachePath.c_str());
        if (!task.target.empty()) {
          if (cancelledNow()) {
            cancelled = true;
          } else if (!ExportCachedRecord(exportRecord, task.cachePath)) {
            failed = true;
          } else {
            closing = "ExportCacheRecordSourceDone";
          }
        }
        finished = !cancelled && !failed;
        break;
      }
      if (status.load_state == APP_SOURCE_FAILED) {
        emit("CacheRecordSourceFailedDownload", name, 0);
        blog(LOG_ERROR, "CacheRecordSource failed: failed to download file %s", name.c_str());
        failed = true;
        break;
      }
      PauseWhileLoading(readStatus, 400, cancelledNow);
    }
    if (!finished && !failed && !cancelled && !cached) cancelled = true;
  }

  if (task.owns && task.source) {
    {
      std::lock_guard lock(scope.sourceMutex);
      app_source_interrupt(task.source);
      if (scope.current == task.source) scope.current = nullptr;
    }
    app_source_stop(task.source);
    app_source_finish_download(task.source);
    app_source_destroy(task.source);
  }
  // A download that did not complete leaves no partial cache behind (never an existing cache).
  if (!task.existed && !cached && (cloud || task.recordType == 1 || task.recordType == 3) &&
      CacheFileExists(task.cachePath)) {
    blog(LOG_WARNING, "Clean incomplete cache task file: %s", task.cachePath.c_str());
    RemoveFileQuietly(task.cachePath);
  }
  int64_t expected = task.id;
  scope.currentTask.compare_exchange_strong(expected, 0);
  if (cancelled) {
    emit("CacheRecordSourceCanceled", name, 0);
    blog(LOG_WARNING, "CacheRecordSource task canceled for file %s", name.c_str());
  } else if (!failed) {
    emit("CacheRecordSourceFinished", name, 0);
    if (closing) emit(closing, task.target, 0);
    blog(LOG_WARNING, "CacheRecordSource task finished for file %s", name.c_str());
  }
}

}  // namespace deck_player
