// The fast link through the fast server (data until a real link comes up) and the background
// P2P attempt that tries to replace a server relay link by a direct one.
#include <arpa/inet.h>

#include <cstring>

#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_estab.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_path_parts.h"
#include "p2p/qv_p2p/qv_session.h"

namespace {

constexpr int kLibHoleSends = 6;

bool fastAddr(const uint8_t ip[4], sockaddr_in& out) {
  char text[16];
  qv_ip_text(ip, text);
  return qv_make_addr(text, QV_PORT_FAST, &out);
}

// A fast answer counts only from a fast server this session asked: the fast server or the
// current relay (type-2 checks), at the fast port.
bool fromFastServer(const qv_session* s, const sockaddr_in* from) {
  // fast_ip counts only once fast_known is set, and the relay entry only while cur_relay is within
  // the list; otherwise an unset address would be compared.
  const qv_estab& es = s->es;
  sockaddr_in a{};
  if (es.fast_known && fastAddr(es.fast_ip, a) && qv_same_addr(a, *from)) return true;
  return es.cur_relay < es.relay_count && fastAddr(es.relays[es.cur_relay], a) && qv_same_addr(a, *from);
}

// Called by _se_rcv_fast() with the session lock held, so table_mu is taken inside s->lock; the
// reverse order elsewhere could deadlock.
int session_count() {
  qv_engine& e = qv_eng();
  std::lock_guard table(e.table_mu);
  return e.count;
}

}  // namespace

// Sends nothing when the message or the address cannot be built.
void _se_chk_fast(qv_session* s, const uint8_t ip[4], uint8_t type) {
  sockaddr_in to{};
  uint8_t msg[32];
  size_t len = qv_build_fast_chk(msg, qv_eng().msg_key, _se_ident(s), QV_VERSION, type);
  if (!len || !fastAddr(ip, to)) return;
  _se_out(s, 0, msg, len, &to);
  char text[16];
  qv_ip_text(ip, text);
  qv_log("{remly %s ver=%d _se_chk_fast() sess=%d aid=%u fast svr check ip=%s}", s->did, QV_P2P_API_VERSION, s->id,
         s->aid, text);
}

void _se_rcv_fast(qv_session* s, int sock_idx, uint8_t kind, qv_bytes_in msg, const sockaddr_in* from) {
  qv_estab& es = s->es;
  uint8_t k = 0, type = 0;
  if (!qv_parse_fast_note(msg, k, type) || !fromFastServer(s, from)) return;
  // These two kinds are only acknowledged, on the socket they came in on. They change no session
  // state and so return before the lock is taken.
  if (kind == 103 || kind == 105) {
    qv_log("{remly %s ver=%d _se_recv_work() sess=%d aid=%u recv fast check type=%d}", s->did, QV_P2P_API_VERSION,
           s->id, s->aid, type);
    uint8_t ack[16];
    size_t len = qv_build_fast_ack(ack, qv_eng().msg_key.k1, _se_ident(s), type);
    if (len) _se_out(s, sock_idx & 1, ack, len, from);
    return;
  }
  std::lock_guard lock(s->lock);
  es.fast_pending = false;
  // A real link always wins. Otherwise the first fast link stays, except that type 2 may replace
  // type 1: 1 then 2 goes on, while 2 then 1 and a repeated 1 stop here.
  if (s->link_up || (s->fast_type && !(s->fast_type == 1 && type == 2))) return;
  s->second.store(*from, 0);
  char rmt[16];
  inet_ntop(AF_INET, &from->sin_addr, rmt, sizeof rmt);
  qv_log(
      "{remly %s ver=%d sess=%d aid=%u ===== fast succ ===== time=%dms rmt=%s d.ver=%u p.ver=%u r.ver=%u "
      "=====sess.size=%d}",
      s->did, QV_P2P_API_VERSION, s->id, s->aid, int(qv_core_now() - s->connect_start), rmt, es.d_ver, es.p_ver,
      es.r_ver, session_count());
  if (!_se_cgt_init(s)) return;
  s->status = QV_LINK_UDP_RELAY;
  s->fast_type = type;
  es.connected = true;
  es.alive_count = 0;
  // A deadline of now makes the first alive step due without a wait.
  es.alive_deadline = qv_core_now();
  _se_call_dev_on(s, true);
}

void _se_background_start(qv_session* s) {
  qv_estab& es = s->es;
  uint64_t now = qv_core_now();
  // Used for the log only. With t_background at 95000 the link time is taken as 80000; the test
  // keeps the unsigned subtraction from wrapping for values below 15000.
  uint64_t linkedAt = es.t_background > 15000 ? es.t_background - 15000 : 0;
  qv_log("{remly %s ver=%d _se_pro() sess=%d aid=%u ===================need lib p2p hole tm=%llus================}",
         s->did, QV_P2P_API_VERSION, s->id, s->aid, (unsigned long long)((now - linkedAt) / 1000));
  es.background = es.background_started = true;
  // Addresses from the earlier attempt must not count towards the new one.
  es.rcv_mask = 0;
  es.wip_count = 0;
  // Only socket 1 is renewed; the notices to the link's peer go out through socket 0.
  _se_renew_sock1_after(s);
  es.lib_hole_pending = true;
  es.lib_hole_rounds = 0;
  es.t_lib_hole = now;
}

void _se_lib_hole_notice(qv_session* s) {
  qv_estab& es = s->es;
  // Tested before sending, so the sixth notice still gets its waiting time: calls one to six send,
  // the seventh gives up. background_started stays set.
  if (es.lib_hole_rounds >= kLibHoleSends) {
    _dbg_out("remly..._se_nty_hole() did=%s sess=%d uid=%u aid=%u cnt=%d tell dev lib hole fail", s->did, s->id,
             qv_eng().uid, s->aid, es.lib_hole_rounds);
    qv_log("{remly %s ver=%d _se_nty_hole() sess=%d aid=%u cnt=%d tell dev lib hole fail}", s->did, QV_P2P_API_VERSION,
           s->id, s->aid, es.lib_hole_rounds);
    es.lib_hole_pending = false;
    es.background = false;
    return;
  }
  ++es.lib_hole_rounds;
  // Goes to the peer of the present link. A kind 19 answer clears lib_hole_pending and starts the
  // punching.
  uint8_t notice = 5;
  const sockaddr_in peer = s->link.addr();
  _se_out(s, 0, &notice, 1, &peer);
}
