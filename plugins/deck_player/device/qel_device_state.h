#pragma once
// The state of a QelDevice by group, for the device's own units. Each group names its lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio_output.h"
#include "cloud_player.h"
#include "last_pictures.h"
#include "live_player.h"
#include "qel_device.h"
#include "record_replay_player.h"
#include "replay_render_session.h"
#include "snapshotter.h"

namespace deck_player {

struct QelDevice::State {
  State(QelDevice& device, int64_t client)
      : clientHandle(client), record(device, *this), live(device, *this), cloud(device, *this) {}

  // Intent tables: guarded by intentMutex; the binding serial is raised atomically and, like the
  // intent state and applied id, may be read without the lock.
  std::mutex intentMutex;
  int64_t intentGeneration = 0;
  std::atomic<int64_t> intentState[kPlaybackModes][kPlaybackChannels] = {};
  std::atomic<int64_t> appliedIntentId[kPlaybackModes][kPlaybackChannels] = {};
  std::atomic<int64_t> bindingSerial[kPlaybackModes][kPlaybackChannels] = {};
  int64_t stoppedRevision[kPlaybackModes][kPlaybackChannels] = {};
  int64_t startGeneration[kPlaybackModes][kPlaybackChannels] = {};

  // Start tokens. Lock order: tokenMutex before intentMutex.
  std::mutex tokenMutex;
  PlaybackIntentToken storedToken[kPlaybackModes];
  uint64_t storedMask[kPlaybackModes] = {};

  // Replay bookkeeping.
  std::atomic<int32_t> audioChannel[kPlaybackModes] = {-1, -1, -1};

  // The pending snapshot and its capture, under the snapshotter's own lock.
  Snapshotter snapshots;
  // The files of the live view's kept last pictures, removed with the device.
  LastPictures lastPictures;

  // Audio gains, 1.0 = 100 %.
  std::atomic<float> audioGain[kPlaybackModes] = {1.0f, 1.0f, 1.0f};

  // Operation registry, under stateMutex.
  std::mutex stateMutex;
  uint64_t nextOperationId = 1;
  PlaybackStateSnapshot current;
  std::map<uint64_t, PlaybackStateSnapshot> operations;
  std::map<uint64_t, PlaybackOperationIdentity> identities;
  std::map<int32_t, uint64_t> currentOperation;  // mode -> operation begun last in it
  PlaybackStateObserver observer;
  int64_t eventSequence = 1;

  const int64_t clientHandle;
  // When its client went (set once, under the device count's lock).
  std::optional<std::chrono::steady_clock::time_point> retiredAt;

  // Suspended (written by SetModeActive) and audio-enabled flags per mode.
  std::atomic<bool> suspended[kPlaybackModes] = {};
  std::atomic<bool> audioEnabled[kPlaybackModes] = {};

  // Cache event callbacks by scope, under cacheCallbackMutex (the players keep their own event
  // callbacks).
  std::mutex cacheCallbackMutex;
  CacheEventCallback cacheCallbacks[2];

  // Render slots [mode][channel].
  QelRender slots[kPlaybackModes][kPlaybackChannels];

  // The record slots keep their last pictures until a new frame draws (per mode).
  std::atomic<bool> preserveRenders[kPlaybackModes] = {};

  // Record replay (mode 1) with play by path and the recorder replay: the record-replay player,
  // with its own state and locks.
  RecordReplayPlayer record;

  // The replay render session, made on first use (sessionMutex); destroyed with the device.
  std::mutex sessionMutex;
  std::unique_ptr<ReplayRenderSession> replaySession;

  // Device information. Mend: the map has a lock of its own; UpdateDeviceInfo replaces it under
  // the lock and readers on any thread copy values under it.
  mutable std::mutex infoMutex;
  DeviceInfo info;
  std::string deviceId;  // under infoMutex
  std::atomic<bool> supportStitch{false};
  std::atomic<bool> splitStream{false};  // play by path two-sensor flags
  std::atomic<bool> stitchCrop{false};

  // Names and folders, under foldersMutex.
  mutable std::mutex foldersMutex;
  std::string recordCacheFolder;
  std::string cloudCacheFolder;

  // Recorder flag (device info "isNvr" is "1").
  std::atomic<bool> recorder{false};

  // Sensor positions.
  std::mutex sensorMutex;
  std::vector<int32_t> sensorPositions;

  // Live view, its sound, talk and live recording: the live player, with its own state and locks.
  LivePlayer live;

  // Cloud replay and cache requests: the cloud player, with its own state and locks.
  CloudPlayer cloud;
};

// Pool task names: prefix + client handle in decimal.
inline std::string TaskName(const char* prefix, int64_t client) { return std::string(prefix) + std::to_string(client); }

}  // namespace deck_player
