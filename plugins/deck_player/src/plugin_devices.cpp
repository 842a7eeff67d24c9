// The device registry and the callbacks devices report through: playback events with the
// stale-intent filter, talk events, cache progress and playback state changes. Callbacks run on
// device, pool and executor threads; they copy what they need and post to the UI thread, where
// the event is sent only while the plugin is alive and its sink exists.
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "deck_player_plugin.h"
#include "device/qel_device.h"
#include "keyed_serial_executor.h"
#include "playback_state_maps.h"
#include "plugin_log.h"
#include "scene/video_layout_manager.h"
#include "sources/app_source_channel_lease.h"
#include "sources/peer_client_ref.h"
#include "threadkit/main_thread_runner.h"

namespace deck_player {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

namespace {

bool IsPlayOk(const std::string& name) {
  return name == "LivePlayOK" || name == "RecordPlayOK" || name == "CloudRecordPlayOK";
}

bool IsTextureSizeEvent(const std::string& name) {
  return name == "LiveModeTextureSizeChanged" || name == "RecordModeTextureSizeChanged" ||
         name == "CloudModeTextureSizeChanged";
}

int64_t HighestIntentId(const QelDevice& device, int mode) {
  int64_t highest = 0;
  for (int channel = 0; channel < kPlaybackChannels; ++channel)
    highest = std::max(highest, device.GetPlaybackIntentId(mode, channel));
  return highest;
}

bool AnyCurrentIntent(const QelDevice& device, int mode) {
  for (int channel = 0; channel < kPlaybackChannels; ++channel)
    if (device.GetPlaybackIntentId(mode, channel) != 0 && device.IsPlaybackBindingCurrent(mode, channel)) return true;
  return false;
}

Sink SinkOfMode(int mode) { return mode == 0 ? Sink::live : mode == 1 ? Sink::record : Sink::cloud; }

// What a device event carries from the raising thread to the UI thread.
struct RaisedEvent {
  std::string name;
  int64_t a = 0;
  int64_t b = 0;
  int32_t channel = 0;
  int32_t extra = 0;
  bool channelEvent = false;
  int64_t intentId = 0;  // the slot's (channel events) or the mode's highest (others)
  bool playOk = false;
  int64_t swapRevision = 0;
  int64_t bindingSerial = 0;
  bool sizeEvent = false;
};

void RefuseHandle(int64_t clientPtr) {
  blog(LOG_WARNING, "client=%lld is not a live P2P client: refused", (long long)clientPtr);
}

}  // namespace

std::shared_ptr<QelDevice> DeckPlayerPlugin::FindOrCreateDevice(int64_t clientPtr) {
  PeerClientRef client = PeerClientRef::Find(clientPtr);
  if (!client) {
    RefuseHandle(clientPtr);
    return nullptr;
  }
  const uint64_t identity = client.identity();
  std::shared_ptr<QelDevice> device;
  {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    auto found = devices_.find(identity);
    if (found != devices_.end()) return found->second;
    try {
      // The device holds its client's record for its whole life: its handle can name no other
      // client meanwhile, whatever the device's sources look up through it later. The record goes
      // with the device, not with the shared count, which weak references keep for longer; so do
      // the last pictures its bindings left for the next ones.
      device = std::shared_ptr<QelDevice>(new QelDevice(clientPtr),
                                          [held = std::move(client), clientPtr](QelDevice* made) mutable {
                                            delete made;
                                            VideoLayoutManager::GetInstance()->ForgetCarriedPictures(clientPtr);
                                            held.reset();
                                          });
      devices_.emplace(identity, device);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  // Destroyed meanwhile: the retire notice may have come before the device was listed.
  PeerClientRef again = PeerClientRef::Find(clientPtr);
  if (!again || again.identity() != identity) {
    DropDevice(identity, clientPtr);
    return nullptr;
  }
  return device;
}

std::shared_ptr<QelDevice> DeckPlayerPlugin::FindDevice(int64_t clientPtr) {
  PeerClientRef client = PeerClientRef::Find(clientPtr);
  if (!client) {
    RefuseHandle(clientPtr);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(devicesMutex_);
  auto found = devices_.find(client.identity());
  return found == devices_.end() ? nullptr : found->second;
}

bool DeckPlayerPlugin::IsLiveClient(int64_t clientPtr) {
  if (PeerClientRef::Find(clientPtr)) return true;
  RefuseHandle(clientPtr);
  return false;
}

void DeckPlayerPlugin::OnClientRetired(void* context, int64_t clientPtr, uint64_t identity) {
  static_cast<DeckPlayerPlugin*>(context)->DropDevice(identity, clientPtr);
}

void DeckPlayerPlugin::DropDevice(uint64_t identity, int64_t clientPtr) {
  // Claims by outside callers die with the client: a later client at the same address starts
  // with none.
  app_source_channel_external_forget(uint64_t(clientPtr));
  std::shared_ptr<QelDevice> device;
  {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    auto found = devices_.find(identity);
    if (found == devices_.end()) return;
    device = std::move(found->second);
    devices_.erase(found);
  }
  device->Retire();
  // The last reference stops the device's playback, which waits for its workers: behind the
  // client's queued starts and stops, never on the caller's thread (the P2P plugin's).
  try {
    KeyedSerialExecutor::Post(uint64_t(clientPtr), [device = std::move(device)]() mutable { device.reset(); });
  } catch (...) {
    blog(LOG_WARNING, "client=%lld device released in place", (long long)clientPtr);
  }
}

void DeckPlayerPlugin::SetModeActiveOnAllDevices(int mode, bool active) {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  for (auto& [handle, device] : devices_) device->SetModeActive(mode, active);
}

PlaybackEventCallback DeckPlayerPlugin::CreatePlaybackEventCallback(const std::shared_ptr<QelDevice>& device,
                                                                    int64_t clientPtr, int mode) {
  DeckPlayerPlugin* plugin = this;
  AliveFlag alive = alive_;
  std::weak_ptr<QelDevice> weak = device;
  return [plugin, alive, weak, clientPtr, mode](const std::string& name, int64_t a, int64_t b, int32_t channel,
                                                int32_t extra) -> int32_t {
    if (!alive->load()) return 0;
    std::shared_ptr<QelDevice> dev = weak.lock();
    if (!dev) return 0;
    RaisedEvent event{name, a, b, channel, extra};
    event.channelEvent = uint32_t(channel) < uint32_t(kPlaybackChannels);
    if (event.channelEvent) event.intentId = dev->GetPlaybackIntentId(mode, channel);
    event.playOk = IsPlayOk(name);
    if (event.playOk) {
      // Only the source this very intent bound at that texture may announce it.
      if (!event.channelEvent || event.intentId == 0) return 0;
      const TextureSourceInfo info = VideoLayoutManager::GetInstance()->GetTextureSourceInfo(mode, a);
      if (info.position < 0 || info.clientPid != clientPtr || info.sensorId != channel ||
          info.playbackIntentId != event.intentId)
        return 0;
      event.b = info.position;
      event.swapRevision = info.swapRevision;
      event.bindingSerial = info.playbackBindingSerial;
    } else if (!event.channelEvent) {
      event.intentId = HighestIntentId(*dev, mode);
    }
    event.sizeEvent = IsTextureSizeEvent(name);
    runOnMainThread([plugin, alive, weak, clientPtr, mode, event = std::move(event)] {
      if (!alive->load()) return;
      std::shared_ptr<QelDevice> dev = weak.lock();
      if (!dev) return;
      if (event.channelEvent) {
        if (dev->GetPlaybackIntentId(mode, event.channel) != event.intentId) return;
        if (!event.sizeEvent && !dev->IsPlaybackBindingCurrent(mode, event.channel)) return;
      } else if (HighestIntentId(*dev, mode) != event.intentId || !AnyCurrentIntent(*dev, mode)) {
        return;
      }
      toolkit::EventSink* out = plugin->sink(SinkOfMode(mode));
      if (!out) return;
      EncodableList list{clientPtr, event.name, event.a, event.b, event.channel, event.extra};
      if (event.channelEvent && event.intentId != 0) {
        EncodableMap facts{{"intentId", event.intentId}};
        if (event.playOk) {
          facts[EncodableValue("layoutRevision")] = event.swapRevision;
          facts[EncodableValue("bindingSerial")] = event.bindingSerial;
        }
        list.push_back(std::move(facts));
      }
      out->success(list);
    });
    return 0;
  };
}

std::function<int32_t(const std::string&, int64_t)> DeckPlayerPlugin::CreateTalkEventCallback(int64_t clientPtr) {
  DeckPlayerPlugin* plugin = this;
  AliveFlag alive = alive_;
  return [plugin, alive, clientPtr](const std::string& event, int64_t value) -> int32_t {
    runOnMainThread([plugin, alive, clientPtr, event, value] {
      if (!alive->load()) return;
      if (toolkit::EventSink* out = plugin->sink(Sink::live)) out->success(EncodableList{clientPtr, event, value});
    });
    return 0;
  };
}

CacheEventCallback DeckPlayerPlugin::CreateCacheEventCallback(int64_t clientPtr, bool cloud) {
  DeckPlayerPlugin* plugin = this;
  AliveFlag alive = alive_;
  return [plugin, alive, clientPtr, cloud](const std::string& event, const std::string& file, int32_t value,
                                           int32_t type) {
    runOnMainThread([plugin, alive, clientPtr, cloud, event, file, value, type] {
      if (!alive->load()) return;
      toolkit::EventSink* out =
          cloud && plugin->sink(Sink::cloud) ? plugin->sink(Sink::cloud) : plugin->sink(Sink::record);
      if (out) out->success(EncodableList{clientPtr, event, file, value, type});
    });
  };
}

PlaybackStateObserver DeckPlayerPlugin::CreatePlaybackStateObserver(int64_t clientPtr) {
  DeckPlayerPlugin* plugin = this;
  AliveFlag alive = alive_;
  return [plugin, alive, clientPtr](const PlaybackStateSnapshot& snapshot) {
    // The payload is built here, off the UI thread; the UI thread only wraps it.
    EncodableMap payload = BuildPlaybackStatePayload(snapshot);
    runOnMainThread([plugin, alive, clientPtr, snapshot, payload = std::move(payload)] {
      if (!alive->load()) return;
      toolkit::EventSink* out = plugin->sink(snapshot.mode == 2 ? Sink::cloud : Sink::record);
      if (out)
        out->success(EncodableList{clientPtr, "PlaybackStateChanged", snapshot.lifecycle, snapshot.position,
                                   snapshot.channel, snapshot.errorCode, payload});
    });
  };
}

}  // namespace deck_player
