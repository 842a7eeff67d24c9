#pragma once
// The one way the media plugin turns a client handle into a client. A handle comes from outside
// (a method's argument, a device made for it) and may never have been made, or may have been
// destroyed since: it is looked up among the P2P units' live clients, and the reference found is
// held for as long as this object lives, so the record (and its address) stays the same client
// for the whole use.
#include <cstdint>
#include <utility>

#include "client/peer_client.h"

namespace deck_player {

class PeerClientRef {
 public:
  PeerClientRef() = default;
  // Empty when the handle names no live client.
  static PeerClientRef Find(int64_t handle) {
    PeerClientRef found;
    found.client_ = client_acquire_live(handle, &found.identity_);
    return found;
  }
  PeerClientRef(PeerClientRef&& other) noexcept
      : client_(std::exchange(other.client_, nullptr)), identity_(std::exchange(other.identity_, 0)) {}
  PeerClientRef& operator=(PeerClientRef&& other) noexcept {
    if (this != &other) {
      reset();
      client_ = std::exchange(other.client_, nullptr);
      identity_ = std::exchange(other.identity_, 0);
    }
    return *this;
  }
  PeerClientRef(const PeerClientRef&) = delete;
  PeerClientRef& operator=(const PeerClientRef&) = delete;
  ~PeerClientRef() { reset(); }

  explicit operator bool() const { return client_ != nullptr; }
  PeerClient* get() const { return client_; }
  // Never the same for two clients of one process, whatever their addresses.
  uint64_t identity() const { return identity_; }
  // Hands the reference on: the caller drops it with client_release_for_traffic.
  PeerClient* release() {
    identity_ = 0;
    return std::exchange(client_, nullptr);
  }
  void reset() {
    identity_ = 0;
    if (PeerClient* client = std::exchange(client_, nullptr)) client_release_for_traffic(client);
  }

 private:
  PeerClient* client_ = nullptr;
  uint64_t identity_ = 0;
};

}  // namespace deck_player
