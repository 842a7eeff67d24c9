#pragma once
// A P2P client made in the test's own process and never connected, destroyed as the P2P plugin
// destroys one: retired, then its creation reference dropped. The handle stays readable after.
#include <cstdint>
#include <string>
#include <utility>

#include "client/peer_client.h"

namespace deck_player {

class MadeClient {
 public:
  explicit MadeClient(const std::string& id) : client_(client_create(id.c_str(), nullptr)) {}
  ~MadeClient() { Destroy(); }
  MadeClient(const MadeClient&) = delete;
  MadeClient& operator=(const MadeClient&) = delete;

  int64_t handle() const { return handle_; }
  void Destroy() {
    if (PeerClient* client = std::exchange(client_, nullptr)) {
      client_retire(client);
      client_release_for_traffic(client);
    }
  }

 private:
  PeerClient* client_;
  int64_t handle_ = int64_t(reinterpret_cast<uintptr_t>(client_));
};

}  // namespace deck_player
