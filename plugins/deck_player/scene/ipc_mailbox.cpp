#include "ipc_mailbox.h"

#include "ipc/ipc_transport.h"

namespace deck_player {

void IpcMailbox::Post(std::vector<uint8_t> payload, Sessions sessions, bool shared) {
  Sessions replaced;  // let go outside the lock
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    Slot& slot = slots_[shared ? 0 : 1];
    if (slot.pending) ++replaced_;
    slot.payload = std::move(payload);
    replaced = std::move(slot.sessions);
    slot.sessions = std::move(sessions);
    slot.pending = true;
    if (!sender_.joinable()) sender_ = std::thread([this] { SendLoop(); });
  }
  wake_.notify_one();
}

void IpcMailbox::Stop() {
  std::thread sender;
  Slot emptied[2];  // sessions are let go outside the lock
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int i = 0; i < 2; ++i) {
      emptied[i] = std::move(slots_[i]);
      slots_[i] = Slot{};
    }
    sender = std::move(sender_);
  }
  wake_.notify_all();
  if (sender.joinable()) sender.join();
}

uint64_t IpcMailbox::Replaced() const {
  std::lock_guard lock(mutex_);
  return replaced_;
}

void IpcMailbox::SendLoop() {
  for (;;) {
    Slot taken[2];
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || slots_[0].pending || slots_[1].pending; });
      if (stopping_) return;
      for (int i = 0; i < 2; ++i) {
        if (!slots_[i].pending) continue;
        taken[i] = std::move(slots_[i]);
        slots_[i] = Slot{};
      }
    }
    // Descriptors first, then CPU frames; each session gets the payload under its own id.
    for (Slot& slot : taken) {
      if (!slot.pending) continue;
      for (auto& session : slot.sessions)
        if (session && session->GetState() == ipc::kOpen)
          session->SendBinary(slot.payload, session->GetInfo().sessionId);
    }
  }
}

}  // namespace deck_player
