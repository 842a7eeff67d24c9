#pragma once
// Helpers shared by the transport's units; not for callers outside qv_cgt/.
#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "p2p/qv_cgt/cgt_seq.h"
#include "p2p/qv_cgt/qv_cgt.h"

namespace cgt {

// Fields that one thread writes while another reads them without a lock.
template <class T>
inline T ld(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <class T>
inline void st(T& field, T v) {
  std::atomic_ref<T>(field).store(v, std::memory_order_relaxed);
}
inline void set_bits(uint8_t& field, uint8_t bits) {
  std::atomic_ref<uint8_t>(field).fetch_or(bits, std::memory_order_relaxed);
}
inline void clear_bits(uint8_t& field, uint8_t bits) {
  std::atomic_ref<uint8_t>(field).fetch_and(uint8_t(~bits), std::memory_order_relaxed);
}
inline bool has(const uint8_t& field, uint8_t bits) { return (ld(field) & bits) != 0; }

inline bool active(const qv_cgt* c) {
  return (ld(c->flags) & (QV_CGT_F_ACTIVE | QV_CGT_F_INIT)) == (QV_CGT_F_ACTIVE | QV_CGT_F_INIT);
}
inline bool tcp_mode(const qv_cgt* c) { return has(c->flags, QV_CGT_F_TCP); }
inline int channels(const qv_cgt* c) { return ld(c->channel_byte) & 0x0f; }

inline std::mutex& transport_lock(qv_cgt* c) { return c->snd_queues[channels(c)].lock; }
inline qv_cgt_queue<qv_cgt_pkt>& unacked(qv_cgt* c) { return c->snd_queues[channels(c)]; }

// printf-style line to the session's log (at most 1023 characters, like the engine's routine).
void logf(qv_cgt* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Clears active and wakes the readers that wait (none of the transport's locks held).
void deactivate(qv_cgt* c);

// Closes the session from the send or pacing side: inactive, then the session's close, then the
// readers are woken. Woken before the close, a reader would find no status yet and report a
// time-out instead of the session's end.
void close_session(qv_cgt* c, int status, const char* reason);

// Inactive without waking the readers: for closes that wake them once the status is set.
void clear_active(qv_cgt* c);
// Wakes the readers that wait (none of the transport's locks held).
void wake_readers(qv_cgt* c);

// Releases one packet and its fragment.
void free_pkt(qv_cgt* c, qv_cgt_pkt* p);

// Releases one frame with its buffers.
void free_frame(qv_cgt* c, qv_frm* f);

// Acknowledgement processing under the transport lock: one packet (true when it was found),
// and the cumulative base.
bool ack_packet(qv_cgt* c, uint16_t fno, uint16_t seq, uint64_t now);
void ack_base(qv_cgt* c, uint16_t base);

// Writes the 4-byte transport header.
inline void put_header(uint8_t* h, uint16_t word, uint8_t kind, uint8_t mask) {
  cgt_seq::wr16(h, word);
  h[2] = kind;
  h[3] = mask;
}

// Rate sample from acknowledged bytes (pacing).
void rate_sample(qv_cgt* c, uint32_t acked, uint32_t elapsed_ms);

}  // namespace cgt
