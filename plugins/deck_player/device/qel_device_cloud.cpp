// Cloud replay of a device (mode 2): the start with its choice between an explicit local file,
// the local cloud cache and the remote URLs, the remote source, the failure report and the stop.
#include <obs.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cache_commit.h"
#include "cloud_tasks.h"
#include "dual_sensor.h"
#include "file_naming.h"
#include "qel_media_probe.h"
#include "replay_helpers.h"

namespace deck_player {

namespace fs = std::filesystem;

namespace {

// Smallest cache file that counts as playable: at 10240 bytes it is tried, at 10239 it is treated
// as a broken leftover and the start goes remote.
constexpr int64_t kMinCacheBytes = 10240;

// The error_code form turns a failed query into false instead of an exception. An empty path is
// also false, which lets the stop code pass staging names that were not set.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(Utf8ToPath(path), ec);
}

// Answers -1 when the size cannot be read, which a caller can tell from an empty file (0).
int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(Utf8ToPath(path), ec);
  return ec ? -1 : int64_t(size);
}

bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Interrupts before stopping, and leaves the source allocated: the caller destroys it once the
// tasks that use it have ended. Null is accepted.
void StopSource(app_source* source) {
  if (!source) return;
  app_source_interrupt(source);
  app_source_stop(source);
}

// The playable video streams of a media file; -1 when the probe fails.
int ProbeVideoStreams(const std::string& path) {
  std::vector<int32_t> streams;
  // A failed probe (-1) stays distinct from a readable file without a supported video stream (0).
  // The cache check relies on this, since it must not take an unreadable file for a single-track
  // one.
  if (!ProbeMediaStreams(path, &streams, nullptr, IsSupportedMediaCodec)) return -1;
  return int(std::min<size_t>(streams.size(), 8));
}

}  // namespace

// Type 1 hands at most 8 URLs to an FFmpeg source, while other types hand all of theirs to a
// network source. Null means that there was no URL or that the creation failed; an empty cachePath
// means no cache file.
app_source* QelDevice::OpenCloudUrlSource(int type, const std::vector<std::string>& urls,
                                          const std::string& cachePath) {
  if (urls.empty()) return nullptr;
  const size_t count = type == 1 ? std::min<size_t>(urls.size(), 8) : urls.size();
  std::vector<void*> args;
  args.reserve(count);
  // The array points into the strings of `urls`, so these must stay alive and unchanged during the
  // create call.
  for (size_t n = 0; n < count; ++n) args.push_back(const_cast<char*>(urls[n].c_str()));
  return app_source_create(type == 1 ? APP_SOURCE_KIND_FFMPEG : APP_SOURCE_KIND_NETWORK, args.data(), int(count),
                           cachePath.empty() ? nullptr : cachePath.c_str());
}

// Publishes the failed state, logs it and hands the code back, so that a caller can report and
// return in one expression.
int QelDevice::ReportCloudStartFailure(uint64_t operationId, const std::string& fileName, size_t urlCount, int code,
                                       const char* sourceKind, const char* reason) {
  UpdatePlaybackState(operationId, kLifecycleFailed, code, reason, false, false, false, -1, -1);
  blog(LOG_ERROR,
       "[CLOUD_START] failed client=%lld operation=%llu file=%s sourceKind=%s urlCount=%zu "
       "code=%d reason=%s",
       (long long)s_->clientHandle, (unsigned long long)operationId, fileName.c_str(), sourceKind, urlCount, code,
       reason);
  return code;
}

namespace {

// An MP4 cache before replay: a legacy single-track cache of a two-lens camera is removed so that
// the replay goes remote (true); an incomplete one is not playable (removed when it is ours).
bool CheckMp4CloudCache(const std::string& path, int interleaved, bool explicitFile, bool activeCache, bool hasVideo,
                        bool hasUrls, bool& playable) {
  bool goRemote = false;
  // With interleaved 2 and one track found, the file is removed and the replay goes remote.
  // Without URLs there would be nothing to replace it, and an explicit file or one being written
  // is not ours to delete. If the removal fails, the file goes through the check below like any
  // other.
  if (interleaved >= 2 && ProbeVideoStreams(path) == 1 && !explicitFile && !activeCache && hasUrls) {
    std::error_code ec;
    if (fs::remove(Utf8ToPath(path), ec)) {
      blog(LOG_WARNING, "Upgrade legacy single-track cloud cache before replay: %s", path.c_str());
      goRemote = true;
    }
  }
  // A file with the part suffix is exempt because it is expected to be incomplete. `hasVideo` lets
  // an explicit file without the standard layout through when a probe found video in it.
  if (!goRemote && !IsStandardCloudCache(path) && !hasVideo && !EndsWithPartSuffix(path)) {
    if (!explicitFile && !activeCache) RemoveFileQuietly(path);
    playable = false;
    blog(LOG_WARNING, "%s incomplete standard cloud cache before replay: %s",
         activeCache    ? "Ignore active"
         : explicitFile ? "Ignore explicit"
                        : "Clean",
         path.c_str());
  }
  return goRemote;
}

// A local source opened: whether it is a partial download to go on with, and its channels.
void NoteLocalCloudSource(QelDevice::State& s, int type, const std::string& path, bool hasUrls, int hint) {
  CloudState& c = s.cloud;
  // A partial file counts as one to go on with only if there are URLs to fetch the rest from.
  // CloudReplay reads these flags after the open and then starts the recovery download.
  const bool partialMp4 = type == 1 && EndsWithPartSuffix(path) && hasUrls;
  const bool partialRecording = !partialMp4 && type == 0 && EndsWithRecordingPartSuffix(path) && hasUrls;
  c.partialMp4 = partialMp4;
  c.partialRecording = partialRecording;
  c.cloudPartial = partialMp4 || partialRecording;
  int count;
  if (type == 1) {
    // The clamp turns a failed probe (-1) or no stream (0) into 1, and 1 then gives way to the
    // hint. With hint 2, a single track yields 2 channels, while a file with 3 tracks keeps 3.
    count = std::clamp(ProbeVideoStreams(path), 1, 8);
    if (count == 1) count = hint;
  } else {
    count = std::clamp(CountRecordingFileChannels(path), 1, 4);
  }
  s.cloudChannelCount = count;
}

}  // namespace

// Opens the cloud source of a start (no source exists). 0, or a failure code already reported.
int QelDevice::OpenCloudStartSource(uint64_t operation, int type, const std::string& fileName,
                                    const std::vector<std::string>& urls, const std::string& localPath, int interleaved,
                                    int hint) {
  State& s = *s_;
  CloudState& c = s.cloud;
  const long long client = s.clientHandle;
  auto fail = [&](int code, const char* kind, const char* reason) {
    return ReportCloudStartFailure(operation, fileName, urls.size(), code, kind, reason);
  };
  {
    // The name is cleared first because a stop deletes the file it names. A start that ends up on
    // a local file thus leaves nothing to delete.
    std::lock_guard lock(s.cloudSourceMutex);
    c.primaryStaging.clear();
  }
  c.partialMp4 = false;
  c.partialRecording = false;

  // A given local path that does not exist is not explicit. With URLs the start then goes on with
  // the cache folder, without them it fails with -2102.
  const bool explicitFile = !localPath.empty() && FileExists(localPath);
  std::string path;
  if (explicitFile) {
    path = localPath;
  } else {
    if (!localPath.empty() && urls.empty())
      return fail(-2102, "explicit_local", "explicit local cloud file is missing");
    // A name that is not one plain file name never reaches a path.
    if (!IsPlainPathComponent(fileName) || !checkUsrCacheDir(fileName, true, -1))
      return fail(-2101, "cache_directory", "cloud replay cache directory unavailable");
    path = CloudCacheFolder() + "/" + fileName;
  }

  // A cache task of the cloud scope may be writing this very file: then nothing is deleted.
  const bool activeCache = s.cacheScopes[1].currentTask.load() != 0;
  // An explicit file is taken as playable without the size check, so a short file of the user is
  // neither refused here nor deleted.
  bool playable = explicitFile;
  if (!explicitFile && FileExists(path)) {
    const int64_t size = FileSize(path);
    // A smaller file is removed unless a cache task is active. In that case it stays on disk, and
    // the start goes remote because `playable` is still false.
    if (size >= kMinCacheBytes) {
      playable = true;
    } else if (!activeCache) {
      RemoveFileQuietly(path);
      blog(LOG_WARNING, "Clean record file:%s targetSize:%d factSize:%d!", path.c_str(), int(kMinCacheBytes),
           int(size));
    }
  }
  bool hasVideo = false;
  // The probe is limited to an explicit file without URLs, where no remote replay could take over
  // and a file of unusual layout deserves a closer look.
  if (explicitFile && urls.empty() && !activeCache) hasVideo = ProbeVideoStreams(path) >= 1;

  bool goRemote = false;
  if (type == 1 && playable)
    goRemote = CheckMp4CloudCache(path, interleaved, explicitFile, activeCache, hasVideo, !urls.empty(), playable);

  if (!goRemote && !playable && explicitFile && urls.empty())
    return fail(-2102, "explicit_local", "explicit local cloud file is not playable");

  if (!goRemote && playable) {
    const char* kind = explicitFile ? "explicit_local" : "local_cache";
    blog(LOG_INFO, "[CLOUD_START] opening client=%lld operation=%llu file=%s sourceKind=%s urlCount=%zu", client,
         (unsigned long long)operation, fileName.c_str(), kind, urls.size());
    app_source* source;
    {
      // The source is created and published under one lock, so other threads see either no source
      // or the finished one.
      std::lock_guard lock(s.cloudSourceMutex);
      void* args[1] = {const_cast<char*>(path.c_str())};
      source = app_source_create(type == 1 ? APP_SOURCE_KIND_FFMPEG : APP_SOURCE_KIND_RECORD_FILE, args, 1, nullptr);
      c.source = source;
    }
    if (!source) {
      // The fallback deletes the cache file, so it is limited to a complete file of our own with
      // URLs to replace it. An explicit, active or partial file, or a start without URLs, fails
      // instead.
      if (explicitFile || activeCache || EndsWithPartSuffix(path) || EndsWithRecordingPartSuffix(path) || urls.empty())
        return fail(-2102, kind, "local cloud source could not be opened");
      RemoveFileQuietly(path);
      blog(LOG_WARNING,
           "[CLOUD_START] fallback_remote client=%lld operation=%llu file=%s "
           "sourceKind=local_cache urlCount=%zu",
           client, (unsigned long long)operation, fileName.c_str(), urls.size());
      goRemote = true;
    } else {
      NoteLocalCloudSource(s, type, path, !urls.empty(), hint);
      return 0;
    }
  }

  // Remote: the URLs, with the staging file as the source's cache file.
  const std::string staging = activeCache ? std::string() : path + ".part";
  RemoveFileQuietly(staging);
  blog(LOG_INFO, "[CLOUD_START] opening client=%lld operation=%llu file=%s sourceKind=remote urlCount=%zu", client,
       (unsigned long long)operation, fileName.c_str(), urls.size());
  app_source* source = OpenCloudUrlSource(type, urls, staging);
  if (!source) return fail(-2103, "remote", "remote cloud source could not be opened");
  {
    // Source and staging name are set under one lock, so a stop that finds the source also finds
    // the file to delete with it.
    std::lock_guard lock(s.cloudSourceMutex);
    c.source = source;
    c.primaryStaging = staging;
  }
  // Marks the replay as a download in progress: a later start of the same file may ask for
  // recovery, and a stop during loading checks whether the cache must be removed.
  c.cloudPartial = true;
  c.partialMp4 = false;
  return 0;
}

// Stops the loading task, the read loop and the recovery download and destroys both sources
// (another file is started).
void QelDevice::StopCloudWork() {
  State& s = *s_;
  CloudState& c = s.cloud;
  const int64_t client = s.clientHandle;
  // Both flags go down before the pace is raised, so that a loop which wakes up finds them already
  // cleared.
  s.cloudLoading = false;
  s.cloudReading = false;
  c.pace.Raise();
  TovoThreadPool::cancelQueuedTask(TaskName("CloudPlay-", client));
  TovoThreadPool::cancelQueuedTask(TaskName("CloudDownloading-", client));
  TovoThreadPool::cancelQueuedTask(TaskName("CloudRecoveryDownloading-", client));
  {
    // The sources are interrupted under the mutex, but the waits below run without it. A task that
    // needs this mutex to finish would otherwise block this thread for good.
    std::lock_guard lock(s.cloudSourceMutex);
    StopSource(c.source);
    c.recoveryPending = false;
    StopSource(c.recovery);
  }
  c.pace.Raise();
  WaitTask(*this, TaskOf(c, &CloudState::readTask));
  WaitTask(*this, TaskOf(c, &CloudState::loadingTask));
  WaitTask(*this, TaskOf(c, &CloudState::recoveryTask));
  std::string staging;
  {
    // The sources are destroyed after all three waits, because until then a task may still hold
    // one of the pointers.
    std::lock_guard lock(s.cloudSourceMutex);
    if (c.source) app_source_destroy(c.source);
    if (c.recovery) app_source_destroy(c.recovery);
    c.source = nullptr;
    c.recovery = nullptr;
    // The swap takes the staging name and clears it in one step. The file is deleted after its
    // source is gone, as the source used it as its cache file.
    staging.swap(c.primaryStaging);
  }
  if (FileExists(staging)) RemoveFileQuietly(staging);
  c.recoveryTarget = -1;
}

namespace {

// The recovery download of a start of the same file whose download failed: true when it was asked
// for (`result` then says how it went).
bool RequestCloudRecovery(QelDevice& device, int type, int startSec, const std::string& fileName,
                          const std::vector<std::string>& urls, int hint, int& result) {
  QelDevice::State& s = device.state();
  CloudState& c = s.cloud;
  // Zeroed so that a failed status read logs a duration of 0 instead of garbage.
  app_source_status status{};
  bool haveSource, read;
  {
    std::lock_guard lock(s.cloudSourceMutex);
    haveSource = c.source != nullptr;
    read = haveSource && app_source_info(c.source, &status);
  }
  if (!haveSource) return false;
  blog(LOG_WARNING, "Cloud recovery request file=%s loading_status=%d cached_duration=%d urls=%zu", fileName.c_str(),
       read ? int(status.load_state) : -1, int(status.duration), urls.size());
  // A source that has not failed needs no recovery; false sends the caller on with the normal
  // start.
  if (!read || status.load_state != APP_SOURCE_FAILED) return false;
  std::vector<std::string> recoveryUrls = urls;
  bool haveRecovery;
  {
    std::lock_guard lock(s.cloudSourceMutex);
    // A retry may come without URLs; the list remembered from an earlier start of this file then
    // takes their place.
    if (recoveryUrls.empty()) {
      auto it = c.urlLists.find(fileName);
      if (it != c.urlLists.end()) recoveryUrls = it->second;
    }
    haveRecovery = c.recovery != nullptr;
  }
  // A recovery source exists and the new position lies before its boundary, so a seek is enough.
  // With target 40 and boundary 100, a start at 60 sets the seek; 40 and 120 do not.
  if (haveRecovery && startSec >= 0 && startSec != c.recoveryTarget.load() && startSec < c.recoveryBoundary.load())
    c.seekTarget = startSec;
  // The download resumes behind what is already cached: start 30 with duration 75 gives 75, start
  // 90 gives 90.
  result =
      device.startCloudReplayRecovery(type, std::max(startSec, int(status.duration)), fileName, recoveryUrls, hint);
  blog(LOG_WARNING, "Cloud recovery request result=%d file=%s", result, fileName.c_str());
  // The read loop may have ended along with the failed download, so it is started again if it is
  // not running.
  if (!s.cloudReading) device.playCloudRecordFileSource(s.cloudFrameRate);
  return true;
}

// The channels of an opened source: an MP4's video tracks (a stitched camera shows two), and the
// lenses interleaved in one track.
void SetCloudChannels(QelDevice::State& s, app_source* source, int type, int interleaved) {
  if (type == 1) {
    const int tracks = app_source_video_track_count(source);
    // With one track or none reported, the count set earlier from the URLs or the local file
    // stays.
    if (tracks > 1) s.cloudChannelCount = std::min(tracks, 8);
    blog(LOG_INFO, "Cloud source video tracks=%d playback channels=%d", tracks, s.cloudChannelCount.load());
  }
  if (s.supportStitch && !s.recorder && s.cloudChannelCount == 1) s.cloudChannelCount = 2;
  app_source_set_interleaved_count(source, type == 1 ? interleaved : 1);
}

}  // namespace

// Answers 0 when started, 1 when the same file is still loading, a negative code when no source
// could be opened, or the result of the recovery request.
int QelDevice::CloudReplay(int type, int startSec, const std::string& fileName, const std::vector<std::string>& urls,
                           const std::string& localPath, PlaybackEventCallback callback, uint64_t operationId) {
  State& s = *s_;
  CloudState& c = s.cloud;
  const int64_t client = s.clientHandle;
  const uint64_t operation = BeginPlaybackOperation(operationId, 2, type, fileName);
  // Held for the whole start, so a start and QuitCloudPlay cannot interleave. The operation is
  // begun before it, without waiting for a stop in progress.
  std::lock_guard cloudLock(c.mutex);
  s.splitStream = false;
  s.stitchCrop = false;

  bool same;
  {
    std::lock_guard lock(c.namesMutex);
    same = fileName == c.currentFile;
  }
  // For the same file the binding is committed at once; for another file this waits until the old
  // work has stopped. Either way `cloudStarts` goes up once per start.
  if (same) {
    CommitPlaybackBinding(2, -1);
    ++s.cloudStarts;
  }

  const int interleaved = CloudInterleavedCount(*this);
  const int hint = std::min(interleaved, 8);
  if (!urls.empty()) {  // one channel per URL of an MP4 (its lenses when one), else four
    // Three URLs of an MP4 give 3 channels and twelve give 8, while a single URL takes the hint.
    // Without URLs the count comes from the local file when it is opened.
    const int count = int(std::clamp<size_t>(urls.size(), 1, 8));
    s.cloudChannelCount = type != 1 ? 4 : count == 1 ? hint : count;
  }
  // The first callback is kept; one passed later is ignored while it is set.
  if (!s.cloudCallback && callback) s.cloudCallback = std::move(callback);
  if (!fileName.empty() && !urls.empty()) {
    std::lock_guard lock(s.cloudSourceMutex);
    c.urlLists[fileName] = urls;
  }

  // A start of the same file after its download broke off asks for the recovery download.
  if (same && c.cloudPartial && !s.cloudLoading) {
    int result = 0;
    if (RequestCloudRecovery(*this, type, startSec, fileName, urls, hint, result)) return result;
  }

  if (!same) {
    // Leaves no source behind, which OpenCloudStartSource requires.
    StopCloudWork();
    CommitPlaybackBinding(2, -1);
    ++s.cloudStarts;
  } else {
    // The source stays, so the new start position is passed on as a seek. If the loading task
    // still runs, the seek is all that is needed, and no second loader is submitted.
    c.seekTarget = startSec;
    if (TaskRunning(TaskOf(c, &CloudState::loadingTask))) {
      EmitCloud(s, "cloud_dowloading", client, -1, -1, 0);
      blog(LOG_WARNING, "Cloud record has dowloading,cpid:%ld fname:%s", long(client), fileName.c_str());
      return 1;
    }
  }

  bool haveSource;
  {
    std::lock_guard lock(s.cloudSourceMutex);
    haveSource = c.source != nullptr;
  }
  // A start of the same file may find its source still there and reuse it. After a change of file,
  // or a failed open, there is none and it is opened here.
  if (!haveSource) {
    const int result = OpenCloudStartSource(operation, type, fileName, urls, localPath, interleaved, hint);
    if (result != 0) return result;
  }

  app_source* source;
  {
    std::lock_guard lock(s.cloudSourceMutex);
    source = c.source;
  }
  SetCloudChannels(s, source, type, interleaved);
  if (c.partialMp4 || c.partialRecording) startCloudReplayRecovery(type, -1, fileName, urls, hint);
  // The channel count can exceed the number of slots, hence the second bound. A slot that already
  // has a source keeps its position.
  for (int n = 0; n < s.cloudChannelCount && n < kPlaybackChannels; ++n) {
    QelRender& slot = s.slots[2][n];
    std::lock_guard lock(slot.mutex);
    if (!slot.source) slot.position = n;
  }

  {
    // The names are set after the source has opened. A failed start therefore does not make its
    // file the current one, and a retry goes through the full stop and open again.
    std::lock_guard lock(c.namesMutex);
    c.lastFile = fileName;
    c.currentFile = fileName;
  }
  // Raised before the submit, since the task may run at once and must find the flag set. If the
  // submit throws, it is taken back, as no loader exists to clear it.
  s.cloudLoading = true;
  try {
    std::shared_future<void> task =
        SubmitDeviceTask(*this, TaskName("CloudDownloading-", client), TovoThreadPool::Highest,
                         [this, type, startSec](std::atomic<bool>& stop) { CloudFileLoader(type, startSec, stop); });
    std::lock_guard lock(c.taskMutex);
    c.loadingTask = std::move(task);
  } catch (const std::exception& e) {
    s.cloudLoading = false;
    blog(LOG_WARNING, "CloudDownloading task refused client=%lld error=%s", (long long)client, e.what());
  }
  UpdatePlaybackState(operation, kLifecycleStarting, 0, std::string(), true, false, false, -1, -1);
  return 0;
}

// Stops the replay in stages: cancel queued tasks, end loader, recovery and read loop, destroy the
// sources, then delete unfinished files. With `preserve` the renders stay for a retry.
void QelDevice::QuitCloudPlay(bool preserve, uint64_t operationId) {
  State& s = *s_;
  CloudState& c = s.cloud;
  const int64_t client = s.clientHandle;
  // Done before the cloud mutex is taken, so queued work is dropped even while a start still holds
  // it.
  TovoThreadPool::cancelQueuedTask(TaskName("CloudPlay-", client));
  TovoThreadPool::cancelQueuedTask(TaskName("CloudDownloading-", client));
  TovoThreadPool::cancelQueuedTask(TaskName("CloudRecoveryDownloading-", client));

  const uint64_t operation = ResolvePlaybackOperation(operationId, 2);
  blog(LOG_INFO, "[CLOUD_STOP] client=%lld requestedOperation=%llu mediaOperation=%llu preserve=%d", (long long)client,
       (unsigned long long)operationId, (unsigned long long)operation, preserve ? 1 : 0);
  UpdatePlaybackState(operation, kLifecycleStopping, 0, std::string(), true, false, false, -1, -1);
  FlushCloudRenders();

  std::lock_guard cloudLock(c.mutex);
  s.preserveRenders[2] = preserve;

  std::string cancelledCache;
  const std::string lastFile = CloudLastFile(c);
  // Must be decided before `cloudLoading` is cleared below, as that flag tells a download cut
  // short from one that has ended.
  if (c.cloudPartial && s.cloudLoading && !lastFile.empty() && EndsWith(lastFile, ".mp4")) {
    const std::string folder = CloudCacheFolder();
    if (!folder.empty()) cancelledCache = folder + "/" + lastFile;
  }
  std::string primaryStaging, recoveryStaging;
  {
    // The names are copied now and the files deleted at the end, when no source uses them any
    // more.
    std::lock_guard lock(s.cloudSourceMutex);
    primaryStaging = c.primaryStaging;
    recoveryStaging = c.recoveryStaging;
  }

  s.cloudLoading = false;
  c.recoveryPending = false;
  c.pace.Raise();
  {
    // Each source is stopped under the mutex and its task awaited outside it, the loader before
    // the recovery download.
    std::lock_guard lock(s.cloudSourceMutex);
    StopSource(c.source);
  }
  WaitTask(*this, TaskOf(c, &CloudState::loadingTask));
  {
    std::lock_guard lock(s.cloudSourceMutex);
    StopSource(c.recovery);
  }
  WaitTask(*this, TaskOf(c, &CloudState::recoveryTask));
  // The read loop ends last here, after both downloads; StopCloudWork clears this flag at the very
  // start instead.
  s.cloudReading = false;
  c.pace.Raise();
  WaitTask(*this, TaskOf(c, &CloudState::readTask));

  {
    std::lock_guard lock(s.cloudSourceMutex);
    if (c.source) app_source_destroy(c.source);
    if (c.recovery) app_source_destroy(c.recovery);
    c.source = nullptr;
    c.recovery = nullptr;
  }
  if (preserve)
    blog(LOG_INFO, "Cloud replay source stopped, preserve OBS renders for retry, client=%lld", (long long)client);

  // A cache that already has the standard layout is kept even though the replay was cancelled, so
  // that the next start can play it locally.
  if (FileExists(cancelledCache) && !IsStandardCloudCache(cancelledCache)) {
    blog(LOG_WARNING, "Clean canceled cloud replay cache: %s", cancelledCache.c_str());
    RemoveFileQuietly(cancelledCache);
  }
  if (FileExists(primaryStaging)) {
    blog(LOG_WARNING, "Clean canceled cloud replay staging cache: %s", primaryStaging.c_str());
    RemoveFileQuietly(primaryStaging);
  }
  if (FileExists(recoveryStaging)) {
    blog(LOG_WARNING, "Clean canceled cloud recovery staging cache: %s", recoveryStaging.c_str());
    RemoveFileQuietly(recoveryStaging);
  }
  {
    std::lock_guard lock(s.cloudSourceMutex);
    c.primaryStaging.clear();
    c.recoveryStaging.clear();
  }
  c.partialMp4 = false;
  c.partialRecording = false;
  // Back to -1, so that the target and boundary of this recovery do not steer a seek in the next
  // replay.
  c.recoveryBoundary = -1;
  c.recoveryTarget = -1;

  if (!preserve) CleanupCloudRenders();
  s.cloudChannelCount = 4;
  UpdatePlaybackState(operation, kLifecycleIdle, 0, std::string(), false, false, false, -1, -1);
}

}  // namespace deck_player
