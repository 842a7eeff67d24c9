// A link comes up: the LAN link, the common link-up routine with its transport and reports, and
// the result report of every attempt (the result line and the session report to the servers).
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "p2p/qv_p2p/qv_cgt_session.h"
#include "p2p/qv_cgt/qv_cgt.h"
#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/qv_session.h"

namespace {

// Turns a session whose transport has answered into a linked one and spreads the news.
// _se_lan_succ fixes the LAN status and peer address and hands over to _se_link_succ, which reads
// both from the session, so they must be set first. That routine reports the attempt, attaches the
// transport and only marks the hook report as due; _se_flush_reports later takes the mark and
// calls the hooks. The peer address, port and socket index share one atomic word, so a reader gets
// all three from the same store.
const char* successText(int kind) {
  switch (kind) {
    case QV_LINK_LAN:
      return "succeed,lan connected";
    case QV_LINK_DEVICE_RELAY:
      return "succeed,dev relay connected";
    case QV_LINK_PLATFORM_RELAY:
      return "succeed,plat relay connected";
    case QV_LINK_UDP_RELAY:
      return "succeed,svr udp relay connected";
    case QV_LINK_TCP:
      return "succeed,svr tcp relay connected";
    default:
      return "succeed,p2p connected";
  }
}

// Bit 56 lies above the address (bits 0-31), the port (32-47) and the socket index (48). A word
// without it loads as an all-zero address, family included.
constexpr uint64_t kStored = uint64_t(1) << 56;

}  // namespace

// Address and port stay in network byte order. Only the lowest bit of sock is kept, so the index
// must be 0 or 1.
void qv_link_addr::store(const sockaddr_in& to, int sock) {
  word_.store(uint64_t(to.sin_addr.s_addr) | uint64_t(to.sin_port) << 32 | uint64_t(sock & 1) << 48 | kStored,
              std::memory_order_release);
}

int qv_link_addr::load(sockaddr_in& to) const {
  const uint64_t w = word_.load(std::memory_order_acquire);
  to = sockaddr_in{};
  if (w & kStored) {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = uint32_t(w);
    to.sin_port = uint16_t(w >> 32);
  }
  // The shift binds before the mask: the stored mark lands on bit 8 and is masked off, leaving 0
  // or 1.
  return int(w >> 48 & 1);
}

sockaddr_in qv_link_addr::addr() const {
  sockaddr_in to;
  load(to);
  return to;
}

int qv_link_addr::sock() const {
  sockaddr_in to;
  return load(to);
}

namespace {

// The session report to every server (kind 44, or 74 during the background attempt).
void svrReport(qv_session* s) {
  qv_engine& e = qv_eng();
  qv_estab& es = s->es;
  es.stats.relay_count = uint8_t(es.relay_count & 15);
  es.stats.rcv_s7 = 0;
  uint8_t peer[4] = {};
  // Text that is not an IPv4 address, such as an empty one, leaves the four bytes zero.
  inet_pton(AF_INET, es.rmt_ip, peer);
  uint8_t msg[64];
  size_t n;
  if (es.background) {
    qv_report_short r{_se_ident(s), int8_t(s->detail), {}};
    std::memcpy(r.peer_ip, peer, 4);
    n = qv_build_report_short(msg, e.msg_key, r);
  } else {
    qv_report r{};
    r.id = _se_ident(s);
    r.stats = es.stats;
    r.stats.detail = s->detail;
    // Link kinds are positive and error codes negative, so a failed attempt is sent without a
    // peer.
    r.has_peer = s->detail > 0;
    std::memcpy(r.peer_ip, peer, 4);
    n = qv_build_report(msg, e.msg_key, r);
  }
  if (!n) return;
  for (int i = 0; i < s->server_count; ++i) {
    sockaddr_in to{};
    if (qv_make_addr(s->servers[i].addr, QV_PORT_SERVER, &to)) _se_out_bcast(s, msg, n, &to);
  }
}

// "ip[%d]:%d.%d.%d.%d gport:%d ...;" for every chosen relay, at most 500 bytes.
void relayText(const qv_session* s, char* out, size_t cap) {
  const qv_estab& es = s->es;
  size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < es.relay_count && i < 3; ++i) {
    const uint8_t* ip = es.relays[i];
    const qv_relay_slot_stats& r = es.stats.slot[i];
    // qv_fmt returns what it really wrote, so used stays below cap. With cap 512, a cut entry
    // brings used to 511 and the check below ends the loop.
    int n = qv_fmt(out + used, cap - used,
                   "ip[%d]:%d.%d.%d.%d gport:%d cport:%d uport:%d istconn:%d tconn:%d tlogin:%d talive:%d;", i, ip[0],
                   ip[1], ip[2], ip[3], r.gport, r.cport, r.uport, r.istconn, r.tconn, r.tlogin, r.talive);
    if (n <= 0) break;
    used += size_t(n);
    if (used + 1 >= cap) break;
  }
}

}  // namespace

void _se_report(qv_session* s, const char* text) {
  qv_estab& es = s->es;
  uint64_t now = qv_core_now();
  uint64_t atm = now - s->connect_start;
  // The field has 16 bits: an attempt of 70000 ms is reported as 65535 instead of wrapping to
  // 4464.
  es.stats.atm = uint16_t(atm > 0xFFFF ? 0xFFFF : atm);
  // Connect mode 1 sends nothing to the servers, and a background attempt stops before the result
  // line.
  if (s->cmode != 1) svrReport(s);
  if (es.background) return;
  char rlys[512];
  relayText(s, rlys, sizeof rlys);
  const qv_stats& st = es.stats;
  qv_log(
      "{remly %s ver=%d sess=%d uid=%u aid=%u msg=%s cmode=%d status=%d d.ver=%u p.ver=%u r.ver=%u rmt_lan_ip=%s "
      "rmt_ip=%s atm=%dms rtm=%dms ptm=%dms gsdp=%d dsdp=%d wip=%d ntfy_cnl=%d istsdp=%d tsdpc=%d tsdpl=%d "
      "rcv_dsip=%d offline=%llu wout_sip=%d rcv_s7=%d frc_ctcp=%d aasvr=%d gsip=%d rlys=%s}",
      s->did, QV_P2P_API_VERSION, s->id, qv_eng().uid, s->aid, text, s->cmode, int(s->status.load()), es.d_ver,
      es.p_ver, es.r_ver, es.rmt_lan_ip, es.rmt_ip, st.atm, st.rtm, st.ptm, st.gsdp, st.dsdp, st.wip, st.ntfy_cnl,
      st.istsdp, st.tsdpc, st.tsdpl, st.rcv_dsip, (unsigned long long)s->not_here.w[0], st.wout_sip, st.rcv_s7,
      st.frc_ctcp, st.aasvr, st.gsip, rlys);
}

void _se_lan_succ(qv_session* s, const sockaddr_in* from) {
  qv_estab& es = s->es;
  // The exchange takes the second socket out of the session in one step, so no other thread can
  // pick it up afterwards. The LAN link runs on socket 0, as stored below.
  _se_close_after(s->udp[1].exchange(-1));
  s->sock1_ready = false;
  _se_stop_attempts(s);
  s->status = QV_LINK_LAN;
  es.r_ver = 10;
  s->link.store(*from, 0);
  if (es.rmt_ip[0] == '\0') inet_ntop(AF_INET, &from->sin_addr, es.rmt_ip, sizeof es.rmt_ip);
  _se_link_succ(s);
}

bool _se_cgt_init(qv_session* s) {
  // A later link-up of the same session keeps the transport attached by the first.
  if (s->cgt) return true;
  s->cgt = _cgt_attach(s);  // closes the session with -20 when memory is short
  return s->cgt != nullptr;
}

// Can run again when a linked session changes its path. A relay link after 900 ms sets rtm to 900
// and is reported; a P2P link at 4000 ms then sets ptm to 4000 and is reported too, but skips the
// first-link block because link_up is already true.
void _se_link_succ(qv_session* s) {
  qv_engine& e = qv_eng();
  qv_estab& es = s->es;
  uint64_t now = qv_core_now();
  int status = s->status;
  int count;
  {
    std::lock_guard table(e.table_mu);
    count = e.count;
  }
  qv_log(
      "{remly %s ver=%d sess=%d aid=%u  ===== is_tcp=%d conn_status=%d rmt=%s d.ver=%u p.ver=%u r.ver=%u conn "
      "succ =====sess.size=%d}",
      s->did, QV_P2P_API_VERSION, s->id, s->aid, int(s->tcp_link.load()), status, es.rmt_ip, es.d_ver, es.p_ver,
      es.r_ver, count);
  uint64_t since = now - s->connect_start;
  uint16_t ms = uint16_t(since > 0xFFFF ? 0xFFFF : since);
  if (!s->link_up && (status == QV_LINK_UDP_RELAY || status == QV_LINK_TCP)) {
    es.stats.rtm = ms;
    s->detail = int8_t(status);
    _se_report(s, successText(status));
  }
  if (es.stats.ptm == 0 && status != QV_LINK_UDP_RELAY && status != QV_LINK_TCP) {
    es.stats.ptm = ms;
    s->detail = int8_t(status);
    _se_report(s, successText(status));
  }
  if (!s->link_up) {
    es.fast_pending = false;
    // Without a transport the session is not marked as linked and no hook report becomes due here.
    if (!_se_cgt_init(s)) return;
    if (status == QV_LINK_LAN) _cgt_set_lan(s->cgt);
    if (status >= 0) {
      e.start_gate = false;
      es.t_background = now + 15000;
      es.connected = true;
      s->link_progress |= 1;
      es.alive_count = 0;
      // A deadline equal to now has already been reached, so the first alive step need not wait.
      es.alive_deadline = now;
    }
  }
  // Refreshed at every link-up, because the peer version and deadline may have changed since the
  // first.
  if (qv_cgt_session_info* info = _cgt_session_info(s->cgt)) {
    info->peer_version = es.d_ver;
    info->alive_deadline = es.alive_deadline.load();
  }
  if (s->tcp_link) _cgt_tcp_init(s->cgt);
  _cgt_set_tcp(s->cgt, s->tcp_link);
  // Set only after the transport is ready; the tests above rely on the old value to recognise the
  // first link.
  s->link_up = true;
  s->link_progress |= 1 << 4;
  s->fast_type = 0;
  _se_call_dev_on(s, false);
}

void _se_call_dev_on(qv_session* s, bool fast) {
  // Only leaves a mark. A second call before the flush overwrites the fast flag, and the hooks
  // then run once.
  s->es.report_link = true;
  s->es.report_fast = fast;
}

// The report is taken under the session lock (the alive and receive threads may both flush);
// the hooks run without it.
void _se_flush_reports(qv_session* s) {
  qv_engine& e = qv_eng();
  bool fast;
  int status, sock;
  char ips[128];
  int listed = 0;
  {
    std::lock_guard lock(s->lock);
    qv_estab& es = s->es;
    if (!es.report_link) return;
    fast = es.report_fast;
    // Cleared under the lock, so of two threads flushing together just one goes on to the hooks.
    es.report_link = false;
    es.report_fast = false;
    status = s->status;
    sock = s->tcp_link ? int(s->tcp_fd) : int(s->udp[s->link.sock()]);
    size_t used = 0;
    ips[0] = '\0';
    for (int i = 0; i < s->server_count && listed < 5; ++i) {
      if (!qv_test_bit(s->online, i)) continue;
      size_t n = std::strlen(s->servers[i].addr);
      // The comma counts too. Five addresses of 15 characters take 79, and the limit of 120 leaves
      // room in the 128 bytes for the terminator. An address that does not fit ends the list.
      if (used + n + (listed ? 1 : 0) > 120) break;
      if (listed) ips[used++] = ',';
      std::memcpy(ips + used, s->servers[i].addr, n);
      used += n;
      ips[used] = '\0';
      ++listed;
    }
  }
  if (e.hooks.connect_result && status != QV_ERR_CLOSED_BY_API)
    e.hooks.connect_result(s->id, status, sock, s->user_token);
  // The server list is passed on only for a link that is neither fast nor LAN, and only if some
  // server is online.
  if (fast || status == QV_LINK_LAN || !listed) return;
  qv_log("{remly %s ver=%d sess=%d uid=%u aid=%u call dev on ---ips=%s---}", s->did, QV_P2P_API_VERSION, s->id, e.uid,
         s->aid, ips);
  if (e.hooks.server_addresses) e.hooks.server_addresses(s->did, ips);
}
