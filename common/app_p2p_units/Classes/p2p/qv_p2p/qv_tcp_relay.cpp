// The session's one TCP socket: the TCP relay (a chosen relay server, port 65526) and the LAN
// TCP link to the device (port 65528). Both end as link kind 6 when their stream starts; the
// stream itself is read by the receive side, which hands the 4-byte login answer here.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "p2p/qv_p2p/qv_bytes.h"
#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_estab.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/qv_path_parts.h"
#include "p2p/qv_p2p/qv_session.h"

namespace {

constexpr uint32_t kLongerConnectVersion = 20250206;  // 5 s to connect and log in
// Compared with >=, while the other three versions must be exceeded.
constexpr uint32_t kLongerLoginVersion = 20240617;    // 5 s after the login
constexpr uint32_t kOneRelayVersion = 20260226;       // 10 s with a single relay
constexpr uint32_t kTcpNextRelayVersion = 20250107;   // next relay by TCP again

bool accessPoint(const qv_session* s) {
  const std::string& prefix = qv_eng().cfg.accessPointPrefix;
  // The length test guards the four-byte compare; a configured prefix of another length matches no
  // session.
  return prefix.size() == 4 && std::memcmp(s->prefix, prefix.data(), 4) == 0;
}

bool anotherNetcard(const qv_session* s) {
  uint8_t cards[QV_MAX_NETCARDS][4];
  // netcard_idx names the next card to try, so it is below the card count while an untried one
  // remains.
  return s->netcard_idx < qv_netcards(cards, QV_MAX_NETCARDS);
}

// A TCP socket bound to the session's chosen local address when it has one: the socket or -1.
int tcpSocket(qv_session* s, const char* what) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !s->bind_to_card) return fd;
  sockaddr_in local{};
  // Port 0 lets the system choose the local port. A failed bind fails the attempt, so the
  // connection never leaves from another card unnoticed.
  int rc = qv_make_addr(s->local_ip, 0, &local) ? bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) : -1;
  qv_log("{remly %s ver=%d %s sess=%d aid=%u fd_tcp=%d bind other ip=%s ret=%d}", s->did, QV_P2P_API_VERSION, what,
         s->id, s->aid, fd, s->local_ip, rc);
  if (rc != 0) {
    close(fd);
    return QV_FAILED;
  }
  return fd;
}

void closeTcpFd(qv_session* s) { _se_close_after(s->tcp_fd.exchange(-1)); }

// Next relay server after a TCP relay failure, or the end of the relay path.
void nextRelay(qv_session* s, bool direct) {
  qv_estab& es = s->es;
  if (direct) {
    s->tcp_relay_req = true;
    _se_tcp_job();
    return;
  }
  // With three relays, index 0 moves to 1 and 1 to 2; at 2 the list is used up and the code below
  // decides how the session goes on.
  if (es.cur_relay + 1 < es.relay_count) {
    ++es.cur_relay;
    qv_log("{remly %s ver=%d _se_chg_svr_tcp() sess=%d aid=%u last svr connect fail,enter next svr: %d}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid, es.cur_relay);
    // A recent enough device that is on TCP gets a new TCP job; otherwise the next relay starts
    // with the port request.
    if (es.d_ver > kTcpNextRelayVersion && es.is_tcp_conn) {
      s->tcp_relay_req = true;
      _se_tcp_job();
      return;
    }
    s->tcp_link = false;
    s->ps.tcp_connecting = false;
    es.chk_sport_pending = false;
    es.sport = 0;
    es.sport_pending = true;
    es.sport_rounds = 0;
    _se_get_sport(s);
    // The first port request has just gone out, so the timed step waits 500 ms before it acts.
    es.t_sport = qv_core_now() + 500;
    return;
  }
  // Hole punching or the fast path may still succeed, so only the relay path ends here, not the
  // session.
  if (s->hole_running || s->fast_type) {
    qv_log("{remly %s ver=%d _se_chg_svr_tcp() sess=%d aid=%u donot have any more relay svr,hole unend}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid);
    es.relay_path_started = false;
    return;
  }
  qv_log("{remly %s ver=%d _se_chg_svr_tcp() sess=%d aid=%u donot have any more relay svr,dty}", s->did,
         QV_P2P_API_VERSION, s->id, s->aid);
  _se_fail_detail(s, QV_ERR_TIMEOUT, -9, "failed,connect timeout");
}

// A failed connect or send: the relay port steps stop, and the socket goes the way of a connect
// time-out (next relay) at once.
void relayFailed(qv_session* s) {
  qv_estab& es = s->es;
  es.sport_pending = es.chk_sport_pending = false;
  s->ps.tcp_connecting = false;
  if (s->state != QV_ST_ACTIVE || s->link_up) return;
  // A stored socket goes through the time-out path, which closes it before moving on. With no
  // socket there is nothing to close.
  if (s->tcp_fd >= 0)
    _se_tcp_timeout(s);
  else
    nextRelay(s, false);
}

void lanFailed(qv_session* s) {
  qv_estab& es = s->es;
  // The time-out has already dealt with this connection, so a late failure must not act a second
  // time.
  if (s->ps.tcp_timed_out) return;
  s->lan_tcp_req = s->lan_tcp_running = false;
  s->ps.tcp_connecting = false;
  es.t_tcp = 0;
  if (s->state != QV_ST_ACTIVE) return;
  // Another card restarts the connect. Failing that, only an access point session is closed; any
  // other keeps its remaining attempts.
  if (anotherNetcard(s)) {
    _se_try_other_netcard(s);
  } else if (accessPoint(s)) {
    _se_cls(s, QV_ERR_TIMEOUT, "lan tcp conn fail");
  }
}

bool relayStart(qv_session* s, qv_tcp_connect& c, uint64_t now) {
  qv_estab& es = s->es;
  std::lock_guard lock(s->lock);
  // The request is used up even when the start is refused below; a new attempt needs the flag set
  // again.
  s->tcp_relay_req = false;
  // The session has a single TCP socket, and a LAN attempt takes precedence over the relay.
  if (s->lan_tcp_req || s->lan_tcp_running || s->tcp_fd >= 0 || s->link_up || s->state != QV_ST_ACTIVE) return false;
  if (es.cur_relay >= es.relay_count) {
    nextRelay(s, false);
    return false;
  }
  s->ps.tcp_connecting = true;
  es.relay_path_started = true;
  es.r_ver = 0;
  es.login_have = 0;  // a part of the last connection's answer is not this one's
  s->ps.login_sent = false;
  c.slot = uint8_t(es.cur_relay & 3);
  es.stats.slot[c.slot].istconn = true;
  qv_ip_text(es.relays[es.cur_relay], c.ip);
  c.port = QV_PORT_TCP_RELAY;
  qv_log("{remly %s ver=%d _se_tcp_conn() sess=%d aid=%u start conn tcp svr=%s}", s->did, QV_P2P_API_VERSION, s->id,
         s->aid, c.ip);
  es.wait_bonus_ms += 7000;
  // The later lines override the earlier ones. A device version of 20260301 gets 10 s with one
  // relay and 5 s with three; one of 20240617 keeps 2 s.
  es.t_tcp = now + 2000;
  if (es.d_ver > kLongerConnectVersion) es.t_tcp = now + 5000;
  if (es.relay_count == 1 && es.d_ver > kOneRelayVersion) es.t_tcp = now + 10000;
  // Cleared for this attempt, so that qv_core_tcp_connected can tell whether the time-out struck
  // while the connect was blocking.
  s->ps.tcp_timed_out = false;
  return true;
}

bool lanStart(qv_session* s, qv_tcp_connect& c, uint64_t now) {
  qv_estab& es = s->es;
  std::lock_guard lock(s->lock);
  if (s->tcp_fd >= 0 || s->link_up || s->state != QV_ST_ACTIVE) {
    // Both flags are dropped, or the session would look as if a LAN attempt were still running and
    // relayStart would refuse to begin.
    s->lan_tcp_req = s->lan_tcp_running = false;
    return false;
  }
  s->ps.login_sent = false;
  es.login_have = 0;
  s->ps.tcp_connecting = true;
  s->ps.tcp_timed_out = false;
  es.t_tcp = now + 2000;
  std::memcpy(c.ip, es.rmt_ip, sizeof c.ip);
  // Guarantees a terminated text even if the device's address filled the whole field.
  c.ip[15] = '\0';
  c.port = QV_PORT_LAN_TCP;
  return true;
}

}  // namespace

int qv_core_tcp_job(qv_session* s) {
  std::lock_guard lock(s->lock);
  if (s->state != QV_ST_ACTIVE) return QV_TCP_NO_JOB;
  const bool lanJob = s->lan_tcp_req && !s->lan_tcp_running;
  // When both are requested the LAN goes first; the relay request stays set for a later pass.
  const bool relayJob = !lanJob && s->tcp_relay_req;
  if (lanJob || relayJob) s->tcp_job = 1;
  // Marks the LAN job as taken, so the next call does not hand it out again. A relay request is
  // cleared in relayStart instead.
  if (lanJob) s->lan_tcp_running = true;
  return lanJob ? QV_TCP_TO_LAN : relayJob ? QV_TCP_TO_RELAY : QV_TCP_NO_JOB;
}

bool qv_core_tcp_start(qv_session* s, qv_tcp_connect& c, uint64_t now, qv_core_out& out) {
  out.now = now;
  qv_core_scope scope(out);
  c.publish = false;
  c.hello_len = 0;
  return c.target == QV_TCP_TO_LAN ? lanStart(s, c, now) : relayStart(s, c, now);
}

void qv_core_tcp_connected(qv_session* s, qv_tcp_connect& c, int fd, int rc, int err, uint64_t now, qv_core_out& out) {
  out.now = now;
  qv_core_scope scope(out);
  const bool lan = c.target == QV_TCP_TO_LAN;
  if (lan)
    qv_log(
        "{remly %s ver=%d _se_app_lan_tcp_conn() sess=%d aid=%u fd_tcp=%d ip=%s lan conn result ret=%d "
        "errno=%d netId_ret=%d netId=%ld}",
        s->did, QV_P2P_API_VERSION, s->id, s->aid, fd, c.ip, rc, err, 0, 0L);
  else
    qv_log("{remly %s ver=%d _se_tcp_conn() sess=%d aid=%u fd=%d connect result ret=%d errno=%d}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid, fd, rc, err);
  std::lock_guard lock(s->lock);
  // The connect ran without the lock, so a success counts only if the session still wants it: not
  // timed out, not closing and not linked by other means.
  if (rc == 0 && !s->ps.tcp_timed_out && s->state == QV_ST_ACTIVE && !s->link_up) {
    // Connected: the driver publishes the socket and writes the first bytes.
    if (lan) {
      // The LAN greeting is the number 10 as four little-endian bytes: 0A 00 00 00.
      qv::store_le32(c.hello, 10);
      c.hello_len = 4;
    } else {
      s->es.stats.slot[c.slot].tconn = true;
      c.hello_len = uint8_t(qv_build_tcp_login(c.hello, qv_eng().msg_key, _se_ident(s), QV_APP_SIDE, QV_VERSION));
    }
    c.publish = true;
    return;
  }
  if (lan) {
    _se_close_after(fd);
    lanFailed(s);
    return;
  }
  // A failed relay socket is put in the session's empty slot, so that relayFailed takes the
  // time-out path, which closes it. If the slot is occupied, the new socket is closed on its own.
  if (fd >= 0 && s->tcp_fd < 0)
    s->tcp_fd = fd;
  else
    _se_close_after(fd);
  relayFailed(s);
}

void qv_core_tcp_hello_sent(qv_session* s, const qv_tcp_connect& c, int fd, bool sent, int err, uint64_t now,
                            qv_core_out& out) {
  out.now = now;
  qv_core_scope scope(out);
  std::lock_guard lock(s->lock);
  if (c.target == QV_TCP_TO_LAN) {
    // Gives the device three seconds from the greeting, in place of what was left of the connect
    // deadline.
    s->es.t_tcp = now + 3000;
    qv_log("{remly %s ver=%d _se_app_lan_tcp_conn() sess=%d aid=%u send ver to dev, r=%d errno=%d}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid, sent ? 4 : -1, err);
    if (sent) return;
    // Closed here because lanFailed does not do it on every branch.
    closeTcpFd(s);
    lanFailed(s);
    return;
  }
  qv_log("{remly %s ver=%d _se_tcp_conn() sess=%d aid=%u fd=%d send login len=%d errno=%d}", s->did, QV_P2P_API_VERSION,
         s->id, s->aid, fd, int(c.hello_len), err);
  if (!sent) relayFailed(s);
}

namespace {

// Publishes a connected socket: watched by the receive thread, and the first bytes sent.
bool publish(qv_session* s, int fd, const uint8_t* hello, size_t len) {
  qv_set_nonblocking(fd, true);
  // Stored before it is watched, so the receive thread can match the descriptor to its session
  // from the first event on.
  s->tcp_fd = fd;
  if (!qv_engine_watch(fd)) return false;
  s->ps.login_sent = true;
  // A short write counts as a failure too, since the peer could not read the rest of the greeting.
  return send(fd, hello, len, MSG_NOSIGNAL) == ssize_t(len);
}

// One TCP connection the core asked for, on the TCP thread: the blocking connect and the first
// write here, every decision in the core.
void driveConnect(qv_session* s, qv_tcp_connect& c, const char* what) {
  qv_core_out out;
  uint64_t now = qv_now_ms();
  const bool go = qv_core_tcp_start(s, c, now, out);
  qv_core_flush(s, out, now);
  if (!go) return;
  int fd = tcpSocket(s, what);
  // Blocks, so it runs without the session lock; the state is checked again afterwards.
  int rc = fd >= 0 ? _tcp_conn_to(fd, c.ip, c.port) : -1;
  // Saved at once, as later calls may overwrite errno.
  const int err = rc ? errno : 0;
  now = qv_now_ms();
  {
    // The two core functions called inside take the same lock again, so it has to be a recursive
    // one.
    std::lock_guard lock(s->lock);  // the connect's answer, the publication and the first write as one
    qv_core_tcp_connected(s, c, fd, rc, err, now, out);
    if (c.publish) {
      const bool sent = publish(s, fd, c.hello, c.hello_len);
      qv_core_tcp_hello_sent(s, c, fd, sent, sent ? 0 : errno, now, out);
    }
  }
  qv_core_flush(s, out, now);  // the reports' hooks run without the session lock
}

}  // namespace

void _se_tcp_conn(qv_session* s) {
  qv_tcp_connect c{};
  c.target = QV_TCP_TO_RELAY;
  driveConnect(s, c, "_se_tcp_conn()");
}

void _se_tcp_timeout(qv_session* s) {
  qv_estab& es = s->es;
  qv_log("{remly ver=%d _se_pro() sess=%d aid=%u timeout,tcp conn fail,need close fd=%d}", QV_P2P_API_VERSION, s->id,
         s->aid, int(s->tcp_fd));
  // Set first: a connect that returns late sees it and does not publish its socket.
  s->ps.tcp_timed_out = true;
  closeTcpFd(s);
  s->tcp_link = false;
  s->tcp_logged_in = false;
  es.t_tcp = 0;
  // With fast_type the session may still be connected through the fast server, so losing TCP does
  // not clear the flag.
  if (!s->fast_type) es.connected = false;
  // An access point session ends here instead of trying further relays.
  if (accessPoint(s)) {
    _se_cls(s, QV_ERR_TIMEOUT, "timeout,tcp conn fail");
    return;
  }
  nextRelay(s, false);
}

void _se_tcp_conn_close(qv_session* s) {
  qv_estab& es = s->es;
  std::lock_guard lock(s->lock);
  qv_log("{remly %s ver=%d _se_tcp_conn_close() sess=%d aid=%u tcp disconnect}", s->did, QV_P2P_API_VERSION, s->id,
         s->aid);
  s->ps.tcp_connecting = false;
  es.sport_pending = es.chk_sport_pending = false;
  // Worked out before anything is changed, because losing the link itself and losing a mere
  // attempt are handled differently below.
  bool tcpLink = s->link_up && s->status == QV_LINK_TCP;
  if (!s->link_up || tcpLink) es.connected = false;
  s->tcp_logged_in = false;
  es.t_tcp = qv_core_now() + 1000;
  closeTcpFd(s);
  // A session that is already closing needs its socket closed but no follow-up.
  if (s->state != QV_ST_ACTIVE) return;
  if (tcpLink) {
    _se_cls(s, QV_ERR_CLOSED_BY_PEER, "tcp link lost");
  } else if (s->cmode == 1) {
    // Mode 1 arms only the LAN phase, so there is no other path to fall back on.
    _se_cls(s, QV_ERR_TIMEOUT, "conn timeout");
  } else if (s->lan_tcp_running || s->lan_tcp_req) {
    s->lan_tcp_req = s->lan_tcp_running = false;  // the UDP attempts go on
  } else if (!s->link_up) {
    // A session linked over UDP gets this far as well, but needs no other relay.
    nextRelay(s, false);
  }
}

void _se_rcv_tcp_login_result(qv_session* s, const char* did, int fd, int len, uint32_t value) {
  qv_estab& es = s->es;
  (void)did;
  // Only four bytes with a nonzero value are a successful login; anything else is treated as a
  // lost connection.
  if (len != 4 || value == 0) {
    qv_log("{remly %s ver=%d _se_rcv_tcp_login_result() sess=%d aid=%u fd=%d disconn,need close}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid, fd);
    int expected = fd;
    // Closes the descriptor only if the session still holds this very one, so a socket that has
    // replaced it is not hit by this exchange.
    if (s->tcp_fd.compare_exchange_strong(expected, -1)) _se_close_after(fd);
    _se_tcp_conn_close(s);
    return;
  }
  std::lock_guard lock(s->lock);
  // Another path won while the login was under way; the relay steps stop and the link is left
  // alone.
  if (s->status == QV_LINK_LAN || s->link_up) {
    es.sport_pending = es.chk_sport_pending = false;
    s->ps.tcp_connecting = false;
    return;
  }
  uint64_t now = qv_core_now();
  es.tcp_login_ok = true;
  s->tcp_logged_in = true;
  es.stats_deadline = now;
  es.r_ver = value;
  es.alive_count = 0;
  es.connected = true;
  // Set to the current time, so the first alive message is due at once.
  es.alive_deadline = now;
  es.t_tcp = now + 2000;
  // Replaces the connect deadline with one for the steps after the login. Version 20240617 gets 5
  // s here, although it had only 2 s to connect.
  if (es.d_ver >= kLongerLoginVersion) es.t_tcp = now + 5000;
  if (es.relay_count == 1 && es.d_ver > kOneRelayVersion) es.t_tcp = now + 10000;
  qv_log("{remly %s ver=%d _se_rcv_tcp_login_result() sess=%d aid=%u ---tcp login succ----}", s->did,
         QV_P2P_API_VERSION, s->id, s->aid);
}

// Drops the TCP socket and its flags without choosing another relay or closing the session; does
// nothing when there is none.
void _se_tcp_close_fd(qv_session* s) {
  if (s->tcp_fd < 0) return;
  s->tcp_logged_in = false;
  s->tcp_link = false;
  closeTcpFd(s);
}

void _se_app_lan_tcp_conn(qv_session* s) {
  qv_tcp_connect c{};
  c.target = QV_TCP_TO_LAN;
  driveConnect(s, c, "_se_app_lan_tcp_conn()");
}
