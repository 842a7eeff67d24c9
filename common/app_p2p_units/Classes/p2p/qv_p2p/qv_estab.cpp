// Session establishment: session init, the step function with its step table, the LAN hole
// broadcast, the connection-data rounds, hole punching, the channel choice and the hole end.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>

#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/qv_path_parts.h"
#include "p2p/qv_p2p/qv_session.h"

namespace {

// The comparison in step 20 is strict, so a device reporting exactly this version gets no keep
// message; only higher versions do.
constexpr uint32_t kKeepMinVersion = 20250315;

// The slot is set to -1 in the same exchange that takes the descriptor out, so loops testing
// `udp[...] >= 0` skip it from then on. The matching ready flag falls with it.
void closeUdp(qv_session* s, int idx) {
  _se_close_after(s->udp[idx].exchange(-1));
  (idx == 0 ? s->sock0_ready : s->sock1_ready) = false;
}

// Limit of the connection-data rounds (step 13).
int sdpLimit(const qv_session* s) {
  const qv_estab& es = s->es;
  // Later lines override earlier ones, so their order is part of the rule. In mode 7 with nobody
  // answering, the limit is 10 until three rounds are out, then drops to 3, which ends the rounds
  // at the next call. If `dev_asked` is set by then, the last line lifts it to 5 and two more
  // rounds follow.
  int limit = 5;
  if (qv_set_any(s->online) || es.is_tcp_conn || s->cmode == 7) limit = 10;
  if (s->cmode == 7 && !qv_set_any(s->answered) && s->sdp_rounds > 2) limit = 3;
  if (es.dev_asked) limit = 5;
  return limit;
}

}  // namespace

bool qv_set_any(const qv_svr_set& set) { return set.w[0] | set.w[1] | set.w[2] | set.w[3]; }

// An empty server list counts as "not all". Without that test the loop would report that all
// servers answered when there were none to ask, and roundsEndedEmpty would skip its TCP attempt.
bool _se_all_servers(const qv_session* s, const qv_svr_set& set) {
  if (s->server_count == 0) return false;
  for (int i = 0; i < s->server_count; ++i)
    if (!qv_test_bit(set, i)) return false;
  return true;
}

// Only bits below `server_count` are looked at, so the result can't exceed the number of servers
// in the list.
int _se_count_servers(const qv_session* s, const qv_svr_set& set) {
  int n = 0;
  for (int i = 0; i < s->server_count; ++i) n += qv_test_bit(set, i);
  return n;
}

// Both sides are in network byte order, so they compare directly without conversion. The address
// family is not looked at.
bool qv_same_addr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Returns the list position of the server a datagram came from, or QV_NO_INDEX. The port must be
// the server port as well, so another program on a server's host is not taken for the server.
int _se_server_index(const qv_session* s, const sockaddr_in* from) {
  if (!from || ntohs(from->sin_port) != QV_PORT_SERVER) return QV_NO_INDEX;
  char text[16];
  inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
  for (int i = 0; i < s->server_count; ++i)
    if (std::strcmp(s->servers[i].addr, text) == 0) return i;
  return QV_NO_INDEX;
}

// Updates an existing entry only; a device without one is left unmarked. Step 11 calls this with
// the session lock held, so the order is session lock first, engine lock second. Taking them the
// other way round elsewhere could deadlock.
void _se_mark_device(qv_session* s, uint8_t mark) {
  qv_engine& e = qv_eng();
  std::lock_guard lock(e.lock);
  for (qv_dev_mark* m = e.marks; m; m = m->next)
    if (m->devnum == int32_t(s->devnum) && std::memcmp(m->prefix, s->prefix, 4) == 0) {
      m->time = qv_core_now();
      m->mark = mark;
      return;
    }
}

// The detail is stored in the session and in its statistics before the failure is raised, so
// anything _se_fail or _se_cls runs already finds it. The session may no longer be active
// afterwards, so callers should not go on as if it were.
void _se_fail_detail(qv_session* s, int status, int8_t detail, const char* text) {
  s->detail = detail;
  s->es.stats.detail = detail;
  _se_fail(s, status, 0, text);
  _se_cls(s, status, text);
}

// ---- session init ----------------------------------------------------------------------------

bool _se_init(qv_session* s) {
  uint64_t now = qv_core_now();
  // Zero is a valid descriptor, so "no socket" has to be -1; the code here tests for `>= 0` before
  // using one.
  s->udp[0] = s->udp[1] = -1;
  s->tcp_fd = -1;
  for (auto& slot : s->tcp_slot) slot = -1;
  s->es.alive_deadline = now;
  // Mode 7 goes straight to the connection-data rounds and mode 1 runs only the LAN broadcast. Any
  // other mode waits: _se_pro does nothing for a session that is not active, so no step runs until
  // the state changes.
  if (s->cmode == 7) {
    s->state = QV_ST_ACTIVE;
    s->connect_start = now;
    s->sdp_pending = true;
    s->sdp_rounds = 0;
    s->hole_running = true;
  } else if (s->cmode == 1) {
    s->state = QV_ST_ACTIVE;
    s->connect_start = now;
    s->lan_hole_pending = true;
    s->lan_rounds = 0;
  } else {
    s->state = QV_ST_WAITING;
  }
  s->aid = _rand_range(100000000, 899999999);
  s->token = _rand_range(10000000, 89999999);
  // Pushes the first alive message back by 100 ms when a device state query is to be made as well.
  if (s->state_check) s->es.alive_deadline = now + 100;
  qv_engine& e = qv_eng();
  // The key depends on the token, so the token must be drawn first; changing it later would leave
  // the key out of step.
  qv_session_key_derive(s->token, e.msg_key.k1, e.km.marker, s->session_key);
  s->known = s->answered = s->not_here = s->online = qv_svr_set{};
  // Success here means the sockets could be created; everything before this line only sets fields.
  return _se_crt_fd(s);
}

// Clears the progress of the last attempt, but not everything: `sdp_rounds`, `relay_list_known`,
// `sport`, `rmt_state`, `dev_asked` and the punched addresses keep their values. Code starting a
// fresh attempt must reset those it does not want to inherit, above all `sdp_rounds`, or the new
// rounds begin part-way to their limit.
void _se_estab_reset(qv_session* s) {
  qv_estab& es = s->es;
  _se_stop_attempts(s);
  es.rcv_mask = 0;
  es.rdev_mask[0] = es.rdev_mask[1] = es.rdev_mask[2] = 0;
  es.rdev_selector = 0;
  es.wip_count = 0;
  es.hole_success = false;
  es.cnl_rounds = es.rdev_rounds = es.srly_rounds = es.sport_rounds = es.chk_sport_rounds = 0;
  es.relay_ntfy_rounds = es.relay_chk_rounds = es.tcp_rounds = 0;
  es.relay_path_started = es.relay_path_by_cnl = es.port_check_acked = false;
  es.connected = false;
  s->first_sends = 0;
}

// ---- the step function -----------------------------------------------------------------------

namespace {

// One step of the establishment pass: pending (besides its time), its deadline, and its work,
// which re-arms the deadline. The pass runs the due steps in this order.
struct Step {
  // Must be free of side effects: the pass calls it once to decide whether to run and again to
  // work out the next wake-up time.
  bool (*pending)(const qv_session* s);
  uint64_t (*at)(const qv_session* s);
  void (*run)(qv_session* s, uint64_t now);
  bool endsPassUnlessActive;  // a step that may close the session ends the pass when it did
};

// Chooses between ten rounds a second apart and five rounds half a second apart, that is about 10
// s against 2.5 s of asking.
bool wideRounds(const qv_session* s) { return qv_set_any(s->online) || s->cmode == 7; }

// Worked out afresh in every pass, so a TCP login can bring the deadline forward. A login 15 s
// after the start makes the time-out due at once unless a link is up, since 10 s have already
// gone.
uint64_t overallDeadline(const qv_session* s) { return s->connect_start + (s->es.tcp_login_ok ? 10000 : 30000); }

void lanStep(qv_session* s, uint64_t now) {
  qv_estab& es = s->es;
  es.t_lan = now + 500;
  qv_engine& e = qv_eng();
  // A device whose prefix matches the configured access point is reached at a fixed address, so
  // the broadcast is dropped in favour of a TCP connect.
  if (!e.cfg.accessPointPrefix.empty() && std::memcmp(s->prefix, e.cfg.accessPointPrefix.data(), 4) == 0) {
    s->lan_hole_pending = false;
    // The address is written before `lan_tcp_req` is raised and the job started, so whoever acts
    // on the flag finds it in place.
    qv_fmt(es.rmt_ip, sizeof es.rmt_ip, "%s", e.cfg.accessPointAddress.c_str());
    s->lan_tcp_req = true;
    qv_log("{remly %s ver=%d _se_pro() sess=%d aid=%u flag lan tcp conn}", s->did, QV_P2P_API_VERSION, s->id, s->aid);
    _se_tcp_job();
  } else {
    _se_lan_hole(s);
  }
}

// The order matters because a step sees the flags changed by those before it in the same pass. A
// step leaves the table when its pending test turns false, and its deadline is then ignored
// whatever value it holds.
const Step kSteps[] = {
    // 1: the device state query
    {[](const qv_session* s) { return s->state_check; },
     [](const qv_session* s) { return s->server_query_time.load(); },
     [](qv_session* s, uint64_t now) {
       _se_state_query(s);
       s->server_query_time = now + 500;
     },
     false},
    // 2: the LAN hole broadcast
    {[](const qv_session* s) { return s->cmode != 4 && s->lan_hole_pending; },
     [](const qv_session* s) { return s->es.t_lan; }, lanStep, false},
    // 3: the online servers' notice
    {[](const qv_session* s) { return s->first_active; }, [](const qv_session* s) { return s->es.t_ntfy; },
     [](qv_session* s, uint64_t now) {
       _se_first_servers_query(s);
       s->es.t_ntfy = now + 1000;
     },
     false},
    // 4: the relay check
    {[](const qv_session* s) { return s->es.relay_chk_pending; }, [](const qv_session* s) { return s->es.t_relay_chk; },
     [](qv_session* s, uint64_t now) {
       _se_chk_srly_list(s);
       s->es.t_relay_chk = now + 250;
     },
     false},
    // 5: the relay notice
    {[](const qv_session* s) { return s->es.relay_ntfy_pending; },
     [](const qv_session* s) { return s->es.t_relay_ntfy; },
     [](qv_session* s, uint64_t now) {
       _se_ntfy_dev_srlys(s, qv_set_any(s->online) ? 10 : 6);
       s->es.t_relay_ntfy = now + 1000;
     },
     false},
    // 6: the TCP connection-data request
    {[](const qv_session* s) { return s->es.tcp_req_pending; }, [](const qv_session* s) { return s->es.t_tcp_req; },
     [](qv_session* s, uint64_t now) {
       // Evaluated once, before the call, so that the round limit and the interval belong together
       // even if the call changes which servers count as online.
       bool wide = wideRounds(s);
       _se_get_tcp_sdp(s, wide ? 10 : 5);
       s->es.t_tcp_req = now + (wide ? 1000 : 500);
     },
     false},
    // 7: the TCP relay notice
    {[](const qv_session* s) { return s->es.tcp_ntfy_pending; }, [](const qv_session* s) { return s->es.t_tcp_ntfy; },
     [](qv_session* s, uint64_t now) {
       bool wide = wideRounds(s);
       _se_tcp_sdp_ntfy_srlys(s, wide ? 10 : 5);
       s->es.t_tcp_ntfy = now + (wide ? 1000 : 500);
     },
     false},
    // 8: the channel choice
    {[](const qv_session* s) { return s->es.cnl_pending && s->status != QV_LINK_LAN; },
     [](const qv_session* s) { return s->es.t_cnl; },
     [](qv_session* s, uint64_t now) {
       _se_ntfy_cnl(s);
       s->es.t_cnl = now + 500;
     },
     false},
    // 9: the background P2P attempt under a relay link
    {[](const qv_session* s) {
       // Only a relay link that is up qualifies, and modes 3 and 4 never do. The step does not
       // re-arm its deadline, so it relies on `background_started` or `hole_running` to keep it
       // from running in every pass.
       const qv_estab& es = s->es;
       return s->link_up && s->status == QV_LINK_UDP_RELAY && !es.ports_scattered && !s->hole_running &&
              s->cmode != 3 && s->cmode != 4 && !es.background_started;
     },
     [](const qv_session* s) { return s->es.t_background; }, [](qv_session* s, uint64_t) { _se_background_start(s); },
     false},
    // 10: the library hole notice
    {[](const qv_session* s) { return s->es.lib_hole_pending; }, [](const qv_session* s) { return s->es.t_lib_hole; },
     [](qv_session* s, uint64_t now) {
       _se_lib_hole_notice(s);
       s->es.t_lib_hole = now + 1000;
     },
     false},
    // 11: an asynchronous connect that found no link in time
    {[](const qv_session* s) { return s->is_async && !s->link_up && !s->fast_type; }, overallDeadline,
     [](qv_session* s, uint64_t) {
       // The device is marked only if the relay port check was acknowledged, and not in mode 7.
       // The mark comes before the failure, which may close the session.
       if (s->es.port_check_acked && s->cmode != 7) _se_mark_device(s, 1);
       _se_fail_detail(s, QV_ERR_TIMEOUT, -9, "failed,connect timeout");
     },
     true},
    // 12: the TCP connect or login time-out
    {[](const qv_session* s) { return s->tcp_fd >= 0 && !s->link_up && s->es.t_tcp != 0; },
     [](const qv_session* s) { return s->es.t_tcp; }, [](qv_session* s, uint64_t) { _se_tcp_timeout(s); }, false},
    // 13: the connection-data rounds
    {[](const qv_session* s) { return s->sdp_pending && s->status != QV_LINK_LAN; },
     [](const qv_session* s) { return s->es.t_sdp; },
     [](qv_session* s, uint64_t now) {
       // The limit is recomputed for each round, so an online answer can extend rounds already
       // under way. If one comes after round 4, the limit goes from 5 to 10, and the spacing from
       // 500 ms to 1 s.
       int limit = sdpLimit(s);
       _se_get_sdp_app(s, false, limit);
       s->es.t_sdp = now + (limit == 10 ? 1000 : 500);
     },
     false},
    // 14: the relay-device rounds
    {[](const qv_session* s) { return s->es.rdev_pending && s->status != QV_LINK_LAN; },
     [](const qv_session* s) { return s->es.t_rdev; },
     [](qv_session* s, uint64_t now) {
       _se_get_sdp_app(s, true, 4);
       s->es.t_rdev = now + 500;
     },
     false},
    // 15: the fast-link check
    {[](const qv_session* s) { return s->es.fast_pending; }, [](const qv_session* s) { return s->es.t_fast; },
     [](qv_session* s, uint64_t now) {
       _se_chk_fast(s, s->es.fast_ip, 1);
       s->es.t_fast = now + 500;
     },
     false},
    // 16: the hole end
    {[](const qv_session* s) { return s->es.hole_end_pending && s->status != QV_LINK_LAN; },
     [](const qv_session* s) { return s->es.t_hole_end; }, [](qv_session* s, uint64_t) { _se_hole_fail(s); }, false},
    // 17: the relay server list
    {[](const qv_session* s) { return s->es.srly_list_pending && !s->es.relay_list_known; },
     [](const qv_session* s) { return s->es.t_srly_list; },
     [](qv_session* s, uint64_t now) {
       _se_get_srly_list(s);
       s->es.t_srly_list = now + 500;
     },
     false},
    // 18: the relay port request
    {[](const qv_session* s) { return s->es.sport_pending && !s->link_up; },
     [](const qv_session* s) { return s->es.t_sport; },
     [](qv_session* s, uint64_t now) {
       _se_get_sport(s);
       s->es.t_sport = now + 500;
     },
     false},
    // 19: the relay port probe
    {[](const qv_session* s) { return s->es.chk_sport_pending && !s->link_up; },
     [](const qv_session* s) { return s->es.t_chk_sport; },
     [](qv_session* s, uint64_t now) {
       _se_chk_sport(s);
       s->es.t_chk_sport = now + 500;
     },
     false},
    // 20: the relay keep message
    {[](const qv_session* s) { return s->es.d_ver > kKeepMinVersion && s->status == QV_LINK_UDP_RELAY && s->link_up; },
     [](const qv_session* s) { return s->es.t_keep; },
     [](qv_session* s, uint64_t now) {
       _se_relay_keep(s);
       s->es.t_keep = now + 5000;
     },
     false},
    // 21: the receive-rate report
    {[](const qv_session* s) { return (s->link_up || s->fast_type) && s->cgt; },
     [](const qv_session* s) { return s->es.stats_deadline; },
     [](qv_session* s, uint64_t now) {
       _se_link_stats(s);
       s->es.stats_deadline = now + 1000;
     },
     false},
    // 22: alive
    {[](const qv_session* s) { return s->es.connected && s->state == QV_ST_ACTIVE; },
     [](const qv_session* s) { return s->es.alive_deadline.load(); },
     [](qv_session* s, uint64_t now) { _se_alive(s, now); }, false},
};

}  // namespace

// Runs the due steps under the session lock and returns the time at which it next needs to be
// called, on the qv_core_now clock. UINT64_MAX means there is nothing to wait for.
uint64_t _se_pro(qv_session* s) {
  if (s->state != QV_ST_ACTIVE) return UINT64_MAX;
  std::unique_lock lock(s->lock);
  uint64_t now = qv_core_now();
  for (const Step& step : kSteps) {
    if (step.pending(s) && now >= step.at(s)) step.run(s, now);
    // The test applies whether or not the step ran, so it also catches a session closed earlier in
    // the pass, for example by the LAN attempt in step 2. Steps between that one and this test
    // still run if they are pending and due.
    if (step.endsPassUnlessActive && s->state != QV_ST_ACTIVE) return UINT64_MAX;
  }
  // A second loop is needed because running a step can arm or disarm others, including earlier
  // ones. A step already overdue counts as due now: with the time at 5000 and a deadline of 4800,
  // the result is 5000, not a moment in the past.
  uint64_t next = UINT64_MAX;
  for (const Step& step : kSteps)
    if (step.pending(s)) next = std::min(next, std::max(step.at(s), now));
  // The lock is released first so that the reports do not run while this pass holds the session.
  lock.unlock();
  _se_reports_after(s);
  return next;
}

// ---- LAN attempt -----------------------------------------------------------------------------

void _se_lan_hole(qv_session* s) {
  qv_engine& e = qv_eng();
  qv_estab& es = s->es;
  // Three broadcasts go out 500 ms apart, and the fourth call gives up, which leaves the last
  // broadcast half a second to be answered. Only mode 1 fails here, since it started nothing else;
  // other modes just stop broadcasting.
  if (s->lan_rounds >= 3) {
    s->lan_hole_pending = false;
    if (s->cmode == 1) _se_fail_detail(s, QV_ERR_DEVICE_OFFLINE, -2, "failed,device offline");
    return;
  }
  ++s->lan_rounds;
  uint8_t own[4];
  char ownText[16];
  qv_own_lan(own, ownText);
  qv_log("{remly %s ver=%d _se_lan_hole() sess=%d aid=%u cnt=%d/3 app send lan hole broadcast ip=%s}", s->did,
         QV_P2P_API_VERSION, s->id, s->aid, s->lan_rounds, ownText);
  uint8_t msg[25];
  // The round was counted above, so a message that can't be built still uses up one of the three
  // and the attempt ends on time.
  if (!qv_build_lan_hole(msg, e.msg_key, _se_ident(s), s->token, QV_VERSION)) return;
  sockaddr_in to{};
  if (qv_make_addr(e.cfg.broadcastAddress.c_str(), QV_PORT_LAN_A, &to)) {
    // Each port is listed twice because UDP gives no delivery guarantee and a single lost datagram
    // would otherwise waste the round.
    for (uint16_t port : {QV_PORT_LAN_A, QV_PORT_LAN_A, QV_PORT_LAN_B, QV_PORT_LAN_B}) {
      to.sin_port = htons(port);
      _se_out(s, 0, msg, sizeof msg, &to);
    }
  }
  // An all-zero address means the phone's own LAN address is unknown, so no network broadcast can
  // be formed from it.
  if (own[0] | own[1] | own[2] | own[3]) {
    char net[16];
    qv_fmt(net, sizeof net, "%d.%d.%d.255", own[0], own[1], own[2]);
    for (uint16_t port : {QV_PORT_LAN_A, QV_PORT_LAN_B})
      if (qv_make_addr(net, port, &to)) _se_out(s, 0, msg, sizeof msg, &to);
  }
  (void)es;
}

void _se_lan_svr_hole(qv_session* s) {
  qv_estab& es = s->es;
  // Without an address the function leaves before setting `lan_probed`, so a later call can still
  // probe once the address is known. After that the probe is sent at most once, even if building
  // it fails.
  if (es.lan_probed || es.rmt_lan_ip[0] == '\0') return;
  es.lan_probed = true;
  uint8_t msg[21];
  if (!qv_build_lan_probe(msg, qv_eng().msg_key, _se_ident(s), QV_VERSION)) return;
  sockaddr_in to{};
  for (uint16_t port : {QV_PORT_LAN_A, QV_PORT_LAN_A, QV_PORT_LAN_B, QV_PORT_LAN_B})
    if (qv_make_addr(es.rmt_lan_ip, port, &to)) _se_out(s, 0, msg, sizeof msg, &to);
}

// ---- connection data -------------------------------------------------------------------------

namespace {

bool askServerNormal(const qv_session* s, int i, int sock) {
  const qv_estab& es = s->es;
  uint8_t f = es.svr_flags[i];
  // `rcv_mask` holds three bits per socket, one for each server slot. Slot 1 on socket 0 is bit 1,
  // and on socket 1 it is bit 4. A set bit means this pair is done and need not be asked again.
  if ((f & QV_SF_GAVE_ADDR) && (es.rcv_mask >> (es.svr_slot[i] + 3 * sock) & 1)) return false;
  if (!es.background) {
    // A server that said the device is not there is skipped while no server reports it online. The
    // exception is one carrying the offline mark once some device address has been heard.
    if (qv_test_bit(s->not_here, i) && !qv_set_any(s->online) && !((f & QV_SF_OFFLINE_MARK) && es.wip_count > 0))
      return false;
  } else if (!(s->servers[i].flags & QV_SVR_FROM_STATE)) {
    return false;
  }
  // When the session relies on TCP or runs in mode 3 or 4, an answer plus the complete relay list
  // is all a server has to give.
  if (qv_test_bit(s->answered, i) && es.relay_list_complete && (es.is_tcp_conn || s->cmode == 3 || s->cmode == 4))
    return false;
  return true;
}

void sendNormalRound(qv_session* s) {
  qv_engine& e = qv_eng();
  qv_estab& es = s->es;
  qv_sdp_req req{};
  req.id = _se_ident(s);
  req.cmode = s->cmode;
  req.background = es.background;
  req.short_form = es.background;
  req.has_lan = s->cmode == 0 || s->cmode == 2 || s->cmode == 5;
  req.relay_known = es.relay_list_known;
  req.dev_asked = es.dev_asked;
  req.version = QV_VERSION;
  req.token = s->token;
  req.uid = e.uid;
  qv_own_lan(req.lan_ip, nullptr);
  req.lan_port = s->port0;
  req.extra = qv_bytes_in(s->extra, s->extra_len);
  // Room for the fixed part of the request plus the caller's extra bytes. The builder is given
  // this size as its bound, and a result of zero makes the loop skip that server.
  size_t cap = 64 + s->extra_len;
  auto* buf = static_cast<uint8_t*>(_hcalloc(1, cap));
  if (!buf) {
    _se_cls(s, QV_ERR_SESSION_MEMORY, "app sdp buff alloc fail");
    return;
  }
  int sent = 0;
  // Every server is asked from both sockets because a NAT maps each socket to a public port of its
  // own, and the answers are tracked per socket.
  for (int sock = 0; sock < 2; ++sock) {
    if (s->udp[sock] < 0) continue;
    req.sock_idx = uint8_t(sock);
    for (int i = 0; i < s->server_count; ++i) {
      if (!askServerNormal(s, i, sock)) continue;
      req.svr_idx = uint8_t(i);
      size_t n = qv_build_sdp_req(qv_bytes_out(buf, cap), e.msg_key, req);
      sockaddr_in to{};
      if (!n || !qv_make_addr(s->servers[i].addr, QV_PORT_SERVER, &to)) continue;
      _se_out(s, sock, buf, n, &to);
      // The count runs across both sockets, so 24 requests pause after the 10th and the 20th. This
      // spreads out what would otherwise be one burst.
      if (++sent % 10 == 0) _se_pace(10);
    }
  }
  _hfree(buf);
}

void sendRelayDevRound(qv_session* s) {
  qv_estab& es = s->es;
  // The round has still been counted by the caller, so the remaining rounds serve as 500 ms waits
  // for outstanding answers.
  if (es.rdev_selector) return;  // a relay device is known: nothing more to ask
  qv_rdev_req req{};
  req.id = _se_ident(s);
  req.cmode = s->cmode;
  req.background = es.background;
  uint8_t msg[22];
  int sent = 0;
  for (int i = 0; i < s->server_count; ++i) {
    // Only servers that already gave a device address are asked, and only from socket 0.
    if (!(es.svr_flags[i] & QV_SF_GAVE_ADDR)) continue;
    req.svr_idx = uint8_t(i);
    sockaddr_in to{};
    if (!qv_build_rdev_req(msg, qv_eng().msg_key, req) || !qv_make_addr(s->servers[i].addr, QV_PORT_SERVER, &to))
      continue;
    _se_out(s, 0, msg, sizeof msg, &to);
    if (++sent % 10 == 0) _se_pace(10);
  }
}

// The rounds of one kind ended without any device address.
void roundsEndedEmpty(qv_session* s, bool relayDev) {
  // The cases are tried in order and the first match decides, so moving one changes which outcome
  // a session gets.
  qv_estab& es = s->es;
  uint64_t now = qv_core_now();
  if (s->cmode == 7 && qv_set_any(s->answered)) {
    _se_cls(s, QV_ERR_TIMEOUT, "mode 7 without online answer");
    return;
  }
  if (relayDev) {
    qv_log("{remly %s ver=%d _se_get_sdp_app() sess=%d aid=%u donot get relay dev sdp, hole end}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid);
    s->hole_running = false;
    es.hole_end_pending = true;
    es.t_hole_end = now + 1000;
    return;
  }
  // A background attempt ends quietly, without a failure, since it runs beneath a relay link that
  // is already in use.
  if (es.background) {
    s->hole_running = false;
    es.hole_end_pending = true;
    es.t_hole_end = now + 1000;
    return;
  }
  if (!es.relay_path_started && es.relay_list_known && es.dev_asked) {
    qv_log("{remly %s ver=%d _se_get_sdp_app() sess=%d aid=%u donot get one sdp,start get relay port}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid);
    es.relay_path_started = true;
    es.sport_pending = true;
    es.sport_rounds = 0;
    es.t_sport = now + 500;
    return;
  }
  // At least three servers must say the device is absent and none that it is online. With fewer
  // than three servers in the list this case can't apply, and the session goes on to the cases
  // below.
  if (_se_count_servers(s, s->not_here) >= 3 && !qv_set_any(s->online)) {
    qv_log("{remly %s ver=%d _se_get_sdp_app() sess=%d aid=%u dev offline,need dty}", s->did, QV_P2P_API_VERSION, s->id,
           s->aid);
    _se_fail_detail(s, QV_ERR_DEVICE_OFFLINE, -2, "failed,device offline");
    return;
  }
  // Some server stayed silent over UDP, which may be blocked on this network, so the same data is
  // sought over TCP before giving up.
  if (!_se_all_servers(s, s->answered)) {
    qv_log("{remly %s ver=%d _se_get_sdp_app() sess=%d aid=%u udp not all up svr, start tcp get sdp}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid);
    if (!_se_tcp_sdp_start_after(s)) _se_cls(s, QV_ERR_THREAD, "tcp sdp thread create fail");
    return;
  }
  if (s->fast_type) return;
  qv_log("{remly %s ver=%d _se_get_sdp_app() sess=%d aid=%u donot get one sdp, connect timeout}", s->did,
         QV_P2P_API_VERSION, s->id, s->aid);
  _se_fail_detail(s, QV_ERR_TIMEOUT, -9, "failed,connect timeout");
  es.hole_end_pending = true;
  es.t_hole_end = now + 1000;
}

}  // namespace

void _se_get_sdp_app(qv_session* s, bool relayDev, int limit) {
  qv_estab& es = s->es;
  // A reference to the counter of the chosen kind, so the code below counts both kinds of round
  // without mixing them.
  uint8_t& rounds = relayDev ? es.rdev_rounds : s->sdp_rounds;
  bool complete;
  // Relay answers are complete when the three masks add up to the selector times `rmt_state`: with
  // a selector of 2 and a state of 9 the sum must be 18, such as 9 + 9 + 0. The sum is taken in 32
  // bits so that it can't be cut short. Normal rounds need one mask equal to `rmt_state`, and a
  // zero state never counts as complete.
  if (relayDev)
    complete = es.rdev_selector && uint32_t(es.rdev_mask[0]) + es.rdev_mask[1] + es.rdev_mask[2] ==
                                       uint32_t(es.rdev_selector) * es.rmt_state;
  else
    complete = es.rmt_state && es.rcv_mask == es.rmt_state;
  // The limit is noticed on the call after the last round, so that round gets a full interval for
  // its answers.
  if (rounds < limit && !complete) {
    ++rounds;
    // Kept to four bits, so it goes from 15 back to 0 and is not a true total over long attempts.
    es.stats.gsdp = uint8_t((es.stats.gsdp + 1) & 15);
    qv_log("{remly %s ver=%d _se_get_sdp_app() sess=%d aid=%u %d/%d %s}", s->did, QV_P2P_API_VERSION, s->id, s->aid,
           rounds, limit, relayDev ? "relay dev" : "normal");
    if (relayDev)
      sendRelayDevRound(s);
    else
      sendNormalRound(s);
    return;
  }
  (relayDev ? es.rdev_pending : s->sdp_pending) = false;
  // Any address collected during the rounds is worth punching, even when the answers are
  // incomplete; only an empty list leads to the fallbacks.
  if (es.wip_count > 0)
    _se_hole(s, relayDev);
  else
    roundsEndedEmpty(s, relayDev);
}

// ---- hole punching ---------------------------------------------------------------------------

namespace {

void sendHole(qv_session* s, uint8_t holeByte, const uint8_t ip[4], int port) {
  // The port comes in as an int because callers add offsets to it. From 65530 an offset of 15
  // gives 65545, which is dropped here; in 16 bits it would wrap to port 9.
  if (port < 1 || port > 65535) return;
  char text[16];
  qv_ip_text(ip, text);
  sockaddr_in to{};
  if (!qv_make_addr(text, uint16_t(port), &to)) return;
  for (int k = 0; k < 2; ++k)
    if (s->udp[k] >= 0) _se_out(s, k, &holeByte, 1, &to);
}

}  // namespace

// Takes in a newly learned device address: it is kept for the final punch in _se_hole and punched
// at once. A repeated address returns before anything is sent, so duplicate answers from several
// servers cause only one burst.
void _se_hole_burst(qv_session* s, uint8_t holeByte, const uint8_t ip[4], uint16_t port) {
  qv_estab& es = s->es;
  for (int i = 0; i < es.wip_count; ++i)
    if (std::memcmp(es.wip[i].ip, ip, 4) == 0 && es.wip[i].port == port) return;
  if (es.wip_count >= QV_MAX_WIP) return;
  std::memcpy(es.wip[es.wip_count].ip, ip, 4);
  es.wip[es.wip_count].port = port;
  ++es.wip_count;
  // Unlike the wrapping counters, this one stops at 15.
  es.stats.wip = uint8_t(es.wip_count > 15 ? 15 : es.wip_count);
  bool known = false;
  // `punched` outlives `wip`, which _se_hole empties after the rounds, so the same address can
  // come back later and must not be entered twice. When this table is full the address is still
  // punched, just not recorded.
  for (int i = 0; i < es.punched_count; ++i)
    known |= std::memcmp(es.punched[i].ip, ip, 4) == 0 && es.punched[i].port == port;
  if (!known && es.punched_count < QV_MAX_WIP) {
    std::memcpy(es.punched[es.punched_count].ip, ip, 4);
    es.punched[es.punched_count].port = port;
    ++es.punched_count;
  }
  sendHole(s, holeByte, ip, port);
  // NATs often hand out neighbouring ports, so the 15 on either side are tried after the exact
  // one. Port 40000 covers 39985 to 40015, which is 31 ports from each open socket.
  for (int p = int(port) - 15; p <= int(port) + 15; ++p)
    if (p != port) sendHole(s, holeByte, ip, p);
}

void _se_hole(qv_session* s, bool relayDev) {
  qv_estab& es = s->es;
  uint8_t holeByte = relayDev ? 55 : 15;
  for (int i = 0; i < es.wip_count; ++i) {
    const auto& w = es.wip[i];
    qv_log("{remly %s ver=%d _se_hole() sess=%d aid=%u wip[%d]=%d.%d.%d.%d:%d}", s->did, QV_P2P_API_VERSION, s->id,
           s->aid, i, w.ip[0], w.ip[1], w.ip[2], w.ip[3], w.port);
    // A narrower last try than the burst: port 40000 gives 39999, 40000 and 40001.
    for (int p = int(w.port) - 1; p <= int(w.port) + 1; ++p) sendHole(s, holeByte, w.ip, p);
  }
  // The list and masks are emptied so that the relay-device rounds start from nothing; leftover
  // addresses would make those rounds look successful and be punched again.
  es.wip_count = 0;
  es.rcv_mask = 0;
  es.rdev_mask[0] = es.rdev_mask[1] = es.rdev_mask[2] = 0;
  if (es.hole_success) return;
  uint64_t now = qv_core_now();
  if (relayDev) {
    qv_log("{remly %s ver=%d _se_hole() sess=%d aid=%u hole fail, hole end}", s->did, QV_P2P_API_VERSION, s->id,
           s->aid);
    s->hole_running = false;
    // Two seconds are left for replies to the punches just sent before the attempt is declared
    // over.
    es.hole_end_pending = true;
    es.t_hole_end = now + 2000;
    return;
  }
  if (es.background) return;
  es.hole_failed_once = true;
  // The relay path is prepared while the relay-device rounds below run alongside it. Without a
  // server list the list comes first; with one, the port is requested, unless a port is known or
  // that path has already begun.
  if (!es.relay_list_known && s->cmode != 2) {
    qv_log("{remly %s ver=%d _se_hole() sess=%d aid=%u hole fail,get relay svr list}", s->did, QV_P2P_API_VERSION,
           s->id, s->aid);
    es.srly_list_pending = true;
    es.srly_rounds = 0;
    es.t_srly_list = now;
  } else if (es.relay_list_known && !es.relay_path_started && es.sport == 0) {
    qv_log("{remly %s ver=%d _se_hole() sess=%d aid=%u hole fail,get relay sport}", s->did, QV_P2P_API_VERSION, s->id,
           s->aid);
    es.relay_path_started = true;
    es.sport_pending = true;
    es.sport_rounds = 0;
    es.t_sport = now;
  }
  qv_log("{remly %s ver=%d _se_hole() sess=%d aid=%u hole fail,start get relay dev sdp}", s->did, QV_P2P_API_VERSION,
         s->id, s->aid);
  es.rdev_pending = true;
  es.rdev_rounds = 0;
  es.stats.rdev_started = true;
  // Set to the current time, so the first relay-device round is due without the usual 500 ms wait.
  es.t_rdev = now;
}

// ---- channel choice --------------------------------------------------------------------------

void _se_start_cnl(qv_session* s, bool relay, uint8_t sockIdx, const sockaddr_in* from) {
  qv_estab& es = s->es;
  es.hole_success = true;
  es.cnl_relay = relay;
  es.cnl_sock = sockIdx & 1;
  (relay ? es.relay_hole_addr : es.hole_addr) = *from;
  es.cnl_pending = true;
  es.cnl_rounds = 0;
  es.t_cnl = qv_core_now() + 500;
  // The first notice goes out at once instead of waiting for step 8, which then repeats it every
  // 500 ms.
  _se_ntfy_cnl(s);
}

void _se_ntfy_cnl(qv_session* s) {
  qv_estab& es = s->es;
  const int limit = 10;
  // Ten notices are sent and the eleventh call gives up, about 5 s after the first. It fails the
  // session only if there is no link and the attempt is neither in the background nor a fast type.
  if (es.cnl_rounds >= limit) {
    es.cnl_pending = false;
    qv_log("{remly %s ver=%d _se_ntfy_cnl() sess=%d aid=%u tell dev go which channel fail}", s->did, QV_P2P_API_VERSION,
           s->id, s->aid);
    if (!s->link_up && !es.background && !s->fast_type)
      _se_fail_detail(s, QV_ERR_TIMEOUT, -9, "failed,connect timeout");
    return;
  }
  ++es.cnl_rounds;
  es.stats.ntfy_cnl = uint8_t((es.stats.ntfy_cnl + 1) & 15);
  // The third notice goes out about a second after the first. If no link has come by then, the
  // relay path starts as a second chance while the notices continue. The test for exactly 3 and
  // `relay_path_started` keep this to one start.
  if (es.cnl_rounds == 3 && !s->link_up && !es.relay_path_started) {
    qv_log("{remly %s ver=%d _se_ntfy_cnl() sess=%d aid=%u tell dev go which channel exceed 3,go get sport}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid);
    es.relay_path_started = true;
    es.relay_path_by_cnl = true;
    // A port that is already known goes straight to the probe; otherwise it has to be requested
    // first.
    if (es.sport) {
      es.chk_sport_pending = true;
      es.chk_sport_rounds = 0;
      es.t_chk_sport = qv_core_now() + 500;
    } else {
      es.sport_pending = true;
      es.sport_rounds = 0;
      es.t_sport = qv_core_now() + 500;
    }
  }
  uint8_t msg[2];
  size_t n = es.cnl_relay ? qv_build_small2(msg, 54, es.relay_kind) : qv_build_small2(msg, 20, 2);
  const sockaddr_in& to = es.cnl_relay ? es.relay_hole_addr : es.hole_addr;
  _se_out(s, es.cnl_sock, msg, n, &to);
  qv_log("{remly %s ver=%d _se_ntfy_cnl() sess=%d aid=%u %d/%d tell dev go which channel}", s->did, QV_P2P_API_VERSION,
         s->id, s->aid, es.cnl_rounds, limit);
}

// ---- hole end --------------------------------------------------------------------------------

void _se_hole_fail(qv_session* s) {
  qv_estab& es = s->es;
  es.hole_end_pending = false;
  if (s->state == QV_ST_ACTIVE) {
    s->hole_running = false;
    qv_log("{remly ver=%d _se_hole_fail() sess=%d aid=%u hole fail}", QV_P2P_API_VERSION, s->id, s->aid);
    if (!es.background && !s->link_up) {
      // A relay path already under way, or a fast-type session, is left to finish; failing here
      // would cut off an attempt that can still succeed.
      if (!es.relay_path_started && !s->fast_type) {
        bool withList = es.relay_list_known;
        qv_log("{remly %s ver=%d _se_hole_fail() sess=%d aid=%u hole fail,%s,dty}", s->did, QV_P2P_API_VERSION, s->id,
               s->aid, withList ? "timeout" : "without relay svr list");
        if (withList)
          _se_fail_detail(s, QV_ERR_TIMEOUT, -3, "failed,connect timeout");
        else
          _se_fail_detail(s, QV_ERR_NO_RELAY, -3, "failed,without relay svr");
      }
    } else {
      // Reached when a link is up or the attempt ran in the background. The failure branch above
      // leaves both sockets alone.
      closeUdp(s, 1);
    }
  }
  // Cleared even for a session no longer active, so that a later attempt is not mistaken for a
  // background one, whose failures go unreported.
  es.background = false;
}

// ---- shared by the link reactions ------------------------------------------------------------

void _se_stop_attempts(qv_session* s) {
  // Only the flags that make steps pending are cleared, so the next pass skips them. Deadlines and
  // round counters stay as they are, sockets stay open, and the TCP time-out, keep, statistics and
  // alive steps carry on, as an established link still needs them.
  qv_estab& es = s->es;
  s->lan_hole_pending = false;
  s->sdp_pending = false;
  s->hole_running = false;
  es.rdev_pending = es.hole_end_pending = es.cnl_pending = false;
  es.relay_chk_pending = es.relay_ntfy_pending = es.srly_list_pending = false;
  es.sport_pending = es.chk_sport_pending = es.fast_pending = false;
  es.tcp_req_pending = es.tcp_ntfy_pending = false;
  es.lib_hole_pending = false;
  s->first_active = false;
}
