// Playback stops, intents, operations, state and the owner: stops mark the intent on the device,
// record it with the owner registry and queue the quit behind the client's earlier starts.
#include <string>
#include <utility>

#include "deck_player_plugin.h"
#include "device/qel_device.h"
#include "method_args.h"
#include "method_handlers.h"
#include "playback_owner_registry.h"
#include "playback_revision.h"
#include "playback_state_maps.h"
#include "playback_workers.h"

namespace deck_player::methods {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodCall;
using toolkit::MethodResult;

namespace {

// Accepts -1, the default when a call names no channel, and the sixteen channels 0 to 15. The test
// takes the full 64-bit value, so it has to run before the callers cast to int: 4294967296 is
// refused here, whereas after the cast it would look like channel 0.
bool ChannelInRange(int64_t channel) { return channel >= -1 && channel <= 15; }

// Steps 3 to 5 of the three stop methods.
void StopAndEnqueue(DeckPlayerPlugin& plugin, std::unique_ptr<MethodResult> result, int64_t clientPtr,
                    const PlaybackStopRequest& request) {
  std::shared_ptr<QelDevice> device = plugin.FindOrCreateDevice(clientPtr);
  if (!device) {
    result->success(false);
    return;
  }
  // A preserving stop leaves the device's intent and the owner registry untouched and only queues
  // the quit. Otherwise the intent is marked as not playing before the quit is queued, so the
  // device knows of the stop while earlier starts are still waiting in the queue.
  if (!request.preserve) {
    device->SetPlaybackIntent(request.mode, int64_t(request.revision), false, request.channel);
    if (auto registry = plugin.ownerRegistry())
      registry->RecordStop(clientPtr, device, request.mode, request.revision, request.channel);
  }
  // After the move, only reply can answer. The false below covers the case where the quit could
  // not be queued and no worker will reply.
  DeferredReply reply(plugin.alive(), std::move(result));
  if (!EnqueuePlaybackStop(device, clientPtr, request, reply)) reply.SuccessNow(false);
}

// Maps zero and negative input to 0, the value that stands for no operation;
// RegisterPlaybackOperation refuses 0 as well. Without the test, -1 would turn into the largest
// unsigned 64-bit number and pass for a real id.
uint64_t OperationIdAt(const EncodableList& args, size_t index) {
  const int64_t value = ListIntAt(args, index, 0);
  return value < 1 ? 0 : uint64_t(value);
}

}  // namespace

// Only the client is required. A one-element list gives channel -1, quit code 0, a default
// revision of 0 and a stop that does not preserve the intent.
void QuitLivePlay(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  if (!args || ListIntAt(*args, 0, 0) <= 0 || !ChannelInRange(ListIntAt(*args, 1, -1))) {
    result->success(false);
    return;
  }
  PlaybackStopRequest request;
  request.mode = 0;
  request.channel = int(ListIntAt(*args, 1, -1));
  request.quitCode = int32_t(ListIntAt(*args, 2, 0));
  request.revision = ListRevisionAt(*args, 3, 0);
  request.preserve = ListBoolAt(*args, 4, false);
  StopAndEnqueue(plugin, std::move(result), ListIntAt(*args, 0, 0), request);
}

// The channel comes last in this list, at index 5, while QuitLivePlay has it at index 1. The order
// is client, record lanes, preserve, operation id, revision, channel.
void QuitRecordPlay(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  if (!args || args->size() < 2 || ListIntAt(*args, 0, 0) <= 0 || !ChannelInRange(ListIntAt(*args, 5, -1))) {
    result->success(false);
    return;
  }
  PlaybackStopRequest request;
  request.mode = 1;
  request.recordLanes = ListIntAt(*args, 1, -1);
  request.preserve = ListBoolAt(*args, 2, false);
  request.operationId = OperationIdAt(*args, 3);
  // A preserving stop falls back on its operation id as the revision default, so preserve and
  // operationId must be filled in before this line. The list 7, -1, true, 42 has no revision and
  // hands 42 over as the default; with false in place of true the default is 0.
  request.revision = ListRevisionAt(*args, 4, request.preserve ? request.operationId : 0);
  request.channel = int(ListIntAt(*args, 5, -1));
  StopAndEnqueue(plugin, std::move(result), ListIntAt(*args, 0, 0), request);
}

// No channel is read for this mode, so request.channel keeps the value PlaybackStopRequest starts
// with. The revision default follows the same rule as in QuitRecordPlay and depends on the same
// order of assignments.
void QuitCloudReplay(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  if (!args || ListIntAt(*args, 0, 0) <= 0) {
    result->success(false);
    return;
  }
  PlaybackStopRequest request;
  request.mode = 2;
  request.preserve = ListBoolAt(*args, 1, false);
  request.operationId = OperationIdAt(*args, 2);
  request.revision = ListRevisionAt(*args, 3, request.preserve ? request.operationId : 0);
  StopAndEnqueue(plugin, std::move(result), ListIntAt(*args, 0, 0), request);
}

// Unlike the three quit methods, this one queues nothing: the device is updated and the reply
// given within the call.
void SetPlaybackIntent(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  const int64_t mode = args ? ListIntAt(*args, 1, -1) : -1;
  const int64_t revisionArg = args ? ListIntAt(*args, 2, 0) : 0;
  const int64_t channel = args ? ListIntAt(*args, 4, -1) : -1;
  // The order of the tests matters. The null test guards the reads after it, and the size test
  // guards the direct access to index 3. The bool test in turn is what allows the std::get further
  // down, which throws on another type.
  if (!args || args->size() <= 3 || ListIntAt(*args, 0, 0) <= 0 || mode < 0 || mode > 2 || revisionArg <= 0 ||
      !(*args)[3].is<bool>() || !ChannelInRange(channel)) {
    result->success(false);
    return;
  }
  const int64_t clientPtr = ListIntAt(*args, 0, 0);
  const bool playing = std::get<bool>((*args)[3]);
  std::shared_ptr<QelDevice> device = plugin.FindOrCreateDevice(clientPtr);
  if (!device) {
    result->success(false);  // the revision clock stays as it was
    return;
  }
  // The device and the registry receive the revision returned here, not the raw argument, so both
  // hold the same number.
  const uint64_t revision = NextPlaybackRevision(uint64_t(revisionArg));
  const bool ok = device->SetPlaybackIntent(int(mode), int64_t(revision), playing, int(channel));
  // The registry is told only when the device accepted the change, so a refused intent leaves no
  // record there.
  if (ok)
    if (auto registry = plugin.ownerRegistry())
      registry->RecordStop(clientPtr, device, int(mode), revision, int(channel));
  result->success(ok);
}

// Refused arguments are answered with an empty value, not false, so a caller can tell them from a
// status map. Revision 0 is allowed here, although SetPlaybackIntent demands a positive one.
void QueryPlaybackIntent(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  const int64_t mode = args ? ListIntAt(*args, 1, -1) : -1;
  const int64_t channel = args ? ListIntAt(*args, 2, -1) : -1;
  const int64_t revision = args ? ListIntAt(*args, 3, 0) : 0;
  if (!args || ListIntAt(*args, 0, 0) <= 0 || mode < 0 || mode > 2 || !ChannelInRange(channel) || revision < 0 ||
      !DeckPlayerPlugin::IsLiveClient(ListIntAt(*args, 0, 0))) {
    result->success(EncodableValue());
    return;
  }
  PlaybackIntentStatus status;
  // The lookup does not create a device, so a mere query leaves the client without one and is
  // answered from the branch below.
  if (auto device = plugin.FindDevice(ListIntAt(*args, 0, 0))) {
    status = device->QueryPlaybackIntent(int(mode), int(channel), revision);
  } else {
    // No device ever played for this client: nothing of it can still be running.
    status.revision = revision;
    // A stop can be confirmed only for a revision the caller named. Asking with revision 5 yields
    // true and with 0 yields false, while resourcesStopped is true in both cases.
    status.stopConfirmed = revision > 0;
    status.confirmedMask = ChannelMask(int(channel));
    status.resourcesStopped = true;
  }
  result->success(EncodableMap{
      {"revision", int64_t(status.revision)},
      {"playing", status.playing},
      {"stopConfirmed", status.stopConfirmed},
      {"superseded", status.superseded},
      {"confirmedMask", int64_t(status.confirmedMask)},
      {"resourcesStopped", status.resourcesStopped},
  });
}

// Takes a list with the client first and a map second. The single map test also covers missing
// arguments and a list that is too short, since map stays null in each of those cases.
void RegisterPlaybackOperation(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  const EncodableMap* map = args && args->size() > 1 ? (*args)[1].getIf<EncodableMap>() : nullptr;
  if (!map) {
    result->success(false);
    return;
  }
  const uint64_t operationId = uint64_t(MapPositiveIntAt(*map, "operationId"));
  std::shared_ptr<QelDevice> device = plugin.FindOrCreateDevice(ListIntAt(*args, 0, 0));
  PlaybackOperationIdentity identity;
  identity.sessionId = MapStringAt(*map, "sessionId");
  identity.generation = MapPositiveIntAt(*map, "generation");
  identity.deviceId = MapStringAt(*map, "deviceId");
  identity.sourceKey = MapStringAt(*map, "sourceKey");
  // The && chain stops at a null device or a zero operation id, so the device is asked only with
  // both present, and its own answer decides the rest.
  result->success(device && operationId != 0 && device->RegisterPlaybackOperation(operationId, identity));
}

// The reply is false without a device and a map otherwise, so callers have to check its type.
void QueryPlaybackState(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  std::shared_ptr<QelDevice> device = args && !args->empty() ? plugin.FindDevice(ListIntAt(*args, 0, 0)) : nullptr;
  if (!device) {
    result->success(false);
    return;
  }
  EncodableMap state = BuildNativeStateMap(device->QueryPlaybackState(uint64_t(ListIntAt(*args, 3, 0))));
  // These two entries echo the caller's own arguments beside the device's state. They do not
  // influence the query, which takes only the number at index 3.
  state[EncodableValue("requestedMode")] = int32_t(ListIntAt(*args, 1, -1));
  state[EncodableValue("requestedChannel")] = int32_t(ListIntAt(*args, 2, -1));
  result->success(state);
}

void ObservePlaybackState(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  const int64_t clientPtr = args && !args->empty() ? ListIntAt(*args, 0, 0) : 0;
  std::shared_ptr<QelDevice> device = args && !args->empty() ? plugin.FindDevice(clientPtr) : nullptr;
  if (!device) {
    result->success(false);
    return;
  }
  // The observer is created for this clientPtr, which ties its notifications to the client that
  // asked. It is set only on a device that already exists.
  device->SetPlaybackStateObserver(plugin.CreatePlaybackStateObserver(clientPtr));
  result->success(true);
}

// The owner id may come as a bare string or as the first element of a list. Any other shape leaves
// it empty, and ReplaceOwner is then not called; the caller still gets a full map, built from a
// default Replacement.
void ReplacePlaybackOwner(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  std::string ownerId;
  if (const auto* text = call.arguments.getIf<std::string>()) {
    ownerId = *text;
  } else if (const auto* list = call.arguments.getIf<EncodableList>()) {
    if (!list->empty())
      if (const auto* first = (*list)[0].getIf<std::string>()) ownerId = *first;
  }
  PlaybackOwnerRegistry::Replacement replacement;
  auto registry = plugin.ownerRegistry();
  if (!ownerId.empty() && registry) replacement = registry->ReplaceOwner(ownerId);
  EncodableList retired;
  for (const auto& binding : replacement.retired)
    retired.push_back(EncodableMap{{"clientPtr", int64_t(binding.clientPtr)},
                                   {"mode", int32_t(binding.mode)},
                                   {"channel", int32_t(binding.channel)},
                                   {"revision", int64_t(binding.revision)}});
  // Read after ReplaceOwner, so a change it makes to the minimum is already in the reply. Without
  // a registry the number comes from the revision clock instead.
  const uint64_t minimum = registry ? registry->MinimumRevision() : NextPlaybackRevision(0);
  result->success(EncodableMap{
      {"accepted", replacement.accepted}, {"minimumRevision", int64_t(minimum)}, {"retired", std::move(retired)}});
}

}  // namespace deck_player::methods
