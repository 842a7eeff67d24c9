// The six event channels: listen and cancel pick sinks by their argument, and every event is
// sent on the UI thread, to a sink that exists, while the plugin is alive.
#include <string_view>

#include "deck_player_plugin.h"

namespace deck_player {

namespace {

// Bound on the events held while nobody listens: with 128 waiting, the next one pushes out the
// oldest.
constexpr size_t kMaxPendingWebRtcEvents = 128;

// Listen and cancel arguments, in the order of `Sink`.
constexpr std::string_view kListenArguments[kSinkCount] = {
    "create_cloud_palyer_event", "create_live_palyer_event", "create_record_palyer_event",
    "create_pip_event",          "page_share_h264",          "page_share_native_webrtc",
};

// The index is both the position in `kListenArguments` and the slot in `sinks_`, so the two orders
// must agree. The match is exact, spelling and case included; a value that is no string, or an
// unknown string, gives -1.
int SinkOf(const toolkit::EncodableValue& arguments) {
  const auto* text = arguments.getIf<std::string>();
  if (!text) return -1;
  for (int i = 0; i < kSinkCount; ++i)
    if (*text == kListenArguments[i]) return i;
  return -1;
}

toolkit::EncodableMap WebRtcEventMap(const PageShareNativeWebRtcEvent& event) {
  using toolkit::EncodableValue;
  toolkit::EncodableMap map{{EncodableValue("sessionId"), EncodableValue(event.sessionId)},
                            {EncodableValue("type"), EncodableValue(event.type)}};
  if (!event.sdp.empty()) map[EncodableValue("sdp")] = event.sdp;
  // The two line fields travel only with a candidate, so a listener sees an `sdpMLineIndex` of 0
  // only when a candidate came with it.
  if (!event.candidate.empty()) {
    map[EncodableValue("candidate")] = event.candidate;
    map[EncodableValue("sdpMid")] = event.sdpMid;
    map[EncodableValue("sdpMLineIndex")] = event.sdpMLineIndex;
  }
  if (!event.state.empty()) map[EncodableValue("state")] = event.state;
  if (!event.error.empty()) map[EncodableValue("error")] = event.error;
  return map;
}

}  // namespace

std::unique_ptr<toolkit::StreamHandlerError> DeckPlayerPlugin::onListen(const toolkit::EncodableValue& arguments,
                                                                        std::unique_ptr<toolkit::EventSink> events) {
  const int which = SinkOf(arguments);
  if (which < 0) return nullptr;  // the new sink goes with `events`
  sinks_[which] = std::move(events);
  // Must follow the store above: the flush sends nothing while the slot is empty.
  if (which == static_cast<int>(Sink::pageShareWebRtc)) FlushPendingWebRtcEvents();
  return nullptr;
}

std::unique_ptr<toolkit::StreamHandlerError> DeckPlayerPlugin::onCancel(const toolkit::EncodableValue& arguments) {
  // An argument that is no string, such as null, closes all the channels; an unknown string closes
  // none.
  if (!arguments.is<std::string>()) {
    for (auto& sink : sinks_) sink.reset();
    return nullptr;
  }
  const int which = SinkOf(arguments);
  if (which >= 0) sinks_[which].reset();
  return nullptr;
}

// Without a listener the event is queued rather than lost. The queue is touched here without a
// lock, which holds only as long as callers stay on the UI thread.
void DeckPlayerPlugin::EmitPageShareWebRtcEvent(const PageShareNativeWebRtcEvent& event) {
  if (!alive_->load()) return;
  toolkit::EventSink* out = sink(Sink::pageShareWebRtc);
  if (!out) {
    if (pendingWebRtcEvents_.size() >= kMaxPendingWebRtcEvents) pendingWebRtcEvents_.pop_front();
    pendingWebRtcEvents_.push_back(event);
    return;
  }
  out->success(WebRtcEventMap(event));
}

// Sends in arrival order. The sink is looked up again on each turn, so if it goes midway the
// remaining events stay queued for the next listener.
void DeckPlayerPlugin::FlushPendingWebRtcEvents() {
  while (sink(Sink::pageShareWebRtc) && !pendingWebRtcEvents_.empty()) {
    PageShareNativeWebRtcEvent event = std::move(pendingWebRtcEvents_.front());
    pendingWebRtcEvents_.pop_front();
    EmitPageShareWebRtcEvent(event);
  }
}

// An empty id drops the events of all sessions; otherwise the other sessions' events keep their
// order.
void DeckPlayerPlugin::DropPendingWebRtcEvents(const std::string& sessionId) {
  if (sessionId.empty()) {
    pendingWebRtcEvents_.clear();
    return;
  }
  std::erase_if(pendingWebRtcEvents_,
                [&](const PageShareNativeWebRtcEvent& event) { return event.sessionId == sessionId; });
}

}  // namespace deck_player
