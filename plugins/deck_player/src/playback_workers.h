#pragma once
// The playback start and stop workers: what runs on the keyed serial executor under the client
// handle after a start or stop method has opened or recorded its intent. Tasks of one client run
// in posting order, so a stop never overtakes an earlier start of the same client.
#include <cstdint>
#include <functional>
#include <memory>

#include "device/playback_types.h"
#include "deferred_reply.h"

namespace deck_player {

class DeckPlayerPlugin;
class QelDevice;

// Runs the device's start with the start's event callback and the channel mask the worker passes:
// negative refused, 1 already running, any other value not below 0 started.
using PlaybackStartFn = std::function<int32_t(const PlaybackEventCallback& callback, uint64_t mask)>;

struct PlaybackStopRequest {
  int mode = 0;
  uint64_t revision = 0;
  int channel = -1;          // -1 all
  int64_t recordLanes = -1;  // recorder-lane selector of a record quit
  bool preserve = false;
  uint64_t operationId = 0;
  int quitCode = 0;
};

// The worker bodies, on the executor thread; they answer the reply value.
// Start: nothing is started once the plugin is gone (`alive` false) or the token went stale.
bool RunPlaybackStart(bool alive, QelDevice& device, int64_t clientPtr, int mode, const PlaybackIntentToken& token,
                      const PlaybackEventCallback& callback, const PlaybackStartFn& start);
// Stop: runs whether or not the plugin is alive (a stop still stops). `quit` stands for the
// device's QuitPlaybackForIntent with the request's values; an exception answers false.
bool RunPlaybackStop(QelDevice& device, int64_t clientPtr, const PlaybackStopRequest& request);
bool RunPlaybackStop(const std::function<bool()>& quit, int64_t clientPtr, const PlaybackStopRequest& request);

// UI thread. Post the worker under the client handle; the worker posts its reply back. False
// (nothing queued, nothing replied) when the executor refused the task.
bool EnqueuePlaybackStart(DeckPlayerPlugin& plugin, const std::shared_ptr<QelDevice>& device, int64_t clientPtr,
                          int mode, const PlaybackIntentToken& token, const DeferredReply& reply,
                          PlaybackStartFn start);
// A preserving stop marks the stop generation on the device before anything is queued.
bool EnqueuePlaybackStop(const std::shared_ptr<QelDevice>& device, int64_t clientPtr,
                         const PlaybackStopRequest& request, const DeferredReply& reply);

}  // namespace deck_player
