// Page share over WebRTC: start and stop a session, the signalling calls and the listening and
// talk targets. Map arguments; every call answers at once, the negotiation follows as events.
#include <memory>
#include <optional>
#include <string>

#include "deck_player_plugin.h"
#include "device/qel_device.h"
#include "libwebrtc.h"
#include "method_args.h"
#include "method_handlers.h"
#include "page_share_publisher.h"

namespace deck_player::methods {

namespace {

// Counted in bytes, as std::string::size does, so an id with multi-byte characters reaches the
// limit with fewer than 128 of them. Exactly 128 bytes is still accepted.
constexpr size_t kMaxSessionIdBytes = 128;

// The session's publisher when the map names one that exists.
std::shared_ptr<PageShareNativeWebRtcPublisher> SessionOf(DeckPlayerPlugin& plugin, const EncodableMap& map) {
  const std::optional<std::string> id = MapOptionalStringAt(map, "sessionId");
  // A missing id and an unknown session both give null, so the handlers need a single test for the
  // two.
  return id ? plugin.FindWebRtcSession(*id) : nullptr;
}

}  // namespace

// The factory is ensured before the arguments are read, since the publisher's constructor takes
// it. A call refused later for a bad argument may therefore already have set the factory up.
DECK_PLAYER_HANDLER(StartPageShareNativeWebRtc) {
  const EncodableMap* map = AsMap(call.arguments);
  if (!map || !plugin.EnsureWebRtcFactory()) return void(result->success(false));
  const std::optional<std::string> sessionId = MapOptionalStringAt(*map, "sessionId");
  const std::optional<int64_t> textureId = MapIntAt(*map, "textureId");
  const std::optional<int64_t> width = MapIntAt(*map, "width");
  const std::optional<int64_t> height = MapIntAt(*map, "height");
  const std::optional<int64_t> fps = MapIntAt(*map, "framesPerSecond");
  const std::optional<int64_t> bitrate = MapIntAt(*map, "bitrate");
  if (!sessionId || sessionId->empty() || sessionId->size() > kMaxSessionIdBytes || !textureId || !width || !height ||
      !fps || !bitrate)
    return void(result->success(false));

  plugin.StopPageShareNativeWebRtc(*sessionId);  // an earlier session of this id goes first
  auto publisher = std::make_shared<PageShareNativeWebRtcPublisher>(
      plugin.WebRtcFactory(), *sessionId, *textureId, int32_t(*width), int32_t(*height), int32_t(*fps),
      int32_t(*bitrate), plugin.CreateWebRtcEventCallback());
  // Stored before Start, so signalling calls can find the session by its id as soon as negotiation
  // begins. It also lets the failure path below remove it with the same stop call that ends a
  // running session.
  plugin.StoreWebRtcSession(*sessionId, publisher);
  const bool started = publisher->Start();
  if (!started) plugin.StopPageShareNativeWebRtc(*sessionId);
  result->success(started);
}

DECK_PLAYER_HANDLER(StopPageShareNativeWebRtc) {
  const EncodableMap* map = AsMap(call.arguments);
  const std::optional<std::string> sessionId = map ? MapOptionalStringAt(*map, "sessionId") : std::nullopt;
  if (!sessionId) return void(result->success(false));
  result->success(plugin.StopPageShareNativeWebRtc(*sessionId));
}

// A missing map, an unknown session, a missing sdp and an offer the publisher refuses all end in
// the same false. The && order keeps a null publisher or an absent sdp from being dereferenced.
DECK_PLAYER_HANDLER(SetPageShareNativeWebRtcOffer) {
  const EncodableMap* map = AsMap(call.arguments);
  auto publisher = map ? SessionOf(plugin, *map) : nullptr;
  const std::optional<std::string> sdp = map ? MapOptionalStringAt(*map, "sdp") : std::nullopt;
  result->success(publisher && sdp && publisher->ApplyRemoteOffer(*sdp));
}

DECK_PLAYER_HANDLER(SetPageShareNativeWebRtcAnswer) {
  const EncodableMap* map = AsMap(call.arguments);
  auto publisher = map ? SessionOf(plugin, *map) : nullptr;
  const std::optional<std::string> sdp = map ? MapOptionalStringAt(*map, "sdp") : std::nullopt;
  result->success(publisher && sdp && publisher->ApplyRemoteAnswer(*sdp));
}

// candidate and sdpMid must both be present, though either may be an empty string. A missing
// sdpMLineIndex counts as 0.
DECK_PLAYER_HANDLER(AddPageShareNativeWebRtcCandidate) {
  const EncodableMap* map = AsMap(call.arguments);
  auto publisher = map ? SessionOf(plugin, *map) : nullptr;
  if (!publisher) return void(result->success(false));
  const std::optional<std::string> candidate = MapOptionalStringAt(*map, "candidate");
  const std::optional<std::string> sdpMid = MapOptionalStringAt(*map, "sdpMid");
  const auto index = static_cast<int32_t>(MapIntAt(*map, "sdpMLineIndex").value_or(0));  // low 32 bits
  result->success(candidate && sdpMid && publisher->AddRemoteCandidate(*candidate, *sdpMid, index));
}

// "setPageShareNativeListeningTarget" and "setPageShareNativeTalkTarget".
DECK_PLAYER_HANDLER(SetPageShareNativeTarget) {
  const EncodableMap* map = AsMap(call.arguments);
  if (!map) return void(result->success(false));
  auto publisher = SessionOf(plugin, *map);
  const auto enabledAt = map->find(EncodableValue("enabled"));
  // The pointer separates three cases: null for a missing or non-bool entry, otherwise true or
  // false. It points into the argument map, so it is valid only as long as the call's arguments
  // are.
  const bool* enabled = enabledAt == map->end() ? nullptr : enabledAt->second.getIf<bool>();
  const int64_t clientPtr = MapIntAt(*map, "clientPtr").value_or(-1);
  const auto channel = static_cast<int32_t>(MapIntAt(*map, "channel").value_or(-1));
  std::shared_ptr<QelDevice> device;
  // The device is looked up only when a target is being switched on. Switching off needs no
  // clientPtr, so a target can still be cleared when its client no longer has a device.
  if (enabled && *enabled && clientPtr >= 0) device = plugin.FindDevice(clientPtr);
  if (!publisher || !enabled || (*enabled && !device)) return void(result->success(false));
  // One handler serves two method names, and the name decides which target is set. A null device
  // clears the target. The channel matters for listening alone; the talk target takes just the
  // device.
  if (call.method == "setPageShareNativeListeningTarget") {
    result->success(publisher->SetListeningTarget(*enabled ? device : nullptr, channel));
  } else {
    result->success(publisher->SetTalkTarget(*enabled ? device : nullptr));
  }
}

}  // namespace deck_player::methods
