// Playback operations: the registry of operation state the application follows, the observer
// told about every change, and the per-mode event callbacks.
#include <obs.h>

#include <exception>

#include "qel_device_state.h"
#include "scene/video_layout_manager.h"

namespace deck_player {

namespace {

// Bounds the identities and the operations separately.
constexpr size_t kMaxOperations = 64;

// Called after the state mutex is released, so an observer may query the state itself. Exceptions
// are logged and stop here, so they do not reach the playback code. Calls from two threads can
// arrive out of order; eventSequence gives the order of the changes.
void Notify(const PlaybackStateObserver& observer, const PlaybackStateSnapshot& snapshot, const char* during) {
  if (!observer) return;
  try {
    observer(snapshot);
  } catch (...) {
    blog(LOG_ERROR, "Playback state observer threw during %s, operation_id=%llu", during,
         static_cast<unsigned long long>(snapshot.operationId));
  }
}

}  // namespace

// Ties an identity to an id before the operation begins. Repeating the call with the same identity
// succeeds, and a different identity for a known id is refused, so an id cannot change hands.
bool QelDevice::RegisterPlaybackOperation(uint64_t id, const PlaybackOperationIdentity& identity) {
  if (id == 0 || identity.sessionId.empty()) return false;
  std::lock_guard lock(s_->stateMutex);
  if (auto it = s_->operations.find(id); it != s_->operations.end()) return it->second.Identity() == identity;
  if (auto it = s_->identities.find(id); it != s_->identities.end()) return it->second == identity;
  s_->identities[id] = identity;
  // Ids drawn later must not collide with one chosen by the caller: registering 20 moves the next
  // id to 21.
  if (id >= s_->nextOperationId) s_->nextOperationId = id + 1;
  while (s_->identities.size() > kMaxOperations) {
    auto victim = s_->identities.begin();
    // The identity just added must survive the trimming, or BeginPlaybackOperation would not find
    // it.
    if (victim->first == id) ++victim;
    s_->identities.erase(victim);
  }
  return true;
}

uint64_t QelDevice::BeginPlaybackOperation(uint64_t id, int32_t mode, int32_t recordType, const std::string& fileName) {
  PlaybackStateObserver observer;
  PlaybackStateSnapshot snapshot;
  {
    std::lock_guard lock(s_->stateMutex);
    if (id == 0) {
      id = s_->nextOperationId++;
    } else if (id >= s_->nextOperationId) {
      s_->nextOperationId = id + 1;
    }
    // Beginning the current operation again neither resets its state nor tells the observer.
    if (id == s_->current.operationId) return id;
    snapshot.operationId = id;
    snapshot.mode = mode;
    snapshot.recordType = recordType;
    snapshot.lifecycle = kLifecycleStarting;
    snapshot.fileName = fileName;
    // A registered identity comes first, then the one from an earlier run of the same id. All else
    // in the snapshot starts afresh, so old errors and frame facts do not carry over.
    if (auto it = s_->identities.find(id); it != s_->identities.end())
      snapshot.SetIdentity(it->second);
    else if (auto old = s_->operations.find(id); old != s_->operations.end())
      snapshot.SetIdentity(old->second.Identity());
    snapshot.eventSequence = s_->eventSequence++;
    s_->current = snapshot;
    s_->operations[id] = snapshot;
    // Being the latest of its mode protects the operation from the eviction below and makes it the
    // fallback of ResolvePlaybackOperation.
    s_->currentOperation[mode] = id;
    // Evict the oldest change that is not the latest operation of its own mode.
    while (s_->operations.size() > kMaxOperations) {
      auto victim = s_->operations.end();
      for (auto it = s_->operations.begin(); it != s_->operations.end(); ++it) {
        auto cur = s_->currentOperation.find(it->second.mode);
        if (cur != s_->currentOperation.end() && cur->second == it->first) continue;
        if (victim == s_->operations.end() || it->second.eventSequence < victim->second.eventSequence) victim = it;
      }
      // If each entry is the latest of its mode there is nothing to evict, and the loop must end
      // although the map is over its limit.
      if (victim == s_->operations.end()) break;
      // The identity goes first because the key is read through the iterator that the next line
      // invalidates.
      s_->identities.erase(victim->first);
      s_->operations.erase(victim);
    }
    // Copied under the lock, so SetPlaybackStateObserver can replace the observer while this one
    // is being called.
    observer = s_->observer;
  }
  Notify(observer, snapshot, "begin");
  return id;
}

void QelDevice::UpdatePlaybackState(uint64_t id, int32_t lifecycle, int32_t errorCode, const std::string& errorMessage,
                                    bool sourceActive, bool hasVideoFrame, bool paused, int32_t channel,
                                    int32_t position) {
  if (id == 0) return;
  PlaybackStateObserver observer;
  PlaybackStateSnapshot copy;
  {
    std::lock_guard lock(s_->stateMutex);
    auto it = s_->operations.find(id);
    // An operation that was evicted or never begun is ignored; an update does not create one.
    if (it == s_->operations.end()) return;
    copy = it->second;
    copy.lifecycle = lifecycle;
    copy.errorCode = errorCode;
    copy.errorMessage = errorMessage;
    copy.sourceActive = sourceActive;
    copy.paused = paused;
    // Once a frame has been seen the flag stays set, even if later updates pass false. A negative
    // channel or position likewise keeps the stored value.
    copy.hasVideoFrame = copy.hasVideoFrame || hasVideoFrame;
    if (channel >= 0) copy.channel = channel;
    if (position >= 0) copy.position = position;
    copy.eventSequence = s_->eventSequence++;
    // A late update for an older operation changes its own entry and is still reported, but it
    // must not overwrite the current one.
    if (s_->current.operationId == id) s_->current = copy;
    it->second = copy;
    observer = s_->observer;
  }
  Notify(observer, copy, "update");
}

void QelDevice::RecordRenderHubFact(uint64_t id, int32_t mode, int32_t channel, int32_t position, int64_t frameVersion,
                                    int64_t pts, int64_t surfaceVersion, bool displayed, bool applies,
                                    bool outputRequested, bool notifyOnly) {
  if (id == 0 || !applies) return;
  PlaybackStateObserver observer;
  PlaybackStateSnapshot copy;
  {
    std::lock_guard lock(s_->stateMutex);
    auto it = s_->operations.find(id);
    // Stricter than UpdatePlaybackState: render facts count only for the current operation in its
    // own mode, so frames of an overtaken playback cannot mark it as playing.
    if (it == s_->operations.end() || s_->current.operationId != id || s_->current.mode != mode) return;
    copy = it->second;
    // A notice can only raise the output flag, and only for the same channel and frame version
    // already stored. A full fact replaces the flag along with the frame data.
    if (notifyOnly) {
      if (channel == copy.channel && frameVersion == copy.renderFrameVersion)
        copy.renderOutputRequested = copy.renderOutputRequested || outputRequested;
    } else {
      copy.channel = channel;
      copy.position = position;
      copy.hasVideoFrame = true;
      copy.renderFrameAccepted = true;
      copy.renderFrameVersion = frameVersion;
      copy.renderFramePts = pts;
      copy.renderOutputRequested = outputRequested;
      if (displayed) copy.lifecycle = kLifecyclePlaying;
    }
    // The stored version only moves up. The comparison is unsigned, so a negative version such as
    // -1 ranks above all non-negative ones.
    if (uint64_t(surfaceVersion) > uint64_t(copy.renderSurfaceNotifiedVersion))
      copy.renderSurfaceNotifiedVersion = surfaceVersion;
    copy.eventSequence = s_->eventSequence++;
    s_->current = copy;
    it->second = copy;
    observer = s_->observer;
  }
  Notify(observer, copy, "RenderHub fact");
}

// Id 0 asks for the current operation. An unknown id yields a failed snapshot with -404, which
// still carries the identity if the id was registered but not begun.
PlaybackStateSnapshot QelDevice::QueryPlaybackState(uint64_t id) {
  std::lock_guard lock(s_->stateMutex);
  if (id == 0) return s_->current;
  if (auto it = s_->operations.find(id); it != s_->operations.end()) return it->second;
  PlaybackStateSnapshot unknown;
  unknown.operationId = id;
  unknown.lifecycle = kLifecycleFailed;
  unknown.errorCode = -404;
  unknown.errorMessage = "playback operation not found";
  if (auto it = s_->identities.find(id); it != s_->identities.end()) unknown.SetIdentity(it->second);
  return unknown;
}

// Falls back to the latest operation of the mode when the id is 0, unknown or belongs to another
// mode; 0 means there is none.
uint64_t QelDevice::ResolvePlaybackOperation(uint64_t id, int32_t mode) {
  std::lock_guard lock(s_->stateMutex);
  if (id != 0) {
    auto it = s_->operations.find(id);
    if (it != s_->operations.end() && it->second.mode == mode) return id;
  }
  auto cur = s_->currentOperation.find(mode);
  if (cur == s_->currentOperation.end()) return 0;
  auto it = s_->operations.find(cur->second);
  // The mode is checked again because an id can be begun anew under another mode, which leaves the
  // old mode's entry pointing at it.
  return it != s_->operations.end() && it->second.mode == mode ? cur->second : 0;
}

void QelDevice::SetPlaybackStateObserver(PlaybackStateObserver observer) {
  std::lock_guard lock(s_->stateMutex);
  s_->observer = std::move(observer);
}

// An unknown mode gives an empty callback, so callers test it before use.
PlaybackEventCallback QelDevice::GetModeEventCallback(int32_t mode) {
  switch (mode) {
    case 0:
      return s_->live.Callback();
    case 1:
      return s_->record.Callback();
    case 2:
      return s_->cloud.Callback();
    default:
      return {};
  }
}

void QelDevice::SetLiveEventCallback(PlaybackEventCallback callback) { s_->live.SetCallback(std::move(callback)); }

void QelDevice::SetRecordEventCallback(PlaybackEventCallback callback) { s_->record.SetCallback(std::move(callback)); }

void QelDevice::SetRecorderEventCallback(PlaybackEventCallback callback) {
  s_->record.SetRecorderCallback(std::move(callback));
}

void QelDevice::SetCloudEventCallback(PlaybackEventCallback callback) { s_->cloud.SetCallback(std::move(callback)); }

void QelDevice::SetCacheEventCallback(int32_t scope, CacheEventCallback callback) {
  if (scope < 0 || scope > 1) return;
  std::lock_guard lock(s_->cacheCallbackMutex);
  s_->cacheCallbacks[scope] = std::move(callback);
}

void QelDevice::EmitRecordEvent(const std::string& event, int64_t a, int64_t b, int32_t channel, int32_t extra) {
  PlaybackEventCallback callback = GetModeEventCallback(1);
  if (callback) callback(event, a, b, channel, extra);
}

void QelDevice::EmitCacheEvent(int32_t scope, const std::string& event, const std::string& file, int32_t value,
                               int32_t type) {
  if (scope < 0 || scope > 1) return;
  CacheEventCallback callback;
  {
    std::lock_guard lock(s_->cacheCallbackMutex);
    // The copy lets the callback run without the mutex, so it may itself call
    // SetCacheEventCallback.
    callback = s_->cacheCallbacks[scope];
  }
  if (callback) callback(event, file, value, type);
}

// Writes the present authorization to the sources in the selected slots again and, with notify,
// repeats the OK event for pictures already on show. Channels whose binding is stale are skipped.
void QelDevice::RefreshBoundChannels(int32_t mode, uint64_t channelMask, bool notify) {
  if (mode < 0 || mode >= kPlaybackModes) return;
  static const char* const kOk[] = {"LivePlayOK", "RecordPlayOK", "CloudRecordPlayOK"};
  PlaybackEventCallback callback = GetModeEventCallback(mode);
  for (int n = 0; n < kPlaybackChannels; ++n) {
    if (!(channelMask & (uint64_t{1} << n)) || !IsPlaybackBindingCurrent(mode, n)) continue;
    QelRender& slot = s_->slots[mode][n];
    obs_source* source;
    int64_t texture;
    int32_t position;
    bool shown;
    {
      std::lock_guard lock(slot.mutex);
      // The extra reference keeps the source alive once the slot mutex is released. The
      // authorization below takes several locks of its own and runs without the slot mutex.
      source = slot.source ? obs_source_get_ref(slot.source) : nullptr;
      texture = slot.textureId;
      position = slot.position;
      shown = slot.firstFrameRendered;
    }
    if (!source) continue;
    ApplyPlaybackSourceAuthorization(source, mode, n);
    obs_source_release(source);
    // Only a slot with a texture and a rendered first frame is reported, so the event does not
    // announce a picture that has yet to appear.
    if (notify && callback && texture > 0 && shown) callback(kOk[mode], texture, position, n, 0);
  }
  VideoLayoutManager::GetInstance()->BumpLayoutRevision(mode);
}

}  // namespace deck_player
