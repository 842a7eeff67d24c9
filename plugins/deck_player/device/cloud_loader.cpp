// The cloud loading task ("CloudDownloading-"): starts the cloud source, reports its loading,
// keeps the read loop running, and turns a finished download into the cloud cache file.
#include <obs.h>

#include <algorithm>

#include "cache_commit.h"
#include "cloud_pacing.h"
#include "cloud_tasks.h"
#include "file_attributes.h"
#include "replay_helpers.h"

namespace deck_player {

namespace {

// A finished download becomes the cloud cache file: its duration noted, or the standard MP4 cache
// committed from its staging file, or the store staged and committed. The duration reported as
// done (0 when none), or -1 when the commit failed (the load then breaks).
int CommitCloudDownload(QelDevice& device, int type, const std::string& file, const app_source_status& status) {
  QelDevice::State& s = device.state();
  CloudState& c = s.cloud;
  // Stays 0 when the folder check fails or the duration attribute already exists; the caller then
  // still sends the done event, with 0.
  int doneDuration = 0;
  if (device.checkUsrCacheDir(file, true, -1)) {
    const std::string cachePath = device.CloudCacheFolder() + "/" + file;
    // Nothing is staged or committed in this case: only the duration attribute is written to the
    // file at cachePath, and an existing one is kept.
    if (type != 1 && !c.cloudPartial) {
      std::string value;
      if (FileAttributes::GetAttribute(cachePath, kDurationAttribute, value) != FileAttributes::kSuccess) {
        const int result = FileAttributes::SetAttribute(cachePath, kDurationAttribute, std::to_string(status.duration));
        LogFileAttributeFailure("SetAttribute", cachePath, kDurationAttribute, result);
        doneDuration = int(status.duration);
      } else {
        blog(LOG_WARNING, "GetAttribute 'duration: %s ' ok", value.c_str());
      }
    } else if (type == 1) {
      std::string staging;
      {
        // The cache is closed before the staging file goes to the commit, and under the mutex
        // because the read loop uses the same source. Copying the path lets the commit itself run
        // without the lock.
        std::lock_guard lock(s.cloudSourceMutex);
        app_source_close_cache(c.source);
        staging = c.primaryStaging;
      }
      if (!staging.empty() && !AtomicCacheCommit(staging, cachePath)) {
        s.cloudLoading = false;
        s.cloudReading = false;
        EmitCloud(s, "CloudFileLoadBreak_" + file, status.progress, 100, 0, 0);
        return -1;
      }
      MarkStandardCloudCache(cachePath, int(status.duration));
      doneDuration = int(status.duration);
      // A failed commit returns earlier and leaves the staging path set.
      std::lock_guard lock(s.cloudSourceMutex);
      c.primaryStaging.clear();
    } else {
      bool committed;
      {
        // The lock is held for the whole commit because it works on c.source, which the read loop
        // can swap for the recovery source under this mutex.
        std::lock_guard lock(s.cloudSourceMutex);
        committed = StageAndCommitCache(device, c.source, file, int(status.duration), true, "");
      }
      if (!committed) {
        s.cloudLoading = false;
        EmitCloud(s, "CloudFileLoadBreak_" + file, status.progress, 100, 0, 0);
        return -1;
      }
      doneDuration = int(status.duration);
    }
  }
  return doneDuration;
}

}  // namespace

void QelDevice::CloudFileLoader(int type, int startSec, std::atomic<bool>& stop) {
  State& s = *s_;
  CloudState& c = s.cloud;
  app_source* source;
  {
    std::lock_guard lock(s.cloudSourceMutex);
    source = c.source;
    app_source_start(source);
  }
  if (type == 1)
    WaitForFirstFrames(source, s.cloudChannelCount, 1200, c.pace,
                       [&] { return stop.load() || !s.cloudLoading.load(); });
  // The read loop's next seek check picks this up; -1 would mean that no seek is pending.
  c.seekTarget = startSec;
  if (stop) return;

  const std::string file = CloudLastFile(c);
  int64_t passes = 0;
  while (s.cloudLoading) {
    app_source_status status{};
    bool read;
    {
      std::lock_guard lock(s.cloudSourceMutex);
      // The source is looked up afresh on each pass, since a recovery may have replaced it. When
      // it is null, status stays zeroed and read is false, so neither ending below is taken.
      read = c.source && app_source_info(c.source, &status);
    }
    const int frameRate = status.frame_rate < 1 ? 15 : int(status.frame_rate);
    s.cloudFrameRate = frameRate;
    ++passes;
    // At 25 frames per second, passes 25, 50 and 75 report; an unknown rate of 0 counts as 15.
    const bool progress = LoaderReportsProgress(passes, frameRate);
    if (progress) EmitCloud(s, "CloudFileLoadProgress_" + file, status.progress, 100, 0, 0);
    if (progress || passes == 1 || status.load_state == APP_SOURCE_INPUT_ENDED)
      blog(LOG_WARNING,
           "Cloud 'video_read' info: cache_duration=%d  cache_progress=%d  frame_rate=%d  "
           "loading_status=%d \n",
           int(status.duration), int(status.progress), int(status.frame_rate), int(status.load_state));

    c.pace.WaitFor(kCloudLoadPollMs, [&] { return !s.cloudLoading.load() || stop.load(); });
    // Starts the read loop, or starts it again after it has ended. The seek target is set again
    // because an earlier run resets it to -1 once its seek is settled.
    if (!s.cloudReading) {
      playCloudRecordFileSource(s.cloudFrameRate);
      c.seekTarget = startSec;
    }

    if (read && status.load_state == APP_SOURCE_INPUT_ENDED) {
      // Here the end of input is only the end of the partial data, so nothing is committed and no
      // done event is sent. The read loop goes on and waits at the boundary for the recovery
      // source.
      if (c.partialMp4 || c.partialRecording) {
        s.cloudLoading = false;
        blog(LOG_INFO, "Cloud partial playback indexed, file=%s cached_duration=%d zr=%d", file.c_str(),
             int(status.duration), c.partialRecording ? 1 : 0);
        return;
      }
      const int doneDuration = CommitCloudDownload(*this, type, file, status);
      // The commit has already cleared the loading flag and sent the break event.
      if (doneDuration < 0) return;
      if (type != 1) {
        std::string staging;
        {
          std::lock_guard lock(s.cloudSourceMutex);
          // The swap takes the path and clears it in one step under the lock, so the file can be
          // removed after the lock is released.
          staging.swap(c.primaryStaging);
        }
        RemoveFileQuietly(staging);
      }
      EmitCloud(s, "CloudFileLoadDone_" + file, status.progress, 100, 0, doneDuration);
      s.cloudLoading = false;
      return;
    }
    // Only a partial cloud load ends on a failed state; otherwise polling goes on until the flag
    // is cleared or the task is stopped. The reading flag is left alone, so the read loop can
    // still wait for a recovery.
    if (read && status.load_state == APP_SOURCE_FAILED && c.cloudPartial) {
      s.cloudLoading = false;
      EmitCloud(s, "CloudFileLoadBreak_" + file, status.progress, 100, 0, 0);
      return;
    }
    if (stop) return;
  }
}

void QelDevice::playCloudRecordFileSource(int fps) {
  State& s = *s_;
  CloudState& c = s.cloud;
  {
    std::lock_guard lock(s.cloudSourceMutex);
    if (!c.source) return;
  }
  // Held from the check through the submit, so two callers cannot both find no running task and
  // start two loops.
  std::unique_lock lock(c.taskMutex);
  if (TaskRunning(c.readTask)) {
    // Released first so that the event is not sent while holding taskMutex.
    lock.unlock();
    EmitCloud(s, "cloud_playing", s.clientHandle, -1, -1, 0);
    blog(LOG_WARNING, "Cloud has playing!");
    return;
  }
  ++s.cloudStarts;
  // Set before the submit because the loop runs only while this is true; a refused submit clears
  // it again, and the loader's next pass then retries.
  s.cloudReading = true;
  const int rate = ClampLoopFps(fps);
  try {
    c.readTask = SubmitDeviceTask(*this, TaskName("CloudPlay-", s.clientHandle), TovoThreadPool::High,
                                  [this, rate](std::atomic<bool>& stop) { CloudReplayReadLoop(rate, stop); });
  } catch (const std::exception& e) {
    s.cloudReading = false;
    blog(LOG_WARNING, "CloudPlay task refused client=%lld error=%s", (long long)s.clientHandle, e.what());
  }
}

}  // namespace deck_player
