#pragma once
// ReplayLocalFileInfo: one child channel of a recorder replayed from the station's record cache
// (the recording file an earlier download left there) into that channel's record slot. Its worker
// (pool task "ReplayLocalFileInfo-Play_<channel>") reads the frames, paces them by their time
// stamps, renders them through the render callback, plays the sound through its own replay audio
// output, reports load, progress and the end, and hands the source back through the release
// callback. Made with std::make_shared (the worker holds a reference while it runs).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "playback_types.h"

struct app_source;
struct app_source_frame;
struct app_source_status;
class RecordAudioProcessor;

namespace deck_player {

// (frame, channel, mode) -> shown.
using NvrRenderCallback = std::function<bool(const app_source_frame*, int, int)>;
// (source, loading, message, channel).
using NvrReleaseCallback = std::function<void(app_source*, bool, const std::string&, int)>;
// (device id, out folder, file name, channel) -> the cache folder exists.
using CacheFolderResolver = std::function<bool(const std::string&, std::string&, const std::string&, int32_t)>;
// (operation, path, attribute, result): logs a failed attribute access; silent for 0.
using AttributeFailureLogger = std::function<void(const char*, const std::string&, const char*, int)>;

class ReplayLocalFileInfo : public std::enable_shared_from_this<ReplayLocalFileInfo> {
 public:
  ReplayLocalFileInfo(std::string deviceId, PlaybackEventCallback callback, CacheFolderResolver resolver,
                      AttributeFailureLogger logger);
  ~ReplayLocalFileInfo();
  ReplayLocalFileInfo(const ReplayLocalFileInfo&) = delete;
  ReplayLocalFileInfo& operator=(const ReplayLocalFileInfo&) = delete;

  // The same file while it plays only seeks; anything else quits the old run and starts anew.
  void Play(const std::string& file, int secPos, int channel, NvrRenderCallback render, NvrReleaseCallback release);
  // Stops the worker and waits for it (not from the worker's own thread).
  void QuitPlay();
  void SetVolume(float volume);  // 0..1.5
  void SetPaused(bool paused);
  void SetAudioEnabled(bool on);

  // The worker's pool task name for `channel`.
  static std::string TaskName(int channel);

  // State for the device and tests.
  bool Playing() const { return playing_.load(); }
  bool Paused() const { return paused_.load(); }
  int32_t SeekRequest() const { return seekRequest_.load(); }
  int32_t Channel() const;
  std::string CurrentFile() const;
  float Volume() const { return volume_.load(); }
  bool AudioEnabled() const { return audioSwitch_.load(); }
  // True while a worker task runs (it ends after the release callback has run).
  bool WorkerRunning() const;

  // Pacing of frame times `previous` -> `next` (ms to wait after the last frame).
  static int64_t PaceMs(int64_t previous, int64_t next);

 private:
  void LocalFileReplayWorker(std::atomic<bool>& stop, int secPos, const NvrRenderCallback& render,
                             const NvrReleaseCallback& release, const std::string& file);
  bool OnWorkerThread() const;
  std::string CacheFile(const std::string& file) const;
  void Event(const std::string& name, int64_t a, int64_t b, int64_t extra);
  // Waits up to `ms` unless playing ends or the pause changes; true while playing goes on.
  void Idle(int64_t ms);
  // The worker's steps. What one run of the worker knows between its passes:
  struct WorkerRun {
    int32_t channel = -1;
    int seekFailures = 0;
    bool audioSeen = false;
    uint64_t shown = 0;
    int64_t lastShownTime = -1;
    int64_t previousTime = -1;
    int lastSensor = 0;
  };
  // Under mutex_: the loaded source's duration noted, a pending seek, a step of the sound, and
  // the next video frame read (the read's result).
  int64_t ReadStep(WorkerRun& run, app_source_frame& frame);
  void NoteLoaded(int32_t channel, const app_source_status& status);
  void Seek(WorkerRun& run, const app_source_status& status, int32_t requested);
  // True when the replay reached its end (reported).
  bool ReachedEnd(WorkerRun& run, int64_t ret, const std::string& file);
  void ShowFrame(WorkerRun& run, const app_source_frame& frame, int64_t ret, int64_t passStart,
                 const NvrRenderCallback& render, const std::string& file);
  void EndWorker(WorkerRun& run, bool normalEnd, const NvrReleaseCallback& release, const std::string& file);

  const std::string deviceId_;
  const PlaybackEventCallback callback_;
  const CacheFolderResolver resolver_;
  const AttributeFailureLogger logger_;

  mutable std::mutex mutex_;  // source, seek, reads, audio output, names
  std::condition_variable wake_;
  app_source* source_ = nullptr;
  int32_t channel_ = -1;
  std::string currentFile_;
  std::string cacheFolder_;
  std::shared_future<void> worker_;
  std::shared_ptr<RecordAudioProcessor> audio_;
  bool audioStop_ = false;  // the audio output's stop flag (it is never driven by a thread here)
  bool loadDone_ = false;
  int64_t firstFrameTime_ = -1;

  std::atomic<bool> audioSwitch_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> playing_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> workerActive_{false};
  std::atomic<int32_t> seekRequest_{-1};
  std::atomic<float> volume_{1.0f};
  std::atomic<std::thread::id> workerThread_{};
};

}  // namespace deck_player
