/*
 * Receives the channel calls, decides how each one runs and owns what the plugin needs meanwhile.
 * A call is looked up by hash, its handle is tested against the registry, its arguments against
 * the method's shape, and it then runs at once or goes to the pool with a client reference of its
 * own. Event sinks arrive through onListen and live in the shared state, where posted work finds
 * them. Construction connects the address reports to the cache worker, and destruction undoes this
 * before closing the state.
 */
#include "peer_link_plugin.h"

#include <string>

#include "client/client_connect.h"
#include "command_reader.h"
#include "ips_cache.h"
#include "method_table.h"
#include "method_tasks.h"
#include "p2p/p2p_api.h"
#include "plugin_state.h"
#include "read_loop.h"

namespace peer_link {

namespace {

const char* const kArgumentDetails = "参数错误";

// For a handle that is absent or not registered. With client_login and handle 4096 the message
// reads "client_login clientPtr:4096 is destroy error".
void livenessError(toolkit::MethodResult& result, const std::string& method, ClientHandle handle) {
  result.error("-1", method + " clientPtr:" + std::to_string(handle) + " is destroy error", kArgumentDetails);
}

// For a live handle whose other arguments do not fit; the same call would read "client_login
// clientPtr:4096 error".
void argumentError(toolkit::MethodResult& result, const std::string& method, ClientHandle handle) {
  result.error("-1", method + " clientPtr:" + std::to_string(handle) + " error", kArgumentDetails);
}

}  // namespace

void PeerLinkPlugin::RegisterWithRegistrar(toolkit::PluginRegistrar* registrar) {
  toolkit::MethodChannel channel(registrar->messenger(), "peer_link_channel");
  auto plugin = std::make_unique<PeerLinkPlugin>();
  // The handlers capture this raw pointer, so it is taken before ownership moves to the registrar
  // at the end. They must not be called once the registrar has let the plugin go.
  PeerLinkPlugin* handler = plugin.get();
  channel.setMethodCallHandler(
      [handler](const toolkit::MethodCall& call, std::unique_ptr<toolkit::MethodResult> result) {
        handler->HandleMethodCall(call, std::move(result));
      });
  SetupEventChannel(registrar, "peer_link_event_channel/connect", handler);
  SetupEventChannel(registrar, "peer_link_event_channel/command", handler);
  registrar->addPlugin(std::move(plugin));
}

void PeerLinkPlugin::SetupEventChannel(toolkit::PluginRegistrar* registrar, const char* name, PeerLinkPlugin* plugin) {
  toolkit::EventChannel channel(registrar->messenger(), name);
  channel.setStreamHandler(std::make_unique<toolkit::StreamHandlerFunctions>(
      [plugin](const toolkit::EncodableValue& arguments, std::unique_ptr<toolkit::EventSink> events) {
        return plugin->onListen(arguments, std::move(events));
      },
      [plugin](const toolkit::EncodableValue& arguments) { return plugin->onCancel(arguments); }));
}

PeerLinkPlugin::PeerLinkPlugin()
    : state_(std::make_shared<PluginState>()), cacheWorker_(std::make_unique<IpsCacheWorker>()) {
  // The worker is in place before the callback is installed, so the first report already finds it.
  setIpsCacheWorker(cacheWorker_.get());
  p2p_set_info_callback(&onServerIps);
}

// Teardown runs from the source inwards: first no new reports, then no worker to feed, then the
// worker writes out its queue and ends. Reversing this could let a report reach a worker that is
// going away.
PeerLinkPlugin::~PeerLinkPlugin() {
  // Returns only when no report is being handed over.
  p2p_set_info_callback(nullptr);
  setIpsCacheWorker(nullptr);
  cacheWorker_->stop();
  // Calls still with the pool are answered now, while the messenger is there; their tasks, when
  // they end, post nothing.
  state_->close();
  // handles() returns a copy, so the registry lock is not held during the disconnects.
  for (ClientHandle handle : state_->handles()) client_disconnect(toClient(handle));
  cacheWorker_.reset();
  // Work still queued for the UI thread finds no listener.
  state_->commandSink.reset();
  state_->connectSink.reset();
}

std::unique_ptr<toolkit::StreamHandlerError> PeerLinkPlugin::onListen(const toolkit::EncodableValue& arguments,
                                                                      std::unique_ptr<toolkit::EventSink> events) {
  // An argument that is neither of the two words is accepted without error, but its sink is
  // destroyed on return. A repeated listen replaces the earlier sink.
  if (const auto* kind = arguments.getIf<std::string>()) {
    if (*kind == "connect")
      state_->connectSink = std::move(events);
    else if (*kind == "command")
      state_->commandSink = std::move(events);
  }
  return nullptr;
}

std::unique_ptr<toolkit::StreamHandlerError> PeerLinkPlugin::onCancel(const toolkit::EncodableValue&) {
  // Both sinks stay as they are; a sink goes when the next listen of its kind replaces it or when
  // the plugin is destroyed.
  return nullptr;
}

void PeerLinkPlugin::HandleMethodCall(const toolkit::MethodCall& call, std::unique_ptr<toolkit::MethodResult> result) {
  // An unknown name is not refused yet: the handle is tested first, so an unknown method on a dead
  // handle gets the liveness error and not "not implemented".
  const MethodSpec* spec = findMethod(methodHash(call.method));
  if (spec && spec->run == Run::beforeHandle) return spec->whole(*state_, call.arguments, *result);

  const auto* args = call.arguments.getIf<toolkit::EncodableList>();
  if (!args) {
    result->error("-1", call.method + " error", kArgumentDetails);
    return;
  }
  const int64_t* handle = args->empty() ? nullptr : (*args)[0].getIf<int64_t>();
  // A missing handle, or one that is not an int64, is reported as 0.
  if (!handle || !state_->isLive(*handle)) return livenessError(*result, call.method, handle ? *handle : 0);

  // The call's own reference; the registry's cannot go while the UI thread is here.
  ClientRef client = ClientRef::retain(toClient(*handle));
  if (!spec) {
    // On the paths that answer here, the call's reference is dropped before the reply goes out.
    client.reset();
    result->notImplemented();
    return;
  }
  if (!spec->shape.fits(*args)) {
    client.reset();
    return argumentError(*result, call.method, *handle);
  }
  // The argument list is copied because the task outlives this call; the result object moves
  // along, so nothing may be answered here afterwards.
  if (spec->run == Run::task) return submitMethodTask(state_, *spec, std::move(client), *args, std::move(result));
  // Runs on the UI thread and holds it until the client function returns.
  toolkit::EncodableValue value = spec->now(client.get(), *args);
  client.reset();
  result->success(value);
}

// Both read entry points forward to the same readStep; the protocol version makes no difference at
// this level.
void PeerLinkPlugin::clientCommandRead(const std::shared_ptr<PluginState>& state, std::unique_ptr<CommandReader> reader,
                                       const std::atomic<bool>& stop) {
  readStep(state, std::move(reader), stop);
}

void PeerLinkPlugin::clientCommandReadV3(const std::shared_ptr<PluginState>& state,
                                         std::unique_ptr<CommandReader> reader, const std::atomic<bool>& stop) {
  readStep(state, std::move(reader), stop);
}

}  // namespace peer_link
