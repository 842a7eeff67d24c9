// The TCP connection-data path: one thread per session asks, over TCP port 65527, the servers
// that did not answer the UDP request; the resend rounds, the answers, and the notice of the
// relay servers to those servers.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_estab.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/qv_path_parts.h"
#include "p2p/qv_p2p/qv_session.h"

namespace {

constexpr int kThreadRunning = QV_SDP_THREAD_RUNNING, kThreadEnded = QV_SDP_THREAD_ENDED;

// The ends of every session's connection-data thread: a start or a destroy waits for one here.
// Engine-wide and never destroyed, so that an ending thread touches nothing after saying so: not
// its session (a destroy may free it at once), not these (a process may be exiting).
std::mutex& endMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::condition_variable& ended() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

// The state changes under the same mutex that _se_tcp_sdp_wait holds while it tests it, so a
// waiter cannot miss the change between its test and its sleep.
void setThreadState(qv_session* s, int state) {
  std::lock_guard lock(endMu());
  s->ps.sdp_thread = state;
  // The condition variable is shared by all sessions, so waking a single waiter could pick one
  // that waits for another session and leave the right one asleep until its time-out.
  if (state == kThreadEnded) ended().notify_all();
}

bool anyBit(const qv_svr_set& s) { return s.w[0] | s.w[1] | s.w[2] | s.w[3]; }

// The set is kept in 64-bit words: server 70 is bit 6 of word 1.
bool connectedBit(const qv_session* s, int i) { return s->ps.tcp_connected[i / 64] >> (i % 64) & 1; }

// An empty server list gives false, so a session without servers is not reported as an offline
// device.
bool everyServerNotHere(const qv_session* s) {
  for (int i = 0; i < s->server_count; ++i)
    if (!qv_test_bit(s->not_here, i)) return false;
  return s->server_count > 0;
}

// Only the count matters here, the addresses are dropped. With two cards, index 0 or 1 gives true
// and 2 gives false. The cards are listed anew on each call, so two calls may differ.
bool anotherNetcard(const qv_session* s) {
  uint8_t cards[QV_MAX_NETCARDS][4];
  return s->netcard_idx < qv_netcards(cards, QV_MAX_NETCARDS);
}

void thdLog(qv_session* s, const char* what) {
  qv_log("{remly %s ver=%d _se_tcp_sdp_thd() sess=%d aid=%u %s}", s->did, QV_P2P_API_VERSION, s->id, s->aid, what);
}

// The kind-37 request for one server into buf (extra data length + 35 bytes): its size or 0.
size_t buildRequest(qv_session* s, uint8_t* buf, int svr) {
  qv_tcp_sdp_req m{};
  m.id = _se_ident(s);
  m.svr_idx = uint8_t(svr);
  m.cmode = s->cmode;
  m.version = QV_VERSION;
  m.token = s->token;
  m.uid = qv_eng().uid;
  m.extra = qv_bytes_in(s->extra, s->extra_len);
  // The capacity repeats what runThread and _se_get_tcp_sdp allocate: 100 bytes of extra data make
  // a buffer of 135. A change of the 35 has to be made in all three places.
  return qv_build_tcp_sdp_req(qv_bytes_out(buf, size_t(s->extra_len) + 35), qv_eng().msg_key, m);
}

void closeSlots(qv_session* s) {
  // The exchange takes the descriptor out of the slot in one step. The receive thread closes a
  // slot only if it still holds the descriptor it read from, so the two cannot both close it.
  for (auto& slot : s->tcp_slot) _se_close_after(slot.exchange(-1));
  std::memset(s->ps.tcp_connected, 0, sizeof s->ps.tcp_connected);
}

void offline(qv_session* s, const char* text) { _se_fail_detail(s, QV_ERR_DEVICE_OFFLINE, -2, text); }

// The thread: one blocking connect after the other, each decided on by the core.
void runThread(qv_session* s) {
  qv_core_out out;
  uint64_t now = qv_now_ms();
  qv_core_sdp_begin(s, now, out);
  // Each core step takes and releases the session lock itself, so the flush and the blocking
  // connects below run without this thread holding it.
  qv_core_flush(s, out, now);
  auto* req = static_cast<uint8_t*>(_hcalloc(1, size_t(s->extra_len) + 35));
  if (!req) {
    {
      // The inner block gives the lock back before the thread is reported as ended. After that
      // report the session may be freed, and an unlock would touch freed memory.
      std::lock_guard lock(s->lock);
      _se_cls(s, QV_ERR_SESSION_MEMORY, "tcp sdp thd buff alloc fail");
    }
    setThreadState(s, kThreadEnded);
    return;
  }
  bool anyConnected = false;
  // The core is asked again after each connect, because the session may have linked up or closed
  // while this thread was blocked. Going on from i + 1 tries each server at most once.
  for (int i = qv_core_sdp_next(s, 0); i >= 0; i = qv_core_sdp_next(s, i + 1)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && s->bind_to_card) {
      sockaddr_in local{};
      int rc = qv_make_addr(s->local_ip, 0, &local) ? bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) : -1;
      qv_log("{remly %s ver=%d _se_tcp_sdp_thd() sess=%d aid=%u fd[%d]=%d bind other ip=%s ret=%d errno=%d}", s->did,
             QV_P2P_API_VERSION, s->id, s->aid, i, fd, s->local_ip, rc, rc ? errno : 0);
      if (rc != 0) {
        close(fd);
        // A server skipped here never reaches qv_core_sdp_connected, so it gets neither a
        // connected bit nor a not-here bit from this pass.
        continue;
      }
    }
    int rc = fd >= 0 ? _tcp_conn_to(fd, s->servers[i].addr, QV_PORT_TCP_SERVER) : -1;
    // Saved at once, since the calls that follow may overwrite errno. A failed socket call also
    // arrives here, with rc -1.
    const int err = rc ? errno : 0;
    // Watched by the receive thread before the request goes out (the server waits for it).
    bool watched = false;
    if (rc == 0) {
      qv_set_nonblocking(fd, true);
      watched = qv_engine_watch(fd);
    }
    out = qv_core_out{};
    now = qv_now_ms();
    // The operator must stay |=: a short-circuiting || would skip the call, and with it the slot
    // and the request, for each server after the first one connected.
    anyConnected |= qv_core_sdp_connected(s, i, fd, rc, err, watched, req, now, out);
    qv_core_flush(s, out, now);
  }
  _hfree(req);
  out = qv_core_out{};
  now = qv_now_ms();
  qv_core_sdp_end(s, anyConnected, now, out);
  qv_core_flush(s, out, now);
  setThreadState(s, kThreadEnded);  // the last touch of the session: a destroy may follow at once
}

}  // namespace

void qv_core_sdp_begin(qv_session* s, uint64_t now, qv_core_out& out) {
  out.now = now;
  qv_core_scope scope(out);
  thdLog(s, "start");
  std::lock_guard lock(s->lock);
  std::memset(s->ps.tcp_connected, 0, sizeof s->ps.tcp_connected);
  s->es.stats.istsdp = true;
}

int qv_core_sdp_next(qv_session* s, int from) {
  std::lock_guard lock(s->lock);
  for (int i = from; i < s->server_count; ++i) {
    // The stop conditions are tested under the lock for each candidate: the session is no longer
    // active, has a link or a fast type, or a TCP connect is under way. Otherwise the first server
    // without an answer is returned: if only server 0 of three has answered, a search from 0 gives
    // 1.
    if (s->state != QV_ST_ACTIVE || s->link_up || s->fast_type || s->ps.tcp_connecting) return QV_NO_INDEX;
    if (!qv_test_bit(s->answered, i)) return i;
  }
  return QV_NO_INDEX;
}

bool qv_core_sdp_connected(qv_session* s, int i, int fd, int rc, int err, bool watched, uint8_t* req, uint64_t now,
                           qv_core_out& out) {
  out.now = now;
  qv_core_scope scope(out);
  qv_log("{remly %s ver=%d _se_tcp_sdp_thd() sess=%d aid=%u fd=%d idx=%d sip=%s tcp conn result ret=%d errno=%d}",
         s->did, QV_P2P_API_VERSION, s->id, s->aid, fd, i, s->servers[i].addr, rc, err);
  std::lock_guard lock(s->lock);
  if (rc != 0) {
    _se_close_after(fd);
    qv_set_bit(s->not_here, i);
    return false;
  }
  // The server was reached, so it does not go into the not-here set. But no answer could be
  // received on an unwatched descriptor, so it does not count as connected either.
  if (!watched) {
    _se_close_after(fd);
    return false;
  }
  // From here on the descriptor belongs to the slot and is closed through it, by closeSlots or by
  // the receive thread when the server ends the connection.
  s->tcp_slot[i] = fd;
  s->ps.tcp_connected[i / 64] |= uint64_t(1) << (i % 64);
  size_t len = buildRequest(s, req, i);
  if (len) _se_out_slot(s, i, req, len);
  // A request that could not be built still counts as a connection, and the resend rounds build it
  // again.
  return true;
}

void qv_core_sdp_end(qv_session* s, bool anyConnected, uint64_t now, qv_core_out& out) {
  out.now = now;
  qv_core_scope scope(out);
  qv_estab& es = s->es;
  std::lock_guard lock(s->lock);
  // The order of the tests matters. A link or an inactive session rules out any failure report,
  // and the time-out must come before the not-here test, because failed connects alone can fill
  // that set.
  if (s->link_up || s->fast_type) {
    closeSlots(s);
    thdLog(s, "1 end");
  } else if (s->state != QV_ST_ACTIVE) {
    thdLog(s, "2 end");
  } else if (!anyConnected && !anotherNetcard(s)) {
    // No server could be reached at all: a time-out, not a device that is offline (a failed
    // connect also puts its server in the not-here set).
    _se_fail_detail(s, QV_ERR_TIMEOUT, -9, "failed,conn timeout");
    thdLog(s, "5 end");
  } else if (everyServerNotHere(s) && !anyBit(s->online)) {
    // Two failed connects with two servers also lead here if another card is left: both not-here
    // bits are set, yet no verdict is given until the other cards have been tried.
    if (anotherNetcard(s)) {
      thdLog(s, "3 end");
    } else {
      offline(s, "failed,device offline");
      thdLog(s, "5 end");
    }
  } else if (!anyConnected) {
    thdLog(s, "3 end");  // the resend step tries the next network card
  } else if (es.tcp_ntfy_pending || s->ps.tcp_connecting) {
    thdLog(s, "4 end");
  } else {
    // Servers are connected but no relay list has come yet. The first request went out on
    // connecting, so the resend rounds start from zero, the first being due after 500 ms.
    es.tcp_req_pending = true;
    es.tcp_rounds = 0;
    es.t_tcp_req = now + 500;
    thdLog(s, "tcp sdp conn succ,start get tcp sdp");
    thdLog(s, "5 end");
  }
}

bool _se_tcp_sdp_wait(qv_session* s, int ms) {
  std::unique_lock lock(endMu());
  // Returns at once if no thread is running, and false if it is still running after ms. The thread
  // takes the session lock in its steps, so a caller that holds that lock would only hold up the
  // end it waits for.
  return ended().wait_for(lock, std::chrono::milliseconds(ms), [s] { return s->ps.sdp_thread != kThreadRunning; });
}

bool _se_tcp_sdp_start(qv_session* s) {
  if (!_se_tcp_sdp_wait(s, 1000)) return false;
  // Set before the thread exists: set afterwards, it could overwrite the end of a quick thread,
  // and every later wait would time out.
  setThreadState(s, kThreadRunning);
  try {
    std::thread(runThread, s).detach();
  } catch (const std::system_error&) {
    // No thread was created to report its end, so the state is put back here.
    setThreadState(s, kThreadEnded);
    return false;
  }
  return true;
}

void _se_get_tcp_sdp(qv_session* s, int limit) {
  qv_estab& es = s->es;
  // Each call is one round. With a limit of 3, the first three calls send to every open slot and
  // the fourth gives the verdict.
  if (es.tcp_rounds < limit) {
    ++es.tcp_rounds;
    auto* req = static_cast<uint8_t*>(_hcalloc(1, size_t(s->extra_len) + 35));
    if (!req) return _se_cls(s, QV_ERR_SESSION_MEMORY, "get tcp sdp buff alloc fail");
    for (int i = 0; i < s->server_count && s->state == QV_ST_ACTIVE; ++i) {
      int fd = s->tcp_slot[i];
      if (fd < 0) continue;
      size_t len = buildRequest(s, req, i);
      if (len) _se_out_slot(s, i, req, len);
      qv_log("{remly %s ver=%d _se_get_tcp_sdp() sess=%d aid=%u ----idx=%d---- %d/%d send tcp login}", s->did,
             QV_P2P_API_VERSION, s->id, s->aid, i, es.tcp_rounds, limit);
    }
    _hfree(req);
    return;
  }
  es.tcp_req_pending = false;
  if (anotherNetcard(s)) return _se_try_other_netcard(s);
  if (s->fast_type) return;
  // Offline needs at least one server in the not-here set and none that has the device online.
  // Silence or contradicting answers end as a time-out.
  if (!anyBit(s->not_here) || anyBit(s->online))
    _se_fail_detail(s, QV_ERR_TIMEOUT, -9, "failed,conn timeout");
  else
    offline(s, "failed,dev offline");
}

void _se_rcv_tcp_sdp(qv_session* s, int slot, const uint8_t* data, int len) {
  qv_estab& es = s->es;
  qv_tcp_sdp_ans a;
  if (len < 3 || slot < 0 || slot >= s->server_count || !qv_parse_tcp_sdp_ans(qv_bytes_in(data, size_t(len)), a))
    return;
  std::lock_guard lock(s->lock);
  if (s->state != QV_ST_ACTIVE) return;
  qv_log("{remly %s ver=%d _se_rcv_tcp_sdp() sess=%d aid=%u -------idx=%d is_wk=%d status=%d------len=%d}", s->did,
         QV_P2P_API_VERSION, s->id, s->aid, a.svr_idx, int(a.is_wk), a.status, len);
  // The answer speaks for the server of this connection, whatever index it names.
  if (a.is_wk) {
    qv_set_bit(s->online, slot);
    int n = std::min<int>(a.online_count, QV_MAX_ONLINE);  // the session has three slots
    // Only the first usable list is taken, so answers from further servers do not restart a query
    // that is already running.
    if (s->first_count == 0 && n > 0) {
      for (int i = 0; i < n; ++i) std::memcpy(s->first_ip[i], a.online[i], 4);
      s->first_count = uint8_t(n);
      s->first_done = 0;
      s->first_sends = 0;
      s->first_active = true;
      _se_first_servers_query(s);
      es.t_ntfy = qv_core_now() + 1000;
    }
  }
  switch (a.status) {
    case 0:
      qv_set_bit(s->not_here, slot);
      // One refusal is not enough: with three servers, the session goes on until the third has
      // been marked too.
      if (everyServerNotHere(s)) offline(s, "failed,device offline");
      break;
    case 1:
      // In this mode the answer itself is the result: the session gets its status and goes into
      // closing, with one second to its deadline, and no relay is contacted.
      if (s->cmode == 7) {
        s->status = QV_LINK_LAN;
        s->state = QV_ST_CLOSING;
        s->close_deadline = qv_core_now() + 1000;
        break;
      }
      es.p_ver = a.p_ver;
      es.d_ver = a.d_ver;
      // The list needs at least 12 bytes in all. While notices are pending, lists from other
      // servers are ignored, so the relays do not change between rounds.
      if (len - 3 >= 9 && a.relay_count > 0 && !es.tcp_ntfy_pending) {
        es.relay_count = 0;
        for (int i = 0; i < a.relay_count; ++i) {
          std::memcpy(es.relays[es.relay_count++], a.relays[i], 4);
          qv_log("{remly %s ver=%d _se_rcv_tcp_sdp() sess=%d aid=%u relay svr ip=%d.%d.%d.%d}", s->did,
                 QV_P2P_API_VERSION, s->id, s->aid, a.relays[i][0], a.relays[i][1], a.relays[i][2], a.relays[i][3]);
        }
        es.cur_relay = 0;
        es.relay_list_known = true;
        es.stats.relay_count = es.relay_count;
        es.is_tcp_conn = true;
        es.stats.frc_ctcp = true;
        es.tcp_req_pending = false;
        es.tcp_ntfy_pending = true;
        // Requests and notices share this counter, so it restarts when one gives way to the other.
        // The call below then sends round 1 of 5 at once, and the next is due after 500 ms.
        es.tcp_rounds = 0;
        _se_tcp_sdp_ntfy_srlys(s, 5);
        es.t_tcp_ntfy = qv_core_now() + 500;
      }
      break;
    case 2:
      // Several servers can report the same thing, and only the first report may ask for the relay
      // connect.
      if (s->tcp_relay_req || s->ps.tcp_connecting) break;
      qv_log("{remly %s ver=%d _se_rcv_tcp_sdp() sess=%d aid=%u -------dev get relay svr list,go conn tcp------}",
             s->did, QV_P2P_API_VERSION, s->id, s->aid);
      es.relay_ntfy_pending = es.tcp_ntfy_pending = false;
      es.is_tcp_conn = true;
      s->tcp_relay_req = true;
      _se_tcp_job();
      break;
    case 5:
      _se_fail_detail(s, QV_ERR_SESSION_LIMIT, -1, "failed,session max exceed");
      break;
    default:
      break;
  }
}

void _se_tcp_sdp_ntfy_srlys(qv_session* s, int limit) {
  qv_estab& es = s->es;
  if (es.tcp_rounds < limit) {
    ++es.tcp_rounds;
    qv_tcp_ntfy_srlys m{};
    m.id = _se_ident(s);
    // Clamped so that the copy below stays within the message's relay array.
    m.count = uint8_t(std::min<int>(es.relay_count, QV_MAX_RELAYS));
    for (int i = 0; i < m.count; ++i) std::memcpy(m.relays[i], es.relays[i], 4);
    m.extra = qv_bytes_in(s->extra, s->extra_len);
    size_t cap = 32 + size_t(s->extra_len);
    auto* msg = static_cast<uint8_t*>(_hcalloc(1, cap));
    if (!msg) return _se_cls(s, QV_ERR_SESSION_MEMORY, "tcp ntfy srlys buff alloc fail");
    size_t len = qv_build_tcp_ntfy_srlys(qv_bytes_out(msg, cap), m);
    // A message that could not be built has length 0 and goes to nobody, but the round still
    // counts, so the rounds come to an end.
    for (int i = 0; len && i < s->server_count; ++i) {
      int fd = s->tcp_slot[i];
      if (fd < 0 || !connectedBit(s, i)) continue;
      _se_out_slot(s, i, msg, len);
      qv_log("{remly %s ver=%d _se_tcp_sdp_ntfy_srlys() sess=%d aid=%u %d/%d fd=%d ip=%s len=%d}", s->did,
             QV_P2P_API_VERSION, s->id, s->aid, es.tcp_rounds, limit, fd, s->servers[i].addr, int(len));
    }
    _hfree(msg);
    return;
  }
  es.tcp_ntfy_pending = false;
  // A link that came up during the rounds must not be turned into a failure by their running out.
  if (s->fast_type || s->link_up) return;
  if (s->cmode == 7 && anyBit(s->not_here) && !anyBit(s->online))
    offline(s, "failed,dev offline");
  else
    _se_fail_detail(s, QV_ERR_TIMEOUT, -9, "failed,conn timeout");
}
