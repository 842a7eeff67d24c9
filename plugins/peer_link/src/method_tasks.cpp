/*
 * Carries a slow method call from the UI thread to the pool and its reply back. submitMethodTask
 * registers the reply with PluginState and moves the call into a HeldCall, which the pool either
 * runs or destroys. Running hands the client reference to the work function; destroying an unrun
 * call cancels it. Both ways answer through PluginState::postReply, which posts nothing once the
 * plugin has closed.
 */
#include "method_tasks.h"

#include <string>

#include "client/client_connect.h"
#include "ips_cache.h"
#include "plugin_log.h"
#include "read_loop.h"
#include "threadkit/main_thread_runner.h"
#include "threadkit/tovo_thread_pool.h"

namespace peer_link {

namespace {

using toolkit::EncodableList;
using toolkit::EncodableValue;

// Once the plugin has closed, the call was answered with its cancel error and nothing is posted.
void replyLater(PluginState& state, std::shared_ptr<toolkit::MethodResult> result, EncodableValue value) {
  state.postReply([result = std::move(result), value = std::move(value)] {
    // An answer posted before close() may run after it, when the call already has its cancel
    // error; the test keeps it to one reply.
    if (!result->answered()) result->success(value);
  });
}

// One queued method call. Move-only; whoever ends up destroying it unrun takes the cancel path.
class HeldCall {
 public:
  HeldCall(std::shared_ptr<PluginState> state, const TaskSpec& spec, ClientRef client, EncodableList args,
           std::shared_ptr<toolkit::MethodResult> result)
      : state_(std::move(state)),
        spec_(&spec),
        client_(std::move(client)),
        args_(std::move(args)),
        result_(std::move(result)) {}
  // Moving empties client_ in the source, so a moved-from call is destroyed without cancelling.
  // Only the last holder can still reply.
  HeldCall(HeldCall&& other) noexcept = default;
  HeldCall& operator=(HeldCall&&) = delete;
  ~HeldCall() {
    if (client_) cancel();
  }

  void run(const std::atomic<bool>& stop) {
    // The pool may start a task whose stop flag is already set; such a call is cancelled without
    // touching the work function.
    if (stop.load()) return cancel();
    // From here client_ is empty, which marks the call as run: the destructor will not cancel it.
    TaskCall call{state_, std::move(client_), std::move(args_)};
    EncodableValue value = spec_->work(call);
    call.client.reset();  // unless the work handed it on
    replyLater(*state_, std::move(result_), std::move(value));
  }

 private:
  // Runs on whichever thread lets the call go. Emptying client_ first keeps the destructor from
  // cancelling again. The registry's reference is dropped only if this call took the handle out,
  // so a client_destroy or another cancelled call that came first is not followed by a second
  // drop.
  void cancel() {
    ClientRef client = std::move(client_);
    const ClientHandle handle = toHandle(client.get());
    if (!spec_->cancelLeavesRegistry && state_->remove(handle)) dropRegistryReferenceLater(handle);
    client.reset();
    auto result = std::move(result_);
    const TaskSpec* spec = spec_;
    state_->postReply([result, spec] {
      if (!result->answered()) result->error("-1", spec->cancelMessage, spec->cancelDetails);
    });
  }

  std::shared_ptr<PluginState> state_;
  const TaskSpec* spec_;
  ClientRef client_;  // the call's reference; empty once handed on
  EncodableList args_;
  std::shared_ptr<toolkit::MethodResult> result_;
};

}  // namespace

void submitMethodTask(const std::shared_ptr<PluginState>& state, const MethodSpec& spec, ClientRef client,
                      EncodableList args, std::unique_ptr<toolkit::MethodResult> result) {
  // Taken before the client is moved away; the tag and the refusal log need the number later.
  const ClientHandle handle = toHandle(client.get());
  const std::string tag = spec.task->tagPrefix + std::to_string(handle);
  // Shared because the posted closures must be copyable for std::function, and because holdReply
  // keeps just a weak pointer to it.
  auto reply = std::shared_ptr<toolkit::MethodResult>(std::move(result));
  state->holdReply(reply, spec.task->cancelMessage, spec.task->cancelDetails);
  HeldCall held(state, *spec.task, std::move(client), std::move(args), std::move(reply));
  try {
    TovoThreadPool::submitStatic(TovoThreadPool::Highest, tag,
                                 [held = std::move(held)](std::atomic<bool>& stop) mutable { held.run(stop); });
  } catch (const std::exception& error) {
    // The refused call was destroyed unrun: it has replied its cancel error already.
    PEER_LINK_LOG("peer_link::PeerLinkPlugin::HandleMethodCall", "clientPtr:%ld %s refused: %s", long(handle),
                  spec.name, error.what());
  }
}

// Missing or differently typed options fall back to defaults: {handle, null, "s", null} connects
// with type 126 and mode 0. The cached addresses are passed unless the mode is 1 or there are
// none.
EncodableValue connectTask(TaskCall& call) {
  const std::string& serverParam = std::get<std::string>(call.args[2]);
  const auto* type = call.args[3].getIf<int32_t>();
  const auto* mode = call.args.size() > 4 ? call.args[4].getIf<int32_t>() : nullptr;
  const int connectType = type ? *type : 126;
  const int serverMode = mode ? *mode : 0;

  const std::string cached = cachedIpsFor(call.client.get());
  const bool passCached = serverMode != 1 && !cached.empty();
  const int state = client_connect(call.client.get(), connectType, serverParam.c_str(), serverMode,
                                   passCached ? cached.c_str() : nullptr);
  // Only an online client gets a read loop, which takes over the call's reference. In other states
  // the reference stays in `call`, and HeldCall::run drops it.
  if (state == CONNECT_STATUS_ONLINE) startReadLoop(call.state, std::move(call.client));
  return int32_t{state};
}

}  // namespace peer_link
