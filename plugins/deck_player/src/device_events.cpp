// Events the plugin builds from its producers: device events with the stale-intent filter, talk,
// playback state, cache progress, scene-sharing status, H.264 packets and WebRTC signalling.
// Producers run on their own threads and only post; every send happens on the UI thread.
#include <algorithm>

#include "deck_player_plugin.h"
#include "device/qel_device.h"
#include "scene/video_layout_manager.h"
#include "threadkit/main_thread_runner.h"

namespace deck_player {

namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// Bounds both the scans over a mode's intents and the range test that decides whether an event
// belongs to a channel; valid channels are 0 to 15.
constexpr int kChannels = 16;

// Exact, case-sensitive match. Events named here must also point at a texture that still belongs
// to the raising client, channel and intent, so a start event missing from this list would skip
// that check and go out without its layout fields.
bool IsPlayOk(const std::string& name) {
  return name == "LivePlayOK" || name == "RecordPlayOK" || name == "CloudRecordPlayOK";
}

// These events pass the UI-thread filter on the intent id alone; the binding of their channel need
// not be current.
bool IsTextureSizeEvent(const std::string& name) {
  return name == "LiveModeTextureSizeChanged" || name == "RecordModeTextureSizeChanged" ||
         name == "CloudModeTextureSizeChanged";
}

// Stands in for a single intent id when an event names no channel. Ids 4, 0 and 9 on three
// channels give 9, and with no positive id the result is 0. A change of this maximum is what marks
// such an event as stale.
int64_t HighestIntentId(const QelDevice& device, int mode) {
  int64_t highest = 0;
  for (int channel = 0; channel < kChannels; ++channel)
    highest = std::max(highest, device.GetPlaybackIntentId(mode, channel));
  return highest;
}

// An id of 0 means no intent, so that channel is skipped without asking about its binding. One
// channel with both a nonzero id and a current binding is enough.
bool AnyCurrentIntent(const QelDevice& device, int mode) {
  for (int channel = 0; channel < kChannels; ++channel)
    if (device.GetPlaybackIntentId(mode, channel) != 0 && device.IsPlaybackBindingCurrent(mode, channel))
      return true;
  return false;
}

// What the raising thread learned about a device event, carried to the UI thread.
struct DeviceEvent {
  std::string name;
  int64_t a = 0;
  // The raiser's value, except for play-OK events, where the callback overwrites it with the
  // texture's position.
  int64_t b = 0;
  int32_t channel = 0;
  int32_t extra = 0;
  bool channelEvent = false;
  // The channel's own id, or the highest id of the mode when the event has no channel. It is read
  // on the raising thread and compared again on the UI thread.
  int64_t intentId = 0;
  bool sizeEvent = false;
  bool playOk = false;
  // This and the serial below are filled only for play-OK events, both from one texture lookup,
  // and stay 0 otherwise.
  int64_t layoutRevision = 0;
  int64_t bindingSerial = 0;
};

// Every mode other than 0 and 1 lands on the cloud sink, not just 2.
Sink SinkOfMode(int mode) { return mode == 0 ? Sink::live : mode == 1 ? Sink::record : Sink::cloud; }

}  // namespace

// Filters each event twice: the raising thread notes the intent id the event belongs to, and the
// UI thread drops the event if that id has changed by then. If channel 3 has id 7 at the raise and
// 8 when the task runs, nothing is sent. The raiser gets 0 either way, so it cannot tell a dropped
// event from a sent one.
PlaybackEventCallback DeckPlayerPlugin::CreatePlaybackEventCallback(const std::shared_ptr<QelDevice>& device,
                                                                    int64_t clientPtr, int mode) {
  // The device is captured weakly, so holding this callback does not keep it alive. The plugin is
  // a raw pointer and may be touched only after alive has been read as true.
  return [plugin = this, alive = alive_, weak = std::weak_ptr<QelDevice>(device), clientPtr, mode](
             const std::string& name, int64_t a, int64_t b, int32_t channel, int32_t extra) -> int32_t {
    if (!alive->load()) return 0;
    std::shared_ptr<QelDevice> device = weak.lock();
    if (!device) return 0;

    DeviceEvent event{name, a, b, channel, extra};
    // The unsigned cast folds both bounds into one test: -1 turns into 4294967295 and fails, just
    // as 16 does.
    event.channelEvent = static_cast<uint32_t>(channel) < kChannels;
    event.intentId = event.channelEvent ? device->GetPlaybackIntentId(mode, channel) : 0;
    event.playOk = IsPlayOk(name);
    if (event.playOk) {
      // Without a valid channel and a nonzero intent there is nothing to match the texture's owner
      // against.
      if (!event.channelEvent || event.intentId == 0) return 0;
      const TextureSourceInfo info = VideoLayoutManager::GetInstance()->GetTextureSourceInfo(mode, a);
      // The texture may have passed to another playback since the event arose, so client, channel
      // and intent must all agree, and it must hold a position.
      if (info.position < 0 || info.clientPid != clientPtr || info.sensorId != channel ||
          info.playbackIntentId != event.intentId)
        return 0;
      event.b = info.position;
      event.layoutRevision = info.swapRevision;
      event.bindingSerial = info.playbackBindingSerial;
    } else if (!event.channelEvent) {
      event.intentId = HighestIntentId(*device, mode);
    }
    event.sizeEvent = IsTextureSizeEvent(name);
    // Gives up the strong reference before posting. The task locks its own from weak, so a queued
    // event does not prolong the device's life.
    device.reset();

    runOnMainThread([plugin, alive, weak, clientPtr, mode, event = std::move(event)] {
      // Both checks are repeated because the plugin or the device may have gone while the task was
      // queued.
      if (!alive->load()) return;
      std::shared_ptr<QelDevice> device = weak.lock();
      if (!device) return;
      if (event.channelEvent) {
        // Any difference counts, including an intent cleared to 0 since the raise.
        if (device->GetPlaybackIntentId(mode, event.channel) != event.intentId) return;
        if (!event.sizeEvent && !device->IsPlaybackBindingCurrent(mode, event.channel)) return;
      } else if (HighestIntentId(*device, mode) != event.intentId || !AnyCurrentIntent(*device, mode)) {
        // An event without a channel needs an unchanged highest id and at least one channel still
        // bound to its intent.
        return;
      }
      toolkit::EventSink* sink = plugin->sink(SinkOfMode(mode));
      // With no sink the event is dropped, not kept for a later listener.
      if (!sink) return;
      EncodableList list{EncodableValue(clientPtr), EncodableValue(event.name), EncodableValue(event.a),
                         EncodableValue(event.b),   EncodableValue(event.channel), EncodableValue(event.extra)};
      // The map is an optional seventh element. An event without a channel uses its id for the
      // filter only and goes out with six elements.
      if (event.channelEvent && event.intentId != 0) {
        EncodableMap extra{{EncodableValue("intentId"), EncodableValue(event.intentId)}};
        if (event.playOk) {
          extra[EncodableValue("layoutRevision")] = event.layoutRevision;
          extra[EncodableValue("bindingSerial")] = event.bindingSerial;
        }
        list.push_back(std::move(extra));
      }
      sink->success(list);
    });
    return 0;
  };
}

// Talk events have no intent filter and no device lookup; only the plugin's life and a live sink
// decide whether they are sent.
std::function<int32_t(const std::string&, int64_t)> DeckPlayerPlugin::CreateTalkEventCallback(int64_t clientPtr) {
  return [plugin = this, alive = alive_, clientPtr](const std::string& name, int64_t value) -> int32_t {
    runOnMainThread([plugin, alive, clientPtr, name, value] {
      if (!alive->load()) return;
      if (toolkit::EventSink* sink = plugin->sink(Sink::live))
        sink->success(EncodableList{EncodableValue(clientPtr), EncodableValue(name), EncodableValue(value)});
    });
    return 0;
  };
}

// The helper v wraps keys and values alike. The keys are the contract with the receiver, so
// renaming a snapshot field must not change its key.
EncodableMap DeckPlayerPlugin::BuildNativeStateMap(const PlaybackStateSnapshot& s) {
  auto v = [](auto x) { return EncodableValue(x); };
  return EncodableMap{
      {v("operationId"), v(static_cast<int64_t>(s.operationId))},
      {v("mode"), v(s.mode)},
      {v("recordType"), v(s.recordType)},
      {v("lifecycle"), v(s.lifecycle)},
      {v("channel"), v(s.channel)},
      {v("position"), v(s.position)},
      {v("sourceActive"), v(s.sourceActive)},
      {v("hasVideoFrame"), v(s.hasVideoFrame)},
      {v("paused"), v(s.paused)},
      {v("audioEnabled"), v(s.audioEnabled)},
      {v("audioVolume"), v(s.audioVolume)},
      {v("speed"), v(s.speed)},
      {v("errorCode"), v(s.errorCode)},
      {v("fileName"), v(s.fileName)},
      {v("errorMessage"), v(s.errorMessage)},
      {v("sessionId"), v(s.sessionId)},
      {v("generation"), v(s.generation)},
      {v("deviceId"), v(s.deviceId)},
      {v("sourceKey"), v(s.sourceKey)},
      {v("eventSequence"), v(s.eventSequence)},
      {v("mediaIdentityVerified"), v(s.mediaIdentityVerified)},
      {v("renderFrameVersion"), v(s.renderFrameVersion)},
      {v("renderFramePts"), v(s.renderFramePts)},
      {v("renderOutputRequested"), v(s.renderOutputRequested)},
      {v("renderFrameAccepted"), v(s.renderFrameAccepted)},
      {v("renderSurfaceNotifiedVersion"), v(s.renderSurfaceNotifiedVersion)},
  };
}

// Repeats the identity and render fields at the top level and nests the full state under
// "nativeState". Both levels read the same snapshot, so they agree; a field added to one does not
// appear in the other by itself.
EncodableMap DeckPlayerPlugin::BuildPlaybackStatePayload(const PlaybackStateSnapshot& s) {
  auto v = [](auto x) { return EncodableValue(x); };
  return EncodableMap{
      {v("schemaVersion"), v(int32_t{1})},
      {v("sessionId"), v(s.sessionId)},
      {v("generation"), v(s.generation)},
      {v("operationId"), v(static_cast<int64_t>(s.operationId))},
      {v("deviceId"), v(s.deviceId)},
      {v("sourceKey"), v(s.sourceKey)},
      {v("eventSequence"), v(s.eventSequence)},
      {v("provenance"), v("nativeOperationState")},
      {v("mediaIdentityVerified"), v(s.mediaIdentityVerified)},
      {v("renderFrameVersion"), v(s.renderFrameVersion)},
      {v("renderFramePts"), v(s.renderFramePts)},
      {v("renderOutputRequested"), v(s.renderOutputRequested)},
      {v("renderFrameAccepted"), v(s.renderFrameAccepted)},
      {v("renderSurfaceNotifiedVersion"), v(s.renderSurfaceNotifiedVersion)},
      {v("nativeState"), v(BuildNativeStateMap(s))},
  };
}

PlaybackStateObserver DeckPlayerPlugin::CreatePlaybackStateObserver(int64_t clientPtr) {
  return [plugin = this, alive = alive_, clientPtr](const PlaybackStateSnapshot& snapshot) {
    // Building the maps on the raising thread leaves the UI thread only the outer list to
    // assemble.
    EncodableMap payload = BuildPlaybackStatePayload(snapshot);
    runOnMainThread([plugin, alive, clientPtr, snapshot, payload = std::move(payload)] {
      if (!alive->load()) return;
      // Unlike SinkOfMode, this sends mode 0 to the record sink.
      toolkit::EventSink* sink = plugin->sink(snapshot.mode == 2 ? Sink::cloud : Sink::record);
      if (!sink) return;
      sink->success(EncodableList{EncodableValue(clientPtr), EncodableValue("PlaybackStateChanged"),
                                  EncodableValue(snapshot.lifecycle), EncodableValue(snapshot.position),
                                  EncodableValue(snapshot.channel), EncodableValue(snapshot.errorCode),
                                  EncodableValue(payload)});
    });
  };
}

// The strings are captured by value because the raiser's references need not outlive the call.
CacheEventCallback DeckPlayerPlugin::CreateCacheEventCallback(int64_t clientPtr, bool cloud) {
  return [plugin = this, alive = alive_, clientPtr, cloud](const std::string& name, const std::string& file,
                                                           int32_t value, int32_t type) {
    runOnMainThread([plugin, alive, clientPtr, cloud, name, file, value, type] {
      if (!alive->load()) return;
      // Cloud cache events fall back to the record sink while nothing listens on the cloud one;
      // record events never go to the cloud sink.
      toolkit::EventSink* sink = cloud && plugin->sink(Sink::cloud) ? plugin->sink(Sink::cloud) : plugin->sink(Sink::record);
      if (!sink) return;
      sink->success(EncodableList{EncodableValue(clientPtr), EncodableValue(name), EncodableValue(file),
                                  EncodableValue(value), EncodableValue(type)});
    });
  };
}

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
    // The packet is moved into shared storage, so copying the posted task copies a pointer and not
    // the bytes. They are copied once, into the outgoing value.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(accessUnit));
    runOnMainThread([plugin, alive, sessionId, bytes, timestampUs, keyFrame, width, height] {
      if (!alive->load()) return;
      toolkit::EventSink* sink = plugin->sink(Sink::pageShareVideo);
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

std::function<void(const PageShareNativeWebRtcEvent&)> DeckPlayerPlugin::CreateWebRtcEventCallback() {
  return [plugin = this, alive = alive_](const PageShareNativeWebRtcEvent& event) {
    // The event is captured by value, as the reference may be gone when the task runs.
    runOnMainThread([plugin, alive, event] {
      if (alive->load()) plugin->EmitPageShareWebRtcEvent(event);
    });
  };
}

}  // namespace deck_player
