// The send step (one data packet per call), resends, acknowledgement processing, TCP mode
// writing and the protocol-error close.
#include <cmath>
#include <cstring>

#include "p2p/qv_cgt/cgt_internal.h"

using namespace cgt_seq;
using namespace cgt;

namespace cgt {

// Removes one packet by its exact fno and seq and updates the timing values. True only if it was
// still listed. The caller holds the transport lock, as receive_ack does.
bool ack_packet(qv_cgt* c, uint16_t fno, uint16_t seq, uint64_t now) {
  if (older(seq, c->rmt_nt_seq)) return false;
  auto& u = unacked(c);
  qv_cgt_pkt* prev = nullptr;
  qv_cgt_pkt* p = u.head;
  while (p && !(p->fno == fno && p->seq == seq)) {
    prev = p;
    p = p->next;
  }
  if (!p) return false;
  // Only a packet sent once gives a sample; after a resend it is unclear which copy the
  // acknowledgement answers.
  if (p->send_count == 1) {
    int s = uint16_t(now - p->last_send);
    if (c->last_rtt == 0) {
      c->rttvar = uint16_t(s / 2);
      c->srtt = uint16_t(s);
    } else {
      // Smoothed by 1/4 and 1/8 in integer steps, with the variation computed from the old srtt.
      // With srtt 100, rttvar 50 and a sample of 180, rttvar becomes 50 + 20 - 12 = 58 and srtt
      // 100 + 22 - 12 = 110.
      int diff = c->srtt > s ? c->srtt - s : s - c->srtt;
      c->rttvar = uint16_t(c->rttvar + diff / 4 - c->rttvar / 4);
      c->srtt = uint16_t(c->srtt + s / 8 - c->srtt / 8);
    }
    c->last_rtt = uint16_t(s);
    // Truncated before the multiplication and then held between 250 and 1500 ms. With srtt 110 and
    // rttvar 58 this is 4 * 148 = 592; a first sample of 40 gives 248 and is raised to 250.
    int rto = 4 * int(c->srtt + 5 * std::sqrt(double(c->rttvar)));
    st(c->rto, uint16_t(rto < 250 ? 250 : rto > 1500 ? 1500 : rto));
    uint16_t min_rtt = c->min_rtt;
    if (min_rtt == 0 || min_rtt > s) min_rtt = uint16_t(s);
    // The minimum starts afresh from the current sample after 10 seconds, so a path that has
    // become slower is noticed. Zero stands for "no value", hence the floor of 1 when storing.
    if (c->min_rtt_reset + 10000 < now) {
      min_rtt = uint16_t(s);
      c->min_rtt_reset = now;
    }
    st(c->min_rtt, min_rtt == 0 ? uint16_t(1) : min_rtt);
  }
  if (prev)
    prev->next = p->next;
  else
    u.head = p->next;
  if (u.tail == p) u.tail = prev;
  --u.count;
  int32_t& bytes = c->unacked_bytes[p->channel];
  bytes = bytes > p->frag_len ? bytes - p->frag_len : 0;
  free_pkt(c, p);
  return true;
}

// The peer has everything before base, so those packets are freed without timing samples. An older
// base is ignored, and repeats of the same base are counted up to 3. Needs the transport lock.
void ack_base(qv_cgt* c, uint16_t base) {
  if (older(base, c->rmt_nt_seq)) return;
  if (base == c->rmt_nt_seq) {
    if (c->repeated_base < 3) st(c->repeated_base, uint8_t(c->repeated_base + 1));
  } else {
    st(c->repeated_base, uint8_t(0));
  }
  st(c->rmt_nt_seq, base);
  auto& u = unacked(c);
  while (u.head && older(u.head->seq, base)) {
    qv_cgt_pkt* p = u.head;
    u.head = p->next;
    if (!u.head) u.tail = nullptr;
    --u.count;
    int32_t& bytes = c->unacked_bytes[p->channel];
    bytes = bytes > p->frag_len ? bytes - p->frag_len : 0;
    free_pkt(c, p);
  }
}

}  // namespace cgt

namespace {

void count_sent(qv_cgt* c, uint32_t n) {
  st(c->round_bytes, ld(c->round_bytes) + n);
  st(c->bytes_since_sample, ld(c->bytes_since_sample) + n);
}

// Writes the TCP buffer's pending bytes; false when they could not all be written now.
bool tcp_flush(qv_cgt* c, uint64_t now) {
  // After 50 refusals in a row, writing pauses for 500 ms. Any accepted bytes set the count back
  // to 0.
  if (c->tcp_wouldblock >= 50 && now < c->tcp_blocked_until) return false;
  while (ld(c->tcp_pending) > 0) {
    int n = c->session->tcp_send(c->tcp_buf + c->tcp_offset, c->tcp_pending);
    if (n > 0) {
      // A partial write keeps the rest pending at the new offset, so the next flush continues in
      // the middle of the record.
      st(c->tcp_pending, uint16_t(c->tcp_pending - n));
      c->tcp_offset = uint16_t(c->tcp_offset + n);
      count_sent(c, uint32_t(n));
      c->tcp_wouldblock = 0;
      continue;
    }
    if (n == QV_CGT_TCP_AGAIN) {
      if (c->tcp_wouldblock < 255) ++c->tcp_wouldblock;
      if (c->tcp_wouldblock == 50) c->tcp_blocked_until = now + 500;
      return false;
    }
    // Any other result, zero included, ends the session. The active flag goes first so that
    // readers woken at the end see it cleared and leave their loop.
    clear_active(c);
    c->session->tcp_drop();
    c->session->close(-13, "cgt snd tcp data err");
    wake_readers(c);
    return false;
  }
  return true;
}

// Starts a record in the (empty) TCP buffer and flushes it.
bool tcp_record(qv_cgt* c, uint64_t now, const uint8_t hdr[4], const uint8_t* body, int body_len) {
  // The two-byte prefix, low byte first, does not count itself: a bare header is sent as length 4
  // and occupies 6 bytes. The buffer must be empty on entry, because its old content is
  // overwritten.
  uint16_t len = uint16_t(QV_CGT_HDR + body_len);
  c->tcp_buf[0] = uint8_t(len);
  c->tcp_buf[1] = uint8_t(len >> 8);
  memcpy(c->tcp_buf + 2, hdr, QV_CGT_HDR);
  if (body_len > 0) memcpy(c->tcp_buf + 2 + QV_CGT_HDR, body, body_len);
  c->tcp_offset = 0;
  st(c->tcp_pending, uint16_t(len + 2));
  return tcp_flush(c, now);
}

// The resend choice: the first unacknowledged packet that one of the rules picks.
qv_cgt_pkt* pick_resend(qv_cgt* c, uint64_t now) {
  const int loss = ld(c->peer_loss);
  const int gap = distance(ld(c->rmt_nt_seq), c->curr_seq);
  for (qv_cgt_pkt* p = unacked(c).head; p; p = p->next) {
    // The smaller value wins, so a packet sent under a long timeout benefits when rto has dropped
    // since.
    const uint64_t t = p->timeout < c->rto ? p->timeout : c->rto;
    const uint64_t sent = p->last_send;
    // With both timeouts at 400 ms, a packet passed over by later acknowledgements is resent after
    // 400 ms, and one without such a sign only after 800 ms, by the third rule.
    if (sent + t < now && p->nack_count > 0) return p;
    // Strong evidence shortens the wait: more than 20 later acknowledgements and low loss allow a
    // resend after a third of the timeout, 133 ms for 400.
    if (sent + t >= now && p->nack_count > 20 && sent + t / 3 < now && loss < 5) return p;
    if (sent + 2 * uint64_t(c->rto) < now) return p;
    // First resend only. Below 5 loss, 5 later acknowledgements suffice; at a loss of 7 it takes
    // 27.
    if (p->send_count == 1 && loss < 10 && sent + 100 < now &&
        (loss < 5 ? p->nack_count >= 5 : p->nack_count >= loss + 20))
      return p;
    // The packet at the peer's base holds the whole window back. Once the gap exceeds 150 it may
    // be resent early, with more than 80 ms between two such resends.
    if (p->nack_count > 0 && gap > 150 && c->last_head_resend + 80 < now && p->seq == c->rmt_nt_seq &&
        p->send_count < 15 && sent + 100 < now &&
        (sent + c->last_rtt < now || c->last_rtt >= 200 || p->nack_count > 80)) {
      c->last_head_resend = now;
      return p;
    }
  }
  return nullptr;
}

// The header is built anew for each sending, so a resend keeps its seq but carries the current
// mask of full channels.
void send_packet(qv_cgt* c, qv_cgt_pkt* p) {
  uint8_t hdr[QV_CGT_HDR];
  put_header(hdr, p->seq, p->channel, ld(c->rcv_cnl_full));
  c->session->link_send(hdr, p->frag, p->frag_len);
  count_sent(c, uint32_t(QV_CGT_HDR + p->frag_len));
}

// Takes the head of channel ch's queue unless the peer reports the channel full.
qv_cgt_pkt* take(qv_cgt* c, int ch) {
  if (ld(c->rmt_cnl_full) & (1u << ch)) return nullptr;
  auto& q = c->snd_queues[ch];
  std::lock_guard lock(q.lock);
  qv_cgt_pkt* p = q.head;
  if (!p) return nullptr;
  q.head = p->next;
  if (!q.head) q.tail = nullptr;
  p->next = nullptr;
  --q.count;
  q.bytes -= p->frag_len;
  return p;
}

bool any_queued(qv_cgt* c) {
  for (int ch = 0; ch < channels(c); ++ch) {
    std::lock_guard lock(c->snd_queues[ch].lock);
    if (c->snd_queues[ch].count > 0) return true;
  }
  return false;
}

qv_cgt_pkt* choose(qv_cgt* c) {
  {
    std::unique_lock lock(c->snd_queues[0].lock);
    if (c->snd_queues[0].count > 0) {
      lock.unlock();
      return take(c, 0);  // a full channel 0 holds every channel back
    }
  }
  const int n = channels(c);
  // The high four bits of channel_byte hold the channel to try next, the low four the channel
  // count. With 4 channels and 2 next, the order is 2, 3, 1; taking from 2 stores 3, so the others
  // get their turn. Channel 0 is left out of the rotation.
  int ch = ld(c->channel_byte) >> 4;
  qv_cgt_pkt* p = nullptr;
  for (int tried = 0; tried < n - 1 && !p; ++tried) {
    p = take(c, ch);
    ch = ch + 1 >= n ? 1 : ch + 1;
  }
  st(c->channel_byte, uint8_t(ch << 4 | n));
  return p;
}

}  // namespace

void _cgt_cls_conn(qv_cgt* c, const char* reason) {
  clear_active(c);
  qv_cgt_host* s = c->session;
  logf(c, "remly ver=%d _cgt_cls_conn() sess=%d aid=%u msg=%s", s->engine_version(), s->session_id(), s->session_aid(),
       reason);
  // The notice is skipped when the session has no established status or runs over an open TCP
  // connection.
  if (s->status() >= 1 && !(tcp_mode(c) && s->tcp_open())) s->send_close_notice();
  s->close(-20, reason);
  wake_readers(c);
}

// Sends at most one data packet per call, with pending control records first and resends before
// new data. True means a packet went out and another call may find more; false means nothing more
// can be done now.
bool _cgt_snd_se_web(qv_cgt* c) {
  if (!active(c)) return false;
  qv_cgt_host* s = c->session;
  const uint64_t now = s->now_ms();
  const bool tcp = tcp_mode(c);

  if (tcp) {
    // The buffer takes new records only when empty. Writing over unsent bytes would break the
    // record framing for the peer.
    if (!tcp_flush(c, now)) return false;
    if (c->acks && ld(c->acks->count) > 0) {
      int used = 0;
      {
        std::lock_guard lock(transport_lock(c));
        // Each record takes 12 bytes: 2 of length, 4 of header and 6 of body. The last one can
        // start at 1176, so a call writes at most 99 acknowledgements, 1188 bytes; the rest stay
        // queued.
        while (c->acks->head && used <= 1180) {
          qv_cgt_ack* a = c->acks->head;
          uint8_t* r = c->tcp_buf + used;
          r[0] = 10;
          r[1] = 0;
          put_header(r + 2, c->rcv_base, QV_CGT_K_ACK, ld(c->rcv_cnl_full));
          memcpy(r + 6, a->body, sizeof a->body);
          used += 12;
          c->acks->head = a->next;
          if (!c->acks->head) c->acks->tail = nullptr;
          st(c->acks->count, c->acks->count - 1);
          s->release(a);
        }
      }
      c->tcp_offset = 0;
      st(c->tcp_pending, uint16_t(used));
      if (!tcp_flush(c, now)) return false;
    }
    if (has(c->extra, QV_CGT_X_ANSWER)) {
      // Cleared before the base and mask are read, so a probe arriving meanwhile sets the bit
      // again and gets its own answer.
      clear_bits(c->extra, QV_CGT_X_ANSWER);
      uint8_t hdr[QV_CGT_HDR];
      put_header(hdr, ld(c->rcv_base), QV_CGT_K_ANSWER, ld(c->rcv_cnl_full));
      if (!tcp_record(c, now, hdr, nullptr, 0)) return false;
    }
  }

  const uint8_t rmt_full = ld(c->rmt_cnl_full);
  // While any channel is reported full, the peer is asked once a second. Without this both sides
  // could wait forever, as a held-back channel sends no data that would bring a new mask.
  if (rmt_full && c->next_probe <= now) {
    c->next_probe = now + 1000;
    if (ld(c->peer_full_since) == 0) st(c->peer_full_since, now);
    uint8_t hdr[QV_CGT_HDR];
    put_header(hdr, ld(c->rcv_base), QV_CGT_K_PROBE, ld(c->rcv_cnl_full));
    if (tcp) {
      if (!tcp_record(c, now, hdr, nullptr, 0)) return false;
    } else {
      s->link_send(hdr, nullptr, 0);
    }
  }

  {
    // The lock stays held through the sending because an acknowledgement could otherwise free the
    // packet. Resetting nack_count makes the next early resend depend on fresh evidence.
    std::lock_guard lock(transport_lock(c));
    if (qv_cgt_pkt* p = pick_resend(c, now)) {
      ++p->send_count;
      p->last_send = now;
      p->nack_count = 0;
      p->timeout = c->rto;
      send_packet(c, p);
      return true;
    }
  }

  const int gap = distance(ld(c->rmt_nt_seq), c->curr_seq);
  // The window limits new packets only; resends were handled above. If the gap is too wide and
  // nothing is left to resend, nothing here can make the peer's base move, so a session not in TCP
  // mode is closed.
  if (gap > c->window) {
    bool empty;
    {
      std::lock_guard lock(transport_lock(c));
      empty = unacked(c).head == nullptr;
    }
    if (empty && !tcp) {
      logf(c, "{remly %s ver=%d _cgt_snd_se_web() 801 s.s=0 need disconnect diff=%d curr_seq=%d rmt_nt_seq=%d}",
           s->device_id(), s->engine_version(), int(c->window), int(c->curr_seq), int(ld(c->rmt_nt_seq)));
      close_session(c, -13, "seq gap 801");
    }
    return false;
  }

  if (!any_queued(c)) return false;
  qv_cgt_pkt* p = choose(c);
  // Data can be queued and still not be sendable, when the peer reports the channels concerned as
  // full.
  if (!p) return false;

  // Numbers are given at sending, not at queueing, so they follow the order on the wire across all
  // channels.
  p->seq = c->curr_seq;
  st(c->curr_seq, next(c->curr_seq));
  uint8_t hdr[QV_CGT_HDR];
  put_header(hdr, p->seq, p->channel, ld(c->rcv_cnl_full));

  if (tcp) {
    uint16_t len = uint16_t(p->frag_len + QV_CGT_HDR);
    c->tcp_buf[0] = uint8_t(len);
    c->tcp_buf[1] = uint8_t(len >> 8);
    memcpy(c->tcp_buf + 2, hdr, QV_CGT_HDR);
    memcpy(c->tcp_buf + 2 + QV_CGT_HDR, p->frag, p->frag_len);
    c->tcp_offset = 0;
    st(c->tcp_pending, uint16_t(len + 2));
    // TCP does its own resending, so the packet is not put on the unacknowledged list. Its seq
    // still counts toward the window until the peer's base passes it.
    free_pkt(c, p);
    return tcp_flush(c, now);
  }

  p->fno = rd16(p->frag);
  p->frag_len = rd16(p->frag + 2);
  p->timeout = ld(c->rto);
  p->last_send = now;
  p->send_count = 1;
  p->nack_count = 0;
  const int ch = p->channel;
  const int fno = p->fno, seq = p->seq, flen = p->frag_len;  // p belongs to the ack path once listed
  {
    std::lock_guard lock(transport_lock(c));
    // Listing and sending happen under one lock, so even a very quick acknowledgement finds the
    // packet on the list.
    c->unacked_bytes[ch] += p->frag_len;
    auto& u = unacked(c);
    if (u.tail)
      u.tail->next = p;
    else
      u.head = p;
    u.tail = p;
    ++u.count;
    send_packet(c, p);
  }
  const unsigned flags = s->log_flags();
  if (ch == 0 && (flags & QV_CGT_LOG_VERBOSE)) {
    logf(c, "{remly ver=%d _cgt_snd_se_web() did=%s sess=%d aid=%u cnl=%d ----send data----fno=%d seq=%d len=%d}",
         s->engine_version(), s->device_id(), s->session_id(), s->session_aid(), ch, fno, seq, flen);
  } else if ((flags & QV_CGT_LOG_FIRST) && !(c->first_send_logged & (1u << ch))) {
    c->first_send_logged |= uint8_t(1u << ch);
    logf(c,
         "{remly ver=%d _cgt_snd_se_web() did=%s sess=%d aid=%u cnl=%d ----send first pkt data----fno=%d seq=%d "
         "len=%d}",
         s->engine_version(), s->device_id(), s->session_id(), s->session_aid(), ch, fno, seq, flen);
  }
  return true;
}
