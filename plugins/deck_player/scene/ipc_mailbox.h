#pragma once
// A renderer's way out to scene-sharing consumers: two one-frame slots (shared-texture
// descriptors and CPU frames) and a sender thread of its own. The render thread only swaps a
// payload into a slot; a slow or stuck consumer delays the sender alone. A newer frame replaces an
// unsent one of the same kind (counted); the two kinds never replace each other.
#include <cstdint>
#include <memory>
#include <vector>

namespace ipc {
class IpcSession;
}

namespace deck_player {

class IpcMailbox {
 public:
  using Sessions = std::vector<std::shared_ptr<ipc::IpcSession>>;

  IpcMailbox();
  ~IpcMailbox() { Stop(); }
  IpcMailbox(const IpcMailbox&) = delete;
  IpcMailbox& operator=(const IpcMailbox&) = delete;

  // Any thread. The first post starts the sender thread; after Stop a post is dropped.
  void Post(std::vector<uint8_t> payload, Sessions sessions, bool shared);
  // Empties both slots and lets the sender go without waiting for it: a send already under way to
  // a stalled consumer finishes (or times out) on the sender's own thread, which then ends. Never
  // blocks on a consumer, so the graphics and UI threads may call it.
  void Stop();
  // Frames replaced before they were sent.
  uint64_t Replaced() const;

 private:
  struct Core;  // shared with the sender thread, which may outlive the mailbox
  std::shared_ptr<Core> core_;
};

}  // namespace deck_player
