// The connect entry points: argument checks, the session set-up (servers, device id, init, table
// entry), the device marks that steer the next connect's mode, and the synchronous connect wait.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_dns.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_initstr.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/qv_session.h"

namespace {

// A given init string shorter than this is refused before a session is made: 59 characters fail
// with QV_ERR_INIT_STRING, 60 go on to the parser.
constexpr int kInitStringMin = 60;

// What the connect log shows for an init string: never the string itself.
void initPlaceholder(const char* init, char* out, size_t cap) {
  if (!init)
    qv_fmt(out, cap, "none");
  else
    qv_fmt(out, cap, "given(len=%d)", int(std::strlen(init)));
}

void closeSockets(qv_session* s) {
  for (int i = 0; i < 2; ++i) {
    // The field turns -1 before the descriptor is closed, so a thread that reads it afterwards
    // finds no socket rather than a number the system may already have given to something else.
    int fd = s->udp[i].exchange(-1);
    if (fd >= 0) close(fd);
    _hfree(s->rbuf[i]);
    s->rbuf[i] = nullptr;
  }
}

// Adds "a.b.c.d" to the server list (known bit, flags) unless present; its index, or -1.
int addServer(qv_session* s, const char* addr, size_t len, uint8_t flags) {
  if (len == 0 || len > 15) return QV_NO_INDEX;
  char text[16];
  std::memcpy(text, addr, len);
  text[len] = '\0';
  for (int i = 0; i < s->server_count; ++i)
    if (std::strcmp(s->servers[i].addr, text) == 0) {
      // A known address only gains flags: one listed by the init string and later found in the DNS
      // cache gets QV_SVR_FROM_DNS on its old entry.
      s->servers[i].flags |= flags;
      return i;
    }
  if (s->server_count >= QV_MAX_SERVERS) return QV_NO_INDEX;
  int i = s->server_count++;
  std::memcpy(s->servers[i].addr, text, len + 1);
  s->servers[i].flags = flags;
  qv_set_bit(s->known, i);
  return i;
}

// The connect call's addresses: each new one replaces the list from entry 0 upward.
void takeCallerServers(qv_session* s, const char* servers) {
  if (!servers || std::strlen(servers) <= 8) return;
  int written = 0;
  for (const char* p = servers; *p;) {
    size_t n = std::strcspn(p, ",");
    if (n > 0 && n <= 15 && written < QV_MAX_SERVERS) {
      char text[16];
      std::memcpy(text, p, n);
      text[n] = '\0';
      bool present = false;
      for (int i = 0; i < s->server_count && !present; ++i) present = std::strcmp(s->servers[i].addr, text) == 0;
      // An address already listed keeps its place and uses up no slot. With A, B, C listed, "B,D"
      // skips B and writes D over A, giving D, B, C with the count still 3.
      if (!present) {
        std::memcpy(s->servers[written].addr, text, n + 1);
        s->servers[written].flags = 0;
        qv_set_bit(s->known, written);
        ++written;
        if (s->server_count < written) s->server_count = written;
      }
    }
    p += n;
    if (*p == ',') ++p;
  }
}

// Host names of the init string: cached addresses join the list, the others are asked.
void resolveHosts(qv_session* s, const char* hosts) {
  qv_engine& e = qv_eng();
  if (!hosts || std::strlen(hosts) <= 10) return;
  // One round per resolver: a name still without a cached address is asked of resolver r, then of
  // the next one. Without resolvers a single round still collects the cached addresses.
  for (int r = 0; r < (e.resolver_count > 0 ? e.resolver_count : 1); ++r) {
    bool allCached = true;
    for (const char* p = hosts; *p;) {
      size_t n = std::strcspn(p, "+");
      if (n > 3 && n <= QV_DNS_NAME_MAX) {
        char name[QV_DNS_NAME_MAX + 1];
        std::memcpy(name, p, n);
        name[n] = '\0';
        qv_dns_entry* d = qv_dns_lookup(name);
        if (d && d->count > 0) {
          for (int k = 0; k < d->count; ++k) addServer(s, d->addrs[k], std::strlen(d->addrs[k]), QV_SVR_FROM_DNS);
        } else {
          allCached = false;
          if (e.resolver_count > 0) _dns_qry(name, s->id, r);
        }
      }
      p += n;
      if (*p == '+') ++p;
    }
    if (allCached) break;
  }
}

// The device's mark steers this connect's mode; a device seen for the first time gets an entry.
void applyMark(qv_session* s) {
  qv_engine& e = qv_eng();
  uint64_t now = qv_now_ms();
  for (qv_dev_mark* m = e.marks; m; m = m->next) {
    if (m->devnum != int32_t(s->devnum) || std::memcmp(m->prefix, s->prefix, 4) != 0) continue;
    // Mode 7 keeps its mode and leaves the mark for a later connect to use.
    if (s->cmode == 7) return;
    // Mark 1 works once, within 10 s: set 9,999 ms ago it turns the mode to 6 and is used up, at
    // 10,000 ms it is only cleared. Mark 2 stays in place, so later connects in its 300 s get mode
    // 4 too.
    if (m->mark == 1 && now - m->time < 10000) {
      s->cmode = 6;
      m->mark = 0;
    } else if (m->mark == 2 && now - m->time < 300000) {
      s->cmode = 4;
    } else {
      m->mark = 0;
    }
    return;
  }
  // The zeroed entry has mark 0 and so changes nothing yet. Without memory the connect goes on
  // with no entry.
  auto* m = static_cast<qv_dev_mark*>(_hcalloc(1, sizeof(qv_dev_mark)));
  if (!m) return;
  m->devnum = int32_t(s->devnum);
  std::memcpy(m->prefix, s->prefix, 4);
  m->next = e.marks;
  e.marks = m;
}

// The session set-up, under the engine lock: 0 or the failure code.
int _se_setup(qv_session* s, const char* init, const char* servers) {
  qv_engine& e = qv_eng();
  auto* fields = static_cast<qv_initstr*>(_hcalloc(1, sizeof(qv_initstr)));
  if (!fields) return QV_ERR_MEMORY;
  const char* hosts = e.def_hosts;
  const char* prefixes = e.def_prefixes ? e.def_prefixes : "";
  if (init) {
    if (int rc = _initstr_prs(init, fields); rc != 0) {
      _hfree(fields);
      return rc;
    }
    hosts = fields->hosts;
    prefixes = fields->prefixes ? fields->prefixes : "";
  }
  int rc = 0;
  char four[5] = {};
  std::memcpy(four, s->did, std::min<size_t>(4, std::strlen(s->did)));
  qv_did did{};
  // Prefixes beginning with "all" admit any device. Otherwise the id's first four characters must
  // occur somewhere in the text, so a shorter id or an empty prefix text ends in QV_ERR_PREFIX
  // before the id itself is examined.
  if (std::strncmp(prefixes, "all", 3) != 0 && (std::strlen(four) < 4 || !std::strstr(prefixes, four))) {
    rc = QV_ERR_PREFIX;
  } else if (_did_chk(s->did, &did) != 0) {
    rc = QV_ERR_DEVICE_ID;
  } else {
    s->devnum = did.number;
    std::memcpy(s->prefix, did.prefix, 4);
    s->server_count = 0;
    if (init) {
      for (const char* p = fields->ips; p && *p && s->server_count < QV_MAX_SERVERS;) {
        size_t n = std::strcspn(p, "-");
        addServer(s, p, n, 0);
        p += n;
        if (*p == '-') ++p;
      }
    } else {
      for (int i = 0; i < e.def_server_count; ++i) addServer(s, e.def_servers[i], std::strlen(e.def_servers[i]), 0);
    }
    s->es.rmt_state = 0;
    // Runs before the caller's addresses come in, so only init-string or default servers count.
    // Each of the first three sets two bits in both masks: two servers add 3 + 12 = 15 to
    // first_three_mask and make rmt_state 9 + 18 = 27.
    for (int i = 0; i < 3 && i < s->server_count; ++i) {
      s->first_three_mask |= uint16_t(3u << (2 * i));
      s->es.rmt_state |= uint16_t(1u << i | 1u << (i + 3));
    }
    takeCallerServers(s, servers);
    if (!_se_init(s)) {
      rc = s->status != 0 ? int(s->status) : QV_ERR_SOCKET;
    } else {
      applyMark(s);
      int id = _se_table_add(s);
      if (id < 0) {
        rc = id;
      } else {
        _lan_hello();
        resolveHosts(s, hosts);
      }
    }
  }
  // hosts and prefixes may come from fields, so it is released only after resolveHosts has read
  // them.
  _hfree(fields);
  if (rc != 0) closeSockets(s);
  return rc;
}

// The synchronous wait for the session's outcome: a look at the session every 20 ms, each under
// its lock (the alive and receive threads move it on); the wait between looks is not.
int connectWait(qv_session* s) {
  qv_engine& e = qv_eng();
  qv_connect_wait w{qv_now_ms(), 0};
  e.connect_break = false;
  bool timedOut = false;
  while (!e.connect_break && e.initialized) {
    int result = 0;
    int look;
    {
      std::lock_guard lock(s->lock);
      look = qv_core_connect_look(s, qv_now_ms(), w, &result);
    }
    if (look == QV_WAIT_DONE) return result;
    if (look == QV_WAIT_TIMED_OUT) {
      timedOut = true;
      break;
    }
    qv_sleep_ms(20);
  }
  qv_log("{remly %s ver=%d _app_connect_timeout() sess=%d uid=%u aid=%u isTimeout=%d is_conn_break=%d}", s->did,
         QV_P2P_API_VERSION, s->id, e.uid, s->aid, int(timedOut), int(e.connect_break.load()));
  // Reached on a time-out, a break or when the engine is no longer initialized. The session is set
  // to closing with a second left, and status reads QV_ERR_TIMEOUT in each case; only the return
  // value tells a time-out from the other two.
  std::lock_guard lock(s->lock);
  e.start_gate = false;
  s->settled = true;
  s->state = QV_ST_CLOSING;
  s->close_deadline = qv_now_ms() + 1000;
  s->status = QV_ERR_TIMEOUT;
  return timedOut ? QV_ERR_TIMEOUT : QV_ERR_BREAK;
}

// Checks the arguments before anything is allocated, then builds the session and sets it up under
// the engine lock. Until _se_setup succeeds this function owns the session and frees it on
// failure; afterwards the table holds it. A synchronous call returns connectWait's result, an
// asynchronous one the session id at once.
int _app_conn_dev(const char* did, int mode, const char* servers, const char* init, const uint8_t* extra, int extraLen,
                  bool isAsync, void* token) {
  qv_engine& e = qv_eng();
  char svr[32];
  initPlaceholder(init, svr, sizeof svr);
  qv_log("{remly %s ver=%d _app_conn_dev() cmode=%d is_async=%d ips=%s svr=%s}", did ? did : "", QV_P2P_API_VERSION,
         mode, int(isAsync), servers ? servers : "none", svr);
  if (!e.initialized) return QV_ERR_NOT_INITIALIZED;
  if (e.count >= QV_SESSION_LIMIT) return QV_ERR_TOO_MANY_SESSIONS;
  if (!did || !*did) return QV_ERR_DEVICE_ID;
  if (init && std::strlen(init) < size_t(kInitStringMin)) return QV_ERR_INIT_STRING;
  if (mode < 0 || mode > 7 || extraLen < 0 || extraLen > QV_EXTRA_MAX) return QV_ERR_INVALID_ARG;
  qv_session* s = _se_alloc();
  if (!s) return QV_ERR_MEMORY;
  s->app_side = true;
  s->cmode = uint8_t(mode);
  s->is_async = isAsync;
  s->user_token = token;
  if (extra && extraLen > 0) {
    s->extra = static_cast<uint8_t*>(_hcalloc(1, size_t(extraLen)));
    if (!s->extra) {
      _se_free(s);
      return QV_ERR_MEMORY;
    }
    std::memcpy(s->extra, extra, size_t(extraLen));
    s->extra_len = uint16_t(extraLen);
  }
  qv_fmt(s->did, sizeof s->did, "%s", did);
  int rc;
  {
    std::lock_guard lock(e.lock);
    rc = _se_setup(s, init, servers);
    // Counted while the engine lock is still held, so the session already has a user when other
    // threads can next take that lock.
    if (rc == 0) ++s->in_use;  // the wait below holds it
  }
  if (rc != 0) {
    _hfree(s->extra);
    _se_free(s);
    return rc;
  }
  // Read while the session is still counted in use; after the decrement it may be gone.
  int id = s->id;
  if (isAsync) {
    --s->in_use;
    return id;
  }
  int result = connectWait(s);
  _se_put(s);
  return result;
}

}  // namespace

extern "C" {

int QVP2P_Connect(const char* device_id, int connect_mode, const char* servers) {
  return _app_conn_dev(device_id, connect_mode, servers, nullptr, nullptr, 0, false, nullptr);
}

int QVP2P_ConnectByServer(const char* device_id, int connect_mode, const char* servers, const char* init_string) {
  return _app_conn_dev(device_id, connect_mode, servers, init_string, nullptr, 0, false, nullptr);
}

// Returns the session id as soon as the set-up succeeds, without waiting for a link, or else the
// failure code.
int QVP2P_ConnectAsync(const char* device_id, int connect_mode, const char* servers, const char* init_string,
                       const uint8_t* extra, int extra_len, void* user_token) {
  return _app_conn_dev(device_id, connect_mode, servers, init_string, extra, extra_len, true, user_token);
}

}  // extern "C"

// The session set-up, for the device state check (qv_state_check.cpp).
int qv_state_check_setup(qv_session* s, const char* init, const char* servers) { return _se_setup(s, init, servers); }

// The order of the tests matters: a failure in status comes first, then mode 7, then a finished
// link, and only then the clock, so a link that is up on the last look still counts.
int qv_core_connect_look(qv_session* s, uint64_t now, qv_connect_wait& w, int* result) {
  qv_engine& e = qv_eng();
  int status = s->status;
  if (status < 0) {
    s->settled = true;
    e.start_gate = false;
    qv_log("{remly %s ver=%d _app_connect_timeout() sess=%d uid=%u aid=%u fail conn_status=%d time=%dms}", s->did,
           QV_P2P_API_VERSION, s->id, e.uid, s->aid, status, int(now - w.start));
    // Mark 1 lets applyMark turn a connect to this device within the next 10 s to mode 6.
    if (s->cmode != 7 && status == QV_ERR_TIMEOUT && s->es.port_check_acked) _se_mark_device(s, 1);
    *result = status;
    return QV_WAIT_DONE;
  }
  // Mode 7 ends at a link status alone, without link_up, and yields 1 instead of a session id.
  if (s->cmode == 7 && status >= QV_LINK_LAN) {
    s->settled = true;
    e.start_gate = false;
    *result = 1;
    return QV_WAIT_DONE;
  }
  if (status >= QV_LINK_LAN && s->link_up) {
    e.start_gate = false;
    s->es.stats_deadline = now + 500;
    qv_log("{remly %s ver=%d _app_connect_timeout() sess=%d uid=%u aid=%u succ conn_status=%d time=%dms}", s->did,
           QV_P2P_API_VERSION, s->id, e.uid, s->aid, status, int(now - w.start));
    *result = s->id;
    return QV_WAIT_DONE;
  }
  if (s->state == QV_ST_WAITING) w.start = now;  // waiting for the start gate does not count
  uint32_t bonus = s->es.wait_bonus_ms;
  if (bonus != w.bonus_seen) {
    // The bonus is a running total, so only its growth moves the start: 3000 and then 5000 shift
    // it by 3000 and then 2000 ms.
    w.start += bonus - w.bonus_seen;
    w.bonus_seen = bonus;
  }
  // Both limits count from the same start. With start at 1000 and no TCP login, a look at 31000
  // still goes on and one at 31001 times out; a login first seen 12 s in, without a link, ends the
  // wait on that look.
  uint64_t limit = s->es.tcp_login_ok ? 10000 : 30000;
  if (now <= w.start + limit) return QV_WAIT_GOING;
  qv_log("{remly %s ver=%d _app_connect_timeout() sess=%d uid=%u aid=%u timeout time=%dms}", s->did, QV_P2P_API_VERSION,
         s->id, e.uid, s->aid, int(now - w.start));
  s->status = QV_ERR_TIMEOUT;
  s->report_code = 247;
  _se_report(s, "failed,connect timeout");
  if (s->cmode != 7 && s->es.port_check_acked) _se_mark_device(s, 1);
  return QV_WAIT_TIMED_OUT;
}
