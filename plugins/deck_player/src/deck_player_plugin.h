#pragma once
// The native end of "deck_player" and of the media plugin's six event channels. One object per
// library; it owns the device registry, the ownership registry, the event sinks and the alive flag
// that every piece of asynchronous work holds a copy of.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/playback_types.h"
#include "page_share_event.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"
#include "toolkit/plugin_registrar.h"

namespace libwebrtc {
class RTCPeerConnectionFactory;
}

namespace deck_player {

class QelDevice;
class PlaybackOwnerRegistry;
class PageShareNativeWebRtcPublisher;
class SceneRenderer;
using RendererMap = std::unordered_map<int64_t, std::shared_ptr<SceneRenderer>>;

using AliveFlag = std::shared_ptr<std::atomic<bool>>;

// The six sinks, by listen argument.
enum class Sink : int { cloud, live, record, pip, pageShareVideo, pageShareWebRtc };
inline constexpr int kSinkCount = 6;

class DeckPlayerPlugin : public toolkit::Plugin, public toolkit::StreamHandler {
 public:
  // Builds the plugin and gives it to the registrar, which owns it from then on.
  static DeckPlayerPlugin* RegisterWithRegistrar(toolkit::PluginRegistrar* registrar);

  explicit DeckPlayerPlugin(toolkit::PluginRegistrar* registrar);
  ~DeckPlayerPlugin() override;
  DeckPlayerPlugin(const DeckPlayerPlugin&) = delete;
  DeckPlayerPlugin& operator=(const DeckPlayerPlugin&) = delete;

  // UI thread. Every call gets exactly one reply (at once or from deferred work).
  void HandleMethodCall(const toolkit::MethodCall& call, std::unique_ptr<toolkit::MethodResult> result);

  // UI thread. The argument, not the channel, picks the sink.
  std::unique_ptr<toolkit::StreamHandlerError> onListen(const toolkit::EncodableValue& arguments,
                                                        std::unique_ptr<toolkit::EventSink> events) override;
  std::unique_ptr<toolkit::StreamHandlerError> onCancel(const toolkit::EncodableValue& arguments) override;
  static std::unique_ptr<toolkit::EventChannel> CreateEventChannel(toolkit::BinaryMessenger* messenger,
                                                                   const std::string& name, DeckPlayerPlugin* plugin);

  // Device registry: one device per live P2P client, found by the client's identity (never
  // reused, unlike its address). A handle that names no live client (never made, or destroyed)
  // finds nothing and makes nothing. A device leaves the registry when its client is destroyed
  // and goes when the last task holding it ends.
  std::shared_ptr<QelDevice> FindOrCreateDevice(int64_t clientPtr);  // null: not live, or no memory
  std::shared_ptr<QelDevice> FindDevice(int64_t clientPtr);
  // For the methods that take a handle without a device: false (logged) when not live.
  static bool IsLiveClient(int64_t clientPtr);
  void SetModeActiveOnAllDevices(int mode, bool active);

  // Shared with every task, worker and posted reply; false once destruction began.
  const AliveFlag& alive() const { return alive_; }
  std::shared_ptr<PlaybackOwnerRegistry> ownerRegistry() const { return ownerRegistry_; }
  toolkit::TextureRegistrar* textureRegistrar() const { return textureRegistrar_; }
  const std::shared_ptr<RendererMap>& rendererMap() const { return rendererMap_; }
  void setDataFolder(const std::string& folder) { dataFolder_ = folder; }
  const std::string& dataFolder() const { return dataFolder_; }

  // UI thread: the sink a listen stored, or null.
  toolkit::EventSink* sink(Sink which) const { return sinks_[static_cast<int>(which)].get(); }

  // Scene-sharing and page-share producers: each may be called on any thread; it copies what it
  // needs and posts the send to the UI thread, dropped once the plugin is gone or nobody listens.
  std::function<void(const std::string& status)> CreateSceneShareStatusCallback();
  using PageShareFrameCallback = std::function<void(const std::string& sessionId, std::vector<uint8_t> accessUnit,
                                                    int64_t timestampUs, bool keyFrame, int width, int height)>;
  PageShareFrameCallback CreatePageShareFrameCallback();
  std::function<void(const PageShareNativeWebRtcEvent& event)> CreateWebRtcEventCallback();

  // UI thread.
  void EmitPageShareWebRtcEvent(const PageShareNativeWebRtcEvent& event);
  void FlushPendingWebRtcEvents();
  // Device callbacks: each holds the plugin, a copy of the alive flag and the client handle, and
  // posts what it gets to the UI thread, where it is sent on its sink while the plugin is alive.
  // Playback events of one mode, filtered against stale intents when raised and when delivered.
  PlaybackEventCallback CreatePlaybackEventCallback(const std::shared_ptr<QelDevice>& device, int64_t clientPtr,
                                                    int mode);
  // Talk events [client, event, value] on the live sink.
  std::function<int32_t(const std::string& event, int64_t value)> CreateTalkEventCallback(int64_t clientPtr);
  // Cache progress [client, event, file, value, type]: the cloud sink for a cloud cache when it
  // exists, else the record sink.
  CacheEventCallback CreateCacheEventCallback(int64_t clientPtr, bool cloud);
  // "PlaybackStateChanged" events: the cloud sink for mode 2, else the record sink.
  PlaybackStateObserver CreatePlaybackStateObserver(int64_t clientPtr);

  // WebRTC page shares: the factory is made on first use and kept; sessions by id.
  bool EnsureWebRtcFactory();
  std::shared_ptr<libwebrtc::RTCPeerConnectionFactory> WebRtcFactory();
  void StoreWebRtcSession(const std::string& sessionId, std::shared_ptr<PageShareNativeWebRtcPublisher> publisher);
  std::shared_ptr<PageShareNativeWebRtcPublisher> FindWebRtcSession(const std::string& sessionId);
  // Takes the session out (every session for an empty id), drops its queued events and stops it;
  // false when none was found.
  bool StopPageShareNativeWebRtc(const std::string& sessionId);

  // Drops queued WebRTC events of one session (all when `sessionId` is empty).
  void DropPendingWebRtcEvents(const std::string& sessionId);
  size_t PendingWebRtcEventCount() const { return pendingWebRtcEvents_.size(); }

 private:
  void ResolveViewAdapter(toolkit::PluginRegistrar* registrar);
  // The P2P units' retire notice, on the destroying thread.
  static void OnClientRetired(void* context, int64_t clientPtr, uint64_t identity);
  void DropDevice(uint64_t identity, int64_t clientPtr);

  // 1-2: device registry, by client identity.
  std::unordered_map<uint64_t, std::shared_ptr<QelDevice>> devices_;
  std::mutex devicesMutex_;
  // 3: ownership registry.
  std::shared_ptr<PlaybackOwnerRegistry> ownerRegistry_;
  // 4: sinks, in the order of `Sink`.
  std::unique_ptr<toolkit::EventSink> sinks_[kSinkCount];
  // 5: alive flag.
  AliveFlag alive_;
  // 9-10: channels.
  std::unique_ptr<toolkit::MethodChannel> methodChannel_;
  std::vector<std::unique_ptr<toolkit::EventChannel>> eventChannels_;
  // 6-8: WebRTC page-share state.
  std::mutex webRtcMutex_;
  std::shared_ptr<libwebrtc::RTCPeerConnectionFactory> webRtcFactory_;
  std::unordered_map<std::string, std::shared_ptr<PageShareNativeWebRtcPublisher>> webRtcSessions_;
  // 11: WebRTC events kept while nobody listens.
  std::deque<PageShareNativeWebRtcEvent> pendingWebRtcEvents_;
  // 12-14.
  std::string dataFolder_;
  std::shared_ptr<RendererMap> rendererMap_;
  toolkit::TextureRegistrar* textureRegistrar_ = nullptr;
};

}  // namespace deck_player
