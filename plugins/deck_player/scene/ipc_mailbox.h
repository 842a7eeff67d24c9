#pragma once
// A renderer's way out to scene-sharing consumers: two one-frame slots (shared-texture
// descriptors and CPU frames) and a sender thread of its own. The render thread only swaps a
// payload into a slot; a slow or stuck consumer delays the sender alone. A newer frame replaces an
// unsent one of the same kind (counted); the two kinds never replace each other.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ipc {
class IpcSession;
}

namespace deck_player {

class IpcMailbox {
 public:
  using Sessions = std::vector<std::shared_ptr<ipc::IpcSession>>;

  IpcMailbox() = default;
  ~IpcMailbox() { Stop(); }
  IpcMailbox(const IpcMailbox&) = delete;
  IpcMailbox& operator=(const IpcMailbox&) = delete;

  // Any thread. The first post starts the sender thread; after Stop a post is dropped.
  void Post(std::vector<uint8_t> payload, Sessions sessions, bool shared);
  // Empties both slots and joins the sender thread. Not from the sender thread.
  void Stop();
  // Frames replaced before they were sent.
  uint64_t Replaced() const;

 private:
  struct Slot {
    std::vector<uint8_t> payload;
    Sessions sessions;
    bool pending = false;
  };
  void SendLoop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread sender_;
  Slot slots_[2];  // 0: shared-texture descriptors, 1: CPU frames
  uint64_t replaced_ = 0;
};

}  // namespace deck_player
