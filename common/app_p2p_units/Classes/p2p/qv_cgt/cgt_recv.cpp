// The receiving half: duplicate detection, acknowledgements, probes, rate reports, frame
// assembly, the enciphered-frame check and the per-channel reader.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "p2p/qv_cgt/cgt_internal.h"

using namespace cgt_seq;
using namespace cgt;

namespace {

constexpr int kPieceBytes = QV_CGT_PIECE_FRAGS * QV_CGT_FRAG_SIZE;

// A data packet's header fields, decoded by receive_data. payload points into the caller's packet,
// so a Fragment must not outlive it; create_frame and assemble copy out what they keep.
struct Fragment {
  uint8_t channel;
  uint16_t seq, fno, idx, sum;
  const uint8_t* payload;
  int payload_len;
};

// Rounds up, so a frame of two full pieces plus one fragment has three pieces, and any sum up to
// QV_CGT_PIECE_FRAGS has one.
int piece_count(int sum) { return (sum + QV_CGT_PIECE_FRAGS - 1) / QV_CGT_PIECE_FRAGS; }
// Room of the given piece, counted in whole fragments: the first pieces are full and the last one
// holds what remains. With sum = 2 * QV_CGT_PIECE_FRAGS + 1, piece 2 gets room for a single
// fragment.
int piece_bytes(int sum, int piece) {
  int frags = sum - piece * QV_CGT_PIECE_FRAGS;
  return (frags < QV_CGT_PIECE_FRAGS ? frags : QV_CGT_PIECE_FRAGS) * QV_CGT_FRAG_SIZE;
}

// Callers count on zeroed memory: create_frame leaves next, size and the flags unset and starts
// adding to reserved, and assemble reads a fresh bitmap as "nothing received yet".
void* frm_alloc(qv_cgt* c, size_t count, size_t size) {
  void* p = c->session->alloc(count, size);
  if (!p) logf(c, "{remly ver=%d _hcalloc() calloc fail size=%d}", c->session->engine_version(), int(count * size));
  return p;
}

// Reserves assembly memory on the channel; false when the channel's limit would be passed.
bool reserve(qv_cgt_queue<qv_frm>& list, qv_frm* f, int bytes) {
  if (list.assembling + bytes > QV_CGT_RASM_LIMIT) return false;
  // The same amount goes to the channel total and to the frame, so that the frame's whole share
  // can be returned when it completes, fails or is deleted.
  list.assembling += bytes;
  f->reserved += bytes;
  return true;
}

// Creates the frame record for a first-seen fno; a reason text on failure.
const char* create_frame(qv_cgt* c, qv_cgt_queue<qv_frm>& list, const Fragment& g, qv_frm** out) {
  auto* f = static_cast<qv_frm*>(frm_alloc(c, 1, sizeof(qv_frm)));
  if (!f) return "qv_frm alloc fail";
  f->fno = g.fno;
  f->total = g.sum;
  const char* err = nullptr;
  // A single-fragment frame is complete at once. It needs no bitmap and makes no reservation; its
  // bytes are first counted when complete() adds them to held.
  if (g.sum == 1) {
    f->data = static_cast<uint8_t*>(frm_alloc(c, g.payload_len, 1));
    if (!f->data) {
      err = "qv_frm data alloc fail";
    } else {
      memcpy(f->data, g.payload, g.payload_len);
      f->received = 1;
      f->size = g.payload_len;
    }
  } else {
    // One bit per fragment, rounded up to whole bytes: 9 fragments need 2 bytes.
    const int bmp = (g.sum + 7) / 8;
    const int pieces = piece_count(g.sum);
    // A frame that fits one piece gets its full buffer now. A larger one gets only the table of
    // piece pointers, and slot() reserves and allocates each piece when a fragment for it arrives,
    // so a big announced sum alone costs little memory.
    const int first = pieces == 1 ? g.sum * QV_CGT_FRAG_SIZE : int(pieces * sizeof(uint8_t*));
    if (!reserve(list, f, bmp + first)) {
      err = "qv_frm data over limit";
    } else if (!(f->bitmap = static_cast<uint8_t*>(frm_alloc(c, bmp, 1)))) {
      err = "qv_frm bmp alloc fail";
    } else if (pieces == 1) {
      f->data = static_cast<uint8_t*>(frm_alloc(c, first, 1));
      if (!f->data) err = "qv_frm data alloc fail";
    } else {
      f->pieces = static_cast<uint8_t**>(frm_alloc(c, pieces, sizeof(uint8_t*)));
      if (!f->pieces) err = "qv_frm data alloc fail";
    }
  }
  // The frame is not linked yet, so returning its reservation and freeing it undoes everything
  // done so far.
  if (err) {
    list.assembling -= f->reserved;
    free_frame(c, f);
    return err;
  }
  // Frames are appended in order of arrival, which need not be fno order. That is why lookups walk
  // the list comparing fno instead of taking the head.
  if (list.tail)
    list.tail->next = f;
  else
    list.head = f;
  list.tail = f;
  ++list.count;
  *out = f;
  return nullptr;
}

// Where fragment idx goes; allocates its piece on first use.
uint8_t* slot(qv_cgt* c, qv_cgt_queue<qv_frm>& list, qv_frm* f, int idx, const char** err) {
  if (!f->pieces) return f->data + idx * QV_CGT_FRAG_SIZE;
  const int sum = f->total & QV_FRM_COUNT;
  const int piece = idx / QV_CGT_PIECE_FRAGS;
  if (!f->pieces[piece]) {
    const int bytes = piece_bytes(sum, piece);
    // The reservation comes before the allocation, so the channel's limit also covers pieces of
    // frames that are still incomplete.
    if (!reserve(list, f, bytes)) {
      *err = "qv_frm data over limit";
      return nullptr;
    }
    f->pieces[piece] = static_cast<uint8_t*>(frm_alloc(c, bytes, 1));
    if (!f->pieces[piece]) {
      *err = "qv_frm data alloc fail";
      return nullptr;
    }
  }
  return f->pieces[piece] + (idx % QV_CGT_PIECE_FRAGS) * QV_CGT_FRAG_SIZE;
}

// A frame assembled in pieces becomes one buffer of exactly its size.
bool join_pieces(qv_cgt* c, qv_frm* f) {
  // Single-buffer frames have no piece table and are left as they are.
  if (!f->pieces) return true;
  auto* data = static_cast<uint8_t*>(frm_alloc(c, f->size, 1));
  if (!data) return false;
  const int n = piece_count(f->total & QV_FRM_COUNT);
  int at = 0;
  for (int i = 0; i < n; ++i) {
    // Every piece but the last is completely filled, because receive_data rejects short fragments
    // other than the last. A frame of kPieceBytes + 10 bytes is thus copied as kPieceBytes and
    // then 10.
    int bytes = f->size - at < kPieceBytes ? f->size - at : kPieceBytes;
    memcpy(data + at, f->pieces[i], bytes);
    at += bytes;
    c->session->release(f->pieces[i]);
  }
  c->session->release(f->pieces);
  f->pieces = nullptr;
  f->data = data;
  return true;
}

// Completion of a frame whose fragments are all here; a reason text on a protocol error.
const char* complete(qv_cgt* c, qv_cgt_queue<qv_frm>& list, qv_frm* f, int ch) {
  // The reservation is given back first; otherwise this frame would count twice in the limit check
  // below, once in assembling and once as f->size. The sum is made in 64 bits so that it cannot
  // overflow.
  list.assembling -= f->reserved;
  f->reserved = 0;
  if (int64_t(list.held) + list.assembling + f->size > QV_CGT_HELD_LIMIT) return "qv_frm data over limit";
  c->session->release(f->bitmap);
  f->bitmap = nullptr;
  if (!join_pieces(c, f)) return "qv_frm data alloc fail";
  // Kept because an enciphered frame's size shrinks below, while held must count the bytes really
  // allocated.
  const int32_t alloc_size = f->size;
  qv_cgt_host* s = c->session;
  // The first byte tells the form: zero means plain data from offset 1. Otherwise the rest is
  // deciphered in place and holds a code byte at 1, a 32-bit length at 2 and the data from 6.
  if (f->data[0] != 0) {
    f->received |= QV_FRM_ENC;
    const int cipher_len = f->size - 1;
    if (cipher_len < 16 || cipher_len % 16 != 0 || !s->decipher(f->data + 1, size_t(cipher_len))) {
      logf(c, "{remly ver=%d _cgt_rcv_data() enc len check err, len=%d}", s->engine_version(), cipher_len);
      return "enc code check err";
    }
    if (f->data[1] != QV_DATA_CODE) {
      logf(c, "{remly ver=%d _cgt_rcv_data() code check err, code=%d QV_DATA_CODE=%d}", s->engine_version(),
           int(f->data[1]), int(QV_DATA_CODE));
      return "enc code check err";
    }
    const uint32_t d = rd32(f->data + 2);
    // The length must fit behind the 6 leading bytes. A 33-byte frame carries 32 enciphered bytes
    // and at most 27 of data; with d = 20 its size becomes 26, which drops the padding. The cipher
    // length check has already ensured at least 17 bytes, so the subtraction cannot go negative.
    if (d > uint32_t(f->size - 6)) {
      logf(c, "{remly ver=%d _cgt_rcv_data() enc len check err, len=%u fsize=%d}", s->engine_version(), d, f->size);
      return "enc code check err";
    }
    list.bytes += int32_t(d);
    f->size = int32_t(d) + 6;
  } else {
    list.bytes += f->size - 1;
  }
  if (s->log_flags() & QV_CGT_LOG_VERBOSE) {
    logf(c, "{remly %s ver=%d _cgt_rcv_data() cnl=%d sess=%d rfno=%d fno=%d full fsize=%d v[%d].s=%d s.s=%d}",
         s->device_id(), s->engine_version(), ch, s->session_id(), int(c->rfno[ch]), int(f->fno), f->size, ch,
         list.count, int(ld(unacked(c).count)));
  } else if (!(c->full_logged & (1u << ch))) {
    c->full_logged |= uint8_t(1u << ch);
    logf(c, "{remly %s ver=%d _cgt_rcv_data() cnl=%d sess=%d aid=%u ----recv data----fno=%d full len=%d}",
         s->device_id(), s->engine_version(), ch, s->session_id(), s->session_aid(), int(f->fno), f->size);
  }
  // From here on reserved means the frame's share of held, no longer of assembling. _cgt_del_frm
  // picks the counter to reduce by QV_FRM_DONE, so the flag and this move belong together under
  // the list's lock.
  f->reserved = alloc_size;
  list.held += alloc_size;
  f->total |= QV_FRM_DONE;
  return nullptr;
}

// Stores one fragment of channel g.channel; a reason text on a protocol error.
const char* assemble(qv_cgt* c, const Fragment& g, int32_t* buffered) {
  auto& list = c->rcv_lists[g.channel];
  std::lock_guard lock(list.lock);
  qv_frm* f = list.head;
  while (f && f->fno != g.fno) f = f->next;
  if (!f) {
    if (const char* err = create_frame(c, list, g, &f)) return err;
    qv_cgt_host* s = c->session;
    if (s->log_flags() & QV_CGT_LOG_VERBOSE)
      logf(c, "{remly %s ver=%d _cgt_rcv_data() cnl=%d sess=%d ----rfno=%d fno=%d create idx=%d sum=%d v[%d].s=%d}",
           s->device_id(), s->engine_version(), int(g.channel), s->session_id(), int(c->rfno[g.channel]), int(g.fno),
           int(g.idx), int(g.sum), int(g.channel), list.count);
  } else if ((f->total & QV_FRM_COUNT) != g.sum) {
    // The bitmap and buffers were sized from the first fragment's sum, so a later fragment with
    // another sum could index past them.
    return "recv pkt sum/idx err";
  }
  if (g.sum > 1 && !(f->bitmap && !(f->bitmap[g.idx / 8] & (1u << (g.idx % 8))))) {
    *buffered = list.bytes;
    return nullptr;  // already here, or the frame is complete
  }
  if (g.sum > 1) {
    const char* err = nullptr;
    uint8_t* to = slot(c, list, f, g.idx, &err);
    if (!to) return err;
    f->bitmap[g.idx / 8] |= uint8_t(1u << (g.idx % 8));
    ++f->received;
    f->size += g.payload_len;
    memcpy(to, g.payload, g.payload_len);
  }
  // The upper bits of total and received carry flags, so only the masked counts are compared.
  // QV_FRM_DONE keeps a repeated single-fragment frame from being completed, and counted, a second
  // time.
  if (f->size > 0 && !(f->total & QV_FRM_DONE) && (f->received & QV_FRM_COUNT) == (f->total & QV_FRM_COUNT)) {
    if (const char* err = complete(c, list, f, g.channel)) return err;
    // Sent while the list's lock is held, so a reader cannot miss it between its look at the list
    // and its wait.
    list.changed.notify_all();
  }
  *buffered = list.bytes;
  return nullptr;
}

// At exactly QV_CGT_RCV_FULL the bit stays as it was. The mask travels in the header of outgoing
// packets and tells the peer which channels to hold back.
void update_full_bit(qv_cgt* c, int ch, int32_t buffered) {
  if (buffered > QV_CGT_RCV_FULL)
    set_bits(c->rcv_cnl_full, uint8_t(1u << ch));
  else if (buffered < QV_CGT_RCV_FULL)
    clear_bits(c->rcv_cnl_full, uint8_t(1u << ch));
}

// Duplicate check, seen ring, receive base and acknowledgement of one data packet.
// Returns true for a duplicate; false with *failed set after a protocol error.
bool note_and_ack(qv_cgt* c, const Fragment& g, bool* failed) {
  qv_cgt_host* s = c->session;
  std::unique_lock lock(transport_lock(c));
  st(c->pkts_received, c->pkts_received + 1);
  uint16_t* ring_end = c->ring + c->ring_size;
  // Three signs of a duplicate: seq lies before the receive base, the reader has already passed
  // the frame, or seq is still in the ring of recently seen numbers.
  bool dup = older(g.seq, c->rcv_base) || older(g.fno, ld(c->rfno[g.channel])) ||
             std::find(c->ring, ring_end, g.seq) != ring_end;
  if (dup) st(c->dups_received, c->dups_received + 1);

  c->ring[c->ring_pos] = g.seq;
  c->ring_pos = uint16_t(c->ring_pos + 1 >= c->ring_size ? 0 : c->ring_pos + 1);
  // Moves the base over each number already seen. With base 10 and 11 and 12 in the ring, the
  // arrival of 10 moves the base to 13; if 11 were missing it would stop at 11.
  for (uint16_t* hit; (hit = std::find(c->ring, ring_end, c->rcv_base)) != ring_end;) {
    *hit = kEmpty;
    st(c->rcv_base, next(c->rcv_base));
  }

  // A duplicate is acknowledged too, since the peer may be resending because the earlier
  // acknowledgement was lost.
  uint8_t body[6];
  wr16(body, g.fno);
  wr16(body + 2, g.seq);
  wr16(body + 4, uint16_t(g.payload_len));
  // In TCP mode the acknowledgement is only queued, and _cgt_snd_se_web writes it with the base
  // current at that time. Otherwise it goes out at once, after the base has moved, so the header
  // already covers this packet.
  if (tcp_mode(c)) {
    auto* a = static_cast<qv_cgt_ack*>(s->alloc(1, sizeof(qv_cgt_ack)));
    if (!a) {
      lock.unlock();
      logf(c, "{remly ver=%d _hcalloc() calloc fail size=%d}", s->engine_version(), int(sizeof(qv_cgt_ack)));
      _cgt_cls_conn(c, "qv_cgt_ack alloc fail");
      *failed = true;
      return false;
    }
    memcpy(a->body, body, sizeof body);
    if (c->acks->tail)
      c->acks->tail->next = a;
    else
      c->acks->head = a;
    c->acks->tail = a;
    st(c->acks->count, c->acks->count + 1);
    s->wake_sender();
  } else {
    uint8_t hdr[QV_CGT_HDR];
    put_header(hdr, c->rcv_base, QV_CGT_K_ACK, ld(c->rcv_cnl_full));
    s->link_send(hdr, body, sizeof body);
  }
  return dup;
}

// False means that the connection has been closed; an ignored or duplicate packet still gives
// true.
bool receive_data(qv_cgt* c, const uint8_t* pkt, int n) {
  // The packet's own length field counts the fragment header as well, and must agree with the
  // bytes received. A 112-byte packet has 100 bytes of payload.
  if (n < QV_CGT_HDR + QV_CGT_FRAG_HDR || rd16(pkt + 6) - QV_CGT_FRAG_HDR != n - 12) {
    _cgt_cls_conn(c, "recv data len err");
    return false;
  }
  Fragment g{pkt[2], rd16(pkt), rd16(pkt + 4), rd16(pkt + 8), rd16(pkt + 10), pkt + 12, n - 12};
  if (g.sum == 0 || g.sum > QV_CGT_MAX_SUM || g.idx >= g.sum) {
    _cgt_cls_conn(c, "recv pkt sum/idx err");
    return false;
  }
  // Every fragment but the last fills exactly one fragment's room; none is empty or larger.
  const bool last = g.idx == g.sum - 1;
  // slot() places a fragment at idx times the fragment size, while the frame's size is the sum of
  // its payloads, so a short fragment in the middle would leave a hole. At least one byte is
  // needed because complete() reads the first byte of the frame.
  if (g.payload_len > QV_CGT_FRAG_SIZE || g.payload_len == 0 || (!last && g.payload_len != QV_CGT_FRAG_SIZE)) {
    _cgt_cls_conn(c, "recv data len err");
    return false;
  }
  // Must come before anything indexed by channel. The packet is ignored without an acknowledgement
  // and the connection stays up.
  if (g.channel >= channels(c)) return true;

  bool failed = false;
  if (note_and_ack(c, g, &failed)) return true;
  if (failed) return false;
  c->session->count_received(uint32_t(g.payload_len));

  int32_t buffered = 0;
  // The fragment is already acknowledged, so the peer may not send it again. Failing to store it
  // therefore has to end the connection instead of dropping it.
  if (const char* err = assemble(c, g, &buffered)) {
    _cgt_cls_conn(c, err);
    return false;
  }
  update_full_bit(c, g.channel, buffered);
  return true;
}

// Accepts numbers from the peer's base up to curr_seq, the next one to be assigned. With base 100
// and curr_seq 110, 105 and 110 pass and 111, which was not sent yet, does not.
bool seq_in_flight(qv_cgt* c, uint16_t seq) {
  const uint16_t base = c->rmt_nt_seq;
  return distance(base, seq) <= distance(base, ld(c->curr_seq));
}

void receive_ack(qv_cgt* c, const uint8_t* pkt, int n, uint64_t now) {
  if (n < 10) return;
  qv_cgt_host* s = c->session;
  const uint16_t base = rd16(pkt), fno = rd16(pkt + 4), seq = rd16(pkt + 6), len = rd16(pkt + 8);
  // Newer peers are credited with the acknowledged payload plus its 12 header bytes, older ones
  // with a flat 1112 bytes per acknowledgement.
  std::atomic_ref<uint32_t>(c->acked_in_tick)
      .fetch_add(s->peer_version() >= 20250315 ? len + 12u : 1112u, std::memory_order_relaxed);
  {
    std::lock_guard lock(transport_lock(c));
    if (seq_in_flight(c, base)) {
      // The single packet goes before the base: ack_base would free it without taking a round-trip
      // sample. Only an acknowledgement that removes a packet counts against older ones still
      // waiting, so repeats do not inflate nack_count, which saturates at 255.
      if (ack_packet(c, fno, seq, now)) {
        for (qv_cgt_pkt* p = unacked(c).head; p && older(p->seq, seq); p = p->next)
          if (p->nack_count < 255) ++p->nack_count;
      }
      ack_base(c, base);
    }
  }
  // The counter advances only while a line is logged, so once its low five bits reach 20 this
  // logging stops.
  if ((s->log_flags() & QV_CGT_LOG_VERBOSE) && (c->ack_log_count & 0x1f) < 20) {
    ++c->ack_log_count;
    logf(c, "remly %s ver=%d _cgt_rcv_data() sess=%d aid=%u ----recv pkt ack----fno=%d seq=%d", s->device_id(),
         s->engine_version(), s->session_id(), s->session_aid(), int(fno), int(seq));
  }
}

void receive_probe(qv_cgt* c) {
  qv_cgt_host* s = c->session;
  // _cgt_read does not touch these bits, and a peer that holds a channel back sends no data that
  // would refresh them. Looking again on a probe is what reopens a channel the reader has drained
  // since.
  for (int ch = 0; ch < channels(c); ++ch) {
    int32_t buffered;
    {
      std::lock_guard lock(c->rcv_lists[ch].lock);
      buffered = c->rcv_lists[ch].bytes;
    }
    if (buffered < QV_CGT_RCV_FULL) clear_bits(c->rcv_cnl_full, uint8_t(1u << ch));
  }
  logf(c, "{remly ver=%d rmt ask me,can i send you data rcv_cnl_full=%d rmt_cnl_full=%d}", s->engine_version(),
       int(ld(c->rcv_cnl_full)), int(ld(c->rmt_cnl_full)));
  if (tcp_mode(c)) {
    // The answer is left to the send step, which alone fills the TCP buffer here.
    set_bits(c->extra, QV_CGT_X_ANSWER);
    s->wake_sender();
  } else {
    uint8_t hdr[QV_CGT_HDR];
    put_header(hdr, ld(c->rcv_base), QV_CGT_K_ANSWER, ld(c->rcv_cnl_full));
    s->link_send(hdr, nullptr, 0);
  }
}

void receive_answer(qv_cgt* c, const uint8_t* pkt) {
  qv_cgt_host* s = c->session;
  logf(c, "{remly ver=%d sess=%d aid=%u tall me local_cnl_full=%d rmt_cnl_full=%d}", s->engine_version(),
       s->session_id(), s->session_aid(), int(ld(c->rcv_cnl_full)), int(ld(c->rmt_cnl_full)));
  std::lock_guard lock(transport_lock(c));
  const uint16_t base = rd16(pkt);
  // An answer names no single packet, so only its base is applied, after the same range check as
  // for an acknowledgement.
  if (seq_in_flight(c, base)) ack_base(c, base);
}

void receive_rate(qv_cgt* c, const uint8_t* pkt, int n) {
  if (n < 13) return;
  st(c->peer_loss, pkt[12]);
  if (tcp_mode(c)) {
    st(c->peer_rate_a, 0u);
    st(c->peer_rate_b, 0u);
    return;
  }
  uint32_t b = rd32(pkt + 8);
  const uint32_t est = ld(c->bw_estimate);
  st(c->peer_rate_a, rd32(pkt + 4));
  // The second reported rate is capped at the local bandwidth estimate: a report of 900 against an
  // estimate of 600 is stored as 600.
  st(c->peer_rate_b, b > est ? est : b);
}

}  // namespace

// The third byte holds either a control kind or, for data, the channel number. False means an
// inactive session, a connection closed over bad data, or an unknown kind in TCP mode; too short a
// packet is ignored with true.
bool _cgt_rcv_data(qv_cgt* c, const uint8_t* pkt, int n) {
  if (!active(c)) return false;
  if (n < QV_CGT_HDR) return true;
  const uint64_t now = c->session->now_ms();
  const uint8_t kind = pkt[2];
  if (kind > QV_CGT_K_IGNORED) return !tcp_mode(c);
  // Each accepted packet carries the peer's current mask of full channels, so any kind of traffic
  // can release the sender.
  st(c->rmt_cnl_full, pkt[3]);
  if (pkt[3] == 0) st(c->peer_full_since, uint64_t(0));
  switch (kind) {
    case QV_CGT_K_ACK:
      receive_ack(c, pkt, n, now);
      return true;
    case QV_CGT_K_PROBE:
      receive_probe(c);
      return true;
    case QV_CGT_K_ANSWER:
      receive_answer(c, pkt);
      return true;
    case QV_CGT_K_RATE:
      receive_rate(c, pkt, n);
      return true;
    case QV_CGT_K_IGNORED:
      return true;
    default:
      return receive_data(c, pkt, n);
  }
}

// The caller holds the list's lock. Returns the frame's data length without its leading bytes, or
// 0 when fno is not listed. list.bytes is left alone because _cgt_read has already subtracted what
// it copied.
int _cgt_del_frm(qv_cgt* c, uint8_t ch, uint16_t fno) {
  auto& list = c->rcv_lists[ch];
  qv_frm* prev = nullptr;
  qv_frm* f = list.head;
  while (f && f->fno != fno) {
    prev = f;
    f = f->next;
  }
  if (!f) return 0;
  if (prev)
    prev->next = f->next;
  else
    list.head = f->next;
  if (list.tail == f) list.tail = prev;
  --list.count;
  if (f->total & QV_FRM_DONE)
    list.held -= f->reserved;
  else
    list.assembling -= f->reserved;
  const int len = f->size - ((f->received & QV_FRM_ENC) ? 6 : 1);
  free_frame(c, f);
  return len;
}

// Fills buf across frame borders in fno order. Wanting 100 bytes with 60 left in one frame and 80
// in the next, it copies 60, deletes the first frame, copies 40 and leaves 40 for the next call.
// On QV_CGT_TIMEOUT *len can still be above zero and those bytes are consumed. A timeout of zero
// or less sets no time limit.
int _cgt_read(qv_cgt* c, uint8_t ch, uint8_t* buf, int* len, int timeout_ms) {
  qv_cgt_host* s = c->session;
  if (!active(c) || ch >= channels(c)) {
    *len = 0;
    const int status = s->status();
    return status < 0 ? status : QV_CGT_INACTIVE;
  }
  int want = *len;
  const uint64_t start = timeout_ms > 0 ? s->now_ms() : 0;
  if (want > 0) memset(buf, 0, want);
  int got = 0;
  auto& list = c->rcv_lists[ch];
  while (active(c)) {
    std::unique_lock lock(list.lock);
    qv_frm* f = list.head;
    while (f && f->fno != c->rfno[ch]) f = f->next;
    if (f && (f->total & QV_FRM_DONE) && f->size > 0) {
      if (!(f->received & QV_FRM_READING)) {
        // The first read of a frame skips its leading bytes, 6 for an enciphered frame and 1 for a
        // plain one; later reads go on from pos.
        f->pos = (f->received & QV_FRM_ENC) ? 6 : 1;
        f->received |= QV_FRM_READING;
      }
      const int avail = f->size - f->pos;
      const int take = avail >= want ? want : avail;
      if (take > 0) {
        memcpy(buf + got, f->data + f->pos, take);
        list.bytes = list.bytes > take ? list.bytes - take : 0;
        f->pos += take;
        got += take;
        want -= take;
      }
      if (f->pos < f->size) {
        *len = got;
        return 0;
      }
      _cgt_del_frm(c, ch, c->rfno[ch]);
      // Moving rfno on also makes note_and_ack treat late copies of this frame's fragments as
      // duplicates, so the deleted frame is not created again.
      st(c->rfno[ch], next(c->rfno[ch]));
      if (want == 0) {
        *len = got;
        return 0;
      }
      continue;
    }
    const uint64_t waited = timeout_ms > 0 ? s->now_ms() - start : 0;
    if ((timeout_ms > 0 && waited > uint64_t(timeout_ms)) || (ld(c->read_break) & (1u << ch))) break;
    if (!s->reader_waits()) {
      // The receiving side needs this lock to deliver a frame, so it must not be held while
      // sleeping.
      lock.unlock();
      s->sleep_ms(10);
      continue;
    }
    // Whatever ends this wait is notified under the list's lock, held since the look above.
    if (!active(c)) break;
    // The extra millisecond gets past the strict comparison above: with a timeout of 100 and
    // nothing waited yet, the wait is 101 ms, and 101 > 100 then ends the loop.
    if (timeout_ms > 0)
      list.changed.wait_for(lock, std::chrono::milliseconds(uint64_t(timeout_ms) - waited + 1));
    else
      list.changed.wait(lock);
  }
  // A break request ends one read and is used up here, so that the next read can wait again.
  clear_bits(c->read_break, uint8_t(1u << ch));
  const int status = s->status();
  if (status < 0) {
    *len = 0;
    return status;
  }
  *len = got;
  return QV_CGT_TIMEOUT;
}
