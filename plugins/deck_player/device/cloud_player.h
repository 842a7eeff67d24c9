#pragma once
// The cloud-replay player of a device (mode 2). It owns the cloud sources with their URL lists
// and staging files, the loader ("CloudDownloading-"), the read loop ("CloudPlay-") and the
// recovery download ("CloudRecoveryDownloading-") with their flags, pace and speed, and the two
// cache-request scopes ("CacheRecordSource-"). Its entry points run on the thread of the facade's
// caller, its workers on the pool. Its locks, in order: `mutex` (a start or a stop) before
// `sourceMutex`; a scope's `mutex` before that scope's `sourceMutex`. The facade's locks it takes
// (operations, intents, slots, folders) come after its own, and the facade never calls it while
// holding one of them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "playback_types.h"
#include "qel_device.h"
#include "worker_signal.h"

struct app_source;
struct app_source_status;

namespace deck_player {

// One cache-request scope (0 local, 1 cloud).
struct CacheScope {
  std::mutex mutex;        // held by CacheRecordSource and CancelCacheRecordSource
  std::mutex sourceMutex;  // guards `current`
  app_source* current = nullptr;
  std::shared_future<void> task;  // under mutex
  std::atomic<int64_t> counter{0};
  std::atomic<int64_t> currentTask{0};
  std::atomic<bool> cancel{false};
  WorkerSignal wake;  // the worker's wait between passes; raised by a cancel
};

// The player's state; each field names its lock.
struct CloudState {
  // Held by a start and a stop for their whole run; taken before `sourceMutex`, never after it.
  std::mutex mutex;

  // Under sourceMutex: the played source, the recovery download, the URL lists, the staging
  // paths and the speed.
  std::mutex sourceMutex;
  app_source* source = nullptr;
  app_source* recovery = nullptr;
  std::map<std::string, std::vector<std::string>> urlLists;
  std::string primaryStaging;
  std::string recoveryStaging;
  double speed = 1.0;

  // The pool tasks' completion handles, under taskMutex (the loader restarts the read loop from
  // its own thread).
  std::mutex taskMutex;
  std::shared_future<void> loadingTask, readTask, recoveryTask;

  std::atomic<bool> loading{false};
  std::atomic<bool> reading{false};
  std::atomic<int64_t> pauseValue{0};
  std::atomic<int64_t> starts{0};
  std::atomic<int32_t> channelCount{4};
  std::atomic<int32_t> frameRate{15};
  std::atomic<bool> recoveryPending{false};
  std::atomic<int32_t> recoveryBoundary{-1};
  std::atomic<int32_t> recoveryTarget{-1};
  std::atomic<bool> partialMp4{false};
  std::atomic<bool> partialRecording{false};
  std::atomic<bool> cloudPartial{false};
  std::atomic<int32_t> seekTarget{-1};

  // File names, under namesMutex.
  std::mutex namesMutex;
  std::string lastFile;
  std::string currentFile;

  // The wait point of the loader, read loop and recovery; raised when their flags are cleared.
  WorkerSignal pace;

  // Set before the workers start and read without a lock.
  PlaybackEventCallback callback;

  // Cache requests by scope (0 local, 1 cloud). Seconds on a steady clock for the cloud cache
  // worker's stall check, under the cloud scope's mutex; tests set their own.
  CacheScope cacheScopes[2];
  std::function<int64_t()> cacheStallClock;
};

class CloudPlayer {
 public:
  CloudPlayer(QelDevice& device, QelDevice::State& facade) : device_(device), facade_(facade) {}
  CloudPlayer(const CloudPlayer&) = delete;
  CloudPlayer& operator=(const CloudPlayer&) = delete;

  // --- What the facade forwards (same results as its methods) ---
  int Start(int type, int startSec, const std::string& fileName, const std::vector<std::string>& urls,
            const std::string& localPath, PlaybackEventCallback callback, uint64_t operationId);
  void Quit(bool preserve, uint64_t operationId);
  app_source* OpenUrlSource(int type, const std::vector<std::string>& urls, const std::string& cachePath);
  int ReportStartFailure(uint64_t operationId, const std::string& fileName, size_t urlCount, int code,
                         const char* sourceKind, const char* reason);
  void Loader(int type, int startSec, std::atomic<bool>& stop);
  void ReadLoop(int fps, std::atomic<bool>& stop);
  void RecoveryDownload(app_source* source, int type, const std::string& fileName, const std::string& staging,
                        int channelCount, std::atomic<bool>& stop);
  void PlayReadLoop(int fps);
  int StartRecovery(int type, int targetSecond, const std::string& fileName, const std::vector<std::string>& urls,
                    int channelCount);
  bool Cache(int recordType, int64_t size, int channelValue, const std::string& file, bool cloud,
             const std::string& target, CacheEventCallback callback);
  int CancelCache(bool cloud);
  void SetCacheStallClock(std::function<int64_t()> clock);
  void CacheWorker(const QelDevice::CacheTask& task, std::atomic<bool>& stop);

  // --- The facade's controls and questions ---
  void Pause(bool paused, int channel);
  void SetSpeed(double speed);
  // A stop of every cloud channel: the loader and the read loop end.
  void EndRun();
  void SetCallback(PlaybackEventCallback callback) { c_.callback = std::move(callback); }
  PlaybackEventCallback Callback() const { return c_.callback; }
  uint64_t Starts() const { return uint64_t(c_.starts.load()); }

  // --- For its workers' units ---
  QelDevice& Device() { return device_; }
  QelDevice::State& Facade() { return facade_; }
  CloudState& state() { return c_; }
  void Emit(const std::string& event, int64_t a, int64_t b, int32_t channel, int32_t extra);
  std::string CurrentFile();
  std::string LastFile();
  int64_t SlotTexture(int channel);
  void FlushRenders();
  void CleanupRenders();

 private:
  // A start's request as its steps pass it on, and the file it found.
  struct StartRequest {
    uint64_t operation;
    int type;
    const std::string& fileName;
    const std::vector<std::string>& urls;
    const std::string& localPath;
    int interleaved;
    int hint;
  };
  struct StartFile {
    std::string path;
    bool explicitFile = false, activeCache = false, playable = false, goRemote = false;
  };
  struct QuitLeftovers {
    std::string cancelledCache, primaryStaging, recoveryStaging;
  };

  bool IsCurrentFile(const std::string& fileName);
  void BeginGeneration();
  void NoteRequest(const StartRequest& r, PlaybackEventCallback callback);
  bool StillLoading(const std::string& fileName, int startSec);
  bool HasSource();
  int OpenStartSource(const StartRequest& r);
  int LocateStartFile(const StartRequest& r, StartFile& f);
  void CheckStartFile(const StartRequest& r, StartFile& f);
  std::optional<int> OpenLocalStartSource(const StartRequest& r, const StartFile& f);
  int OpenRemoteStartSource(const StartRequest& r, const StartFile& f);
  int FailStart(const StartRequest& r, int code, const char* kind, const char* reason);
  void PrepareChannels(const StartRequest& r);
  void SubmitLoader(const StartRequest& r, int startSec);
  QuitLeftovers FindQuitLeftovers();
  void EndTasks();
  void CleanQuitLeftovers(const QuitLeftovers& leftovers);
  void StopWork();
  enum class CacheCheck { kNone, kKept, kBusy };
  CacheCheck CheckExistingCache(const std::string& cachePath, bool cloud, int recordType,
                                const std::vector<std::string>& urls, int interleaved);
  bool SubmitCacheTask(CacheScope& scope, const QelDevice::CacheTask& task);
  void CancelQueuedTasks();
  std::string DestroySources();

  QelDevice& device_;
  QelDevice::State& facade_;
  CloudState c_;
};

}  // namespace deck_player
