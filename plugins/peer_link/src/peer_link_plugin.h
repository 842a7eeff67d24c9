#pragma once
// The native end of "peer_link_channel" and of the event channels
// "peer_link_event_channel/connect" and "peer_link_event_channel/command".
#include <atomic>
#include <memory>

#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"
#include "toolkit/plugin_registrar.h"

namespace peer_link {

class CommandReader;
class IpsCacheWorker;
class PluginState;

class PeerLinkPlugin : public toolkit::Plugin, public toolkit::StreamHandler {
 public:
  static void RegisterWithRegistrar(toolkit::PluginRegistrar* registrar);

  PeerLinkPlugin();  // starts the server-address cache worker
  ~PeerLinkPlugin() override;
  PeerLinkPlugin(const PeerLinkPlugin&) = delete;
  PeerLinkPlugin& operator=(const PeerLinkPlugin&) = delete;

  // UI thread. Every call gets exactly one reply.
  void HandleMethodCall(const toolkit::MethodCall& call, std::unique_ptr<toolkit::MethodResult> result);

  // The argument, not the channel, picks the sink: "connect" or "command".
  std::unique_ptr<toolkit::StreamHandlerError> onListen(const toolkit::EncodableValue& arguments,
                                                        std::unique_ptr<toolkit::EventSink> events) override;
  std::unique_ptr<toolkit::StreamHandlerError> onCancel(const toolkit::EncodableValue& arguments) override;

  // The read steps of a V1 and a V3 connection (pool threads).
  static void clientCommandRead(const std::shared_ptr<PluginState>& state, std::unique_ptr<CommandReader> reader,
                                const std::atomic<bool>& stop);
  static void clientCommandReadV3(const std::shared_ptr<PluginState>& state, std::unique_ptr<CommandReader> reader,
                                  const std::atomic<bool>& stop);

 private:
  static void SetupEventChannel(toolkit::PluginRegistrar* registrar, const char* name, PeerLinkPlugin* plugin);

  std::shared_ptr<PluginState> state_;
  std::unique_ptr<IpsCacheWorker> cacheWorker_;
};

}  // namespace peer_link
