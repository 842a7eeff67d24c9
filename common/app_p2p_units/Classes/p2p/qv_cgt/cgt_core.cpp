// Transport record lifetime, frame writing and the counters the engine reads.
#include <cstdio>
#include <cstring>
#include <new>

#include "p2p/qv_cgt/cgt_internal.h"

using namespace cgt_seq;

namespace cgt {

void logf(qv_cgt* c, const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  c->session->log(line);
}

// A waiting reader looks at its list under the list's lock before it waits, so a change made
// before this lock is taken is seen either by that look or after the notification.
void wake_readers(qv_cgt* c) {
  // The receive lists and their locks exist only while this bit is set.
  if (!has(c->flags, QV_CGT_F_INIT)) return;
  for (int i = 0; i < channels(c); ++i) {
    auto& list = c->rcv_lists[i];
    { std::lock_guard lock(list.lock); }
    list.changed.notify_all();
  }
}

void clear_active(qv_cgt* c) { clear_bits(c->flags, QV_CGT_F_ACTIVE); }

void deactivate(qv_cgt* c) {
  clear_active(c);
  wake_readers(c);
}

void close_session(qv_cgt* c, int status, const char* reason) {
  clear_active(c);
  c->session->close(status, reason);
  wake_readers(c);
}

void free_pkt(qv_cgt* c, qv_cgt_pkt* p) {
  c->session->release(p->frag);
  c->session->release(p);
}

void free_frame(qv_cgt* c, qv_frm* f) {
  if (f->pieces) {
    // Rounded up so that a partly filled last piece is released too: one fragment more than a
    // piece holds makes two pieces.
    int n = ((f->total & QV_FRM_COUNT) + QV_CGT_PIECE_FRAGS - 1) / QV_CGT_PIECE_FRAGS;
    for (int i = 0; i < n; ++i) c->session->release(f->pieces[i]);
    c->session->release(f->pieces);
  }
  c->session->release(f->data);
  c->session->release(f->bitmap);
  c->session->release(f);
}

}  // namespace cgt

using namespace cgt;

namespace {

void* calloc_logged(qv_cgt* c, size_t count, size_t size) {
  void* p = c->session->alloc(count, size);
  if (!p) logf(c, "{remly ver=%d _hcalloc() calloc fail size=%d}", c->session->engine_version(), int(count * size));
  return p;
}

void free_pkt_list(qv_cgt* c, qv_cgt_pkt* p) {
  while (p) {
    // Read before the packet is released, since the link lives inside it.
    qv_cgt_pkt* next = p->next;
    free_pkt(c, p);
    p = next;
  }
}

// Frees what _cgt_init made; the queue heads' locks are destroyed with them.
void free_arrays(qv_cgt* c) {
  int n = channels(c);
  if (c->snd_queues) {
    // There is one queue more than there are channels. The last holds the unacknowledged packets,
    // and its lock is the transport lock. _cgt_init constructs all these locks as soon as the
    // array exists, so an array that is not null has locks to destroy.
    for (int i = 0; i <= n; ++i) {
      free_pkt_list(c, c->snd_queues[i].head);
      c->snd_queues[i].lock.~mutex();
    }
    c->session->release(c->snd_queues);
    c->snd_queues = nullptr;
  }
  if (c->rcv_lists) {
    for (int i = 0; i < n; ++i) {
      for (qv_frm* f = c->rcv_lists[i].head; f;) {
        qv_frm* next = f->next;
        free_frame(c, f);
        f = next;
      }
      // The block came from the host's allocator, so releasing it runs no destructors; they are
      // called by hand first.
      c->rcv_lists[i].changed.~condition_variable();
      c->rcv_lists[i].lock.~mutex();
    }
    c->session->release(c->rcv_lists);
    c->rcv_lists = nullptr;
  }
  c->session->release(c->ring);
  c->ring = nullptr;
}

}  // namespace

qv_cgt* _cgt_create(qv_cgt_host* session) {
  // No constructor runs on this record. Fields that neither this function nor _cgt_init sets rely
  // on the zero-filled allocation.
  auto* c = static_cast<qv_cgt*>(session->alloc(1, sizeof(qv_cgt)));
  if (!c) {
    char line[96];
    // Formatted by hand, because logf reaches the session through the record that could not be
    // allocated.
    snprintf(line, sizeof line, "{remly ver=%d _hcalloc() calloc fail size=%d}", session->engine_version(),
             int(sizeof(qv_cgt)));
    session->log(line);
    return nullptr;
  }
  c->session = session;
  c->step_byte = QV_CGT_S_ATTACHED;
  c->channel_byte = QV_CGT_CHANNELS;
  c->window = QV_CGT_WINDOW;
  c->ring_size = QV_CGT_RING;
  // By now _cgt_init has freed its arrays, so only the record is left to release. The host's
  // detached() is not called on this path.
  if (!_cgt_init(c)) {
    session->release(c);
    session->close(-20, "se cgt init alloc fail");
    return nullptr;
  }
  return c;
}

void _cgt_free(qv_cgt* c) {
  if (!c) return;
  // Kept aside because the record is gone when detached() is called. That call comes last, as a
  // host owned by its transport releases itself there.
  qv_cgt_host* host = c->session;
  _cgt_release(c);
  host->release(c);
  host->detached();
}

// Each allocation is tried only if the one before it succeeded, so one test of rcv_lists at the
// end covers all three. On failure the arrays are freed again and the active bit is cleared.
bool _cgt_init(qv_cgt* c) {
  set_bits(c->flags, QV_CGT_F_ACTIVE);
  // Starts at 1 rather than 0, so the duplicate percentage has a divisor before the first packet
  // arrives.
  c->pkts_received = 1;
  c->frag_size = QV_CGT_FRAG_SIZE;
  c->curr_seq = c->rmt_nt_seq = c->rcv_base = 0;
  c->rate_byte = 0;
  c->rto = 1000;
  c->srtt = 200;
  c->rttvar = 100;
  c->min_rtt = 200;
  c->target_rate = c->bw_estimate = 524288;
  for (uint32_t& h : c->rate_history) h = 524288;

  int n = channels(c);
  c->ring = static_cast<uint16_t*>(calloc_logged(c, c->ring_size, sizeof(uint16_t)));
  if (c->ring) {
    for (int i = 0; i < c->ring_size; ++i) c->ring[i] = kEmpty;
    c->snd_queues = static_cast<qv_cgt_queue<qv_cgt_pkt>*>(calloc_logged(c, n + 1, sizeof(qv_cgt_queue<qv_cgt_pkt>)));
  }
  if (c->snd_queues) {
    // The allocator returns zeroed bytes, not objects, so each mutex is constructed in place.
    for (int i = 0; i <= n; ++i) new (&c->snd_queues[i].lock) std::mutex;
    c->rcv_lists = static_cast<qv_cgt_queue<qv_frm>*>(calloc_logged(c, n, sizeof(qv_cgt_queue<qv_frm>)));
  }
  if (!c->rcv_lists) {
    free_arrays(c);
    clear_bits(c->flags, QV_CGT_F_ACTIVE);
    _cgt_cls_conn(c, "cgt init alloc fail");
    return false;
  }
  for (int i = 0; i < n; ++i) {
    new (&c->rcv_lists[i].lock) std::mutex;
    new (&c->rcv_lists[i].changed) std::condition_variable;
  }
  // Set last, because wake_readers and _cgt_release take this bit to mean that the arrays and
  // their locks exist.
  set_bits(c->flags, QV_CGT_F_INIT);
  return true;
}

// Buffers that already exist are kept, so a repeated call allocates nothing. Success leaves both
// present; failure leaves tcp_buf null.
bool _cgt_tcp_init(qv_cgt* c) {
  if (!c->tcp_buf) {
    c->tcp_buf = static_cast<uint8_t*>(calloc_logged(c, QV_CGT_TCP_BUF, 1));
    if (!c->tcp_buf) {
      _cgt_cls_conn(c, "tcp B alloc fail");
      return false;
    }
  }
  if (!c->acks) {
    c->acks = static_cast<ltAck*>(calloc_logged(c, 1, sizeof(ltAck)));
    if (!c->acks) {
      c->session->release(c->tcp_buf);
      c->tcp_buf = nullptr;
      _cgt_cls_conn(c, "ltAck alloc fail");
      return false;
    }
  }
  return true;
}

// Without the init bit it returns at once, so a second call frees nothing twice. It takes no locks
// and destroys those in the arrays, so other threads must have left the transport before.
void _cgt_release(qv_cgt* c) {
  if (!has(c->flags, QV_CGT_F_INIT)) return;
  clear_bits(c->flags, QV_CGT_F_ACTIVE | QV_CGT_F_INIT);
  c->read_break = 0;
  free_arrays(c);
  if (c->acks) {
    for (qv_cgt_ack* a = c->acks->head; a;) {
      qv_cgt_ack* next = a->next;
      c->session->release(a);
      a = next;
    }
    c->session->release(c->acks);
    c->acks = nullptr;
  }
  c->session->release(c->tcp_buf);
  c->tcp_buf = nullptr;
}

// Builds the whole chain of fragments before it takes the queue's lock, so running out of memory
// leaves the queue as it was, and a frame is queued complete or not at all. Returns 0 or a QV_CGT_
// code.
int _cgt_write(qv_cgt* c, uint8_t ch, const uint8_t* data, int len, uint8_t flag) {
  if (!active(c)) return QV_CGT_INACTIVE;
  if (ch >= channels(c) || len < 1) return QV_CGT_INVALID_ARG;
  // Rounded up: a len one above QV_CGT_FRAG_SIZE gives two fragments, the first full and the
  // second with a single byte.
  const int n = (len + QV_CGT_FRAG_SIZE - 1) / QV_CGT_FRAG_SIZE;
  qv_cgt_pkt* first = nullptr;
  qv_cgt_pkt* last = nullptr;
  int32_t bytes = 0;
  int left = len;
  const uint8_t* src = data;  // len counts the flag byte; data holds len - 1 bytes
  for (int i = 0; i < n; ++i) {
    int payload = left < QV_CGT_FRAG_SIZE ? left : QV_CGT_FRAG_SIZE;
    int flen = payload + QV_CGT_FRAG_HDR;
    auto* p = static_cast<qv_cgt_pkt*>(calloc_logged(c, 1, sizeof(qv_cgt_pkt)));
    uint8_t* frag = p ? static_cast<uint8_t*>(calloc_logged(c, flen, 1)) : nullptr;
    if (!frag) {
      if (p) c->session->release(p);
      free_pkt_list(c, first);
      return QV_CGT_NO_MEMORY;
    }
    p->frag = frag;
    p->frag_len = uint16_t(flen);
    p->channel = ch;
    // The fragment header holds the frame number at 0, the length with header at 2, the index at 4
    // and the count at 6. The number is filled in later, under the lock.
    wr16(frag + 2, uint16_t(flen));
    wr16(frag + 4, uint16_t(i));
    wr16(frag + 6, uint16_t(n));
    uint8_t* out = frag + QV_CGT_FRAG_HDR;
    int copy = payload;
    if (i == 0) {
      *out++ = flag;
      --copy;
    }
    // With len 1 the frame is the flag byte alone and data is not read.
    if (copy > 0) memcpy(out, src, copy);
    src += copy;
    left -= payload;
    bytes += flen;
    if (last)
      last->next = p;
    else
      first = p;
    last = p;
  }

  auto& q = c->snd_queues[ch];
  std::unique_lock lock(q.lock);
  // Tested again because the transport may have been stopped while the fragments were built.
  if (!active(c)) {
    lock.unlock();
    free_pkt_list(c, first);
    return QV_CGT_INACTIVE;
  }
  // Taken under the queue's lock, so frames of two writers on one channel are numbered in the
  // order they are queued. All fragments of a frame share the number.
  uint16_t fno = c->next_wfno[ch];
  for (qv_cgt_pkt* p = first; p; p = p->next) {
    wr16(p->frag, fno);
    p->fno = fno;
  }
  if (q.tail)
    q.tail->next = first;
  else
    q.head = first;
  q.tail = last;
  q.count += n;
  q.bytes += bytes;
  c->next_wfno[ch] = next(fno);
  lock.unlock();
  // Woken after the unlock, so the sender does not run straight into a lock still held here.
  c->session->wake_sender();
  return 0;
}

// Depends on what _cgt_cacu_snd_bw stored last: the data bit and the budget. Newly queued data
// therefore counts only once a pacing round has seen it.
bool _cgt_wants_send(const qv_cgt* c) {
  return active(c) && has(c->extra, QV_CGT_X_HAS_DATA) && ld(c->round_bytes) < ld(c->round_budget);
}

void _cgt_stop(qv_cgt* c) {
  // Set before the readers are woken, so that they find the break when they look again.
  st(c->read_break, uint8_t(0xff));
  deactivate(c);
}

int _cgt_rate_report(qv_cgt* c, uint8_t out[13], uint32_t mean, uint32_t peak) {
  uint16_t base;
  uint64_t received, dups;
  {
    // The base and both counters are read under one lock, so they describe the same moment.
    std::lock_guard lock(transport_lock(c));
    base = c->rcv_base;
    received = c->pkts_received;
    dups = c->dups_received;
  }
  put_header(out, base, QV_CGT_K_RATE, ld(c->rcv_cnl_full));
  wr32(out + 4, mean);
  wr32(out + 8, peak);
  // Duplicates as a whole percentage: 30 of 200 packets give 15.
  out[12] = uint8_t(received ? dups * 100 / received : 0);
  return 13;
}

// _cgt_write adds fragment lengths to this sum, so the headers count as well as the payload.
int32_t _cgt_queued_bytes(qv_cgt* c, uint8_t ch) {
  if (!c->snd_queues || ch >= channels(c)) return 0;
  std::lock_guard lock(c->snd_queues[ch].lock);
  return c->snd_queues[ch].bytes;
}

int32_t _cgt_unacked_bytes(qv_cgt* c, uint8_t ch) {
  if (!c->snd_queues || ch >= channels(c)) return 0;
  // These sums are kept under the transport lock, not the channel's own. That lock lives in
  // snd_queues, hence the null test above.
  std::lock_guard lock(transport_lock(c));
  return c->unacked_bytes[ch];
}

int32_t _cgt_buffered_bytes(qv_cgt* c, uint8_t ch) {
  if (!c->rcv_lists || ch >= channels(c)) return 0;
  std::lock_guard lock(c->rcv_lists[ch].lock);
  return c->rcv_lists[ch].bytes;
}

bool _cgt_active(const qv_cgt* c) { return active(c); }

void _cgt_set_tcp(qv_cgt* c, bool tcp) {
  if (tcp)
    set_bits(c->flags, QV_CGT_F_TCP);
  else
    clear_bits(c->flags, QV_CGT_F_TCP);
}

void _cgt_set_lan(qv_cgt* c) { set_bits(c->extra, QV_CGT_X_LAN); }

uint16_t _cgt_rcv_base(const qv_cgt* c) { return ld(c->rcv_base); }

uint64_t _cgt_packets_received(const qv_cgt* c) { return ld(c->pkts_received); }
