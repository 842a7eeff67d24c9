#pragma once
// Records a playback device exchanges with the media plugin front: intent tokens and their status,
// operation identities and state snapshots, and the event callbacks.
#include <cstdint>
#include <functional>
#include <string>

namespace deck_player {

constexpr int kPlaybackModes = 3;  // 0 live, 1 record, 2 cloud
constexpr int kPlaybackChannels = 16;

// Result of beginning a playback intent: the channels it was accepted on, and the revision
// recorded per accepted channel.
struct PlaybackIntentToken {
  int32_t mode = 0;
  int64_t revision = 0;
  int64_t generation = 0;
  uint64_t channelMask = 0;
  int64_t revisions[kPlaybackChannels] = {};
};

struct PlaybackIntentStatus {
  int64_t revision = 0;
  bool playing = false;
  bool stopConfirmed = false;
  bool superseded = false;
  uint64_t confirmedMask = 0;
  bool resourcesStopped = false;
};

struct PlaybackOperationIdentity {
  std::string sessionId;
  int64_t generation = 0;
  std::string deviceId;
  std::string sourceKey;
  bool operator==(const PlaybackOperationIdentity&) const = default;
};

// Lifecycle values of a playback operation.
enum PlaybackLifecycle : int32_t {
  kLifecycleIdle = 0,
  kLifecycleStarting = 1,
  kLifecyclePlaying = 2,
  kLifecyclePaused = 3,
  kLifecycleStopping = 4,
  kLifecycleFailed = 5,
};

struct PlaybackStateSnapshot {
  uint64_t operationId = 0;
  int32_t mode = -1;
  int32_t recordType = -1;
  int32_t lifecycle = kLifecycleIdle;
  int32_t channel = -1;
  int32_t position = -1;
  bool sourceActive = false;
  bool hasVideoFrame = false;
  bool paused = false;
  bool audioEnabled = false;
  int32_t audioVolume = 100;
  double speed = 1.0;
  int32_t errorCode = 0;
  std::string fileName;
  std::string errorMessage;
  std::string sessionId;
  int64_t generation = 0;
  std::string deviceId;
  std::string sourceKey;
  int64_t eventSequence = 0;
  int64_t renderFrameVersion = 0;
  int64_t renderFramePts = 0;
  bool renderOutputRequested = false;
  bool renderFrameAccepted = false;
  int64_t renderSurfaceNotifiedVersion = 0;
  bool mediaIdentityVerified = false;

  PlaybackOperationIdentity Identity() const { return {sessionId, generation, deviceId, sourceKey}; }
  void SetIdentity(const PlaybackOperationIdentity& id) {
    sessionId = id.sessionId;
    generation = id.generation;
    deviceId = id.deviceId;
    sourceKey = id.sourceKey;
  }
};

// (event, a, b, channel, extra) -> ignored result. Events whose name ends in "_" carry the name of
// the file they concern after it.
using PlaybackEventCallback =
    std::function<int32_t(const std::string& event, int64_t a, int64_t b, int32_t channel, int32_t extra)>;
// (event, file, value, type), one per cache scope (0 record, 1 cloud).
using CacheEventCallback =
    std::function<void(const std::string& event, const std::string& file, int32_t value, int32_t type)>;
// Called with a copy of the snapshot after every change, with no device lock held.
using PlaybackStateObserver = std::function<void(const PlaybackStateSnapshot&)>;

// Truth of a device-information value: empty, "0", "false" and "null" (any case) are false.
bool ParseDeviceBool(const std::string& value);

// Channel argument of device methods: negative = all 16 channels, 0..15 one, above 15 none.
inline uint64_t ChannelSelection(int channel) {
  if (channel < 0) return 0xffffu;
  if (channel >= kPlaybackChannels) return 0;
  return uint64_t{1} << channel;
}

}  // namespace deck_player
