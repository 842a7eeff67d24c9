/*
 * Keeps the registry of live handles and decides whether a pool task may still reply. Registry
 * access is guarded by one mutex, the open replies by another, and a shared gate orders posting
 * against closing. Taking a handle out and dropping its reference are separate steps: remove()
 * does the first, and its caller must see to the second.
 */
#include "plugin_state.h"

#include "client/client_connect.h"
#include "threadkit/main_thread_runner.h"

namespace peer_link {

bool PluginState::isLive(ClientHandle handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registry_.contains(handle);
}

void PluginState::add(ClientHandle handle) {
  // 0 stands for no client, so it must never test as live.
  if (handle == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  registry_.insert(handle);
}

// Of several callers racing for one handle, exactly one gets true, and that one owes the drop of
// the registry's reference.
bool PluginState::remove(ClientHandle handle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (registry_.erase(handle) == 0) return false;
  }
  // The registry's reference is still held: the record is valid. From here no other plugin
  // finds the client by its handle.
  client_retire(toClient(handle));
  return true;
}

std::vector<ClientHandle> PluginState::handles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {registry_.begin(), registry_.end()};
}

void PluginState::sendConnectEvent(ClientHandle handle, int32_t state) {
  if (connectSink) connectSink->success(toolkit::EncodableList{handle, state});
}

void PluginState::sendCommandEvent(ClientHandle handle, int32_t command, std::vector<uint8_t> data) {
  if (commandSink) commandSink->success(toolkit::EncodableList{handle, command, std::move(data)});
}

void PluginState::holdReply(const std::shared_ptr<toolkit::MethodResult>& result, std::string cancelMessage,
                            std::string cancelDetails) {
  std::lock_guard<std::mutex> lock(heldMutex_);
  // Those answered and let go are forgotten here, so the list stays as long as the calls in flight.
  std::erase_if(held_, [](const HeldReply& h) { return h.result.expired(); });
  held_.push_back({result, std::move(cancelMessage), std::move(cancelDetails)});
}

bool PluginState::postReply(std::function<void()> answer) {
  // Held across both the test and the post, so close() cannot slip in between. Posts share the
  // lock and do not block each other.
  std::shared_lock lock(postGate_);
  if (closing.load()) return false;
  runOnMainThread(std::move(answer));
  return true;
}

void PluginState::close() {
  {
    std::unique_lock lock(postGate_);
    // The exclusive lock waits for posts under way; later ones see the flag and are refused.
    closing.store(true);
  }
  std::vector<HeldReply> held;
  {
    std::lock_guard<std::mutex> lock(heldMutex_);
    // Swapped out so the errors are sent without holding the lock.
    held.swap(held_);
  }
  for (const HeldReply& h : held)
    if (std::shared_ptr<toolkit::MethodResult> result = h.result.lock(); result && !result->answered())
      result->error("-1", h.message, h.details);
}

namespace {

// Runs `dropped` when destroyed before `work` ran.
class UiWork {
 public:
  UiWork(std::function<void()> work, std::function<void()> dropped)
      : work_(std::move(work)), dropped_(std::move(dropped)) {}
  ~UiWork() {
    if (dropped_) dropped_();
  }
  void run() {
    // Cleared first, so the destructor does not run `dropped` as well.
    dropped_ = nullptr;
    work_();
  }

 private:
  std::function<void()> work_;
  std::function<void()> dropped_;
};

}  // namespace

void postToUiThread(std::function<void()> work, std::function<void()> dropped) {
  // Shared because std::function may copy the closure; `dropped` runs only when the last copy goes
  // without having run.
  auto held = std::make_shared<UiWork>(std::move(work), std::move(dropped));
  runOnMainThread([held] { held->run(); });
}

// Call only after remove() returned true. The same closure serves as work and as fallback, so the
// reference is dropped once either way.
void dropRegistryReferenceLater(ClientHandle handle) {
  auto drop = [handle] {
    ClientRef registry = ClientRef::adopt(handle);
    client_disconnect(registry.get());
  };
  postToUiThread(drop, drop);
}

}  // namespace peer_link
