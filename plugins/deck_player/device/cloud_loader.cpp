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
int CommitCloudDownload(CloudPlayer& player, int type, const std::string& file, const app_source_status& status) {
  QelDevice& device = player.Device();
  CloudState& c = player.state();
  int doneDuration = 0;
  if (device.checkUsrCacheDir(file, true, -1)) {
    const std::string cachePath = device.CloudCacheFolder() + "/" + file;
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
        std::lock_guard lock(c.sourceMutex);
        app_source_close_cache(c.source);
        staging = c.primaryStaging;
      }
      if (!staging.empty() && !AtomicCacheCommit(staging, cachePath)) {
        c.loading = false;
        c.reading = false;
        player.Emit("CloudFileLoadBreak_" + file, status.progress, 100, 0, 0);
        return -1;
      }
      MarkStandardCloudCache(cachePath, int(status.duration));
      doneDuration = int(status.duration);
      std::lock_guard lock(c.sourceMutex);
      c.primaryStaging.clear();
    } else {
      bool committed;
      {
        std::lock_guard lock(c.sourceMutex);
        committed = StageAndCommitCache(device, c.source, file, int(status.duration), true, "");
      }
      if (!committed) {
        c.loading = false;
        player.Emit("CloudFileLoadBreak_" + file, status.progress, 100, 0, 0);
        return -1;
      }
      doneDuration = int(status.duration);
    }
  }
  return doneDuration;
}

}  // namespace

void CloudPlayer::Loader(int type, int startSec, std::atomic<bool>& stop) {
  CloudState& c = c_;
  app_source* source;
  {
    std::lock_guard lock(c.sourceMutex);
    source = c.source;
    app_source_start(source);
  }
  if (type == 1)
    WaitForFirstFrames(source, c.channelCount, 1200, c.pace, [&] { return stop.load() || !c.loading.load(); });
  c.seekTarget = startSec;
  if (stop) return;

  const std::string file = LastFile();
  int64_t passes = 0;
  while (c.loading) {
    app_source_status status{};
    bool read;
    {
      std::lock_guard lock(c.sourceMutex);
      read = c.source && app_source_info(c.source, &status);
    }
    const int frameRate = status.frame_rate < 1 ? 15 : int(status.frame_rate);
    c.frameRate = frameRate;
    ++passes;
    const bool progress = LoaderReportsProgress(passes, frameRate);
    if (progress) Emit("CloudFileLoadProgress_" + file, status.progress, 100, 0, 0);
    if (progress || passes == 1 || status.load_state == APP_SOURCE_INPUT_ENDED)
      blog(LOG_WARNING,
           "Cloud 'video_read' info: cache_duration=%d  cache_progress=%d  frame_rate=%d  "
           "loading_status=%d \n",
           int(status.duration), int(status.progress), int(status.frame_rate), int(status.load_state));

    c.pace.WaitFor(kCloudLoadPollMs, [&] { return !c.loading.load() || stop.load(); });
    if (!c.reading) {
      PlayReadLoop(c.frameRate);
      c.seekTarget = startSec;
    }

    if (read && status.load_state == APP_SOURCE_INPUT_ENDED) {
      if (c.partialMp4 || c.partialRecording) {
        c.loading = false;
        blog(LOG_INFO, "Cloud partial playback indexed, file=%s cached_duration=%d zr=%d", file.c_str(),
             int(status.duration), c.partialRecording ? 1 : 0);
        return;
      }
      const int doneDuration = CommitCloudDownload(*this, type, file, status);
      if (doneDuration < 0) return;
      if (type != 1) {
        std::string staging;
        {
          std::lock_guard lock(c.sourceMutex);
          staging.swap(c.primaryStaging);
        }
        RemoveFileQuietly(staging);
      }
      Emit("CloudFileLoadDone_" + file, status.progress, 100, 0, doneDuration);
      c.loading = false;
      return;
    }
    if (read && status.load_state == APP_SOURCE_FAILED && c.cloudPartial) {
      c.loading = false;
      Emit("CloudFileLoadBreak_" + file, status.progress, 100, 0, 0);
      return;
    }
    if (stop) return;
  }
}

void CloudPlayer::PlayReadLoop(int fps) {
  CloudState& c = c_;
  {
    std::lock_guard lock(c.sourceMutex);
    if (!c.source) return;
  }
  std::unique_lock lock(c.taskMutex);
  if (TaskRunning(c.readTask)) {
    lock.unlock();
    Emit("cloud_playing", facade_.clientHandle, -1, -1, 0);
    blog(LOG_WARNING, "Cloud has playing!");
    return;
  }
  ++c.starts;
  c.reading = true;
  const int rate = ClampLoopFps(fps);
  try {
    c.readTask = SubmitDeviceTask(device_, TaskName("CloudPlay-", facade_.clientHandle), TovoThreadPool::High,
                                  [this, rate](std::atomic<bool>& stop) { ReadLoop(rate, stop); });
  } catch (const std::exception& e) {
    c.reading = false;
    blog(LOG_WARNING, "CloudPlay task refused client=%lld error=%s", (long long)facade_.clientHandle, e.what());
  }
}

}  // namespace deck_player
