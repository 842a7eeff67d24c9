// The server UDP relay path (link kind 5): the relay server list, the relay check, the relay
// notice to the servers, the relay port request and probe, and the relay link itself.
// Answers of a relay count only from the relay they were sent to (address and port).
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "p2p/qv_p2p/qv_bytes.h"
#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_estab.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_path_parts.h"
#include "p2p/qv_p2p/qv_relay_select.h"
#include "p2p/qv_p2p/qv_session.h"

namespace {

// Leads a session to a link through a relay server, with pending flags, round counters and due
// times in qv_estab as shared state. The relay list comes from the servers or from checking
// candidates; the device is told of it, the current relay is asked for a port, and that port is
// probed until an answer from it brings the link up. A step function sends one round or, with its
// rounds used up, gives up or turns to the TCP relay. The receive handlers take the answers and
// arm the next step.
constexpr uint32_t kFastMinVersion = 20260900;       // the first relay doubles as fast server
constexpr uint32_t kCheckPortMinVersion = 20250312;  // 72 is a port check, not the link
// Rounds are counted before sending and compared at the start of the next call: with a limit of 4,
// four requests go out and the fifth call takes the give-up branch.
constexpr int kListRounds = 4, kPortRounds = 4, kProbeRounds = 4, kCheckRounds = 2;

bool anyBit(const qv_svr_set& s) { return s.w[0] | s.w[1] | s.w[2] | s.w[3]; }

// Stops at 15 instead of wrapping, so a round counter for the statistics keeps its top value.
uint8_t nibble(int v) { return uint8_t(v > 15 ? 15 : v); }

bool relayAddr(const uint8_t ip[4], uint16_t port, sockaddr_in& out) {
  char text[16];
  qv_ip_text(ip, text);
  return qv_make_addr(text, port, &out);
}

// A null sender or an address that cannot be built counts as no match. Address and port must both
// agree.
bool fromIp(const sockaddr_in* from, const uint8_t ip[4], uint16_t port) {
  sockaddr_in a{};
  return from && relayAddr(ip, port, a) && qv_same_addr(a, *from);
}

// The current relay at `port`.
bool fromCurrentRelay(const qv_session* s, const sockaddr_in* from, uint16_t port) {
  // cur_relay can be out of range while the relay list is empty, so it is checked before indexing.
  const qv_estab& es = s->es;
  return es.cur_relay < es.relay_count && fromIp(from, es.relays[es.cur_relay], port);
}

// Returns QV_FAILED when no address can be built; the relay check relies on a positive result to
// know that something was sent.
int sendTo(qv_session* s, int sock, const uint8_t* msg, size_t len, const uint8_t ip[4], uint16_t port) {
  sockaddr_in to{};
  if (!relayAddr(ip, port, to)) return QV_FAILED;
  return _se_out(s, sock & 1, msg, len, &to);
}

// Callback for the relay selection functions; ctx must be the session that was passed along with
// it.
void relayLog(void* ctx, const char* what, const uint8_t ip[4]) {
  auto* s = static_cast<qv_session*>(ctx);
  qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u %s relay_cnt=%d sip=%d.%d.%d.%d}", s->did, QV_P2P_API_VERSION,
         s->id, s->aid, what, s->es.relay_count, ip[0], ip[1], ip[2], ip[3]);
}

// Ends the relay check and arms the notice with fresh rounds. Both ways of completing the list go
// through here, so check and notice are not pending together.
void startNotice(qv_session* s, uint64_t at) {
  qv_estab& es = s->es;
  es.relay_chk_pending = false;
  es.relay_ntfy_pending = true;
  es.relay_ntfy_rounds = 0;
  es.t_relay_ntfy = at;
}

// The relay path starts: the TCP relay when the device prefers TCP, else the relay port request.
void startRelayPath(qv_session* s, bool tcpOnlyWithoutSocket) {
  qv_estab& es = s->es;
  // Set before anything else, because the callers test it to start the path only once.
  es.relay_path_started = true;
  if (es.is_tcp_conn) {
    // Asked for by the device's request handler: an existing TCP socket is kept and no second
    // relay connect is requested.
    if (tcpOnlyWithoutSocket && s->tcp_fd >= 0) return;
    s->tcp_relay_req = true;
    _se_tcp_job();
    return;
  }
  es.sport_pending = true;
  es.sport_rounds = 0;
  // The first port request goes out at once; the next is due 500 ms later.
  _se_get_sport(s);
  es.t_sport = qv_core_now() + 500;
}

void requestTcpRelay(qv_session* s) {
  // A session has one TCP socket, so nothing is requested while one is open or being connected.
  if (s->tcp_fd >= 0 || s->ps.tcp_connecting) return;
  s->tcp_relay_req = true;
  _se_tcp_job();
}

// Kinds 75, 72 from an older device, and an alive probe after the port check: the relay link.
void relayLinkUp(qv_session* s, int sockIdx, const sockaddr_in* from) {
  qv_estab& es = s->es;
  // The receive path already holds this lock when it gets here, so the code relies on s->lock
  // being re-entrant.
  std::lock_guard lock(s->lock);
  // A repeated message finds the link up and changes nothing. After a successful hole the relay
  // may take over only if the path was started through the channel choice.
  if (s->link_up || (es.hole_success && !es.relay_path_by_cnl)) return;
  qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u =====dev geted relay port,tell top conn succ=====}", s->did,
         QV_P2P_API_VERSION, s->id, s->aid);
  // The peer address and socket are stored before the status changes and the success is announced,
  // so whoever acts on the link finds its address.
  s->link.store(*from, sockIdx);
  s->status = QV_LINK_UDP_RELAY;
  _se_link_succ(s);
  // With the link on socket 0 the second socket is no longer needed, unless the session runs in
  // the background or has a single socket anyway.
  if (!es.background && !s->single_socket && s->link.sock() == 0) {
    _se_close_after(s->udp[1].exchange(-1));
    s->sock1_ready = false;
  }
  _se_tcp_close_fd(s);
  es.chk_sport_pending = false;
}

void relayList(qv_session* s, qv_bytes_in msg, const sockaddr_in* from) {
  qv_estab& es = s->es;
  qv_srly_list_ans ans;
  // Only a list from one of the session's servers counts. An empty list is ignored, which leaves
  // the request pending for further rounds.
  if (_se_server_index(s, from) < 0 || !qv_parse_srly_list_ans(msg, ans) || ans.count == 0) return;
  es.relay_count = 0;
  // Bit 0 of the flag is cleared, for example 3 becomes 2. The device notice reads that bit of the
  // first relay as has_son, so a list from the servers reports none.
  for (int i = 0; i < ans.count; ++i) qv_relay_add(es, ans.ip[i], ans.flag[i] & ~1u);
  es.cur_relay = 0;
  es.relay_list_known = true;
  es.srly_list_pending = false;
  es.stats.relay_count = es.relay_count;
  qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u svr tell me relay svr list s.cnt=%d}", s->did,
         QV_P2P_API_VERSION, s->id, s->aid, es.relay_count);
  // While hole punching still runs for the first time, the list is just stored, unless the mode or
  // a TCP connection calls for the relay now.
  bool allowed =
      s->cmode == 3 || s->cmode == 4 || s->cmode == 5 || !s->hole_running || es.is_tcp_conn || es.hole_failed_once;
  if (!es.relay_path_started && !s->link_up && s->status != QV_LINK_LAN && allowed) startRelayPath(s, false);
}

void relayCheckAnswer(qv_session* s, qv_bytes_in msg, const sockaddr_in* from) {
  qv_estab& es = s->es;
  qv_srly_chk_ans ans;
  // The index is the one sent out in the check; it must be within the candidate list before it
  // selects an entry.
  if (!qv_parse_srly_chk_ans(msg, ans) || ans.cand_idx >= es.cand_count) return;
  const qv_relay_cand& c = es.cands[ans.cand_idx];
  if (!fromIp(from, c.ip, QV_PORT_RELAY)) return;
  uint64_t now = qv_core_now();
  // Measured from the first check sent to this candidate: sent at 1000 and answered at 1045 gives
  // 45. It is capped at 65535 to fit, and is 0 if no send time is known.
  uint16_t rtt = uint16_t(c.sent_at && now > c.sent_at ? (now - c.sent_at > 65535 ? 65535 : now - c.sent_at) : 0);
  bool wasComplete = es.relay_list_complete;
  if (!qv_relay_take_answer(es, s->ps.first_taken, ans, rtt, relayLog, s)) return;
  s->ps.answer_seen = true;
  for (int k = 0; k < c.son_count; ++k)
    qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u rver=%u idx=%d rtt=%dms bfb=%d sip[%d]=%d.%d.%d.%d}",
           s->did, QV_P2P_API_VERSION, s->id, s->aid, ans.rver, ans.cand_idx, rtt, ans.bfb, k, c.sons[k][0],
           c.sons[k][1], c.sons[k][2], c.sons[k][3]);
  es.stats.relay_count = es.relay_count;
  // Only the answer that completes the list starts the notice; later answers would otherwise reset
  // its rounds.
  if (es.relay_list_complete && !wasComplete) {
    es.relay_list_known = true;
    startNotice(s, now + 1000);
  }
}

void relayPort(qv_session* s, qv_bytes_in msg, const sockaddr_in* from) {
  qv_estab& es = s->es;
  qv_sport_ans ans{};
  // A port of 0 is no usable answer, so the request stays pending and is repeated.
  if (!fromCurrentRelay(s, from, QV_PORT_RELAY) || !qv_parse_sport_ans(msg, ans) || ans.sport == 0) return;
  es.sport = ans.sport;
  es.r_ver = ans.rver;
  // The mask keeps the index within the four statistics slots.
  es.stats.slot[es.cur_relay & 3].uport = true;
  qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u getted relay ---- sport=%d --- rver=%u}", s->did,
         QV_P2P_API_VERSION, s->id, s->aid, es.sport, es.r_ver);
  // Asking for a port ends before probing it begins. The probe counter restarts, the first probe
  // leaves now and the next is due after 500 ms.
  es.sport_pending = false;
  es.chk_sport_pending = true;
  es.chk_sport_rounds = 0;
  _se_chk_sport(s);
  es.t_chk_sport = qv_core_now() + 500;
}

void portCheck(qv_session* s, int sockIdx, const sockaddr_in* from) {
  qv_estab& es = s->es;
  if (!es.sport || !fromCurrentRelay(s, from, es.sport)) return;
  // For a device up to this version, kind 72 already means the link itself, so it goes straight to
  // relayLinkUp.
  if (es.d_ver <= kCheckPortMinVersion) return relayLinkUp(s, sockIdx, from);
  qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u %s check port,reply ack}", s->did, QV_P2P_API_VERSION, s->id,
         s->aid, "Dev");
  // From here on an alive probe from the relay's port can bring the link up through
  // _se_relay_link_by_probe.
  es.port_check_acked = true;
  uint8_t ack = 8;
  _se_out(s, sockIdx & 1, &ack, 1, from);
  if (s->link_up) return;
  // Probing is armed again without resetting its counter, so this probe uses one of the remaining
  // rounds.
  es.chk_sport_pending = true;
  _se_chk_sport(s);
  es.t_chk_sport = qv_core_now() + 500;
}

}  // namespace

// ---- steps -----------------------------------------------------------------------------------

void _se_get_srly_list(qv_session* s) {
  qv_estab& es = s->es;
  // Running out of rounds fails the session only if no hole attempt is left that could still
  // connect it.
  if (es.srly_rounds >= kListRounds) {
    es.srly_list_pending = false;
    qv_log("{remly %s ver=%d _se_get_srly_list() sess=%d aid=%u get relay svr list fail}", s->did, QV_P2P_API_VERSION,
           s->id, s->aid);
    if (!s->hole_running) _se_fail_detail(s, QV_ERR_TIMEOUT, -9, "failed,connect timeout");
    return;
  }
  ++es.srly_rounds;
  es.stats.gsip = nibble(es.srly_rounds);
  uint8_t msg[QV_OPEN_LEN];
  if (!qv_build_srly_list_req(msg, qv_eng().msg_key, _se_ident(s))) return;
  // The same request goes to all the session's servers, and the first usable list wins, since
  // relay_list_known shuts out later ones.
  for (int i = 0; i < s->server_count; ++i) {
    sockaddr_in to{};
    if (qv_make_addr(s->servers[i].addr, QV_PORT_SERVER, &to)) _se_out(s, 0, msg, sizeof msg, &to);
  }
}

void _se_chk_srly_list(qv_session* s) {
  qv_estab& es = s->es;
  uint64_t now = qv_core_now();
  if (es.relay_list_complete) {
    es.relay_chk_pending = false;
    return;
  }
  // Two rounds without an answer, or an answer since the last tick, end the check early: the list
  // is filled up from the candidates rather than waiting for the rest.
  if (es.relay_chk_rounds >= kCheckRounds || s->ps.answer_seen) {
    int answered = 0;
    for (int i = 0; i < es.cand_count; ++i) answered += es.cands[i].answered;
    qv_log(
        "{remly %s ver=%d _se_chk_srly_list() sess=%d aid=%u check relay svr list fail cnt=%d answered=%d "
        "relay_cnt=%d}",
        s->did, QV_P2P_API_VERSION, s->id, s->aid, es.cand_count, answered, es.relay_count);
    qv_relay_fill(es, true, relayLog, s);
    es.relay_list_known = es.relay_list_complete = true;
    es.stats.relay_count = es.relay_count;
    // startNotice has to come before the direct call below, as it resets the rounds that the call
    // counts. One notice leaves now, the next is due in a second.
    startNotice(s, now + 1000);
    es.relay_ntfy_rounds = 0;
    _se_ntfy_dev_srlys(s, 5);
    return;
  }
  ++es.relay_chk_rounds;
  for (int i = 0; i < es.cand_count; ++i) {
    if (i == es.hand) continue;
    // The candidate's index travels in the check and comes back in the answer, which is how the
    // answer finds its entry.
    qv_srly_chk chk{QV_VERSION, {}, uint8_t(i)};
    std::memcpy(chk.prefix, s->prefix, 4);
    uint8_t msg[18];
    size_t len = qv_build_srly_chk(msg, chk);
    // The time is kept only for the first successful send, so an answer after the second round
    // shows the time since the first.
    if (len && sendTo(s, 0, msg, len, es.cands[i].ip, QV_PORT_RELAY) > 0 && !es.cands[i].sent_at)
      es.cands[i].sent_at = now;
  }
}

void _se_ntfy_dev_srlys(qv_session* s, int limit) {
  qv_estab& es = s->es;
  // Ends the notice when the rounds are used up or a link is up. With a link there is nothing more
  // to do.
  if (es.relay_ntfy_rounds >= limit || s->link_up) {
    es.relay_ntfy_pending = false;
    qv_log("{remly %s ver=%d _se_ntfy_dev_srlys() sess=%d aid=%u ntfy dev svr list fail}", s->did, QV_P2P_API_VERSION,
           s->id, s->aid);
    if (s->link_up) return;
    if (!s->fast_type) {
      // Without a fast link the session fails here only when nothing else can still connect it:
      // the connection-data thread has ended, no TCP notice is pending and no TCP connect runs.
      if (s->ps.sdp_thread == QV_SDP_THREAD_ENDED && !es.tcp_ntfy_pending && !s->ps.tcp_connecting)
        _se_fail_detail(s, QV_ERR_TIMEOUT, -9, "failed,connect timeout");
      return;
    }
    // The fast link carries the session: every other attempt stops.
    s->sdp_pending = es.rdev_pending = s->hole_running = false;
    es.relay_chk_pending = es.sport_pending = es.chk_sport_pending = false;
    s->tcp_link = false;
    _se_close_after(s->udp[1].exchange(-1));
    s->sock1_ready = false;
    return;
  }
  ++es.relay_ntfy_rounds;
  qv_ntfy_srlys m{};
  m.id = _se_ident(s);
  m.has_son = es.relay_count > 0 && (es.relay_flags[0] & 1);
  m.tcp = es.is_tcp_conn;
  m.count = es.relay_count;
  for (int i = 0; i < es.relay_count; ++i) {
    std::memcpy(m.relays[i], es.relays[i], 4);
    qv_log("{remly %s ver=%d _se_ntfy_dev_srlys() sess=%d aid=%u rsvr_ip[%d]=%d.%d.%d.%d}", s->did, QV_P2P_API_VERSION,
           s->id, s->aid, i, es.relays[i][0], es.relays[i][1], es.relays[i][2], es.relays[i][3]);
  }
  m.extra = qv_bytes_in(s->extra, s->extra_len);
  // On the heap and sized for the largest extra data plus 64 bytes for the rest. The loop below
  // has no return, so the single free after it covers every path.
  auto* msg = static_cast<uint8_t*>(_hcalloc(1, 64 + QV_EXTRA_MAX));
  if (!msg) return _se_cls(s, QV_ERR_SESSION_MEMORY, "ntfy srlys buff alloc fail");
  size_t len = qv_build_ntfy_srlys(qv_bytes_out(msg, 64 + QV_EXTRA_MAX), qv_eng().msg_key, m);
  bool reachable = es.cand_count > 0 || anyBit(s->online);
  for (int i = 0; len && i < s->server_count; ++i) {
    if (!qv_test_bit(s->answered, i)) continue;
    // A server that reported the device as not there is skipped, unless it carries the offline
    // mark and the device seems reachable through a candidate or another server's online report.
    if (qv_test_bit(s->not_here, i) && !((es.svr_flags[i] & QV_SF_OFFLINE_MARK) && reachable)) continue;
    sockaddr_in to{};
    if (!qv_make_addr(s->servers[i].addr, QV_PORT_SERVER, &to)) continue;
    _se_out(s, 0, msg, len, &to);
    qv_log("{remly %s ver=%d _se_ntfy_dev_srlys() sess=%d aid=%u srly_cnt=%d %d/%d ---send to ip=%s---}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid, es.relay_count, es.relay_ntfy_rounds, limit, s->servers[i].addr);
  }
  _hfree(msg);
  // The first relay is tried as fast server once per known address: fast_known keeps later notice
  // rounds from starting it again.
  if (es.d_ver > kFastMinVersion && !es.fast_known && !es.is_tcp_conn && es.relay_count > 0) {
    std::memcpy(es.fast_ip, es.relays[0], 4);
    es.fast_known = true;
    _se_chk_fast(s, es.fast_ip, 1);
    es.fast_pending = true;
    es.t_fast = qv_core_now() + 500;
  }
}

void _se_get_sport(qv_session* s) {
  qv_estab& es = s->es;
  if (es.cur_relay >= es.relay_count) {
    es.sport_pending = false;
    return;
  }
  // Four requests without a port: the relay is tried over TCP instead.
  if (es.sport_rounds >= kPortRounds) {
    es.sport_pending = false;
    requestTcpRelay(s);
    return;
  }
  ++es.sport_rounds;
  qv_relay_slot_stats& slot = es.stats.slot[es.cur_relay & 3];
  slot.gport = nibble(slot.gport + 1);
  const uint8_t* relay = es.relays[es.cur_relay];
  // A current relay other than the chosen fast server gets its own fast check along with the port
  // request.
  if (es.d_ver > kFastMinVersion && !es.is_tcp_conn && std::memcmp(relay, es.fast_ip, 4) != 0)
    _se_chk_fast(s, relay, 2);
  uint8_t msg[32];
  size_t len = qv_build_sport_req(msg, qv_eng().msg_key, _se_ident(s), QV_VERSION);
  if (len) sendTo(s, 0, msg, len, relay, QV_PORT_RELAY);
  char text[16];
  qv_ip_text(relay, text);
  qv_log("{remly %s ver=%d _se_get_sport() sess=%d aid=%u %d/%d sip[%d]=%s}", s->did, QV_P2P_API_VERSION, s->id, s->aid,
         es.sport_rounds, kPortRounds, es.cur_relay, text);
}

void _se_chk_sport(qv_session* s) {
  qv_estab& es = s->es;
  if (es.cur_relay >= es.relay_count || !es.sport) {
    es.chk_sport_pending = false;
    return;
  }
  // While a TCP relay connect runs, probing goes on past its four rounds, as either path may still
  // bring the link.
  if (es.chk_sport_rounds >= kProbeRounds && !s->ps.tcp_connecting) {
    es.chk_sport_pending = false;
    requestTcpRelay(s);
    return;
  }
  // Since probing can outlast its limit, the counter stops at 255; wrapping to 0 would make it
  // look like a fresh start.
  if (es.chk_sport_rounds < 255) ++es.chk_sport_rounds;
  qv_relay_slot_stats& slot = es.stats.slot[es.cur_relay & 3];
  slot.cport = nibble(slot.cport + 1);
  uint8_t probe = 7;
  sendTo(s, 0, &probe, 1, es.relays[es.cur_relay], es.sport);
  char text[16];
  qv_ip_text(es.relays[es.cur_relay], text);
  qv_log("{remly %s ver=%d _se_chk_sport() sess=%d aid=%u %d/%d sip[%d]=%s:%d}", s->did, QV_P2P_API_VERSION, s->id,
         s->aid, es.chk_sport_rounds, kProbeRounds, es.cur_relay, text, es.sport);
}

void _se_relay_keep(qv_session* s) {
  uint8_t msg[6];
  sockaddr_in peer;
  // Address and socket come from the link in one call, so the message goes out on the socket that
  // belongs to the peer.
  const int sock = s->link.load(peer);
  if (qv_build_relay_keep(msg, s->token)) _se_out(s, sock, msg, sizeof msg, &peer);
}

// ---- reactions -------------------------------------------------------------------------------

void _se_rcv_relay(qv_session* s, int sock_idx, uint8_t kind, qv_bytes_in msg, const sockaddr_in* from) {
  // The state conditions are the same as in the dispatcher's routes. Kind 72 has none here, so a
  // port check is still acknowledged after the link is up.
  switch (kind) {
    case 76:
    case 77:
      if (!s->es.relay_list_known) relayList(s, msg, from);
      break;
    case 112:
      if (!s->link_up) relayCheckAnswer(s, msg, from);
      break;
    case 26:
      if (s->es.sport_pending && !s->link_up) relayPort(s, msg, from);
      break;
    case 72:
      portCheck(s, sock_idx, from);
      break;
    case 75:
      if (s->es.sport && fromCurrentRelay(s, from, s->es.sport)) relayLinkUp(s, sock_idx, from);
      break;
    default:
      break;
  }
}

void _se_rcv_dev_asks(qv_session* s, int sock_idx, qv_bytes_in msg, const sockaddr_in* from) {
  qv_estab& es = s->es;
  uint8_t idx = 0;
  bool oneCnl = false;
  if (s->link_up || _se_server_index(s, from) < 0 || !qv_parse_dev_asks(msg, idx, oneCnl)) return;
  // The device's request shows that the notice arrived, so neither form of it needs repeating.
  es.relay_ntfy_pending = es.tcp_ntfy_pending = false;
  s->first_active = false;
  es.dev_asked = true;
  es.stats.rcv_dsip = true;
  // One low bit per server, at most three: one server gives 1, two give 3, three or more give 7.
  if (oneCnl) es.rmt_state = s->server_count >= 3 ? 7 : s->server_count == 2 ? 3 : 1;
  char ip[16];
  inet_ntop(AF_INET, &from->sin_addr, ip, sizeof ip);
  qv_log(
      "{remly %s ver=%d _se_recv_work() sess=%d aid=%u idx=%d one_cnl=%d RMT_STATE=%d ===dev tell me get svr "
      "list=== sip=%s:%d}",
      s->did, QV_P2P_API_VERSION, s->id, s->aid, idx, int(oneCnl), es.rmt_state, ip, ntohs(from->sin_port));
  (void)sock_idx;
  if (!es.relay_list_known) {
    // Requests the list only if that was not tried before, due immediately. relayList takes over
    // once it arrives and may start the relay path itself.
    if (!es.srly_list_pending && es.srly_rounds == 0) {
      es.srly_list_pending = true;
      es.t_srly_list = qv_core_now();
    }
    return;
  }
  bool tcpFirst = s->cmode == 3 || s->cmode == 4 || es.is_tcp_conn;
  if (tcpFirst) {
    // When TCP comes first, the UDP attempts stop so that they do not compete with the relay path.
    s->sdp_pending = es.rdev_pending = s->hole_running = false;
  }
  // In the remaining modes the relay path is not started here; hole punching keeps its turn.
  if (!es.relay_path_started && s->status != QV_LINK_LAN && (tcpFirst || s->cmode == 5)) {
    qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u ===dev tell me get svr list===, go connect}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid);
    startRelayPath(s, true);
  }
}

void _se_relay_link_by_probe(qv_session* s, int sock_idx, const sockaddr_in* from) {
  qv_estab& es = s->es;
  // Repeats the checks that make a probe count as the relay link: no link yet, the port check
  // acknowledged, and the sender being the current relay at its assigned port.
  if (s->link_up || !es.port_check_acked || !es.sport || !fromCurrentRelay(s, from, es.sport)) return;
  relayLinkUp(s, sock_idx, from);
}
