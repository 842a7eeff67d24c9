#pragma once
// Cloud replay state of a device (mode 2) and the two cache-request scopes. Part of
// QelDevice::State; each field names its lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "playback_types.h"
#include "worker_signal.h"

struct app_source;

namespace deck_player {

struct CloudState {
  // Held by CloudReplay and QuitCloudPlay for their whole run; taken before the cloud source
  // mutex (State::cloudSourceMutex), never after it.
  std::mutex mutex;

  // Under State::cloudSourceMutex: the played source, the recovery download, the URL lists and
  // the staging paths.
  app_source* source = nullptr;
  app_source* recovery = nullptr;
  std::map<std::string, std::vector<std::string>> urlLists;
  std::string primaryStaging;
  std::string recoveryStaging;

  // The pool tasks' completion handles, under taskMutex (the loader restarts the read loop from
  // its own thread).
  std::mutex taskMutex;
  std::shared_future<void> loadingTask, readTask, recoveryTask;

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

  // The wait point of the cloud loader, read loop and recovery; raised when their flags are
  // cleared.
  WorkerSignal pace;
};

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

}  // namespace deck_player
