/*
 * Runs playback starts and stops as tasks on the client's serial executor key and answers each
 * with a bool through the deferred reply. The Enqueue functions do what must happen on the calling
 * thread, then post; the Run functions do the device work inside the task. Exceptions from that
 * work are logged and become false, so the reply is still sent.
 */
#include "playback_workers.h"

#include <exception>
#include <utility>

#include "deck_player_plugin.h"
#include "device/qel_device.h"
#include "keyed_serial_executor.h"
#include "plugin_log.h"

namespace deck_player {

namespace {

// Turns whatever the body throws into a logged false, which the caller cannot tell from a refused
// start.
bool Guarded(int64_t clientPtr, int mode, const std::function<bool()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "Playback start exception client=%lld mode=%d error=%s", (long long)clientPtr, mode, e.what());
  } catch (...) {
    blog(LOG_ERROR, "Playback start unknown exception client=%lld mode=%d", (long long)clientPtr, mode);
  }
  return false;
}

}  // namespace

bool RunPlaybackStart(bool alive, QelDevice& device, int64_t clientPtr, int mode, const PlaybackIntentToken& token,
                      const PlaybackEventCallback& callback, const PlaybackStartFn& start) {
  if (!alive) return false;
  return Guarded(clientPtr, mode, [&] {
    // The intent may have changed while the task waited in the queue, so the device is asked now
    // which of the token's channels are still current. An empty mask ends the start before
    // anything native is called.
    uint64_t mask = device.CurrentIntentMask(token);
    if (mask == 0) {
      blog(LOG_WARNING,
           "[PLAYBACK_CONTROL] start_rejected client=%lld mode=%d revision=%llu "
           "stage=before_start_token_invalid",
           (long long)clientPtr, mode, (unsigned long long)token.revision);
      return false;
    }
    device.StorePlaybackIntentToken(token, mask);
    const int32_t nativeResult = start(callback, mask);
    // Asked again because a stop or a newer start can change the intent while start runs. Channels
    // lost meanwhile are left out of the refresh below.
    mask = device.CurrentIntentMask(token);
    // Both conditions must hold: result 0 with mask 0b101 refreshes those channels with false as
    // the last argument, result 1 passes true, and result 0 with an empty mask is rejected as
    // after_start_token_invalid.
    if (nativeResult >= 0 && mask != 0) {
      device.RefreshBoundChannels(mode, mask, nativeResult == 1);
      return true;
    }
    blog(LOG_WARNING, "[PLAYBACK_CONTROL] start_rejected client=%lld mode=%d revision=%llu stage=%s native_result=%d",
         (long long)clientPtr, mode, (unsigned long long)token.revision,
         nativeResult < 0 ? "native_result" : "after_start_token_invalid", nativeResult);
    return false;
  });
}

bool RunPlaybackStop(QelDevice& device, int64_t clientPtr, const PlaybackStopRequest& request) {
  return RunPlaybackStop(
      [&] {
        return device.QuitPlaybackForIntent(request.mode, int64_t(request.revision), request.channel,
                                            request.recordLanes, request.preserve, request.operationId,
                                            request.quitCode);
      },
      clientPtr, request);
}

// Taking the quit as a function keeps the exception handling independent of a device; the overload
// above only binds the request's values to it.
bool RunPlaybackStop(const std::function<bool()>& quit, int64_t clientPtr, const PlaybackStopRequest& request) {
  try {
    return quit();
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "Playback stop exception client=%lld mode=%d revision=%llu error=%s", (long long)clientPtr,
         request.mode, (unsigned long long)request.revision, e.what());
  } catch (...) {
    blog(LOG_ERROR, "Playback stop unknown exception client=%lld mode=%d", (long long)clientPtr, request.mode);
  }
  return false;
}

bool EnqueuePlaybackStart(DeckPlayerPlugin& plugin, const std::shared_ptr<QelDevice>& device, int64_t clientPtr,
                          int mode, const PlaybackIntentToken& token, const DeferredReply& reply,
                          PlaybackStartFn start) {
  // Made before posting because the plugin is used only here; the task captures the callback and
  // never the plugin itself.
  PlaybackEventCallback callback = plugin.CreatePlaybackEventCallback(device, clientPtr, mode);
  try {
    KeyedSerialExecutor::Post(uint64_t(clientPtr), [reply, device, clientPtr, mode, token,
                                                    callback = std::move(callback), start = std::move(start)] {
      // isAlive is read when the task runs, not when it is posted, so a plugin that went away in
      // between prevents the start.
      reply.Success(RunPlaybackStart(reply.isAlive(), *device, clientPtr, mode, token, callback, start));
    });
  } catch (...) {
    return false;
  }
  return true;
}

bool EnqueuePlaybackStop(const std::shared_ptr<QelDevice>& device, int64_t clientPtr,
                         const PlaybackStopRequest& request, const DeferredReply& reply) {
  // Marked here rather than in the task, so the device knows of the stop while earlier tasks of
  // this client are still queued or running.
  if (request.preserve) device->MarkPlaybackStopGeneration(request.mode, int64_t(request.revision), request.channel);
  try {
    KeyedSerialExecutor::Post(uint64_t(clientPtr), [reply, device, clientPtr, request] {
      reply.Success(RunPlaybackStop(*device, clientPtr, request));
    });
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace deck_player
