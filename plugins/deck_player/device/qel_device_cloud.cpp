// Cloud replay of a device (mode 2): the start with its choice between an explicit local file,
// the local cloud cache and the remote URLs, the remote source, the failure report and the stop.
#include <obs.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "cache_commit.h"
#include "cloud_tasks.h"
#include "dual_sensor.h"
#include "file_naming.h"
#include "pause_bits.h"
#include "qel_media_probe.h"
#include "replay_helpers.h"

namespace deck_player {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMinCacheBytes = 10240;

bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(Utf8ToPath(path), ec);
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(Utf8ToPath(path), ec);
  return ec ? -1 : int64_t(size);
}

bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

void StopSource(app_source* source) {
  if (!source) return;
  app_source_interrupt(source);
  app_source_stop(source);
}

// The playable video streams of a media file; -1 when the probe fails.
int ProbeVideoStreams(const std::string& path) {
  std::vector<int32_t> streams;
  if (!ProbeMediaStreams(path, &streams, nullptr, IsSupportedMediaCodec)) return -1;
  return int(std::min<size_t>(streams.size(), 8));
}

}  // namespace

app_source* CloudPlayer::OpenUrlSource(int type, const std::vector<std::string>& urls, const std::string& cachePath) {
  if (urls.empty()) return nullptr;
  const size_t count = type == 1 ? std::min<size_t>(urls.size(), 8) : urls.size();
  std::vector<void*> args;
  args.reserve(count);
  for (size_t n = 0; n < count; ++n) args.push_back(const_cast<char*>(urls[n].c_str()));
  return app_source_create(type == 1 ? APP_SOURCE_KIND_FFMPEG : APP_SOURCE_KIND_NETWORK, args.data(), int(count),
                           cachePath.empty() ? nullptr : cachePath.c_str());
}

int CloudPlayer::ReportStartFailure(uint64_t operationId, const std::string& fileName, size_t urlCount, int code,
                                    const char* sourceKind, const char* reason) {
  device_.UpdatePlaybackState(operationId, kLifecycleFailed, code, reason, false, false, false, -1, -1);
  blog(LOG_ERROR,
       "[CLOUD_START] failed client=%lld operation=%llu file=%s sourceKind=%s urlCount=%zu "
       "code=%d reason=%s",
       (long long)facade_.clientHandle, (unsigned long long)operationId, fileName.c_str(), sourceKind, urlCount, code,
       reason);
  return code;
}

namespace {

// An MP4 cache before replay: a legacy single-track cache of a two-lens camera is removed so that
// the replay goes remote (true); an incomplete one is not playable (removed when it is ours).
bool CheckMp4CloudCache(const std::string& path, int interleaved, bool explicitFile, bool activeCache, bool hasVideo,
                        bool hasUrls, bool& playable) {
  bool goRemote = false;
  if (interleaved >= 2 && ProbeVideoStreams(path) == 1 && !explicitFile && !activeCache && hasUrls) {
    std::error_code ec;
    if (fs::remove(Utf8ToPath(path), ec)) {
      blog(LOG_WARNING, "Upgrade legacy single-track cloud cache before replay: %s", path.c_str());
      goRemote = true;
    }
  }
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
void NoteLocalCloudSource(CloudState& c, int type, const std::string& path, bool hasUrls, int hint) {
  const bool partialMp4 = type == 1 && EndsWithPartSuffix(path) && hasUrls;
  const bool partialRecording = !partialMp4 && type == 0 && EndsWithRecordingPartSuffix(path) && hasUrls;
  c.partialMp4 = partialMp4;
  c.partialRecording = partialRecording;
  c.cloudPartial = partialMp4 || partialRecording;
  int count;
  if (type == 1) {
    count = std::clamp(ProbeVideoStreams(path), 1, 8);
    if (count == 1) count = hint;
  } else {
    count = std::clamp(CountRecordingFileChannels(path), 1, 4);
  }
  c.channelCount = count;
}

}  // namespace

// Where a start finds its file: an explicit local file, else the name in the cloud cache folder.
// 0, or a failure code already reported.
int CloudPlayer::LocateStartFile(const StartRequest& r, StartFile& f) {
  f.explicitFile = !r.localPath.empty() && FileExists(r.localPath);
  if (f.explicitFile) {
    f.path = r.localPath;
    return 0;
  }
  if (!r.localPath.empty() && r.urls.empty())
    return FailStart(r, -2102, "explicit_local", "explicit local cloud file is missing");
  // A name that is not one plain file name never reaches a path.
  if (!IsPlainPathComponent(r.fileName) || !device_.checkUsrCacheDir(r.fileName, true, -1))
    return FailStart(r, -2101, "cache_directory", "cloud replay cache directory unavailable");
  f.path = device_.CloudCacheFolder() + "/" + r.fileName;
  return 0;
}

// Whether the file found is played: a short cache is cleaned, an MP4 cache checked. A cache task
// of the cloud scope may be writing this very file: then nothing is deleted.
void CloudPlayer::CheckStartFile(const StartRequest& r, StartFile& f) {
  f.activeCache = c_.cacheScopes[1].currentTask.load() != 0;
  f.playable = f.explicitFile;
  if (!f.explicitFile && FileExists(f.path)) {
    const int64_t size = FileSize(f.path);
    if (size >= kMinCacheBytes) {
      f.playable = true;
    } else if (!f.activeCache) {
      RemoveFileQuietly(f.path);
      blog(LOG_WARNING, "Clean record file:%s targetSize:%d factSize:%d!", f.path.c_str(), int(kMinCacheBytes),
           int(size));
    }
  }
  bool hasVideo = false;
  if (f.explicitFile && r.urls.empty() && !f.activeCache) hasVideo = ProbeVideoStreams(f.path) >= 1;
  if (r.type == 1 && f.playable)
    f.goRemote =
        CheckMp4CloudCache(f.path, r.interleaved, f.explicitFile, f.activeCache, hasVideo, !r.urls.empty(), f.playable);
}

// The local source of a start: 0, a failure code already reported, or none when the start goes
// on with the URLs (a cache that does not open is dropped).
std::optional<int> CloudPlayer::OpenLocalStartSource(const StartRequest& r, const StartFile& f) {
  const char* kind = f.explicitFile ? "explicit_local" : "local_cache";
  blog(LOG_INFO, "[CLOUD_START] opening client=%lld operation=%llu file=%s sourceKind=%s urlCount=%zu",
       (long long)facade_.clientHandle, (unsigned long long)r.operation, r.fileName.c_str(), kind, r.urls.size());
  app_source* source;
  {
    std::lock_guard lock(c_.sourceMutex);
    void* args[1] = {const_cast<char*>(f.path.c_str())};
    source = app_source_create(r.type == 1 ? APP_SOURCE_KIND_FFMPEG : APP_SOURCE_KIND_RECORD_FILE, args, 1, nullptr);
    c_.source = source;
  }
  if (source) {
    NoteLocalCloudSource(c_, r.type, f.path, !r.urls.empty(), r.hint);
    return 0;
  }
  if (f.explicitFile || f.activeCache || EndsWithPartSuffix(f.path) || EndsWithRecordingPartSuffix(f.path) ||
      r.urls.empty())
    return FailStart(r, -2102, kind, "local cloud source could not be opened");
  RemoveFileQuietly(f.path);
  blog(LOG_WARNING,
       "[CLOUD_START] fallback_remote client=%lld operation=%llu file=%s "
       "sourceKind=local_cache urlCount=%zu",
       (long long)facade_.clientHandle, (unsigned long long)r.operation, r.fileName.c_str(), r.urls.size());
  return std::nullopt;
}

// Remote: the URLs, with the staging file as the source's cache file.
int CloudPlayer::OpenRemoteStartSource(const StartRequest& r, const StartFile& f) {
  const std::string staging = f.activeCache ? std::string() : f.path + ".part";
  RemoveFileQuietly(staging);
  blog(LOG_INFO, "[CLOUD_START] opening client=%lld operation=%llu file=%s sourceKind=remote urlCount=%zu",
       (long long)facade_.clientHandle, (unsigned long long)r.operation, r.fileName.c_str(), r.urls.size());
  app_source* source = OpenUrlSource(r.type, r.urls, staging);
  if (!source) return FailStart(r, -2103, "remote", "remote cloud source could not be opened");
  {
    std::lock_guard lock(c_.sourceMutex);
    c_.source = source;
    c_.primaryStaging = staging;
  }
  c_.cloudPartial = true;
  c_.partialMp4 = false;
  return 0;
}

int CloudPlayer::FailStart(const StartRequest& r, int code, const char* kind, const char* reason) {
  return ReportStartFailure(r.operation, r.fileName, r.urls.size(), code, kind, reason);
}

// Opens the cloud source of a start (no source exists). 0, or a failure code already reported.
int CloudPlayer::OpenStartSource(const StartRequest& r) {
  {
    std::lock_guard lock(c_.sourceMutex);
    c_.primaryStaging.clear();
  }
  c_.partialMp4 = false;
  c_.partialRecording = false;
  StartFile f;
  if (const int located = LocateStartFile(r, f); located != 0) return located;
  CheckStartFile(r, f);
  if (!f.goRemote && !f.playable && f.explicitFile && r.urls.empty())
    return FailStart(r, -2102, "explicit_local", "explicit local cloud file is not playable");
  if (!f.goRemote && f.playable) {
    if (const std::optional<int> opened = OpenLocalStartSource(r, f)) return *opened;
  }
  return OpenRemoteStartSource(r, f);
}

// Stops the loading task, the read loop and the recovery download and destroys both sources
// (another file is started).
void CloudPlayer::StopWork() {
  c_.loading = false;
  c_.reading = false;
  c_.pace.Raise();
  CancelQueuedTasks();
  {
    std::lock_guard lock(c_.sourceMutex);
    StopSource(c_.source);
    c_.recoveryPending = false;
    StopSource(c_.recovery);
  }
  c_.pace.Raise();
  WaitTask(device_, TaskOf(c_, &CloudState::readTask));
  WaitTask(device_, TaskOf(c_, &CloudState::loadingTask));
  WaitTask(device_, TaskOf(c_, &CloudState::recoveryTask));
  const std::string staging = DestroySources();
  if (FileExists(staging)) RemoveFileQuietly(staging);
  c_.recoveryTarget = -1;
}

void CloudPlayer::CancelQueuedTasks() {
  const int64_t client = facade_.clientHandle;
  TovoThreadPool::cancelQueuedTask(TaskName("CloudPlay-", client));
  TovoThreadPool::cancelQueuedTask(TaskName("CloudDownloading-", client));
  TovoThreadPool::cancelQueuedTask(TaskName("CloudRecoveryDownloading-", client));
}

// Destroys both sources (their tasks have ended); the primary staging path is handed back.
std::string CloudPlayer::DestroySources() {
  std::lock_guard lock(c_.sourceMutex);
  if (c_.source) app_source_destroy(c_.source);
  if (c_.recovery) app_source_destroy(c_.recovery);
  c_.source = nullptr;
  c_.recovery = nullptr;
  std::string staging;
  staging.swap(c_.primaryStaging);
  return staging;
}

namespace {

// The recovery download of a start of the same file whose download failed: true when it was asked
// for (`result` then says how it went).
bool RequestCloudRecovery(CloudPlayer& player, int type, int startSec, const std::string& fileName,
                          const std::vector<std::string>& urls, int hint, int& result) {
  CloudState& c = player.state();
  app_source_status status{};
  bool haveSource, read;
  {
    std::lock_guard lock(c.sourceMutex);
    haveSource = c.source != nullptr;
    read = haveSource && app_source_info(c.source, &status);
  }
  if (!haveSource) return false;
  blog(LOG_WARNING, "Cloud recovery request file=%s loading_status=%d cached_duration=%d urls=%zu", fileName.c_str(),
       read ? int(status.load_state) : -1, int(status.duration), urls.size());
  if (!read || status.load_state != APP_SOURCE_FAILED) return false;
  std::vector<std::string> recoveryUrls = urls;
  bool haveRecovery;
  {
    std::lock_guard lock(c.sourceMutex);
    if (recoveryUrls.empty()) {
      auto it = c.urlLists.find(fileName);
      if (it != c.urlLists.end()) recoveryUrls = it->second;
    }
    haveRecovery = c.recovery != nullptr;
  }
  if (haveRecovery && startSec >= 0 && startSec != c.recoveryTarget.load() && startSec < c.recoveryBoundary.load())
    c.seekTarget = startSec;
  result = player.StartRecovery(type, std::max(startSec, int(status.duration)), fileName, recoveryUrls, hint);
  blog(LOG_WARNING, "Cloud recovery request result=%d file=%s", result, fileName.c_str());
  if (!c.reading) player.PlayReadLoop(c.frameRate);
  return true;
}

// The channels of an opened source: an MP4's video tracks (a stitched camera shows two), and the
// lenses interleaved in one track.
void SetCloudChannels(CloudState& c, const QelDevice::State& s, app_source* source, int type, int interleaved) {
  if (type == 1) {
    const int tracks = app_source_video_track_count(source);
    if (tracks > 1) c.channelCount = std::min(tracks, 8);
    blog(LOG_INFO, "Cloud source video tracks=%d playback channels=%d", tracks, c.channelCount.load());
  }
  if (s.supportStitch && !s.recorder && c.channelCount == 1) c.channelCount = 2;
  app_source_set_interleaved_count(source, type == 1 ? interleaved : 1);
}

}  // namespace

int CloudPlayer::Start(int type, int startSec, const std::string& fileName, const std::vector<std::string>& urls,
                       const std::string& localPath, PlaybackEventCallback callback, uint64_t operationId) {
  const uint64_t operation = device_.BeginPlaybackOperation(operationId, 2, type, fileName);
  std::lock_guard cloudLock(c_.mutex);
  facade_.splitStream = false;
  facade_.stitchCrop = false;
  const bool same = IsCurrentFile(fileName);
  if (same) BeginGeneration();
  const int interleaved = CloudInterleavedCount(device_);
  const StartRequest r{operation, type, fileName, urls, localPath, interleaved, std::min(interleaved, 8)};
  NoteRequest(r, std::move(callback));

  // A start of the same file after its download broke off asks for the recovery download.
  if (same && c_.cloudPartial && !c_.loading) {
    int result = 0;
    if (RequestCloudRecovery(*this, type, startSec, fileName, urls, r.hint, result)) return result;
  }
  if (!same) {
    StopWork();
    BeginGeneration();
  } else if (StillLoading(fileName, startSec)) {
    return 1;
  }
  if (!HasSource()) {
    if (const int result = OpenStartSource(r); result != 0) return result;
  }
  PrepareChannels(r);
  SubmitLoader(r, startSec);
  device_.UpdatePlaybackState(operation, kLifecycleStarting, 0, std::string(), true, false, false, -1, -1);
  return 0;
}

bool CloudPlayer::IsCurrentFile(const std::string& fileName) {
  std::lock_guard lock(c_.namesMutex);
  return fileName == c_.currentFile;
}

// The renders bind to this start: frames of an earlier one are not shown.
void CloudPlayer::BeginGeneration() {
  device_.CommitPlaybackBinding(2, -1);
  ++c_.starts;
}

// The channels the URLs promise (one per URL of an MP4, its lenses when one; else four), the
// event callback and the URL list of the file.
void CloudPlayer::NoteRequest(const StartRequest& r, PlaybackEventCallback callback) {
  if (!r.urls.empty()) {
    const int count = int(std::clamp<size_t>(r.urls.size(), 1, 8));
    c_.channelCount = r.type != 1 ? 4 : count == 1 ? r.hint : count;
  }
  if (!c_.callback && callback) c_.callback = std::move(callback);
  if (!r.fileName.empty() && !r.urls.empty()) {
    std::lock_guard lock(c_.sourceMutex);
    c_.urlLists[r.fileName] = r.urls;
  }
}

// A start of the file still downloading seeks it ("cloud_dowloading").
bool CloudPlayer::StillLoading(const std::string& fileName, int startSec) {
  c_.seekTarget = startSec;
  if (!TaskRunning(TaskOf(c_, &CloudState::loadingTask))) return false;
  const int64_t client = facade_.clientHandle;
  Emit("cloud_dowloading", client, -1, -1, 0);
  blog(LOG_WARNING, "Cloud record has dowloading,cpid:%ld fname:%s", long(client), fileName.c_str());
  return true;
}

bool CloudPlayer::HasSource() {
  std::lock_guard lock(c_.sourceMutex);
  return c_.source != nullptr;
}

// The opened source's channels, the recovery of a partial download, the slots' positions and the
// file's names.
void CloudPlayer::PrepareChannels(const StartRequest& r) {
  app_source* source;
  {
    std::lock_guard lock(c_.sourceMutex);
    source = c_.source;
  }
  SetCloudChannels(c_, facade_, source, r.type, r.interleaved);
  if (c_.partialMp4 || c_.partialRecording) StartRecovery(r.type, -1, r.fileName, r.urls, r.hint);
  for (int n = 0; n < c_.channelCount && n < kPlaybackChannels; ++n) {
    QelRender& slot = facade_.slots[2][n];
    std::lock_guard lock(slot.mutex);
    if (!slot.source) slot.position = n;
  }
  std::lock_guard lock(c_.namesMutex);
  c_.lastFile = r.fileName;
  c_.currentFile = r.fileName;
}

void CloudPlayer::SubmitLoader(const StartRequest& r, int startSec) {
  const int type = r.type;
  c_.loading = true;
  try {
    std::shared_future<void> task =
        SubmitDeviceTask(device_, TaskName("CloudDownloading-", facade_.clientHandle), TovoThreadPool::Highest,
                         [this, type, startSec](std::atomic<bool>& stop) { Loader(type, startSec, stop); });
    std::lock_guard lock(c_.taskMutex);
    c_.loadingTask = std::move(task);
  } catch (const std::exception& e) {
    c_.loading = false;
    blog(LOG_WARNING, "CloudDownloading task refused client=%lld error=%s", (long long)facade_.clientHandle, e.what());
  }
}

void CloudPlayer::Quit(bool preserve, uint64_t operationId) {
  const int64_t client = facade_.clientHandle;
  CancelQueuedTasks();
  const uint64_t operation = device_.ResolvePlaybackOperation(operationId, 2);
  blog(LOG_INFO, "[CLOUD_STOP] client=%lld requestedOperation=%llu mediaOperation=%llu preserve=%d", (long long)client,
       (unsigned long long)operationId, (unsigned long long)operation, preserve ? 1 : 0);
  device_.UpdatePlaybackState(operation, kLifecycleStopping, 0, std::string(), true, false, false, -1, -1);
  FlushRenders();

  std::lock_guard cloudLock(c_.mutex);
  facade_.preserveRenders[2] = preserve;
  const QuitLeftovers leftovers = FindQuitLeftovers();
  EndTasks();
  DestroySources();
  if (preserve)
    blog(LOG_INFO, "Cloud replay source stopped, preserve OBS renders for retry, client=%lld", (long long)client);
  CleanQuitLeftovers(leftovers);
  if (!preserve) CleanupRenders();
  c_.channelCount = 4;
  device_.UpdatePlaybackState(operation, kLifecycleIdle, 0, std::string(), false, false, false, -1, -1);
}

// What a stop cleans: the MP4 cache a broken-off download left, and both staging files.
CloudPlayer::QuitLeftovers CloudPlayer::FindQuitLeftovers() {
  QuitLeftovers leftovers;
  const std::string lastFile = LastFile();
  if (c_.cloudPartial && c_.loading && !lastFile.empty() && EndsWith(lastFile, ".mp4")) {
    const std::string folder = device_.CloudCacheFolder();
    if (!folder.empty()) leftovers.cancelledCache = folder + "/" + lastFile;
  }
  std::lock_guard lock(c_.sourceMutex);
  leftovers.primaryStaging = c_.primaryStaging;
  leftovers.recoveryStaging = c_.recoveryStaging;
  return leftovers;
}

// The loader first, then the recovery download, then the read loop, each stopped and waited for.
void CloudPlayer::EndTasks() {
  c_.loading = false;
  c_.recoveryPending = false;
  c_.pace.Raise();
  {
    std::lock_guard lock(c_.sourceMutex);
    StopSource(c_.source);
  }
  WaitTask(device_, TaskOf(c_, &CloudState::loadingTask));
  {
    std::lock_guard lock(c_.sourceMutex);
    StopSource(c_.recovery);
  }
  WaitTask(device_, TaskOf(c_, &CloudState::recoveryTask));
  c_.reading = false;
  c_.pace.Raise();
  WaitTask(device_, TaskOf(c_, &CloudState::readTask));
}

void CloudPlayer::CleanQuitLeftovers(const QuitLeftovers& leftovers) {
  const std::string& cancelled = leftovers.cancelledCache;
  if (FileExists(cancelled) && !IsStandardCloudCache(cancelled)) {
    blog(LOG_WARNING, "Clean canceled cloud replay cache: %s", cancelled.c_str());
    RemoveFileQuietly(cancelled);
  }
  if (FileExists(leftovers.primaryStaging)) {
    blog(LOG_WARNING, "Clean canceled cloud replay staging cache: %s", leftovers.primaryStaging.c_str());
    RemoveFileQuietly(leftovers.primaryStaging);
  }
  if (FileExists(leftovers.recoveryStaging)) {
    blog(LOG_WARNING, "Clean canceled cloud recovery staging cache: %s", leftovers.recoveryStaging.c_str());
    RemoveFileQuietly(leftovers.recoveryStaging);
  }
  {
    std::lock_guard lock(c_.sourceMutex);
    c_.primaryStaging.clear();
    c_.recoveryStaging.clear();
  }
  c_.partialMp4 = false;
  c_.partialRecording = false;
  c_.recoveryBoundary = -1;
  c_.recoveryTarget = -1;
}

void CloudPlayer::Emit(const std::string& event, int64_t a, int64_t b, int32_t channel, int32_t extra) {
  PlaybackEventCallback callback = c_.callback;
  if (callback) callback(event, a, b, channel, extra);
}

std::string CloudPlayer::LastFile() {
  std::lock_guard lock(c_.namesMutex);
  return c_.lastFile;
}

void CloudPlayer::Pause(bool paused, int channel) {
  SetPauseBits(c_.pauseValue, paused, channel, 255);
  blog(LOG_INFO, "Cloud play pause flag: %ld", static_cast<long>(c_.pauseValue));
  std::lock_guard lock(c_.sourceMutex);
  if (c_.source) app_source_pause(c_.source, paused);
  if (c_.recovery) app_source_pause(c_.recovery, paused);
}

void CloudPlayer::SetSpeed(double speed) {
  // The read loop reads the speed; the source keeps its own pace.
  std::lock_guard lock(c_.sourceMutex);
  if (c_.source) c_.speed = speed;
}

void CloudPlayer::EndRun() {
  c_.loading = false;
  c_.reading = false;
  c_.pace.Raise();
}

// The facade's cloud methods: the player answers them.

int QelDevice::CloudReplay(int type, int startSec, const std::string& fileName, const std::vector<std::string>& urls,
                           const std::string& localPath, PlaybackEventCallback callback, uint64_t operationId) {
  return s_->cloud.Start(type, startSec, fileName, urls, localPath, std::move(callback), operationId);
}

void QelDevice::QuitCloudPlay(bool preserve, uint64_t operationId) { s_->cloud.Quit(preserve, operationId); }

app_source* QelDevice::OpenCloudUrlSource(int type, const std::vector<std::string>& urls,
                                          const std::string& cachePath) {
  return s_->cloud.OpenUrlSource(type, urls, cachePath);
}

int QelDevice::ReportCloudStartFailure(uint64_t operationId, const std::string& fileName, size_t urlCount, int code,
                                       const char* sourceKind, const char* reason) {
  return s_->cloud.ReportStartFailure(operationId, fileName, urlCount, code, sourceKind, reason);
}

void QelDevice::CloudFileLoader(int type, int startSec, std::atomic<bool>& stop) {
  s_->cloud.Loader(type, startSec, stop);
}

void QelDevice::CloudReplayReadLoop(int fps, std::atomic<bool>& stop) { s_->cloud.ReadLoop(fps, stop); }

void QelDevice::CloudRecoveryDownload(app_source* source, int type, const std::string& fileName,
                                      const std::string& staging, int channelCount, std::atomic<bool>& stop) {
  s_->cloud.RecoveryDownload(source, type, fileName, staging, channelCount, stop);
}

void QelDevice::playCloudRecordFileSource(int fps) { s_->cloud.PlayReadLoop(fps); }

int QelDevice::startCloudReplayRecovery(int type, int targetSecond, const std::string& fileName,
                                        const std::vector<std::string>& urls, int channelCount) {
  return s_->cloud.StartRecovery(type, targetSecond, fileName, urls, channelCount);
}

bool QelDevice::CacheRecordSource(int recordType, int64_t size, int channelValue, const std::string& file, bool cloud,
                                  const std::string& target, CacheEventCallback callback) {
  return s_->cloud.Cache(recordType, size, channelValue, file, cloud, target, std::move(callback));
}

int QelDevice::CancelCacheRecordSource(bool cloud) { return s_->cloud.CancelCache(cloud); }

void QelDevice::SetCacheStallClock(std::function<int64_t()> clock) { s_->cloud.SetCacheStallClock(std::move(clock)); }

void QelDevice::CacheRecordSourceWorker(const CacheTask& task, std::atomic<bool>& stop) {
  s_->cloud.CacheWorker(task, stop);
}

}  // namespace deck_player
