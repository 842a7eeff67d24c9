/*
 * Decides the fate of each offered datagram and keeps the survivors in a queue ordered by due
 * time. push makes the random choices, asks departure when the rate-limited link will have sent
 * the bytes, and queues the result; pop_due and next_due then serve the caller's loop. No clock is
 * read and no lock is taken here, so callers pass the time in and must not call from two threads
 * at once.
 */
#include "impair.h"

#include <limits>

namespace lossy {

ImpairedPath::ImpairedPath(const Impairment& cfg) : cfg_(cfg), rng_(cfg.seed) {}

bool ImpairedPath::chance(double pct) {
  // A zero percentage takes no draw, so switching one impairment on shifts the random sequence of
  // the others under the same seed.
  if (pct <= 0) return false;
  return std::uniform_real_distribution<double>(0, 100)(rng_) < pct;
}

uint64_t ImpairedPath::departure(uint64_t now_ms, size_t len, bool* overflow) {
  *overflow = false;
  if (cfg_.rate_bps == 0) return now_ms;
  double start = link_free_ms_ > double(now_ms) ? link_free_ms_ : double(now_ms);
  if (start - double(now_ms) > cfg_.queue_ms) {
    *overflow = true;
    return now_ms;
  }
  // 1500 bytes at 100000 bytes per second take 15 ms: two sent at 1000 on an idle link leave at
  // 1015 and 1030.
  link_free_ms_ = start + double(len) * 1000.0 / double(cfg_.rate_bps);
  return uint64_t(link_free_ms_);
}

void ImpairedPath::push(uint64_t now_ms, const uint8_t* data, size_t len) {
  ++counters_.offered;
  // Every decision draws from the generator in the same order, so a seed replays exactly.
  const bool drop = chance(cfg_.loss_pct);
  const bool dup = chance(cfg_.dup_pct);
  const bool hold = chance(cfg_.reorder_pct);
  const uint32_t jitter = cfg_.jitter_ms ? uint32_t(rng_() % (cfg_.jitter_ms + 1)) : 0;
  // Leaving before departure() means a lost datagram uses no link time.
  if (drop) {
    ++counters_.dropped;
    return;
  }
  bool overflow;
  uint64_t due = departure(now_ms, len, &overflow) + cfg_.delay_ms + jitter;
  if (overflow) {
    ++counters_.dropped;
    return;
  }
  if (hold) {
    ++counters_.reordered;
    due += cfg_.reorder_ms;
  }
  std::vector<uint8_t> bytes(data, data + len);
  if (dup) {
    ++counters_.duplicated;
    queue_.push(Datagram{due, order_++, bytes});
  }
  queue_.push(Datagram{due, order_++, std::move(bytes)});
}

size_t ImpairedPath::pop_due(uint64_t now_ms, std::vector<std::vector<uint8_t>>& out) {
  size_t n = 0;
  while (!queue_.empty() && queue_.top().due_ms <= now_ms) {
    // Only bytes is moved out; due_ms and order stay intact for the comparisons pop() makes.
    out.push_back(std::move(const_cast<Datagram&>(queue_.top()).bytes));
    queue_.pop();
    ++n;
  }
  counters_.delivered += n;
  return n;
}

uint64_t ImpairedPath::next_due() const {
  return queue_.empty() ? std::numeric_limits<uint64_t>::max() : queue_.top().due_ms;
}

}  // namespace lossy
