// Playback starts: open an intent on the client's device, record its bindings with the owner
// registry and queue the start on the client's executor key; the start worker replies.
#include <string>
#include <utility>
#include <vector>

#include "deck_player_plugin.h"
#include "live_play_args.h"
#include "device/qel_device.h"
#include "method_args.h"
#include "method_handlers.h"
#include "playback_owner_registry.h"
#include "playback_workers.h"
#include "plugin_log.h"

namespace deck_player::methods {

using toolkit::EncodableList;
using toolkit::EncodableValue;
using toolkit::MethodCall;
using toolkit::MethodResult;

namespace {

// Steps 3 to 7 of every start, once the arguments are read.
void BeginAndEnqueue(DeckPlayerPlugin& plugin, std::unique_ptr<MethodResult> result, int64_t clientPtr, int mode,
                     uint64_t revision, uint64_t intentMask,
                     std::function<PlaybackStartFn(std::shared_ptr<QelDevice>)> makeStart) {
  // Both outcomes of this step are settled before anything is queued: without a device there is
  // nothing to hold an intent, so the caller gets false at once and neither the owner registry nor
  // the executor is touched.
  std::shared_ptr<QelDevice> device = plugin.FindOrCreateDevice(clientPtr);
  if (!device) {
    result->success(false);
    return;
  }
  // The intent is opened here, on the calling thread, and not inside the queued start. Its token
  // then travels with the queued work. The registry is given token.channelMask, the mask the
  // device put in the token, rather than the intentMask that was asked for.
  const PlaybackIntentToken token = device->BeginPlaybackIntent(mode, int64_t(revision), intentMask, false);
  if (auto registry = plugin.ownerRegistry()) registry->BindIntent(clientPtr, device, token, token.channelMask);
  // From here on result has been moved away, so a later failure must be answered through reply.
  // When queueing fails, no worker will answer, which is why false is sent right here.
  // makeStart(device) builds a closure that holds the shared pointer, so the device outlives its
  // wait in the queue.
  DeferredReply reply(plugin.alive(), std::move(result));
  if (!EnqueuePlaybackStart(plugin, device, clientPtr, mode, token, reply, makeStart(device))) reply.SuccessNow(false);
}

}  // namespace

// Arguments are a list: client, positions, requested channels, revision, scope. Only the first two
// are required. A two-element list runs with -1 for the requested channels and the scope and a
// default of 0 for the revision.
void LivePlay(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  if (!args || args->size() < 2 || ListIntAt(*args, 0, 0) <= 0) {
    result->success(false);
    return;
  }
  const int64_t clientPtr = ListIntAt(*args, 0, 0);
  std::vector<int32_t> positions = ListIntVectorAt((*args)[1]);
  const int64_t requestedArg = ListIntAt(*args, 2, -1);
  const uint64_t requested = LiveRequestedMask(requestedArg);
  const uint64_t revision = ListRevisionAt(*args, 3, 0);
  // Two masks are kept apart: scope is what the intent covers, while requested is what the start
  // tries to play. Both are derived from the same requested argument, but only scope goes to
  // BeginAndEnqueue as the intent mask.
  const uint64_t scope = LiveIntentScope(requestedArg, ListIntAt(*args, 4, -1));
  BeginAndEnqueue(plugin, std::move(result), clientPtr, 0, revision, scope,
                  [clientPtr, revision, requested, positions](std::shared_ptr<QelDevice> device) -> PlaybackStartFn {
                    return [device, clientPtr, revision, requested, positions](const PlaybackEventCallback& callback,
                                                                               uint64_t passed) mutable -> int32_t {
                      // Filtering happens when the start is run, not when the call arrives, so it
                      // sees the channels bound at that moment. The mask handed in as passed is
                      // only logged; the channels to play come from requested.
                      const uint64_t effective = device->FilterBoundLiveChannels(requested);
                      blog(LOG_INFO,
                           "[NVR_TRACE][BRIDGE] LivePlay client=%lld revision=%llu requested=0x%llx "
                           "scope=0x%llx effective=0x%llx",
                           (long long)clientPtr, (unsigned long long)revision, (unsigned long long)requested,
                           (unsigned long long)passed, (unsigned long long)effective);
                      // With no channel left after filtering, the start reports -1 and the
                      // device's LivePlay is not called.
                      if (effective == 0) return -1;
                      // Positions and mask both come from the same effective value, so they
                      // describe the same set of channels.
                      return device->LivePlay(LivePositionsFor(positions, effective), callback, int64_t(effective));
                    };
                  });
}

// The list holds client, size, checkHead, type, start seconds, file and an optional revision. The
// device call takes type before size, so the order changes on the way through.
void RecordPlay(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  if (!args || args->size() <= 5 || ListIntAt(*args, 0, 0) <= 0 || !(*args)[5].is<std::string>()) {
    result->success(false);
    return;
  }
  const int64_t clientPtr = ListIntAt(*args, 0, 0);
  const int64_t size = ListIntAt(*args, 1, 0);
  const int32_t checkHead = int32_t(ListIntAt(*args, 2, 0));
  const int32_t type = int32_t(ListIntAt(*args, 3, 0));
  const int32_t startSeconds = int32_t(ListIntAt(*args, 4, 0));
  const std::string file = std::get<std::string>((*args)[5]);
  const uint64_t revision = ListRevisionAt(*args, 6, 0);
  // For types 3 and 4 checkHead serves as a channel, and the intent covers just its mask. Type 3
  // with checkHead 5 gives ChannelMask(5); type 1 with the same value gives 0xffff, all sixteen
  // channel bits.
  const uint64_t mask = (type == 3 || type == 4) ? ChannelMask(checkHead) : 0xffffu;
  BeginAndEnqueue(plugin, std::move(result), clientPtr, 1, revision, mask,
                  [=](std::shared_ptr<QelDevice> device) -> PlaybackStartFn {
                    return [=](const PlaybackEventCallback& callback, uint64_t) -> int32_t {
                      return device->RecordPlay(type, size, checkHead, startSeconds, file, callback, revision);
                    };
                  });
}

// The list holds client, two integers, the file, the URL list, an optional extra string and an
// optional revision. Five elements are the minimum, which makes the direct reads of indexes 3 and
// 4 valid.
void CloudReplay(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  if (!args || args->size() <= 4 || ListIntAt(*args, 0, 0) <= 0 || !(*args)[3].is<std::string>()) {
    result->success(false);
    return;
  }
  const int64_t clientPtr = ListIntAt(*args, 0, 0);
  const int32_t first = int32_t(ListIntAt(*args, 1, 0));
  const int32_t second = int32_t(ListIntAt(*args, 2, 0));
  const std::string file = std::get<std::string>((*args)[3]);
  std::vector<std::string> urls;
  // Entries that are not strings are skipped, so the result can be shorter than the input: "a", 5,
  // "b" yields two URLs. If the element is no list at all, urls stays empty and the start still
  // goes ahead.
  if (const auto* list = (*args)[4].getIf<EncodableList>())
    for (const auto& url : *list)
      if (const auto* text = url.getIf<std::string>()) urls.push_back(*text);
  std::string extra;
  if (args->size() >= 6)
    if (const auto* text = (*args)[5].getIf<std::string>()) extra = *text;
  const uint64_t revision = ListRevisionAt(*args, 6, 0);
  BeginAndEnqueue(plugin, std::move(result), clientPtr, 2, revision, 0xffffu,
                  [=](std::shared_ptr<QelDevice> device) -> PlaybackStartFn {
                    return [=](const PlaybackEventCallback& callback, uint64_t) -> int32_t {
                      return device->CloudReplay(first, second, file, urls, extra, callback, revision);
                    };
                  });
}

void PlayFileByPath(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  if (!args || args->size() <= 3 || ListIntAt(*args, 0, 0) <= 0 || !(*args)[1].is<std::string>()) {
    result->success(false);
    return;
  }
  const int64_t clientPtr = ListIntAt(*args, 0, 0);
  const std::string path = std::get<std::string>((*args)[1]);
  const bool audio = ListBoolAt(*args, 2, false);
  const int32_t seekSeconds = int32_t(ListIntAt(*args, 3, -1));
  const uint64_t revision = ListRevisionAt(*args, 4, 0);
  // Mode 1 is shared with RecordPlay, so a file started here is stopped with the mode 1 request
  // that QuitRecordPlay builds.
  BeginAndEnqueue(plugin, std::move(result), clientPtr, 1, revision, 0xffffu,
                  [=](std::shared_ptr<QelDevice> device) -> PlaybackStartFn {
                    return [=](const PlaybackEventCallback& callback, uint64_t) -> int32_t {
                      return device->PlayFileByPath(path, audio, seekSeconds, callback, revision);
                    };
                  });
}

}  // namespace deck_player::methods
