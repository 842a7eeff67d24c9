#include "deck_player_plugin.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "method_table.h"
#include "playback_owner_registry.h"
#include "plugin_log.h"
#include "stderr_log.h"
#include "client/peer_client.h"
#include "scene/video_layout_manager.h"

namespace deck_player {

namespace {

// Registration order of the event channels.
const char* const kEventChannels[] = {
    "app_live_player_eChannel", "app_cloud_player_eChannel",     "app_record_player_eChannel",
    "app_pip_eChannel",         "app_page_share_video_eChannel", "app_page_share_native_webrtc_eChannel",
};

}  // namespace

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? size_t(size) : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

DeckPlayerPlugin* DeckPlayerPlugin::RegisterWithRegistrar(toolkit::PluginRegistrar* registrar) {
  auto channel = std::make_unique<toolkit::MethodChannel>(registrar->messenger(), "deck_player");
  auto plugin = std::make_unique<DeckPlayerPlugin>(registrar);
  DeckPlayerPlugin* handler = plugin.get();
  channel->setMethodCallHandler(
      [handler](const toolkit::MethodCall& call, std::unique_ptr<toolkit::MethodResult> result) {
        handler->HandleMethodCall(call, std::move(result));
      });
  plugin->methodChannel_ = std::move(channel);
  for (const char* name : kEventChannels)
    plugin->eventChannels_.push_back(CreateEventChannel(registrar->messenger(), name, handler));
  registrar->addPlugin(std::move(plugin));
  return handler;
}

std::unique_ptr<toolkit::EventChannel> DeckPlayerPlugin::CreateEventChannel(toolkit::BinaryMessenger* messenger,
                                                                            const std::string& name,
                                                                            DeckPlayerPlugin* plugin) {
  auto channel = std::make_unique<toolkit::EventChannel>(messenger, name);
  channel->setStreamHandler(std::make_unique<toolkit::StreamHandlerFunctions>(
      [plugin](const toolkit::EncodableValue& arguments, std::unique_ptr<toolkit::EventSink> events) {
        return plugin->onListen(arguments, std::move(events));
      },
      [plugin](const toolkit::EncodableValue& arguments) { return plugin->onCancel(arguments); }));
  return channel;
}

DeckPlayerPlugin::DeckPlayerPlugin(toolkit::PluginRegistrar* registrar)
    : ownerRegistry_(std::make_shared<PlaybackOwnerRegistry>()),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      textureRegistrar_(registrar ? registrar->textureRegistrar() : nullptr) {
  // The compositing library prints its log on standard output by default; the host's standard
  // output is not a log, so the lines go to standard error (a configured log file gets them too).
  static std::once_flag logHandler;
  std::call_once(logHandler, [] { base_set_log_handler(StandardErrorLog, nullptr); });
  VideoLayoutManager::GetInstance();
  ResolveViewAdapter(registrar);
  rendererMap_ = std::make_shared<RendererMap>();
  if (!client_add_retire_listener(&DeckPlayerPlugin::OnClientRetired, this))
    blog(LOG_ERROR, "no room for the client retire listener: devices stay until the plugin goes");
}

// The view's adapter would be matched against the system's DXGI adapters by LUID; this system has
// no DXGI, so the view's adapter is never resolved and scenes render into pixel buffers. That is
// how every start goes here, not a fault: told as information, so that no start opens on a warning.
void DeckPlayerPlugin::ResolveViewAdapter(toolkit::PluginRegistrar*) {
  blog(LOG_INFO,
       "[LiveSceneD3D11][Adapter] the view's graphics adapter was not resolved (no DXGI on this "
       "platform); the main scene will use a pixel buffer");
}

DeckPlayerPlugin::~DeckPlayerPlugin() {
  client_remove_retire_listener(&DeckPlayerPlugin::OnClientRetired, this);
  alive_->store(false);
  ownerRegistry_.reset();
  if (methodChannel_) methodChannel_->setMethodCallHandler(nullptr);
  for (auto& channel : eventChannels_) channel->setStreamHandler(nullptr);
  eventChannels_.clear();
  methodChannel_.reset();

  VideoLayoutManager* compositor = VideoLayoutManager::GetInstance();
  compositor->StopTextureCallbacks();
  compositor->WaitTextureCallbacksIdle();
  compositor->StopAllPageShares();

  // Sessions stop before the factory they were made with goes.
  StopPageShareNativeWebRtc("");
  {
    std::lock_guard lock(webRtcMutex_);
    webRtcFactory_.reset();
  }

  sinks_[static_cast<int>(Sink::pageShareVideo)].reset();
  sinks_[static_cast<int>(Sink::pageShareWebRtc)].reset();
  // The toolkit destroys its registrar after its plugins: devices that outlive the plugin must
  // find no registrar to register with.
  compositor->DetachTextureRegistrar();
}

void DeckPlayerPlugin::HandleMethodCall(const toolkit::MethodCall& call,
                                        std::unique_ptr<toolkit::MethodResult> result) {
  const uint32_t hash = methodHash(call.method);
  const MethodEntry* entry = hash == methodHash("") ? nullptr : FindMethod(hash);
  if (!entry) {
    result->notImplemented();
    return;
  }
  if (entry->ownerIndex >= 0) {
    std::string caller;
    if (const auto* list = call.arguments.getIf<toolkit::EncodableList>();
        list && list->size() > size_t(entry->ownerIndex)) {
      if (const auto* text = (*list)[entry->ownerIndex].getIf<std::string>()) caller = *text;
    }
    if (!ownerRegistry_ || !ownerRegistry_->OwnerScopePasses(caller)) {
      result->success(false);
      return;
    }
  }
  entry->handler(*this, call, std::move(result));
}

}  // namespace deck_player
