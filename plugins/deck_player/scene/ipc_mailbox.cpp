#include "ipc_mailbox.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "ipc/ipc_transport.h"

namespace deck_player {

struct IpcMailbox::Core {
  struct Slot {
    std::vector<uint8_t> payload;
    Sessions sessions;
    bool pending = false;
  };

  void SendLoop();

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool senderStarted = false;
  Slot slots[2];  // 0: shared-texture descriptors, 1: CPU frames
  uint64_t replaced = 0;
};

IpcMailbox::IpcMailbox() : core_(std::make_shared<Core>()) {}

void IpcMailbox::Post(std::vector<uint8_t> payload, Sessions sessions, bool shared) {
  Sessions replaced;  // let go outside the lock
  bool startSender = false;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    Core::Slot& slot = core_->slots[shared ? 0 : 1];
    if (slot.pending) ++core_->replaced;
    slot.payload = std::move(payload);
    replaced = std::move(slot.sessions);
    slot.sessions = std::move(sessions);
    slot.pending = true;
    startSender = !std::exchange(core_->senderStarted, true);
  }
  // The thread holds the core, never the mailbox: it is let go, not joined.
  if (startSender) std::thread([core = core_] { core->SendLoop(); }).detach();
  core_->wake.notify_one();
}

void IpcMailbox::Stop() {
  Core::Slot emptied[2];  // sessions are let go outside the lock
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    for (int i = 0; i < 2; ++i) {
      emptied[i] = std::move(core_->slots[i]);
      core_->slots[i] = Core::Slot{};
    }
  }
  core_->wake.notify_all();
}

uint64_t IpcMailbox::Replaced() const {
  std::lock_guard lock(core_->mutex);
  return core_->replaced;
}

void IpcMailbox::Core::SendLoop() {
  for (;;) {
    Slot taken[2];
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [this] { return stopping || slots[0].pending || slots[1].pending; });
      if (stopping) return;
      for (int i = 0; i < 2; ++i) {
        if (!slots[i].pending) continue;
        taken[i] = std::move(slots[i]);
        slots[i] = Slot{};
      }
    }
    // Descriptors first, then CPU frames; each session gets the payload under its own id. A stop
    // meanwhile ends the round at the next session.
    for (Slot& slot : taken) {
      if (!slot.pending) continue;
      for (auto& session : slot.sessions) {
        {
          std::lock_guard lock(mutex);
          if (stopping) return;
        }
        if (session && session->GetState() == ipc::kOpen)
          session->SendBinary(slot.payload, session->GetInfo().sessionId);
      }
    }
  }
}

}  // namespace deck_player
