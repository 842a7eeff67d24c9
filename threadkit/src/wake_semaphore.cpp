#include "threadkit/wake_semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>

namespace threadkit {

namespace {

// state_: the top waiter's slot number (0: none) in bits 0-15, the counts in bits 16-39 and the
// change number in bits 40-63. Counts are given to waiters first, so both are never non-zero.
constexpr uint64_t kTopBits = 16, kCountBits = 24;
constexpr uint64_t kTopMask = (uint64_t(1) << kTopBits) - 1;
constexpr uint64_t kCountMask = (uint64_t(1) << kCountBits) - 1;
constexpr uint32_t kSlots = uint32_t(kTopMask);

uint32_t topOf(uint64_t s) { return uint32_t(s & kTopMask); }
uint64_t countOf(uint64_t s) { return (s >> kTopBits) & kCountMask; }
uint64_t next(uint64_t s, uint32_t top, uint64_t count) {
  const uint64_t change = (s >> (kTopBits + kCountBits)) + 1;
  return change << (kTopBits + kCountBits) | count << kTopBits | top;
}

// A waiting thread: the word it sleeps on, the slot below it on a semaphore's stack, and the next
// free slot while it is free. A thread holds a slot only while it waits: it takes no memory of
// its own (a thread-local one would make each idle worker an allocator arena).
struct Slot {
  std::atomic<uint32_t> woken{0};
  std::atomic<uint32_t> below{0};
  std::atomic<uint32_t> nextFree{0};
};
Slot g_slots[kSlots];
// The free slots as a stack: the top's number in bits 0-15, a change number above.
std::atomic<uint64_t> g_free{0};
std::atomic<uint32_t> g_made{0};

uint32_t takeSlot() {
  uint64_t head = g_free.load(std::memory_order_acquire);
  for (;;) {
    const uint32_t top = topOf(head);
    if (top == 0) {
      const uint32_t made = g_made.fetch_add(1) + 1;
      if (made > kSlots) std::terminate();  // 65535 threads waiting at once
      return made;
    }
    const uint32_t below = g_slots[top - 1].nextFree.load(std::memory_order_relaxed);
    if (g_free.compare_exchange_weak(head, ((head >> kTopBits) + 1) << kTopBits | below, std::memory_order_acq_rel))
      return top;
  }
}

void giveSlot(uint32_t number) {
  uint64_t head = g_free.load(std::memory_order_acquire);
  do {
    g_slots[number - 1].nextFree.store(topOf(head), std::memory_order_relaxed);
  } while (
      !g_free.compare_exchange_weak(head, ((head >> kTopBits) + 1) << kTopBits | number, std::memory_order_acq_rel));
}

void sleepWhileZero(std::atomic<uint32_t>& word) {
  while (word.load(std::memory_order_acquire) == 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void wake(std::atomic<uint32_t>& word) {
  word.store(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

WakeSemaphore::WakeSemaphore(unsigned initial) : state_(uint64_t(initial) << kTopBits) {
  if (initial > kCountMask) std::terminate();
}

void WakeSemaphore::release(std::ptrdiff_t count) {
  for (; count > 0; --count) {
    uint64_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t top = topOf(s);
      if (top == 0) {
        if (countOf(s) == kCountMask) std::terminate();  // as the system's semaphore past its most
        if (state_.compare_exchange_weak(s, next(s, 0, countOf(s) + 1), std::memory_order_acq_rel)) break;
        continue;
      }
      // A stale slot below (the top popped and pushed again meanwhile) fails the exchange: the
      // change number moved.
      Slot& waiter = g_slots[top - 1];
      const uint32_t below = waiter.below.load(std::memory_order_relaxed);
      if (state_.compare_exchange_weak(s, next(s, below, 0), std::memory_order_acq_rel)) {
        wake(waiter.woken);
        break;
      }
    }
  }
}

void WakeSemaphore::acquire() {
  uint32_t mine = 0;
  uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (countOf(s) > 0) {
      if (state_.compare_exchange_weak(s, next(s, topOf(s), countOf(s) - 1), std::memory_order_acq_rel)) {
        if (mine) giveSlot(mine);
        return;
      }
      continue;
    }
    if (!mine) mine = takeSlot();
    Slot& slot = g_slots[mine - 1];
    slot.woken.store(0, std::memory_order_relaxed);
    slot.below.store(topOf(s), std::memory_order_relaxed);
    if (state_.compare_exchange_weak(s, next(s, mine, 0), std::memory_order_acq_rel)) {
      sleepWhileZero(slot.woken);
      giveSlot(mine);
      return;
    }
  }
}

size_t WakeSemaphore::waiters() const {
  size_t n = 0;
  for (uint32_t top = topOf(state_.load(std::memory_order_acquire)); top != 0 && n < kSlots; ++n)
    top = g_slots[top - 1].below.load(std::memory_order_relaxed);
  return n;
}

}  // namespace threadkit
