// Send pacing: the per-round byte budget from an estimated rate, the probing cycle, back-off on
// repeated bases, peer-guided rates, floors, and the session close rules checked each second.
#include <algorithm>

#include "p2p/qv_cgt/cgt_internal.h"

using namespace cgt;

namespace {

// 512 KB/s: the first estimate, the value that reset_rates returns to, and the lowest rate while
// few packets wait.
constexpr uint32_t kStartRate = 524288;
// 50 KB/s, the lowest rate once 50 or more packets are counted as queued or unacknowledged.
constexpr uint32_t kFloorRate = 51200;

// a * num / den on 64 bits, so that rates past 34 MB/s do not wrap; clamped to 32 bits.
uint32_t scale(uint64_t a, uint64_t num, uint64_t den) {
  uint64_t r = a * num / den;
  return r > 0xffffffffu ? 0xffffffffu : uint32_t(r);
}

// rate_byte packs two values: the history index in the upper four bits and the rate state in bits
// 1 to 3. 0x32 means index 3, state 1. The setters leave the other bits alone.
uint8_t history_index(const qv_cgt* c) { return c->rate_byte >> 4; }
void set_history_index(qv_cgt* c, uint8_t i) { c->rate_byte = uint8_t((c->rate_byte & 0x0f) | (i << 4)); }
uint8_t rate_state(const qv_cgt* c) { return (c->rate_byte >> 1) & 0x07; }
void set_rate_state(qv_cgt* c, uint8_t s) { c->rate_byte = uint8_t((c->rate_byte & ~0x0e) | ((s & 0x07) << 1)); }

// A ring of ten rates: after slot 9 the index returns to 0 and the oldest value is overwritten.
void push_history(qv_cgt* c, uint32_t v) {
  uint8_t i = history_index(c);
  c->rate_history[i] = v;
  set_history_index(c, uint8_t((i + 1) % 10));
}

void reset_rates(qv_cgt* c) {
  st(c->target_rate, kStartRate);
  st(c->bw_estimate, kStartRate);
  for (uint32_t& h : c->rate_history) h = kStartRate;
}

// Weighs the midpoint m of estimate and target against the midpoint p of the peer's two rates,
// capped at 1.3 times b. With est and target 1000 and a and b 500, 600 exceeds 500, so the rate is
// 800, which the cap lowers to 650.
uint32_t blend(uint32_t est, uint32_t target, uint32_t a, uint32_t b) {
  uint32_t m = uint32_t((uint64_t(est) + target) / 2);
  uint32_t p = uint32_t((uint64_t(a) + b) / 2);
  uint32_t rate = scale(m, 3, 5) > p ? scale(m, 4, 5) : uint32_t((uint64_t(m) + p) / 2);
  uint32_t cap = scale(b, 130, 100);
  return rate > cap ? cap : rate;
}

// Step 1: whether anything waits, with the packet counts the floors and the result use.
bool scan_queues(qv_cgt* c, int* queued, int* unacked_count) {
  bool data = ld(c->tcp_pending) > 0 || has(c->extra, QV_CGT_X_ANSWER);
  const int n = channels(c);
  // The last turn looks at the unacknowledged packets, whose lock is the transport lock. The loop
  // stops at the first sign of data, so the counts cover only the queues visited until then.
  for (int i = 0; i <= n && !data && active(c); ++i) {
    auto& q = c->snd_queues[i];
    std::lock_guard lock(q.lock);
    if (i < n) {
      *queued += q.count;
    } else {
      *unacked_count += q.count;
      if (c->acks && ld(c->acks->count) > 0) data = true;
    }
    if (q.count > 0) data = true;
  }
  return data;
}

// Step 5: once a second, the traffic report and the three close rules.
bool second_tick(qv_cgt* c, uint64_t now) {
  // Returns false only when it has closed the session; the caller must then stop the round.
  if (c->last_second + 1000 >= now) return true;
  qv_cgt_host* s = c->session;
  s->second_tick(c->cur_rate);
  const uint64_t received = ld(c->pkts_received), dups = ld(c->dups_received);
  // 710 duplicates in 1000 packets give 71 and close the session; 700 give 70 and do not.
  const bool dup_flood = received && dups * 100 / received > 70;
  if (s->tcp_link_silent(now) || ld(c->peer_loss) >= 70 || dup_flood) {
    if (s->tcp_open()) s->tcp_drop();
    close_session(c, -13, "12s alive need close");
    return false;
  }
  c->last_second = now;
  return true;
}

// Step 6: the 100 ms tick of the estimator.
void tenth_tick(qv_cgt* c, uint64_t now) {
  if (c->last_tick + 100 >= now) return;
  const uint32_t acked = ld(c->acked_in_tick);
  const uint32_t est = ld(c->bw_estimate);
  // More was sent than the budget allowed, so the rate was limited by pacing and not by a lack of
  // data. Only then do the acknowledged bytes serve as a sample of the link.
  if (c->round_bytes > c->round_budget && acked != 0) {
    rate_sample(c, acked, uint32_t(now - c->last_tick));
    st(c->bytes_since_sample, 0u);
    c->last_sample = now;
  } else if (c->last_sample + 10000 < now) {
    // Ten seconds without a sample: the bytes are divided by ten to give a rate per second.
    // 3000000 bytes give 300000, below the start rate, so a higher estimate is dropped.
    uint32_t since = ld(c->bytes_since_sample) / 10;
    if (since < kStartRate && est > kStartRate) reset_rates(c);
    st(c->bytes_since_sample, 0u);
    c->last_sample = now;
  } else if (c->round_bytes && c->cur_rate && acked) {
    push_history(c, std::min(est, c->cur_rate));
  }

  if (rate_state(c) == 1) {
    // Back-off lasts twice the smallest round trip, held between 50 and 200 ms: 40 gives 80, 10
    // gives 50. When it ends, probing resumes in the same tick.
    uint64_t hold = std::min<uint64_t>(std::max<uint64_t>(2ull * ld(c->min_rtt), 50), 200);
    if (c->backoff_start + hold < now) set_rate_state(c, 0);
  }
  if (rate_state(c) == 0) {
    const uint32_t e = ld(c->bw_estimate);
    const uint8_t step = c->step_byte & 0x0f;
    // Probing runs in a cycle of eight ticks: step 0 tries 125% of the estimate, step 4 falls to
    // 75%, the others use it unchanged. For 400000 that is 500000, 300000 and 400000.
    st(c->target_rate, step == 0 ? scale(e, 125, 100) : step == 4 ? scale(e, 75, 100) : e);
    c->step_byte = uint8_t((c->step_byte & 0xf0) | ((step + 1) % 8));
    // The third repeat of a base starts the back-off and replaces the target just chosen with 75%
    // of the estimate.
    if (ld(c->repeated_base) == 3) {
      set_rate_state(c, 1);
      c->backoff_start = now;
      st(c->target_rate, scale(e, 75, 100));
    }
  }
  c->last_tick = now;
  std::atomic_ref<uint32_t>(c->acked_in_tick).store(0, std::memory_order_relaxed);
}

// Step 7: the peer-guided rate and its low-rate phase.
uint32_t guided_rate(qv_cgt* c, uint64_t now, uint32_t rate) {
  const uint32_t a = ld(c->peer_rate_a), b = ld(c->peer_rate_b);
  const uint8_t loss = ld(c->peer_loss);
  const uint32_t est = ld(c->bw_estimate), target = ld(c->target_rate);
  // The peer's figures steer the rate only with a loss of 4 or more, a known b, and the two
  // seconds after an idle spell over.
  if (loss >= 4 && b != 0 && c->holdoff_end < now) {
    rate = blend(est, target, a, b);
    // A zero gate means that no cycle is running. The first lossy round opens a wait of 500 ms,
    // and if loss is still seen after it the low-rate phase runs for a second.
    if (c->low_rate_gate == 0) {
      clear_bits(c->extra, QV_CGT_X_LOW_RATE);
      c->low_rate_gate = now + 500;
      c->low_rate_end = 0;
    } else if (c->low_rate_gate < now && !has(c->extra, QV_CGT_X_LOW_RATE)) {
      set_bits(c->extra, QV_CGT_X_LOW_RATE);
      c->low_rate_end = now + 1000;
    }
    // Heavy loss skips the wait and extends the phase with every such round.
    if (loss >= 10) {
      set_bits(c->extra, QV_CGT_X_LOW_RATE);
      c->low_rate_end = now + 1000;
    }
    if (has(c->extra, QV_CGT_X_LOW_RATE)) {
      if (c->low_rate_end > now) {
        const int ahead = int(ld(c->curr_seq)) - int(ld(c->rmt_nt_seq));
        rate = ahead < 200 ? b : uint32_t((uint64_t(a) + b) / 2);
      } else {
        clear_bits(c->extra, QV_CGT_X_LOW_RATE);
        c->low_rate_gate = 0;
        c->low_rate_end = 0;
      }
    }
  } else if (!has(c->extra, QV_CGT_X_LAN) && (b & ~1023u) > kStartRate) {
    // Without that loss, a peer off the LAN still guides the rate when its b is 525312 or more,
    // the first whole KB above the start rate.
    rate = blend(est, target, a, b);
  }
  return rate;
}

}  // namespace

namespace cgt {

void rate_sample(qv_cgt* c, uint32_t acked, uint32_t elapsed) {
  if (acked == 0 || elapsed == 0) return;
  // Bytes per second: 60000 bytes in 120 ms give 500000.
  uint32_t r = scale(acked, 1000, elapsed);
  const uint32_t a = ld(c->peer_rate_a), b = ld(c->peer_rate_b);
  // A sample below 80% of the peer's rate a is dropped and does not enter the history.
  if (a != 0 && r < scale(a, 8, 10)) return;
  if (!has(c->extra, QV_CGT_X_LAN) && b / 1024 > 250) {
    if (b / 1024 > 666)
      r = std::min(r, scale(b, 140, 100));
    else if (ld(c->peer_loss) >= 4)
      r = std::min(r, scale(b, 150, 100));
    else
      r = std::min(r, scale(b, 3, 1));
  }
  push_history(c, r);
  // The highest of the ten samples counts, so a single slow one does not lower the estimate until
  // the fast ones have been overwritten.
  uint32_t top = *std::max_element(std::begin(c->rate_history), std::end(c->rate_history));
  uint32_t est = std::max(top, scale(b, 120, 100));
  st(c->bw_estimate, est);
  st(c->target_rate, scale(est, 120, 100));
}

}  // namespace cgt

// Runs once per send round. It sets the round's byte budget and returns how many packets may be
// sent, with 0 when nothing waits or the session was closed.
int _cgt_cacu_snd_bw(qv_cgt* c, uint64_t now, uint32_t round_ms) {
  int queued = 0, unacked_count = 0;
  const bool data = scan_queues(c, &queued, &unacked_count);
  if (data)
    set_bits(c->extra, QV_CGT_X_HAS_DATA);
  else
    clear_bits(c->extra, QV_CGT_X_HAS_DATA);
  if (!data) {
    set_bits(c->flags, QV_CGT_F_IDLE);
    st(c->round_bytes, 0u);
    // With a budget of zero _cgt_wants_send stays false while the transport is idle.
    st(c->round_budget, 0u);
    return 0;
  }

  qv_cgt_host* s = c->session;
  const uint8_t rmt_full = ld(c->rmt_cnl_full);
  const uint64_t full_since = ld(c->peer_full_since);
  if (rmt_full && full_since && full_since + 20000 < now) {
    logf(
        c,
        "{remly ver=%d _cgt_cacu_snd_bw() sess=%d aid=%u rmt_cnl_full=%d long time 120s rmt buff full,neend disconnect}",
        s->engine_version(), s->session_id(), s->session_aid(), int(rmt_full));
    close_session(c, -15, "long time 120s rmt buff full,neend disconnect");
    return 0;
  }

  if (has(c->flags, QV_CGT_F_IDLE)) {
    clear_bits(c->flags, QV_CGT_F_IDLE);
    // After a minute without a sample the old round-trip and rate figures are discarded. A shorter
    // pause keeps them.
    if (c->last_sample + 60000 < now) {
      set_rate_state(c, 0);
      {
        std::lock_guard lock(transport_lock(c));  // the acknowledgement path keeps these
        st(c->rto, uint16_t(1000));
        c->srtt = 200;
        c->rttvar = 100;
        st(c->min_rtt, uint16_t(200));
      }
      reset_rates(c);
      c->last_sample = now;
    }
    c->holdoff_end = now + 2000;
  }

  if (!second_tick(c, now)) return 0;
  tenth_tick(c, now);

  uint32_t rate = guided_rate(c, now, ld(c->target_rate));

  const uint32_t b = ld(c->peer_rate_b);
  if (b > c->peak_peer_rate) {
    c->peak_peer_rate = b;
    c->peak_time = now;
  }
  // If the peer's rate has fallen below two thirds of its peak for over a second, one round is
  // sent at the peak rate. With a peak of 900000 this applies below 600000.
  if (c->peak_time + 1000 < now && b < scale(c->peak_peer_rate, 2, 3)) {
    rate = c->peak_peer_rate;
    c->peak_time = now;
  }

  if (queued < 50 && unacked_count < 50 && rate < kStartRate)
    rate = kStartRate;
  else if ((rate & ~1023u) < kFloorRate)
    rate = kFloorRate;
  c->cur_rate = rate;

  st(c->round_bytes, 0u);
  // The rate's share for this round: 524288 over 10 ms gives 5242 bytes.
  const uint32_t budget = scale(rate, round_ms, 1000);
  st(c->round_budget, budget);
  // No channel packet was counted, so the answer is 1 if TCP bytes are still to be written and 0
  // otherwise.
  if (queued == 0) return ld(c->tcp_pending) > 0 ? 1 : 0;
  // The added one lets a packet through even when the budget is smaller than a fragment.
  return std::min<int>(queued, int(budget / QV_CGT_FRAG_SIZE + 1));
}
