// Reactions of the establishment to what arrives: the servers' connection-data and relay-device
// answers, the device's LAN answers, its hole bytes and its channel confirmation.
//
// A link is only ever taken from the address an answer was expected from: server answers must
// come from the server they name (port 65200), a hole success from a device address this session
// punched, and a channel confirmation from the address the hole success came from.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/qv_path_parts.h"
#include "p2p/qv_p2p/qv_session.h"

namespace {

void addrText(const sockaddr_in* a, char out[16]) { inet_ntop(AF_INET, &a->sin_addr, out, 16); }

// True unless the address is 0.0.0.0.
bool nonZero(const uint8_t ip[4]) { return ip[0] | ip[1] | ip[2] | ip[3]; }

// Keeps the listed online servers (when none are known yet) and starts the notice to them.
void keepOnlineServers(qv_session* s, const qv_sdp_ans& a) {
  // The count comes from the answer, so it is capped before it drives the copies into first_ip and
  // is narrowed to uint8_t.
  int n = a.online_count < QV_MAX_ONLINE ? a.online_count : int(QV_MAX_ONLINE);
  // The first non-empty list wins; a later answer with other servers leaves it as it is.
  if (s->first_count == 0 && n > 0) {
    for (int i = 0; i < n; ++i) std::memcpy(s->first_ip[i], a.online[i], 4);
    s->first_count = uint8_t(n);
    s->first_done = 0;
    s->first_sends = 0;
    for (int i = 0; i < n; ++i) {
      char text[16];
      qv_ip_text(a.online[i], text);
      bool present = false;
      for (int k = 0; k < s->server_count && !present; ++k) present = std::strcmp(s->servers[k].addr, text) == 0;
      // A server's position in servers is also its bit in the sets, so the known bit is set before
      // the count moves on. _se_rcv_sdp refuses indexes from server_count up, so a listed server
      // can only answer once it is appended here. With the table full it stays in first_ip alone.
      if (!present && s->server_count < QV_MAX_SERVERS) {
        qv_fmt(s->servers[s->server_count].addr, sizeof s->servers[0].addr, "%s", text);
        s->servers[s->server_count].flags = 0;
        qv_set_bit(s->known, s->server_count);
        ++s->server_count;
      }
    }
  }
  // Runs for an already known list too: a hole success clears first_active, and a later online
  // answer starts the notice again. The first query goes out at once and the next is due after
  // 1000 ms.
  if (s->first_count > 0 && !s->first_active) {
    s->first_active = true;
    _se_first_servers_query(s);
    s->es.t_ntfy = qv_core_now() + 1000;
  }
}

// A missing or zero address leaves an earlier one in place. The text is stored before the LAN step
// is called, because a kind 5 answer is compared with rmt_lan_ip.
void keepLanAddress(qv_session* s, const qv_sdp_ans& a) {
  if (!a.has_lan || !nonZero(a.lan_ip)) return;
  qv_ip_text(a.lan_ip, s->es.rmt_lan_ip);
  _se_lan_svr_hole(s);
}

// Ends in one of two states: the relay is settled and only the notice to it is pending, or a check
// round over the candidates is started. An empty list changes nothing.
void relayCandidates(qv_session* s, const qv_sdp_ans& a) {
  qv_estab& es = s->es;
  if (a.candidate_count == 0) {
    qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u without relay svr}", s->did, QV_P2P_API_VERSION, s->id,
           s->aid);
    return;
  }
  const uint8_t count = a.candidate_count < QV_RELAY_CAND_MAX ? a.candidate_count : uint8_t(QV_RELAY_CAND_MAX);
  // The same list again (the answer to the request on the other socket, or a repeated round)
  // changes nothing: restarting would drop the relay answers already taken, and the choice
  // would then hang on which answer came before the repeat.
  bool same = es.cand_count == count && es.hand == a.hand;
  // The comparison goes by position, so the same addresses in another order count as a new list.
  for (int i = 0; same && i < count; ++i) same = std::memcmp(es.cands[i].ip, a.candidates[i], 4) == 0;
  if (same) return;
  es.cand_count = count;
  es.hand = a.hand;
  s->ps.first_taken = false;  // a new list starts a new check
  s->ps.answer_seen = false;
  for (int i = 0; i < es.cand_count; ++i) {
    // Resets the times, sons and answered mark of the slot, so that a result for an earlier list
    // is not credited to the new address.
    es.cands[i] = qv_relay_cand{};
    std::memcpy(es.cands[i].ip, a.candidates[i], 4);
    char text[16];
    qv_ip_text(a.candidates[i], text);
    qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u relay sip[%d]=%s hand=%d fast=%d}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid, i, text, a.hand, a.fast);
  }
  uint64_t now = qv_core_now();
  // fast is an index into the candidates, and one at or past the count selects none: with 3
  // candidates, 0 to 2 are usable. The first check is sent now and the next step is due in 500 ms.
  if (a.fast < es.cand_count) {
    std::memcpy(es.fast_ip, es.cands[a.fast].ip, 4);
    es.fast_known = true;
    _se_chk_fast(s, es.fast_ip, 1);
    es.fast_pending = true;
    es.t_fast = now + 500;
  }
  es.relay_count = 0;
  // hand is stored unchecked above, so each use as an index has to be tested against cand_count,
  // as here.
  if (a.hand < es.cand_count) {
    std::memcpy(es.relays[0], es.cands[a.hand].ip, 4);
    es.relay_count = 1;
    es.cur_relay = 0;
  }
  // Nothing is left to choose with a single candidate, or when one_socket is set and hand is
  // usable. With 3 candidates, hand 1 and one_socket false, candidate 1 is only preset in
  // relays[0] and the check round still runs.
  if (es.cand_count == 1 || (es.one_socket && a.hand < es.cand_count)) {
    // Reached only with a single candidate whose hand index was out of range, for example hand 9;
    // that candidate is then taken.
    if (es.relay_count == 0) {
      std::memcpy(es.relays[0], es.cands[0].ip, 4);
      es.relay_count = 1;
    }
    es.relay_list_known = es.relay_list_complete = true;
    es.relay_ntfy_pending = true;
    es.relay_ntfy_rounds = 0;
    es.t_relay_ntfy = now + 1000;
  } else {
    es.relay_chk_pending = true;
    es.relay_chk_rounds = 0;
    _se_chk_srly_list(s);
    es.t_relay_chk = now + 250;
  }
}

// Records which address arrived, punches it at once and, in mode 5, may start the relay path
// alongside.
void deviceAddress(qv_session* s, int sockIdx, int svr, const qv_sdp_ans& a) {
  qv_estab& es = s->es;
  // Three slots per device socket: slot 2 of socket 1 gives bit 5, mask 0x20.
  int bit = a.addr_slot + 3 * a.dev_sock;
  es.rcv_mask |= uint16_t(1u << bit);
  es.svr_flags[svr] |= QV_SF_GAVE_ADDR;
  es.svr_slot[svr] = a.addr_slot;
  es.stats.dsdp = uint8_t(es.stats.dsdp | (1u << (a.addr_slot % 3)));
  // Only answers on local socket 0 are compared. A port of 0 means not yet seen, so the verdict
  // waits for all three slots and needs every pair to be more than 1000 apart: 20000, 22000 and
  // 24000 are scattered; 20000, 20900 and 24000 are not.
  if (sockIdx == 0 && a.addr_slot < 3) {
    es.obs_port[a.addr_slot] = a.dev_port;
    auto far = [](uint16_t x, uint16_t y) { return (x > y ? x - y : y - x) > 1000; };
    if (es.obs_port[0] && es.obs_port[1] && es.obs_port[2] && far(es.obs_port[0], es.obs_port[1]) &&
        far(es.obs_port[0], es.obs_port[2]) && far(es.obs_port[1], es.obs_port[2]))
      es.ports_scattered = true;
  }
  _se_hole_burst(s, 15, a.dev_ip, a.dev_port);
  if (s->cmode == 5 && es.relay_list_known && a.dev_has_relay && !s->link_up && !es.relay_path_started) {
    qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u sdp go get sport}", s->did, QV_P2P_API_VERSION, s->id,
           s->aid);
    // Works as a latch: further addresses do not restart the rounds. The timer is set to the
    // present, so the first round is due at once.
    es.relay_path_started = true;
    es.sport_pending = true;
    es.sport_rounds = 0;
    es.t_sport = qv_core_now();
  }
}

}  // namespace

// Filters the answer, books it for its server, then acts on the status. Nothing is taken once a
// hole succeeded, a LAN link is up or a LAN TCP connect is asked for or running, since those paths
// have overtaken this one.
void _se_rcv_sdp(qv_session* s, int sockIdx, qv_bytes_in msg, const sockaddr_in* from) {
  qv_estab& es = s->es;
  qv_sdp_ans a{};
  if (!qv_parse_sdp_ans(msg, a)) return;
  // Status 5 passes without a pending request, so that a session limit can end the attempt at a
  // late moment too.
  bool accepted = s->sdp_pending || a.status == 5;
  if (!accepted || es.hole_success || s->status == QV_LINK_LAN || s->lan_tcp_req || s->lan_tcp_running) return;
  // Only the server the answer names, at its own address, may answer.
  int svr = a.svr_idx;
  // The range test comes first because svr indexes the per-server arrays and bit sets below.
  if (svr >= s->server_count || _se_server_index(s, from) != svr) return;
  qv_set_bit(s->answered, svr);
  es.svr_flags[svr] |= QV_SF_ANSWERED;
  if (a.one_cnl) es.one_socket = true;
  if (a.status != 2) {
    char ip[16];
    addrText(from, ip);
    qv_log(
        "{remly %s ver=%d _se_recv_work() sdp sess=%d aid=%u rmt_state=%d idx=%d cnl=%d ----status=%d---- "
        "is_low=%d a.wk=%d wk_dev_state=%llu is_tcp_conn=%d dev_has_relay=%d offline=%llu svr_cnt_online=%llu "
        "len=%d ip=%s}",
        s->did, QV_P2P_API_VERSION, s->id, s->aid, es.rcv_mask, svr, sockIdx, a.status, a.is_low, a.a_wk,
        (unsigned long long)s->online.w[0], a.is_tcp_conn, a.dev_has_relay, (unsigned long long)s->not_here.w[0],
        (unsigned long long)s->known.w[0], int(msg.size() - 1), ip);
  }
  // Applies to every status. The online bit set here also blocks the offline verdict further down.
  if (a.a_wk) {
    qv_set_bit(s->online, svr);
    es.svr_flags[svr] |= QV_SF_ONLINE;
    keepOnlineServers(s, a);
  }
  switch (a.status) {
    case 0:
    case 2: {
      if (a.status == 0) es.svr_flags[svr] |= QV_SF_OFFLINE_MARK;
      if (!a.a_wk) {
        qv_set_bit(s->not_here, svr);
        es.svr_flags[svr] |= QV_SF_NOT_HERE;
      }
      if (a.has_versions) {
        es.p_ver = a.p_ver;
        es.d_ver = a.d_ver;
        keepLanAddress(s, a);
      }
      // The device is given up as offline only when every server said "not here" and none reported
      // it online: with three servers, two such answers still wait for the third. A TCP link or a
      // LAN listener's answer (kinds 17 and 18) also prevents it, and the test of detail keeps the
      // failure from being raised twice.
      if (_se_all_servers(s, s->not_here) && !qv_set_any(s->online) && s->detail != -2 && !s->tcp_link &&
          !es.server_path_answered) {
        qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u dev offline,need dty}", s->did, QV_P2P_API_VERSION,
               s->id, s->aid);
        _se_fail_detail(s, QV_ERR_DEVICE_OFFLINE, -2, "failed,device offline");
      }
      break;
    }
    case 1: {
      // Mode 7 ends with the first server that reports the device online; no address is punched
      // and no relay is looked at.
      if (s->cmode == 7) {
        qv_set_bit(s->online, svr);
        s->status = QV_LINK_LAN;
        _se_cls(s, 1, "dev online");
        return;
      }
      es.svr_flags[svr] |= QV_SF_ONLINE;
      qv_set_bit(s->online, svr);
      es.online_seen = true;
      // Overrides an earlier "not here" from the same server, which would otherwise still count
      // towards the offline verdict.
      qv_clear_bit(s->not_here, svr);
      es.svr_flags[svr] &= uint8_t(~QV_SF_NOT_HERE);
      // Once the relay list is settled, a repeated answer must not change the versions or restart
      // the relay steps.
      if (es.relay_list_known) break;
      es.is_tcp_conn = a.is_tcp_conn;
      es.dev_has_relay = a.dev_has_relay;
      if (a.has_versions) {
        es.p_ver = a.p_ver;
        es.d_ver = a.d_ver;
      }
      keepLanAddress(s, a);
      qv_log(
          "{remly %s ver=%d _se_recv_work() sdp sess=%d aid=%u idx=%d cnl=%d is_tcp_conn=%d dev_ver=%u "
          "p2p_ver=%u rmt_lan_ip=%s pos=%d srly_len=%d}",
          s->did, QV_P2P_API_VERSION, s->id, s->aid, svr, sockIdx, es.is_tcp_conn, es.d_ver, es.p_ver, es.rmt_lan_ip,
          a.hand, a.candidate_count);
      relayCandidates(s, a);
      break;
    }
    case 4:
      deviceAddress(s, sockIdx, svr, a);
      break;
    case 5:
      _se_fail_detail(s, QV_ERR_SESSION_LIMIT, -1, "failed,session max exceed");
      break;
    default:
      break;
  }
}

// Counts only while punching runs with a relay-device request pending, and only from a server that
// has already given a device address (status 4).
void _se_rcv_rdev(qv_session* s, qv_bytes_in msg, const sockaddr_in* from) {
  qv_estab& es = s->es;
  if (!s->hole_running || !es.rdev_pending) return;
  int svr = _se_server_index(s, from);
  if (svr < 0 || !(es.svr_flags[svr] & QV_SF_GAVE_ADDR)) return;
  qv_rdev_ans a{};
  if (!qv_parse_rdev_ans(msg, a)) return;
  // Without a relay device there is nothing more to punch: the rounds stop and the end-of-hole
  // step is due in 1000 ms.
  if (!a.has_addr) {
    qv_log("remly%s ver=%d _se_recv_work() did=%s sess=%d uid=%u aid=%u donot have relay dev", "", QV_P2P_API_VERSION,
           s->did, s->id, qv_eng().uid, s->aid);
    s->hole_running = false;
    es.rdev_pending = false;
    es.hole_end_pending = true;
    es.t_hole_end = qv_core_now() + 1000;
    return;
  }
  // A selector of 0 keeps the one learnt before.
  if (a.selector) es.rdev_selector = a.selector;
  if (a.mask_sel < 3) es.rdev_mask[a.mask_sel] |= uint16_t(1u << qv_rdev_mask_bit(a));
  // Byte 55 marks a punch towards a relay device, where a direct one uses 15; a success comes back
  // as kind 51 instead of 16.
  _se_hole_burst(s, 55, a.ip, a.port);
}

// ---- LAN answers (kinds 4, 5, 17, 18, 21) ----------------------------------------------------

void _se_recv_work_lan_app(qv_session* s, int sockIdx, uint8_t kind, qv_bytes_in msg, const sockaddr_in* from) {
  qv_estab& es = s->es;
  (void)sockIdx;
  switch (kind) {
    case 21: {
      uint32_t aid = 0, dver = 0;
      // The version must be strictly newer: 20250718 is refused, 20250719 accepted. Devices up to
      // that version are linked by kind 17 instead.
      if (!qv_parse_aid_ver(msg, 21, aid, dver) || aid != s->aid || dver <= QV_LAN_ACK_MIN_DVER ||
          s->status == QV_LINK_LAN)
        return;
      es.d_ver = dver;
      qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u recv dev lan hole ack}", s->did, QV_P2P_API_VERSION,
             s->id, s->aid);
      _se_lan_succ(s, from);
      _se_tcp_close_fd(s);
      return;
    }
    case 4: {
      uint32_t aid = 0, dver = 0;
      // One LAN connect at a time: an open TCP socket or a connect asked for or running turns the
      // message away. The address and the flag are set before _se_tcp_job() is called, which is
      // given no session.
      if (!qv_parse_aid_ver(msg, 4, aid, dver) || aid != s->aid || s->tcp_fd >= 0 || s->lan_tcp_req ||
          s->lan_tcp_running)
        return;
      es.d_ver = dver;
      addrText(from, es.rmt_ip);
      s->lan_tcp_req = true;
      qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u flag lan tcp conn}", s->did, QV_P2P_API_VERSION, s->id,
             s->aid);
      _se_tcp_job();
      return;
    }
    case 5: {
      uint16_t port = 0;
      // The first port is kept. Since 0 stands for "no port yet", an answer with port 0 is
      // refused.
      if (es.lan_listener_port || s->status == QV_LINK_LAN || !qv_parse_lan_port(msg, port) || port == 0) return;
      // The listener answers from the device's LAN address that was probed.
      char ip[16];
      addrText(from, ip);
      if (std::strcmp(ip, es.rmt_lan_ip) != 0) return;
      es.lan_listener_port = port;
      // Kind 5 makes no link by itself. The hello carries the token that kinds 17 and 18 must
      // bring back; it is sent twice because a datagram can be lost.
      qv_lan_hello hello{};
      hello.id = _se_ident(s);
      hello.token = s->token;
      hello.version = QV_VERSION;
      hello.uid = qv_eng().uid;
      uint8_t out[25];
      sockaddr_in to{};
      if (qv_build_lan_hello(out, hello) && qv_make_addr(es.rmt_lan_ip, port, &to))
        for (int i = 0; i < 2; ++i) _se_out(s, 0, out, sizeof out, &to);
      return;
    }
    case 17: {
      qv_lan_answer a{};
      if (!qv_parse_lan_answer(msg, a) || a.aid != s->aid || a.token != s->token || s->status == QV_LINK_LAN) return;
      s->lan_hole_pending = false;
      // Keeps "not here" answers from the servers from failing a session whose device was reached
      // on the LAN.
      es.server_path_answered = true;
      addrText(from, es.rmt_ip);
      qv_fmt(es.rmt_lan_ip, sizeof es.rmt_lan_ip, "%s", es.rmt_ip);
      qv_lan_echo echo{a.v, s->aid, s->token, QV_VERSION, qv_eng().uid};
      uint8_t out[18];
      if (qv_build_lan_echo(out, echo))
        for (int i = 0; i < 2; ++i) _se_out(s, sockIdx & 1, out, sizeof out, from);
      es.d_ver = a.d_ver;
      // Devices up to 20250718 are linked on this answer. For a newer one, such as 20250719, the
      // echo has been sent and the link waits for kind 21 or 18.
      if (a.d_ver <= QV_LAN_ACK_MIN_DVER) {
        _se_lan_succ(s, from);
        _se_tcp_close_fd(s);
      }
      return;
    }
    case 18: {
      qv_lan_confirm c{};
      // The id and the token must both match this session; the link is then made whatever the
      // device version.
      if (!qv_parse_lan_confirm(msg, c) || c.aid != s->aid || c.token != s->token || s->status == QV_LINK_LAN) return;
      es.d_ver = c.d_ver;
      es.server_path_answered = true;
      addrText(from, es.rmt_ip);
      qv_fmt(es.rmt_lan_ip, sizeof es.rmt_lan_ip, "%s", es.rmt_ip);
      _se_lan_succ(s, from);
      _se_tcp_close_fd(s);
      return;
    }
    default:
      return;
  }
}

// ---- hole bytes and the channel choice (kinds 16, 19, 20, 50, 51) ----------------------------

namespace {

bool punched(const qv_session* s, const sockaddr_in* from) {
  const qv_estab& es = s->es;
  for (int i = 0; i < es.punched_count; ++i) {
    uint32_t ip;
    std::memcpy(&ip, es.punched[i].ip, 4);
    // The stored address bytes are in network order already, while the port is in host order and
    // has to be converted.
    if (ip == from->sin_addr.s_addr && htons(es.punched[i].port) == from->sin_port) return true;
  }
  return false;
}

// Turns the chosen hole into the session's link. Status, peer address and rmt_ip are all in place
// before _se_link_succ() runs, so that step must stay last.
void channelConfirmed(qv_session* s, int sockIdx, uint8_t kind, const sockaddr_in* from) {
  qv_estab& es = s->es;
  char ip[16];
  addrText(from, ip);
  qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u ----dev known p2p channel---- cmd=%d cnl=%d ip=%s:%d}",
         s->did, QV_P2P_API_VERSION, s->id, s->aid, kind, sockIdx, ip, ntohs(from->sin_port));
  es.cnl_pending = false;
  int other = 1 - (sockIdx & 1);
  // The link keeps the socket the confirmation came in on; with index 1, socket 0 goes. The
  // exchange puts -1 in place before the old descriptor is handed over for closing, so a later
  // load cannot pick it up.
  _se_close_after(s->udp[other].exchange(-1));
  (other == 0 ? s->sock0_ready : s->sock1_ready) = false;
  // For a relay link the status is the relay_kind noted when kind 51 arrived.
  s->status = int16_t(kind == QV_K_CHANNEL_CHOICE ? int(QV_LINK_P2P) : int(es.relay_kind));
  _se_stop_attempts(s);
  s->link.store(*from, sockIdx);
  qv_fmt(es.rmt_ip, sizeof es.rmt_ip, "%s", ip);
  _se_link_succ(s);
}

}  // namespace

void _se_rcv_peer_hole(qv_session* s, int sockIdx, uint8_t kind, qv_bytes_in msg, const sockaddr_in* from) {
  qv_estab& es = s->es;
  // Needs at least the kind byte in msg; the subtraction is unsigned and would wrap on an empty
  // one.
  size_t payload = msg.size() - 1;
  switch (kind) {
    case 16: {
      // The first success from a punched address wins; later ones are ignored.
      if (es.hole_success || s->status == QV_LINK_LAN || !punched(s, from)) return;
      char ip[16];
      addrText(from, ip);
      qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u ===dev hole succ=== ip=%s:%d}", s->did,
             QV_P2P_API_VERSION, s->id, s->aid, ip, ntohs(from->sin_port));
      uint8_t back = 15;
      _se_out(s, sockIdx & 1, &back, 1, from);
      // The hole, relay and notice steps end here; the channel choice takes over.
      s->hole_running = false;
      es.relay_chk_pending = es.relay_ntfy_pending = es.srly_list_pending = false;
      es.sport_pending = es.chk_sport_pending = false;
      s->first_active = false;
      es.lib_hole_pending = false;
      _se_start_cnl(s, false, uint8_t(sockIdx), from);
      return;
    }
    case 20:
    case 50: {
      if (!es.cnl_pending || payload != 0) return;
      const sockaddr_in& expected = kind == 20 ? es.hole_addr : es.relay_hole_addr;
      // Kind 20 confirms a direct channel and kind 50 a relay one. The equality is true for the
      // wrong pairing: kind 20 with cnl_relay set, or kind 50 without it.
      if ((kind == 20) == es.cnl_relay || !qv_same_addr(expected, *from)) return;
      channelConfirmed(s, sockIdx, kind, from);
      return;
    }
    case 51: {
      if (s->status == QV_LINK_DEVICE_RELAY || s->status == QV_LINK_PLATFORM_RELAY || !punched(s, from)) return;
      char ip[16];
      addrText(from, ip);
      // An empty kind 51 only shows that the hole is open and is answered with 55, 0. The channel
      // choice waits for a payload of the single byte 1, and a direct hole success takes
      // precedence over it.
      if (payload == 0) {
        uint8_t out[2];
        size_t n = qv_build_small2(out, 55, 0);
        _se_out(s, sockIdx & 1, out, n, from);
        return;
      }
      if (payload == 1 && msg[1] == 1 && !es.hole_success) {
        // Set before the choice starts, because channelConfirmed() copies it into the status when
        // kind 50 arrives.
        es.relay_kind = QV_LINK_DEVICE_RELAY;
        qv_log(
            "{remly %s ver=%d _se_recv_work() sess=%d aid=%u relay dev/plat hole succ tell dev go which "
            "channel cnl=%d ip=%s:%d}",
            s->did, QV_P2P_API_VERSION, s->id, s->aid, sockIdx, ip, ntohs(from->sin_port));
        _se_start_cnl(s, true, uint8_t(sockIdx), from);
      }
      return;
    }
    case 19: {
      qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u dev known lib p2p hole}", s->did, QV_P2P_API_VERSION,
             s->id, s->aid);
      // The device has heard the background notice, so the notices stop and punching starts
      // afresh. sdp_pending has to be set again, or _se_rcv_sdp() would drop the servers' new
      // answers.
      es.lib_hole_pending = false;
      s->hole_running = true;
      s->sdp_pending = true;
      s->sdp_rounds = 0;
      return;
    }
    default:
      return;
  }
}
