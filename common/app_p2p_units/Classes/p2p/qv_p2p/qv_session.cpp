/*
 * Looks after a session's sockets, its outgoing messages and its end. Connecting code creates the
 * UDP sockets with _se_crt_fd and sets the phase flags with _se_arm_phases; _se_try_other_netcard
 * repeats both on the next local address. Messages for the peer leave through _se_link_send, which
 * picks a TCP record, the link's envelope or the fast server's wrapping from the session's flags.
 * The end comes in two steps: _se_cls or _se_fail marks the session closing with a deadline, and
 * _se_dty later releases descriptors, buffers, transport and record. The session's descriptors are
 * taken out by an atomic exchange with -1, so two threads cannot close the same one.
 */
#include "p2p/qv_p2p/qv_session.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "p2p/qv_cgt/qv_cgt.h"
#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"

// ---- server sets -----------------------------------------------------------------------------

void qv_set_bit(qv_svr_set& s, int i) {
  // Index 130 lands in word 2, bit 2. An index outside 0..255 is ignored, so a failed lookup that
  // yields -1 changes nothing.
  if (i >= 0 && i < 256) s.w[i / 64] |= uint64_t(1) << (i % 64);
}

void qv_clear_bit(qv_svr_set& s, int i) {
  if (i >= 0 && i < 256) s.w[i / 64] &= ~(uint64_t(1) << (i % 64));
}

// The range test has to come first: a negative index would read before the array and shift by a
// negative count.
bool qv_test_bit(const qv_svr_set& s, int i) { return i >= 0 && i < 256 && (s.w[i / 64] >> (i % 64) & 1); }

bool qv_set_equal(const qv_svr_set& a, const qv_svr_set& b) { return std::memcmp(a.w, b.w, sizeof a.w) == 0; }

// ---- closing ---------------------------------------------------------------------------------

void _se_stop_transport(qv_session* s) {
  // A session can be closed before it has a transport. The transport is only stopped here; _se_dty
  // frees it.
  if (s->cgt) _cgt_stop(s->cgt);
}

void _se_cls(qv_session* s, int status, const char* msg) {
  qv_log("{remly %s ver=%d _se_cls() sess=%d aid=%u status=%d msg=%s}", s->did, QV_P2P_API_VERSION, s->id, s->aid,
         status, msg);
  s->state = QV_ST_CLOSING;
  // Clears bits 0 and 4 (mask 0x11) and leaves the other progress bits as they were.
  s->link_progress &= uint8_t(~(1u | 1u << 4));
  s->close_deadline = qv_core_now() + 1000;
  s->status = int16_t(status);
  _se_stop_transport(s);
}

void _se_fail(qv_session* s, int status, uint8_t report_code, const char* msg) {
  s->status = int16_t(status);
  s->report_code = report_code;
  // Status and report code are stored before the report goes out, so that the report can carry
  // this failure's values.
  _se_report(s, msg);
  qv_eng().start_gate = false;
  s->state = QV_ST_CLOSING;
  s->close_deadline = qv_core_now() + 1000;
}

// ---- sockets ---------------------------------------------------------------------------------

namespace {

void closeFd(std::atomic<int>& fd) {
  // Whoever gets the old number closes it; a second caller gets -1 and does nothing.
  int old = fd.exchange(-1);
  if (old >= 0) close(old);
}

// One UDP socket bound to a random port: the descriptor, or -120 / -121.
int makeUdp(qv_session* s, bool broadcast, int attempts) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)) {
    // The descriptor may be valid here, when an option failed rather than socket().
    if (fd >= 0) close(fd);
    return QV_ERR_SOCKET;
  }
  // A random port may be taken, so each try draws another one; only when every try fails does the
  // session get QV_ERR_BIND.
  for (int i = 0; i < attempts; ++i) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(_rand_range(1125, 64000)));
    if (s->bind_to_card) {
      // An address that does not parse uses up its try, so a bad local_ip also ends as QV_ERR_BIND
      // instead of binding to every card.
      if (inet_pton(AF_INET, s->local_ip, &a.sin_addr) != 1) continue;
    } else {
      a.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  }
  close(fd);
  return QV_ERR_BIND;
}

// Asks the kernel which port the socket got. The address starts zeroed, so a failed call yields
// port 0.
uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

bool _se_crt_fd(qv_session* s) {
  // Old descriptors leave the session before new ones are made, so no sender picks up a number
  // that is about to be closed.
  for (auto& udp : s->udp) _se_close_after(udp.exchange(-1));
  s->sock0_ready = s->sock1_ready = false;
  int failure = 0;
  for (int i = 0; i < 2 && !failure; ++i) {
    int fd = makeUdp(s, true, 21);
    if (fd < 0) {
      failure = fd;
      break;
    }
    if (i == 0) s->port0 = boundPort(fd);
    qv_set_nonblocking(fd, true);
    // Receive buffers outlive a change of sockets: they are allocated once per slot, reused on
    // later calls and freed in _se_dty.
    if (!s->rbuf[i]) s->rbuf[i] = static_cast<uint8_t*>(_hcalloc(1, QV_RECV_BUF));
    if (!s->rbuf[i]) {
      close(fd);
      failure = QV_ERR_SESSION_MEMORY;
      break;
    }
    // Stored only after the buffer exists, so a reader that sees the descriptor also has somewhere
    // to receive into.
    s->udp[i] = fd;
    (i == 0 ? s->sock0_ready : s->sock1_ready) = true;
    // A socket that is not watched would never be read, so this counts as a failure of the whole
    // creation.
    if (!qv_engine_watch(fd)) {
      closeFd(s->udp[i]);
      failure = QV_ERR_SOCKET;
      break;
    }
    // Modes 3 and 4 and the state check work with socket 0 alone; single_socket also turns
    // _se_renew_sock1 into a no-op.
    if (i == 0 && (s->cmode == 3 || s->cmode == 4 || s->state_check)) {
      s->single_socket = true;
      break;
    }
  }
  if (!failure) return true;
  // The code from the failed step becomes the session's status. A socket 0 that was already
  // created stays open until _se_dty closes it.
  _se_cls(s, failure, "create fd or alloc buff fail");
  return false;
}

// Swaps socket 1 alone for one on a fresh random port, without the broadcast option. Unlike in
// _se_crt_fd, a failure does not close the session: slot 1 is left at -1 and socket 0 is
// untouched.
void _se_renew_sock1(qv_session* s) {
  if (s->single_socket) return;
  closeFd(s->udp[1]);
  s->sock1_ready = false;
  int fd = makeUdp(s, false, 20);
  if (fd < 0) return;
  qv_set_nonblocking(fd, true);
  if (!s->rbuf[1]) s->rbuf[1] = static_cast<uint8_t*>(_hcalloc(1, QV_RECV_BUF));
  if (!s->rbuf[1]) {
    close(fd);
    return;
  }
  s->udp[1] = fd;
  s->sock1_ready = true;
  if (!qv_engine_watch(fd)) closeFd(s->udp[1]);
}

// Mode 1 arms only the LAN phase, modes 4, 6 and 7 only the connection data and hole phases, and
// the other modes both. A state check arms none, as it never connects to the device.
void _se_arm_phases(qv_session* s) {
  if (s->state_check) return;
  if (s->cmode != 4 && s->cmode != 6 && s->cmode != 7) {
    s->lan_hole_pending = true;
    s->lan_rounds = 0;
  }
  if (s->cmode != 1) {
    s->sdp_pending = true;
    s->sdp_rounds = 0;
    s->hole_running = true;
  }
}

// Starts the whole connect over from the next local address. Everything learned through the
// previous card is dropped, and the session continues as if it had just begun.
void _se_try_other_netcard(qv_session* s) {
  if (s->state != QV_ST_ACTIVE) return;
  _se_close_after(s->tcp_fd.exchange(-1));
  for (auto& slot : s->tcp_slot) _se_close_after(slot.exchange(-1));
  s->sock0_ready = s->sock1_ready = false;
  uint8_t cards[QV_MAX_NETCARDS][4];
  int cardCount = qv_netcards(cards, QV_MAX_NETCARDS);
  int idx = s->netcard_idx;
  // When the index is past the last card, local_ip keeps its former value.
  if (idx < cardCount) qv_ip_text(cards[idx], s->local_ip);
  // The index moves on before the attempt, so it names the card after this one: with index 1 the
  // session binds to cards[1] and stores 2. The mask wraps 15 to 0.
  s->netcard_idx = uint8_t((idx + 1) & 15);
  s->bind_to_card = true;
  qv_log("{remly %s ver=%d _se_try_other_netcard() sess=%d aid=%u net_ips_len=%d net_ips_idx=%d lip=%s}", s->did,
         QV_P2P_API_VERSION, s->id, s->aid, cardCount, s->netcard_idx, s->local_ip);
  // _se_crt_fd has already closed the session on failure, so the reset below must not set its
  // status back to connecting.
  if (!_se_crt_fd(s)) return;
  // Servers have to be asked again from the new address, since answers went to the old sockets.
  s->answered = s->not_here = s->online = qv_svr_set{};
  s->lan_hole_pending = s->sdp_pending = s->hole_running = false;
  s->lan_rounds = s->sdp_rounds = 0;
  s->first_sends = 0;
  s->first_active = false;
  s->tcp_link = false;
  s->link_progress = 0;
  s->link_up = false;
  s->status = QV_STATUS_CONNECTING;
  _se_estab_reset(s);
  _se_arm_phases(s);
}

// ---- server queries --------------------------------------------------------------------------

void _se_state_query(qv_session* s) {
  // Counts passes modulo 32. qv_core_state_look compares the count with its pass limit to decide
  // when UDP has had its chance.
  s->state_passes = uint8_t((s->state_passes + 1) & 31);
  uint8_t msg[18];
  // The message is built once with index 0; the loop then replaces only its last byte with each
  // server's index.
  if (!qv_build_state_qry(msg, qv_eng().msg_key, _se_ident(s), 0)) return;
  int sent = 0;
  for (int i = 0; i < s->server_count; ++i) {
    if (qv_test_bit(s->answered, i)) continue;
    sockaddr_in to{};
    if (!qv_make_addr(s->servers[i].addr, QV_PORT_SERVER, &to)) continue;
    msg[17] = uint8_t(i);
    _se_out(s, 0, msg, sizeof msg, &to);
    // Pauses after the 10th, 20th and so on message actually sent, so a long list does not go out
    // in one burst. Skipped servers do not count.
    if (++sent % 10 == 0) _se_pace(10);
  }
}

void _se_first_servers_query(qv_session* s) {
  // Rounds go out while the counter is 0 to 10, which makes eleven; the next call only switches
  // the phase off.
  if (s->first_sends > 10) {
    s->first_active = false;
    return;
  }
  ++s->first_sends;
  uint8_t msg[18];
  for (int i = 0; i < s->first_count && i < 3; ++i) {
    // Bit i of first_done marks a first server that needs no further query.
    if (s->first_done >> i & 1) continue;
    if (!qv_build_online_ntfy(msg, qv_eng().msg_key, _se_ident(s), uint8_t(i))) return;
    sockaddr_in to{};
    char ip[16];
    qv_ip_text(s->first_ip[i], ip);
    if (qv_make_addr(ip, QV_PORT_SERVER, &to)) _se_out(s, 0, msg, sizeof msg, &to);
  }
}

// ---- headers and the link --------------------------------------------------------------------

size_t _msg_seal(uint8_t* buf, const uint8_t prefix[4], uint32_t devnum, uint32_t aid, uint8_t kind) {
  // Only prefix, device number and aid are filled in; the rest of the identity stays zero. The
  // caller's buffer must hold QV_SEAL_LEN bytes, as a bare pointer carries no length to check.
  qv_ident id{};
  std::memcpy(id.prefix, prefix, 4);
  id.devnum = devnum;
  id.aid = aid;
  return qv_msg_seal(qv_bytes_out(buf, QV_SEAL_LEN), qv_eng().msg_key, id, kind);
}

size_t _msg_open(uint8_t* buf, const uint8_t prefix[4], uint32_t devnum, uint32_t aid, uint8_t kind) {
  qv_ident id{};
  std::memcpy(id.prefix, prefix, 4);
  id.devnum = devnum;
  id.aid = aid;
  return qv_msg_open(qv_bytes_out(buf, QV_OPEN_LEN), qv_eng().msg_key, id, kind);
}

size_t _msg_mask(qv_session* s, uint8_t* buf, uint8_t kind) {
  return qv_msg_mask(qv_bytes_out(buf, QV_MASK_LEN), qv_eng().msg_key.k1, _se_ident(s), kind);
}

int _se_mask_send(qv_session* s, uint8_t kind) {
  uint8_t msg[QV_MASK_LEN];
  _msg_mask(s, msg, kind);
  const sockaddr_in fast = s->second.addr();
  return _se_out(s, 0, msg, sizeof msg, &fast);
}

namespace {

// How long a record may wait for room on the TCP link: to start, and once started, to finish.
// The session lock is held meanwhile, and with it the alive thread's pass over every session.
constexpr int kRecordStartMs = 50;
constexpr int kRecordFinishMs = 1000;

// Writes one whole record on the TCP link: true when all of it went out. A peer that stops
// reading costs a record that could not start in time (the link's packets are resent like lost
// datagrams); a record cut short shuts the stream down, as every record after it would be read
// from the wrong place, and the receive thread ends the link as after any stream loss.
bool tcpWrite(qv_session* s, int fd, const uint8_t* data, size_t len) {
  size_t done = 0;
  uint64_t deadline = qv_now_ms() + kRecordStartMs;
  while (done < len && s->tcp_logged_in && qv_eng().running) {
    if ((s->cgt && !_cgt_active(s->cgt)) || s->tcp_fd != fd) break;  // the receive thread may drop it
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT leaves the waiting to the poll below, where the deadline applies.
    ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // The first bytes sent swap the start limit for the finish limit, counted from that moment.
      // A record that starts after 30 ms must be complete by about 1030 ms; later pieces do not
      // extend this.
      if (done == 0) deadline = qv_now_ms() + kRecordFinishMs;
      done += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      const uint64_t now = qv_now_ms();
      if (now >= deadline) break;
      // Short waits: a link that logs out or a stopping engine ends the wait soon.
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, int(std::min<uint64_t>(deadline - now, 10)));
      continue;
    }
    break;
  }
  if (done > 0 && done < len && s->tcp_fd == fd) {  // a dropped socket's number may be reused
    qv_log("{remly %s ver=%d sess=%d aid=%u fd=%d tcp record cut at %zu of %zu, stream shut down}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid, fd, done, len);
    // shutdown and not close: the descriptor stays in tcp_fd, so its number cannot be given to
    // another socket while others still use it.
    shutdown(fd, SHUT_RDWR);
  }
  // False also covers a record that never started; the stream is then still intact and the next
  // record can be written.
  return done == len;
}

}  // namespace

int _se_link_send(qv_session* s, uint8_t* buf, uint8_t inner_kind, const uint8_t* word4, const uint8_t* payload,
                  int payload_len) {
  // A status below QV_LINK_LAN means no link yet, or an error code from closing. The negative
  // length is refused before it becomes a huge size_t.
  if (s->status < QV_LINK_LAN || payload_len < 0) return 0;
  qv_bytes_in body(payload, size_t(payload_len));
  // The builders are told that the buffer holds QV_RECV_BUF bytes, whatever its real size, so a
  // smaller one would be overrun.
  qv_bytes_out out(buf, QV_RECV_BUF);
  if (s->tcp_link && s->tcp_fd >= 0) {
    if (!word4) return QV_FAILED;
    size_t n = qv_build_tcp_record(out, word4, body);
    if (!n) return QV_FAILED;
    // Held over the whole record: two threads writing at once would mix their bytes in the stream.
    std::lock_guard lock(s->lock);
    // Read again under the lock, since the socket may have been dropped after the test above.
    const int fd = s->tcp_fd;
    if (fd < 0) return QV_FAILED;
    return tcpWrite(s, fd, buf, n) ? int(n) : QV_FAILED;
  }
  if (!s->fast_type || s->link_up) {
    size_t n = qv_link_wrap(out, uint8_t(s->status.load()), inner_kind, word4, body);
    if (!n) return QV_FAILED;
    sockaddr_in peer;
    // Socket number and peer address are fetched in one call, so they belong to the same link.
    const int sock = s->link.load(peer);
    return _se_out(s, sock, buf, n, &peer);
  }
  // With fast_type set and the link not yet up, the message goes to the fast server from socket 0
  // in its own wrapping.
  size_t n = qv_link_wrap_fast(out, qv_eng().msg_key.k1, _se_ident(s), inner_kind, word4, body);
  if (!n) return QV_FAILED;
  const sockaddr_in fast = s->second.addr();
  return _se_out(s, 0, buf, n, &fast);
}

void _se_send_close_notice(qv_session* s) {
  uint8_t buf[QV_RECV_BUF];
  _se_link_send(s, buf, 10, nullptr, nullptr, 0);
}

// ---- destruction -----------------------------------------------------------------------------

bool _se_dty(qv_session* s) {
  // Nothing is left to do for a null session or one whose destruction is under way; both count as
  // gone.
  if (!s || s->destroy_running) return true;
  qv_log("{remly %s ver=%d _se_dty() sess=%d aid=%u cmode=%d ---destroy--- tcp=%d status=%d start", s->did,
         QV_P2P_API_VERSION, s->id, s->aid, s->cmode, int(s->tcp_link.load()), int(s->status.load()));
  s->state = QV_ST_CLOSED;
  s->destroy_running = true;
  // tcpWrite tests this flag in its loop, so a writer that waits for room gives up soon.
  s->tcp_logged_in = false;
  if (!_se_tcp_sdp_wait(s, 100)) {  // its TCP connection-data thread still runs: later
    s->destroy_running = false;
    return false;
  }
  if (s->app_side) {
    qv_eng().start_gate = false;
    for (auto& slot : s->tcp_slot) closeFd(slot);
    _hfree(s->extra);
    s->extra = nullptr;
  }
  closeFd(s->tcp_fd);
  closeFd(s->udp[0]);
  closeFd(s->udp[1]);
  for (auto*& b : s->rbuf) {
    _hfree(b);
    b = nullptr;
  }
  { std::lock_guard lock(s->lock); }  // a thread that still held it has left
  // Freed after the session lock was taken and released once, so a sender that held it is no
  // longer inside the transport.
  if (s->cgt) {
    _cgt_free(s->cgt);
    s->cgt = nullptr;
    qv_sleep_ms(15);
  }
  int count;
  {
    std::lock_guard table(qv_eng().table_mu);
    count = qv_eng().count;
  }
  qv_log("{remly %s ver=%d _se_dty() sess=%d aid=%u cmode=%d ---destroy--- tcp=%d status=%d end sess_size=%d", s->did,
         QV_P2P_API_VERSION, s->id, s->aid, s->cmode, int(s->tcp_link.load()), int(s->status.load()), count);
  // The record is invalid from here on, so anything that reads it, the log line included, has to
  // stand above.
  _se_free(s);
  return true;
}
