// Events of scene sharing and page sharing: status texts, H.264 packets and WebRTC signalling.
// Producers run on their own threads and only post; every send happens on the UI thread.
#include <memory>

#include "deck_player_plugin.h"
#include "threadkit/main_thread_runner.h"

namespace deck_player {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

// The callback holds a bare plugin pointer next to its own copy of `alive_`. The flag has to be
// read inside the posted task, before the pointer is used, because the plugin may go between the
// post and the run.
std::function<void(const std::string&)> DeckPlayerPlugin::CreateSceneShareStatusCallback() {
  return [plugin = this, alive = alive_](const std::string& status) {
    runOnMainThread([plugin, alive, status] {
      if (!alive->load()) return;
      if (toolkit::EventSink* sink = plugin->sink(Sink::pip)) sink->success(EncodableValue(status));
    });
  };
}

DeckPlayerPlugin::PageShareFrameCallback DeckPlayerPlugin::CreatePageShareFrameCallback() {
  return [plugin = this, alive = alive_](const std::string& sessionId, std::vector<uint8_t> accessUnit,
                                         int64_t timestampUs, bool keyFrame, int width, int height) {
    // Moved once into shared storage, so copying the task copies a pointer and not the whole
    // frame.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(accessUnit));
    runOnMainThread([plugin, alive, sessionId, bytes, timestampUs, keyFrame, width, height] {
      if (!alive->load()) return;
      toolkit::EventSink* sink = plugin->sink(Sink::pageShareVideo);
      // With no listener a frame is dropped, not queued as WebRTC events are.
      if (!sink) return;
      sink->success(EncodableMap{{EncodableValue("sessionId"), EncodableValue(sessionId)},
                                 {EncodableValue("data"), EncodableValue(*bytes)},
                                 {EncodableValue("timestampUs"), EncodableValue(timestampUs)},
                                 {EncodableValue("keyFrame"), EncodableValue(keyFrame)},
                                 {EncodableValue("width"), EncodableValue(int32_t{width})},
                                 {EncodableValue("height"), EncodableValue(int32_t{height})}});
    });
  };
}

// The task takes its own copy of the event, since the reference may not outlast the call. No sink
// is checked here: `EmitPageShareWebRtcEvent` queues the event when nobody listens.
std::function<void(const PageShareNativeWebRtcEvent&)> DeckPlayerPlugin::CreateWebRtcEventCallback() {
  return [plugin = this, alive = alive_](const PageShareNativeWebRtcEvent& event) {
    runOnMainThread([plugin, alive, event] {
      if (alive->load()) plugin->EmitPageShareWebRtcEvent(event);
    });
  };
}

}  // namespace deck_player
