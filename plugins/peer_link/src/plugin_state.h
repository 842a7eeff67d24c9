#pragma once
// What the plugin shares with its pool tasks and with the work it posts to the UI thread: the
// registry of live client handles, the closing flag and the two event sinks. Tasks and posted
// work hold it by shared pointer, so none of them ever touches a destroyed plugin.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/peer_client.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

namespace peer_link {

// A client handle: the address of a PeerClient as a 64-bit integer; 0 is no client.
using ClientHandle = int64_t;

inline PeerClient* toClient(ClientHandle handle) {
  return reinterpret_cast<PeerClient*>(static_cast<uintptr_t>(handle));
}
inline ClientHandle toHandle(const PeerClient* client) {
  return static_cast<ClientHandle>(reinterpret_cast<uintptr_t>(client));
}

// One counted reference to a client: dropped (client_release_for_traffic) when it leaves scope,
// unless handed on with release(). Move-only; where a drop must come before a reply or an event,
// reset() says so.
class ClientRef {
 public:
  ClientRef() = default;
  // A new reference (client_retain).
  static ClientRef retain(PeerClient* client) {
    client_retain(client);
    return ClientRef(client);
  }
  // A reference already held (the registry's, a read loop's) taken over.
  static ClientRef adopt(PeerClient* client) { return ClientRef(client); }
  static ClientRef adopt(ClientHandle handle) { return ClientRef(toClient(handle)); }
  ClientRef(ClientRef&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}
  ClientRef& operator=(ClientRef&& other) noexcept {
    if (this != &other) {
      reset();
      client_ = std::exchange(other.client_, nullptr);
    }
    return *this;
  }
  ClientRef(const ClientRef&) = delete;
  ClientRef& operator=(const ClientRef&) = delete;
  ~ClientRef() { reset(); }

  PeerClient* get() const { return client_; }
  explicit operator bool() const { return client_ != nullptr; }
  // Hands the reference on: the caller now owns it.
  PeerClient* release() { return std::exchange(client_, nullptr); }
  void reset() {
    if (PeerClient* client = std::exchange(client_, nullptr)) client_release_for_traffic(client);
  }

 private:
  explicit ClientRef(PeerClient* client) : client_(client) {}
  PeerClient* client_ = nullptr;
};

class PluginState {
 public:
  // Any thread; each takes the registry lock and calls no client function under it.
  bool isLive(ClientHandle handle) const;
  void add(ClientHandle handle);  // 0 is never registered
  // True when this call took it out; the client is then retired (client_retire) for every
  // other user of the handle, its record kept by the registry's reference until that is dropped.
  bool remove(ClientHandle handle);
  std::vector<ClientHandle> handles() const;

  std::atomic<bool> closing{false};  // set by close()

  // Replies of calls handed to the pool. Each is held from the hand-over; close() answers those
  // still open with their cancel error while the messenger is still there, and from then on no
  // reply of this plugin is posted: nothing of it runs on a UI thread that may be gone.
  void holdReply(const std::shared_ptr<toolkit::MethodResult>& result, std::string cancelMessage,
                 std::string cancelDetails);  // UI thread
  // Any thread. Posts `answer` to the UI thread unless the plugin has closed (false, dropped).
  bool postReply(std::function<void()> answer);
  void close();  // UI thread, when the plugin goes

  // UI thread only. An event without a listener is dropped.
  void sendConnectEvent(ClientHandle handle, int32_t state);
  void sendCommandEvent(ClientHandle handle, int32_t command, std::vector<uint8_t> data);
  std::unique_ptr<toolkit::EventSink> connectSink;
  std::unique_ptr<toolkit::EventSink> commandSink;

 private:
  struct HeldReply {
    std::weak_ptr<toolkit::MethodResult> result;
    std::string message;
    std::string details;
  };
  mutable std::mutex mutex_;
  std::unordered_set<ClientHandle> registry_;
  std::shared_mutex postGate_;  // shared by posts, exclusive for closing
  std::mutex heldMutex_;
  std::vector<HeldReply> held_;
};

// Posts `work` to the UI thread. When the UI thread never runs it (no runner installed, engine
// gone), `dropped` runs instead, wherever the work is let go, so references are never leaked.
void postToUiThread(std::function<void()> work, std::function<void()> dropped);

// Pool side of taking a handle out of the registry: the registry's own reference is dropped on
// the UI thread (after a disconnect), where every liveness test and retain happens.
void dropRegistryReferenceLater(ClientHandle handle);

}  // namespace peer_link
