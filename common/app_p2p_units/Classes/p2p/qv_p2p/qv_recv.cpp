// The receive side of a session: the dispatcher of datagrams by kind (with the table of what is
// accepted when), alive probes and answers, close and stream-error notices, transport packets,
// the per-second receive-rate report and the reader of a TCP link's stream.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "p2p/qv_p2p/qv_cgt_session.h"
#include "p2p/qv_cgt/qv_cgt.h"
#include "p2p/qv_p2p/qv_bytes.h"
#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/qv_path_parts.h"
#include "p2p/qv_p2p/qv_session.h"

namespace {

// Takes in what reaches a session over its UDP sockets and its TCP link, and watches whether that
// link is alive. A datagram enters through _se_recv_work: transport packets go to the transport
// without the session lock, other kinds run under it through kRoutes, where a route's accept rule
// decides whether its handler runs. _se_alive sends probes and counts them, and received traffic
// sets the count back to 0, so ten probes with nothing heard end the link. The TCP reader collects
// the login answer first, then cuts records, and the first probe or probe answer among them brings
// the link up.
constexpr uint8_t kAliveLimit = 10;

bool fromPeer(const qv_session* s, const sockaddr_in* from) { return qv_same_addr(s->link.addr(), *from); }

// Only a fast link exists (no real link yet).
bool fastOnly(const qv_session* s) { return s->fast_type && !s->link_up; }

bool fromFastServer(const qv_session* s, const sockaddr_in* from) { return qv_same_addr(s->second.addr(), *from); }

// Before any link exists, a probe matters only after the relay's port check was acknowledged; then
// it can bring the relay link up. With only a fast link the answer goes out masked as kind 8,
// otherwise as one byte whose kind depends on the current status.
void aliveReceived(qv_session* s, int sockIdx, const sockaddr_in* from) {
  qv_estab& es = s->es;
  if (!s->link_up && !s->fast_type) {
    if (!es.port_check_acked) return;  // neither answered nor counted
    _se_relay_link_by_probe(s, sockIdx, from);
  }
  if (fastOnly(s)) {
    es.alive_count = 0;
    _se_mask_send(s, 8);
    return;
  }
  es.alive_count = 0;
  uint8_t answer = qv_alive_answer_kind(uint8_t(s->status.load()));
  _se_out(s, sockIdx & 1, &answer, 1, from);
}

// Runs without the session lock, so it touches little: the alive fields and the transport. A
// packet must come from the linked peer, or from the fast server while no real link is up.
void transportPacket(qv_session* s, const uint8_t* payload, int len, const sockaddr_in* from, uint64_t now) {
  if (!(s->link_up && fromPeer(s, from)) && !(fastOnly(s) && fromFastServer(s, from))) return;
  qv_estab& es = s->es;
  es.alive_count = 0;
  // Data pushes the next probe two seconds ahead, so a busy link is not probed. On a fast link
  // only the count is reset and the probe schedule stays as it was.
  if (s->link_up) es.alive_deadline = now + 2000;
  if (s->cgt) _cgt_rcv_data(s->cgt, payload, len);
}

// A close notice needs an existing link, real or fast, and must come from the peer or, while only
// the fast link exists, from the fast server.
void remoteClose(qv_session* s, const sockaddr_in* from) {
  if (!s->link_up && !s->fast_type) return;
  if (!fromPeer(s, from) && !(fastOnly(s) && fromFastServer(s, from))) return;
  // _se_cls stops the transport once the status is set: a reader woken by the stop sees it.
  _se_cls(s, QV_ERR_CLOSED_BY_PEER, "=== rmt close me ===");
}

void streamError(qv_session* s, qv_bytes_in msg, const sockaddr_in* from) {
  uint32_t token = 0;
  // A notice that carries the session's own token is ignored; one with a different token, sent
  // from the peer's address, ends the session.
  if (!qv_parse_stream_err(msg, token) || token == s->token || !fromPeer(s, from)) return;
  // Sent before _se_cls, while the link can still carry it, and only if no TCP socket is open.
  if (s->status >= QV_LINK_LAN && s->tcp_fd < 0) _se_send_close_notice(s);
  _se_cls(s, QV_ERR_CLOSED_TIMEOUT, "stream err");
}

void onlineAck(qv_session* s, qv_bytes_in msg, const sockaddr_in* from) {
  uint8_t idx = 0;
  // The index comes from the message, so it is checked before it selects an entry of first_ip or a
  // bit of first_done.
  if (!qv_parse_online_ack(msg, idx) || idx >= s->first_count) return;
  // The acknowledgement counts only from the online server it names.
  char ip[16];
  qv_ip_text(s->first_ip[idx], ip);
  sockaddr_in expected{};
  if (!qv_make_addr(ip, QV_PORT_SERVER, &expected) || !qv_same_addr(expected, *from)) return;
  // One bit per online server: index 2 sets bit value 4. A repeated acknowledgement changes
  // nothing.
  s->first_done |= uint8_t(1u << idx);
}

// One datagram on its way through the dispatcher.
struct Rx {
  int sockIdx;
  uint8_t kind;
  qv_bytes_in msg;  // kind byte included
  const sockaddr_in* from;
};

// What a session accepts, by kind: the rule that lets a datagram through and its handler.
// Every other kind arriving on a session socket is dropped.
struct Route {
  // Both functions run under the session lock, one right after the other, so what accept has
  // checked still holds when handle starts.
  bool (*accept)(qv_session* s, const Rx& rx);
  void (*handle)(qv_session* s, const Rx& rx);
};

// For kinds whose handler does its own checks of source and state.
bool always(qv_session*, const Rx&) { return true; }
bool notLan(const qv_session* s) { return s->status != QV_LINK_LAN; }
bool noLanTcp(const qv_session* s) { return !s->lan_tcp_req && !s->lan_tcp_running; }
// Fails when the message does not parse or names another aid; the version is handed back for rules
// that also depend on it.
bool matchingAid(qv_session* s, const Rx& rx, uint32_t* dver) {
  uint32_t aid = 0;
  return qv_parse_aid_ver(rx.msg, rx.kind, aid, *dver) && aid == s->aid;
}

void lanApp(qv_session* s, const Rx& rx) { _se_recv_work_lan_app(s, rx.sockIdx, rx.kind, rx.msg, rx.from); }
void peerHole(qv_session* s, const Rx& rx) { _se_rcv_peer_hole(s, rx.sockIdx, rx.kind, rx.msg, rx.from); }
void relay(qv_session* s, const Rx& rx) { _se_rcv_relay(s, rx.sockIdx, rx.kind, rx.msg, rx.from); }

const Route kLanTcpInvite = {[](qv_session* s, const Rx& rx) {
                               uint32_t dver = 0;
                               return matchingAid(s, rx, &dver) && s->tcp_fd < 0 && noLanTcp(s);
                             },
                             lanApp};
const Route kLanListenerPort = {[](qv_session* s, const Rx&) { return !s->es.lan_listener_port && notLan(s); }, lanApp};
const Route kClose = {always, [](qv_session* s, const Rx& rx) { remoteClose(s, rx.from); }};
const Route kAlive = {always, [](qv_session* s, const Rx& rx) { aliveReceived(s, rx.sockIdx, rx.from); }};
// Both sides hold the port in network byte order, so they compare without conversion. The second
// address counts only while a fast type is set.
const Route kAliveAnswer = {[](qv_session* s, const Rx& rx) {
                              return rx.from->sin_port == s->link.addr().sin_port ||
                                     (s->fast_type && rx.from->sin_port == s->second.addr().sin_port);
                            },
                            [](qv_session* s, const Rx&) { s->es.alive_count = 0; }};
const Route kHoleSuccess = {[](qv_session* s, const Rx&) { return !s->es.hole_success && notLan(s); }, peerHole};
const Route kLanListener = {always, lanApp};
const Route kLibHole = {always, peerHole};
// Accepted while a channel choice is pending, and only as a bare kind byte: msg includes that
// byte, so its size must be exactly 1.
const Route kChannelConfirm = {[](qv_session* s, const Rx& rx) { return s->es.cnl_pending && rx.msg.size() == 1; },
                               peerHole};
const Route kLanHoleAnswer = {[](qv_session* s, const Rx& rx) {
                                uint32_t dver = 0;
                                return matchingAid(s, rx, &dver) && dver > QV_LAN_ACK_MIN_DVER && notLan(s);
                              },
                              lanApp};
const Route kRelayPort = {[](qv_session* s, const Rx&) { return s->es.sport_pending && !s->link_up; }, relay};
const Route kDevAsks = {[](qv_session* s, const Rx&) { return !s->link_up; },
                        [](qv_session* s, const Rx& rx) { _se_rcv_dev_asks(s, rx.sockIdx, rx.msg, rx.from); }};
const Route kRelayDevice = {[](qv_session* s, const Rx&) { return s->hole_running && s->es.rdev_pending; },
                            [](qv_session* s, const Rx& rx) { _se_rcv_rdev(s, rx.msg, rx.from); }};
// Once the status is one of the two relay links named here, further relay hole messages are
// dropped.
const Route kRelayHole = {
    [](qv_session* s, const Rx&) { return s->status != QV_LINK_DEVICE_RELAY && s->status != QV_LINK_PLATFORM_RELAY; },
    peerHole};
const Route kRelayLink = {always, relay};
const Route kRelayList = {[](qv_session* s, const Rx&) { return !s->es.relay_list_known; }, relay};
const Route kStreamError = {always, [](qv_session* s, const Rx& rx) { streamError(s, rx.msg, rx.from); }};
const Route kFast = {always,
                     [](qv_session* s, const Rx& rx) { _se_rcv_fast(s, rx.sockIdx, rx.kind, rx.msg, rx.from); }};
const Route kRelayCheck = {[](qv_session* s, const Rx&) { return !s->link_up; }, relay};
// Connection data is of no use once a hole has succeeded, the LAN link is up or a LAN TCP attempt
// is requested or running.
const Route kConnectionData = {[](qv_session* s, const Rx&) { return !s->es.hole_success && notLan(s) && noLanTcp(s); },
                               [](qv_session* s, const Rx& rx) { _se_rcv_sdp(s, rx.sockIdx, rx.msg, rx.from); }};
const Route kState = {[](qv_session* s, const Rx&) { return s->state_check; },
                      [](qv_session* s, const Rx& rx) { _se_rcv_state(s, rx.msg, rx.from); }};
const Route kOnlineAck = {always, [](qv_session* s, const Rx& rx) { onlineAck(s, rx.msg, rx.from); }};

// The accepted kinds (kind 13, the transport, takes its own path before the session lock).
const std::array<const Route*, 256> kRoutes = [] {
  // Value-initialised, so a kind without an entry below stays null and dispatch drops it. With 256
  // entries, any uint8_t kind is a valid index.
  std::array<const Route*, 256> t{};
  t[QV_K_LAN_TCP_INVITE] = &kLanTcpInvite;
  t[QV_K_LAN_LISTENER_PORT] = &kLanListenerPort;
  t[QV_K_CLOSE] = &kClose;
  t[QV_K_ALIVE] = &kAlive;
  t[QV_K_ALIVE_ANSWER] = &kAliveAnswer;
  t[QV_K_HOLE_SUCCESS] = &kHoleSuccess;
  t[QV_K_LAN_LISTENER_ANSWER] = &kLanListener;
  t[QV_K_LAN_LISTENER_CONFIRM] = &kLanListener;
  t[QV_K_LIB_HOLE] = &kLibHole;
  t[QV_K_CHANNEL_CHOICE] = &kChannelConfirm;
  t[QV_K_RELAY_CHANNEL_CONFIRM] = &kChannelConfirm;
  t[QV_K_LAN_HOLE_ANSWER] = &kLanHoleAnswer;
  t[QV_K_RELAY_PORT] = &kRelayPort;
  t[QV_K_DEV_ASKS] = &kDevAsks;
  t[QV_K_RELAY_DEVICE] = &kRelayDevice;
  t[QV_K_RELAY_HOLE] = &kRelayHole;
  t[QV_K_RELAY_PORT_CHECK] = &kRelayLink;
  t[QV_K_RELAY_LINK] = &kRelayLink;
  t[QV_K_RELAY_LIST] = &kRelayList;
  t[QV_K_RELAY_LIST_MORE] = &kRelayList;
  t[QV_K_STREAM_ERROR] = &kStreamError;
  t[QV_K_FAST_CHECK_A] = &kFast;
  t[QV_K_FAST_SUCCESS_A] = &kFast;
  t[QV_K_FAST_CHECK_B] = &kFast;
  t[QV_K_FAST_SUCCESS_B] = &kFast;
  t[QV_K_RELAY_CHECK] = &kRelayCheck;
  t[QV_K_CONNECTION_DATA] = &kConnectionData;
  t[QV_K_STATE] = &kState;
  t[QV_K_ONLINE_NOTICE] = &kOnlineAck;
  return t;
}();

// The caller must hold the session lock; accept rules and handlers read and change session state
// without taking it themselves first.
void dispatch(qv_session* s, int sockIdx, uint8_t kind, qv_bytes_in msg, const sockaddr_in* from) {
  const Route* route = kRoutes[kind];
  const Rx rx{sockIdx, kind, msg, from};
  if (route && route->accept(s, rx)) route->handle(s, rx);
}

}  // namespace

void _se_recv_work(qv_session* s, int sockIdx, uint8_t kind, const uint8_t* payload, int len, const sockaddr_in* from,
                   uint64_t now) {
  if (len < 0 || !payload || !from) return;
  if (kind == QV_K_TRANSPORT) {  // the hot path: no session lock, the transport has its own
    transportPacket(s, payload, len, from, now);
    return;
  }
  // The caller must keep the kind byte directly in front of payload in the same buffer. len does
  // not count it, so a datagram with len 0 still gives a one-byte msg.
  qv_bytes_in msg(payload - 1, size_t(len) + 1);  // the kind byte precedes the payload
  {
    std::lock_guard lock(s->lock);
    // Checked under the lock, so a session that has left the active state gets no more handler
    // calls.
    if (s->state != QV_ST_ACTIVE) return;
    dispatch(s, sockIdx, kind, msg, from);
  }
  // Called after the lock's scope has ended, so reports do not run with the session lock held by
  // this function.
  _se_reports_after(s);
}

// ---- alive -----------------------------------------------------------------------------------

void _se_alive(qv_session* s, uint64_t now) {
  // One call sends at most one probe and sets the next deadline a second later. With the limit of
  // 10, ten calls without any traffic raise the count from 0 to 10 and the eleventh ends the link.
  qv_estab& es = s->es;
  if (es.alive_count >= kAliveLimit && (s->link_up || s->fast_type)) {
    // A silent fast link does not end the session while a relay path or a hole attempt may still
    // give a real link: the fast link's marks are cleared and the session goes on.
    if (fastOnly(s) && (es.relay_path_started || s->hole_running)) {
      s->fast_type = 0;
      es.connected = false;
      s->link_progress &= uint8_t(~1u);
      return;
    }
    qv_log("{remly %s ver=%d sess=%d aid=%u cnt=%d === alive timeout,disconnect ===}", s->did, QV_P2P_API_VERSION,
           s->id, s->aid, int(es.alive_count.load()));
    // The status tells which path went silent, so the device is marked before _se_cls changes it.
    if (s->status == QV_LINK_UDP_RELAY) _se_mark_device(s, 1);
    if (s->status == QV_LINK_P2P) _se_mark_device(s, 2);
    _se_cls(s, QV_ERR_CLOSED_TIMEOUT, "=== alive timeout,disconnect ===");
    return;
  }
  ++es.alive_count;
  es.alive_deadline = now + 1000;
  if (s->cgt && s->link_up) _cgt_set_tcp(s->cgt, s->tcp_link);
  if (s->tcp_fd >= 0 && (s->tcp_logged_in || s->tcp_link)) {
    // The statistics have four relay slots, hence the bound. The counter wraps within four bits:
    // after 15 comes 0.
    if (!s->link_up && es.cur_relay < 4)
      es.stats.slot[es.cur_relay].talive = uint8_t((es.stats.slot[es.cur_relay].talive + 1) & 15);
    const uint8_t probe[2] = {0, 0};  // a record of length 0
    // The reader's probe answer is written under the same lock, so the two bytes of one cannot
    // land inside the other on the stream.
    std::lock_guard lock(s->lock);
    _se_out_tcp(s, probe, sizeof probe);
    return;
  }
  // A TCP link without a usable socket has nothing to send on, but the count was raised above, so
  // the link still runs into the limit.
  if (s->tcp_link) return;
  if (fastOnly(s)) {
    _se_mask_send(s, 7);
    return;
  }
  uint16_t base = (s->cgt && _cgt_active(s->cgt)) ? _cgt_rcv_base(s->cgt) : 0;
  uint8_t probe[3];
  size_t n = qv_build_alive_probe(probe, uint8_t(s->status.load()), base);
  sockaddr_in peer;
  const int sock = s->link.load(peer);
  if (n) _se_out(s, sock, probe, n, &peer);
}

// ---- receive-rate report ---------------------------------------------------------------------

void _se_link_stats(qv_session* s) {
  // Keeps the last ten received amounts in a ring and sends their average and peak to the peer.
  // Nothing happens until the transport has received its first packet.
  qv_estab& es = s->es;
  qv_cgt* cgt = s->cgt;
  if (!cgt || _cgt_packets_received(cgt) == 0) return;
  qv_cgt_session_info* info = _cgt_session_info(cgt);
  // Reading and clearing in one atomic step: what arrives meanwhile counts towards the next call
  // instead of being lost.
  uint32_t value = info ? info->received.exchange(0) : 0;
  // The slot about to be overwritten is the oldest. If the new value is more than about twice
  // that, the whole ring takes it, so the average follows a jump at once: oldest 100 and new 400
  // make all slots 400.
  if (es.rate_ring[es.rate_idx] < value / 2)
    for (uint32_t& slot : es.rate_ring) slot = value;
  es.rate_ring[es.rate_idx] = value;
  es.rate_idx = uint8_t((es.rate_idx + 1) % 10);
  uint64_t sum = 0;
  uint32_t count = 0, peak = 0;
  // Empty slots are left out of the average: 300, 0 and 600 give a sum of 900 over 2 slots, so
  // 450, with a peak of 600.
  for (uint32_t slot : es.rate_ring) {
    if (slot) {
      sum += slot;
      ++count;
    }
    if (slot > peak) peak = slot;
  }
  // A zero sum means count is 0 too, so this return also guards the division below. The ring has
  // been updated by then even if no report goes out.
  if (s->tcp_link || sum == 0 || s->status < QV_LINK_LAN) return;
  uint8_t report[13];
  int n = _cgt_rate_report(cgt, report, uint32_t(sum / count), peak);
  if (n < 4) return;
  uint8_t buf[QV_RECV_BUF];
  // The first 4 report bytes are passed as a separate part from the rest, which is why a report
  // shorter than 4 was turned away.
  _se_link_send(s, buf, 13, report, report + 4, n - 4);
}

// ---- the TCP link's stream -------------------------------------------------------------------

namespace {

// The first record of length 0 or 0xFFFF after the login brings the TCP link up.
void tcpLinkUp(qv_session* s) {
  // Must be called with the session lock held. The reader calls it for later probes too, and this
  // return makes those calls harmless.
  if (s->link_up) return;
  qv_estab& es = s->es;
  _se_stop_attempts(s);
  s->tcp_link = true;
  s->status = QV_LINK_TCP;
  _se_link_succ(s);
  // exchange(-1) takes the descriptor out of the session before it is closed, so no later reader
  // of the field picks it up and it is not closed twice.
  for (auto& udp : s->udp) _se_close_after(udp.exchange(-1));
  s->sock0_ready = s->sock1_ready = false;
  (void)es;
}

}  // namespace

void _se_rcv_tcp_data_win(qv_session* s, const uint8_t* data, int fd, int len) {
  qv_estab& es = s->es;
  qv_bytes_in in(data, size_t(len > 0 ? len : 0));
  {
    // The TCP thread resets the login state under the lock when it starts a new connection, so
    // it is read under the lock here; bytes of a socket the session has let go count for none.
    std::lock_guard lock(s->lock);
    if (s->tcp_fd != fd) return;
    if (es.r_ver == 0 && !s->tcp_logged_in) {
      // The login answer is exactly four bytes, however the stream cuts them.
      size_t take = std::min<size_t>(in.size(), size_t(4 - es.login_have));
      // Example: a read of 3 bytes is stored and the function returns; a next read of 5 gives its
      // first byte to the login answer and leaves 4 for the record reader.
      std::memcpy(es.login_buf + es.login_have, in.data(), take);
      es.login_have = uint8_t(es.login_have + take);
      in = in.subspan(take);
      if (es.login_have < 4) return;
      // Reset here so that the next login starts collecting from the first byte.
      es.login_have = 0;
      uint32_t value = qv::load_le32(es.login_buf);
      qv_log(
          "{remly %s ver=%d _se_rcv_tcp_data_win() sess=%d aid=%u fd=%d recv login result len=%d "
          "ver_relay=%u errno=%d}",
          s->did, QV_P2P_API_VERSION, s->id, s->aid, fd, 4, value, errno);
      _se_rcv_tcp_login_result(s, s->did, fd, 4, value);
      if (!s->tcp_logged_in) return;
      // A new login starts with an empty reader, so half a record from an earlier connection
      // cannot be joined to this stream.
      es.tcp_reader = qv_tcp_reader{};
    }
  }
  int err = 0;
  // Runs without the session lock; it is taken just for the steps that need it. A record cut off
  // by the end of the read stays in tcp_reader, and the next call continues it.
  while (!in.empty() && !err) {
    qv_bytes_in record;
    qv_tcp_event ev = qv_tcp_reader_feed(es.tcp_reader, in, record);
    if (ev == QV_TCP_NEED_MORE) break;
    if (ev == QV_TCP_BAD_LENGTH) {
      err = 2;
      break;
    }
    if (ev == QV_TCP_PROBE) {
      const uint8_t answer[2] = {0xFF, 0xFF};
      std::lock_guard lock(s->lock);
      // A short or failed write would leave the stream out of step for the other side, so it
      // counts as an error and the socket is given up after the loop.
      if (_se_out_tcp_answer(s, fd, answer, 2) != 2) err = 1;
    }
    if (ev == QV_TCP_PROBE || ev == QV_TCP_PROBE_ANSWER) {
      {
        std::lock_guard lock(s->lock);
        tcpLinkUp(s);
      }
      _se_reports_after(s);
    } else if (ev == QV_TCP_RECORD && s->cgt && !_cgt_rcv_data(s->cgt, record.data(), int(record.size()))) {
      err = 2;
    }
    es.alive_count = 0;
    // Records push the next probe 20 seconds ahead, against 2 seconds for UDP packets. The
    // transport's session info gets the same deadline.
    es.alive_deadline = qv_core_now() + 20000;
    if (qv_cgt_session_info* info = s->cgt ? _cgt_session_info(s->cgt) : nullptr)
      info->alive_deadline = es.alive_deadline.load();
  }
  if (err) _se_tcp_stream_error(s, fd, err);
}

// Called without the lock, so the socket may have changed since the read. The compare-and-exchange
// lets only the caller that still finds fd in place close it.
void _se_tcp_stream_error(qv_session* s, int fd, int err) {
  if (s->tcp_fd != fd) return;
  qv_log("{remly %s ver=%d _se_rcv_tcp_data_win() sess=%d aid=%u fd=%d _err=%d}", s->did, QV_P2P_API_VERSION, s->id,
         s->aid, fd, err);
  int expected = fd;
  if (s->tcp_fd.compare_exchange_strong(expected, -1)) _se_close_after(fd);
  _se_tcp_conn_close(s);
}
