// The cloud recovery download ("CloudRecoveryDownloading-"): a second download of a recording
// whose played data is incomplete. The read loop swaps it in at the boundary; a finished one
// commits the cache; a broken one keeps the longer of the two partial files.
#include <obs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cache_commit.h"
#include "cloud_tasks.h"
#include "file_naming.h"
#include "replay_helpers.h"

namespace deck_player {

namespace fs = std::filesystem;

void RetainLongestCloudPartial(const std::string& primary, const std::string& candidate) {
  // With equal paths, the removal below would delete the only copy.
  if (primary.empty() || candidate.empty() || primary == candidate) return;
  std::error_code ec;
  const auto candidateSize = fs::file_size(Utf8ToPath(candidate), ec);
  // A missing or empty candidate never replaces the primary.
  if (ec || candidateSize == 0) return;
  const auto primarySize = fs::file_size(Utf8ToPath(primary), ec);
  // A primary whose size cannot be read counts as shorter. With 4 MB in the primary and 6 MB in
  // the candidate, the candidate takes over the primary's name; at equal sizes the primary stays
  // and the candidate is removed.
  if (ec || primarySize < candidateSize) {
    fs::remove(Utf8ToPath(primary), ec);
    // The rename sets ec anew, so the log below reports its failure and not that of the removal.
    fs::rename(Utf8ToPath(candidate), Utf8ToPath(primary), ec);
    if (ec)
      blog(LOG_WARNING, "Retain longest cloud partial rename failed candidate=%s primary=%s error=%s",
           candidate.c_str(), primary.c_str(), ec.message().c_str());
  } else {
    fs::remove(Utf8ToPath(candidate), ec);
  }
}

int QelDevice::startCloudReplayRecovery(int type, int targetSecond, const std::string& fileName,
                                        const std::vector<std::string>& urls, int channelCount) {
  State& s = *s_;
  CloudState& c = s.cloud;
  {
    std::lock_guard lock(s.cloudSourceMutex);
    // A recovery source already in place counts as success and gives 0, even with an empty URL
    // list; a pending flag without a source gives -1.
    if (urls.empty() || c.recovery || c.recoveryPending) return c.recovery ? 0 : -1;
  }
  if (!checkUsrCacheDir(fileName, true, -1)) return -1;
  const std::string staging =
      CloudCacheFolder() + "/" + fileName + (type == 1 ? ".recovery.mp4.part" : ".recovery.zr.part");
  // A leftover from an earlier recovery is removed before the new source is given the same path.
  RemoveFileQuietly(staging);
  // Opened without the lock, so the read loop is not held up meanwhile; this is why c.recovery is
  // checked again before it is set.
  app_source* source = OpenCloudUrlSource(type, urls, staging);
  if (!source) return -1;
  app_source_set_interleaved_count(source, type == 1 ? channelCount : 1);
  {
    std::lock_guard lock(s.cloudSourceMutex);
    // Another call got there first: its source stays, and this one, not yet visible to others, is
    // destroyed.
    if (c.recovery) {
      app_source_destroy(source);
      return -1;
    }
    c.recovery = source;
    c.recoveryStaging = staging;
  }
  // Any negative second becomes -1, an unknown boundary. For partial playback the read loop then
  // fills it in from the played source's duration, once that is not 0.
  const int target = targetSecond < 0 ? -1 : targetSecond;
  c.recoveryBoundary = target;
  c.recoveryTarget = target;
  // Set before the submit because the worker polls only while this is true.
  c.recoveryPending = true;
  const int count = s.cloudChannelCount;
  try {
    std::shared_future<void> task =
        SubmitDeviceTask(*this, TaskName("CloudRecoveryDownloading-", s.clientHandle), TovoThreadPool::Highest,
                         [this, source, type, fileName, staging, count](std::atomic<bool>& stop) {
                           CloudRecoveryDownload(source, type, fileName, staging, count, stop);
                         });
    std::lock_guard lock(c.taskMutex);
    c.recoveryTask = std::move(task);
  } catch (const std::exception& e) {
    // The pool is stopping: the stop destroys the source.
    c.recoveryPending = false;
    blog(LOG_WARNING, "CloudRecoveryDownloading task refused client=%lld error=%s", (long long)s.clientHandle,
         e.what());
  }
  blog(LOG_WARNING, "Cloud recovery source started, file=%s target_sec=%d", fileName.c_str(), targetSecond);
  return 0;
}

// Polls the source it was given rather than c.recovery, because the read loop may make that source
// the played one while the download is still running. It ends on end of input, on failure, or when
// the pending flag or the task is stopped.
void QelDevice::CloudRecoveryDownload(app_source* source, int type, const std::string& fileName,
                                      const std::string& staging, int channelCount, std::atomic<bool>& stop) {
  State& s = *s_;
  CloudState& c = s.cloud;
  {
    std::lock_guard lock(s.cloudSourceMutex);
    app_source_start(source);
  }
  if (type == 1)
    WaitForFirstFrames(source, channelCount, 1200, c.pace, [&] { return stop.load() || !c.recoveryPending.load(); });
  if (stop) return;
  while (c.recoveryPending) {
    app_source_status status{};
    if (!app_source_info(source, &status)) return;
    // The last argument is 1 here, where the main loader sends 0 with the same progress event.
    EmitCloud(s, "CloudFileLoadProgress_" + fileName, status.progress, 100, 0, 1);
    if (status.load_state == APP_SOURCE_INPUT_ENDED) {
      const std::string cachePath = CloudCacheFolder() + "/" + fileName;
      if (type == 1) {
        if (!staging.empty()) {
          app_source_close_cache(source);
          if (AtomicCacheCommit(staging, cachePath)) {
            MarkStandardCloudCache(cachePath, int(status.duration));
            // The committed cache file replaces the primary's partial download, so that file is no
            // longer needed.
            RemoveFileQuietly(cachePath + ".part");
          }
        }
      } else {
        bool committed;
        {
          // After a takeover the read loop reads from this same source, so the commit must exclude
          // it.
          std::lock_guard lock(s.cloudSourceMutex);
          committed = StageAndCommitCache(*this, source, fileName, int(status.duration), true, "");
        }
        if (committed) {
          RemoveFileQuietly(cachePath + ".part");
          RemoveFileQuietly(staging);
        }
      }
      c.recoveryPending = false;
      EmitCloud(s, "CloudFileLoadDone_" + fileName, status.progress, 100, 0, int(status.duration));
      return;
    }
    if (status.load_state == APP_SOURCE_FAILED) {
      c.recoveryPending = false;
      EmitCloud(s, "CloudFileLoadBreak_" + fileName, status.progress, 100, 0, 1);
      std::lock_guard lock(s.cloudSourceMutex);
      // Detached under the lock, so the read loop can no longer take over a failed source.
      if (c.recovery == source) c.recovery = nullptr;
      // After a takeover, c.source is this source and the read loop still plays it, so it must not
      // be destroyed here.
      if (c.source != source) {
        // Not taken over: keep the longer partial download, drop this source.
        if (c.source) app_source_close_cache(c.source);
        // Both caches are closed before the files are compared, so that neither source is still
        // writing when the shorter one is removed.
        app_source_close_cache(source);
        RetainLongestCloudPartial(CloudCacheFolder() + "/" + fileName + ".part", staging);
        app_source_destroy(source);
        if (c.recoveryStaging == staging) c.recoveryStaging.clear();
      }
      return;
    }
    // Wakes early when the flag is cleared or a stop is raised, so a stop need not wait out the
    // poll time.
    c.pace.WaitFor(kCloudLoadPollMs, [&] { return !c.recoveryPending.load() || stop.load(); });
    if (stop) return;
  }
}

}  // namespace deck_player
