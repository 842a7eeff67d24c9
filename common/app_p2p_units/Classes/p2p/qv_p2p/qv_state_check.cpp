// QVP2P_CheckDevState: asks the servers about a device without connecting to it. The check runs
// as a short session of the engine whose steps send state queries over UDP; the caller's thread
// waits, and asks the servers that stayed silent over TCP itself.
#include "p2p/qv_p2p/qv_state_check.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "p2p/qv_p2p/qv_bytes.h"
#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_estab.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_path_parts.h"
#include "p2p/qv_p2p/qv_session.h"

int qv_state_check_setup(qv_session* s, const char* init, const char* servers);  // qv_connect.cpp

namespace {

constexpr int kUdpPasses = 4;
// Upper bound for what is copied to the caller, whose extra buffer therefore has to hold 99 bytes.
constexpr size_t kExtraToCaller = 99;

// Every server of the list is a known one.
bool everyKnownAnswered(const qv_session* s) {
  // An empty list counts as answered, so a check without servers ends at the first look.
  for (int i = 0; i < s->server_count; ++i)
    if (!qv_test_bit(s->answered, i)) return false;
  return true;
}

// Looks only at servers that qv_state_add_server appended; true when no answer has named a new
// one.
bool learnedAnswered(const qv_session* s) {
  for (int i = 0; i < s->server_count; ++i)
    if ((s->servers[i].flags & QV_SVR_FROM_STATE) && !qv_test_bit(s->answered, i)) return false;
  return true;
}

bool anyAnswered(const qv_session* s) {
  // Joins all four words, so any of the 256 bits counts.
  return s->answered.w[0] | s->answered.w[1] | s->answered.w[2] | s->answered.w[3];
}

// Only the part before the key text is blocks of 16: the rule applies to it.
bool initLengthOk(const char* init) {
  size_t len = std::strlen(init);
  const char* colon = std::strchr(init, ':');
  size_t hexEnd = colon ? size_t(colon - init) : len;
  // Four characters come before the blocks: a text of 36 characters without a colon passes, since
  // 32 divides by 16, while 40 fails. Testing hexEnd >= 4 first keeps the unsigned subtraction
  // from wrapping.
  return len >= 20 && hexEnd >= 4 && (hexEnd - 4) % 16 == 0;
}

// Reads one length-prefixed answer (at most 120 bytes) within the 2 s the server has.
int readAnswer(int fd, uint8_t* buf) {
  if (qv_readable(fd) != 1) return 0;
  int have = 0;
  size_t want = QV_TCP_STATE_ANS_MAX;
  uint64_t deadline = qv_now_ms() + 2000;
  while (size_t(have) < want) {
    ssize_t n = recv(fd, buf + have, want - size_t(have), MSG_DONTWAIT);
    if (n > 0) {
      have += int(n);
      // Once the two length bytes are in, the target shrinks from the buffer size to the real
      // message: a length of 60 makes it 62. The minimum keeps an oversized length from writing
      // past the buffer.
      if (have >= 2) want = std::min<size_t>(QV_TCP_STATE_ANS_MAX, 2 + size_t(qv::load_le16(buf)));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (qv_now_ms() >= deadline || qv_readable(fd) != 1) break;
  }
  // May return a partial message, or 0; whether it is usable is decided when
  // qv_core_state_tcp_answer parses it.
  return have;
}

// The TCP phase on the caller's thread: the blocking connect, write and read here, the choice of
// server and what each answer changes in the core.
void tcpPhase(qv_session* s) {
  qv_engine& e = qv_eng();
  uint8_t req[QV_STATE_TCP_REQ];
  if (!qv_core_state_tcp_begin(s, req)) return;
  char ip[16];
  // Servers are asked one at a time. The break flag is tested between them, so a connect already
  // in progress runs to its end first.
  for (int i = qv_core_state_tcp_next(s, 0, ip, req); i >= 0 && e.initialized && !e.connect_break;
       i = qv_core_state_tcp_next(s, i + 1, ip, req)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = _tcp_conn_to(fd, ip, QV_PORT_TCP_SERVER);
    _dbg_out("remly...qv_p2p_check_dev_state() did=%s fd=%d ret=%d ip=%s", s->did, fd, rc, ip);
    uint8_t buf[QV_TCP_STATE_ANS_MAX];
    int got = 0;
    // When the connect or the full write fails, got stays 0 and the core leaves that server
    // unanswered.
    if (rc == 0 && send(fd, req, sizeof req, MSG_NOSIGNAL) == ssize_t(sizeof req)) got = readAnswer(fd, buf);
    if (fd >= 0) close(fd);
    if (qv_core_state_tcp_answer(s, i, buf, got)) break;
  }
}

}  // namespace

namespace {

// The fields both answers carry alike.
template <typename Answer>
qv_state_answer commonFields(const Answer& a, int svr_idx) {
  qv_state_answer r{};
  r.svr_idx = svr_idx;
  r.online = a.online;
  r.offline_time = a.offline_time;
  r.second_time = a.second_time;
  r.addr_count = a.addr_count;
  // Copies all three address slots; addr_count says how many of them are meaningful.
  std::memcpy(r.addrs, a.addrs, sizeof r.addrs);
  r.extra = a.extra;
  return r;
}

}  // namespace

// The two transports name the fields differently: state_value becomes the status and extra_value
// the state byte. The server index comes from the sender's address, as opposed to TCP, where the
// answer carries it.
qv_state_answer qv_state_from_udp(const qv_state_ans& a, int svr_idx) {
  qv_state_answer r = commonFields(a, svr_idx);
  r.status = a.state_value;
  r.state = a.extra_value;
  return r;
}

qv_state_answer qv_state_from_tcp(const qv_tcp_state_ans& a) {
  qv_state_answer r = commonFields(a, a.svr_idx);
  r.status = a.status;
  r.state = a.state;
  return r;
}

int qv_state_add_server(qv_session* s, const uint8_t ip[4]) {
  char text[16];
  qv_ip_text(ip, text);
  // Compared as text, the form in which the list is stored. A server already listed keeps its
  // flags and only returns its index.
  for (int i = 0; i < s->server_count; ++i)
    if (std::strcmp(s->servers[i].addr, text) == 0) return i;
  if (s->server_count >= QV_MAX_SERVERS) return QV_NO_INDEX;
  int i = s->server_count++;
  std::memcpy(s->servers[i].addr, text, sizeof text);
  s->servers[i].flags = QV_SVR_FROM_STATE;
  // The new server is known but not answered, so later UDP passes and the TCP walk will ask it
  // too.
  qv_set_bit(s->known, i);
  return i;
}

void qv_state_merge(qv_session* s, const qv_state_answer& a) {
  qv_path_state& ps = s->ps;
  // State byte and offline time move together: after time 100 with state 2, an answer with time 90
  // and state 5 changes neither. Equal times keep the earlier state.
  if (a.offline_time > ps.offline_time) {
    ps.offline_time = a.offline_time;
    ps.dev_state = a.state;
  }
  ps.second_time = std::max(ps.second_time, a.second_time);
  // The highest status wins, so a later 0 does not hide a nonzero one.
  ps.dev_status = std::max(ps.dev_status, a.status);
  for (int k = 0; k < a.addr_count && k < 3; ++k) qv_state_add_server(s, a.addrs[k]);
  // An answer without extra bytes keeps those from an earlier server; longer ones are cut to the
  // session's buffer.
  if (!a.extra.empty()) {
    ps.extra_len = uint8_t(std::min<size_t>(a.extra.size(), sizeof ps.extra));
    std::memcpy(ps.extra, a.extra.data(), ps.extra_len);
  }
  // The TCP index is read from the message itself, so it is checked against the list before it
  // marks a server.
  if (a.svr_idx >= 0 && a.svr_idx < s->server_count) qv_set_bit(s->answered, a.svr_idx);
  if (a.status == 0 && a.online) ++ps.online_answers;
}

void _se_rcv_state(qv_session* s, qv_bytes_in msg, const sockaddr_in* from) {
  qv_state_ans a;
  int idx = _se_server_index(s, from);
  if (idx < 0 || !qv_parse_state_ans(msg, a)) return;
  qv_state_merge(s, qv_state_from_udp(a, idx));
  // The merge comes first because it may append servers: the check then goes on until those have
  // answered as well. A nonzero status ends it at once.
  if (a.state_value != 0 || everyKnownAnswered(s)) s->state_check = false;
}

bool qv_core_state_tcp_begin(qv_session* s, uint8_t req[QV_STATE_TCP_REQ]) {
  std::lock_guard lock(s->lock);  // the alive thread's pass reads it
  s->state_check = false;
  qv_log("{remly %s ver=%d qv_p2p_check_dev_state() offline=%llu start tcp get}", s->did, QV_P2P_API_VERSION,
         (unsigned long long)s->answered.w[0]);
  return qv_build_tcp_state_req(qv_bytes_out(req, QV_STATE_TCP_REQ), qv_eng().msg_key, _se_ident(s), 0) != 0;
}

int qv_core_state_tcp_next(qv_session* s, int from, char ip[16], uint8_t req[QV_STATE_TCP_REQ]) {
  std::lock_guard lock(s->lock);
  // server_count is read anew under the lock, so servers appended by earlier TCP answers are
  // reached in the same walk.
  for (int i = from; i < s->server_count; ++i) {
    if (qv_test_bit(s->answered, i)) continue;
    // Copied out, so the caller can connect without holding the lock.
    std::memcpy(ip, s->servers[i].addr, 16);
    req[QV_STATE_TCP_REQ - 1] = uint8_t(i);  // the server's index, last byte of the request
    return i;
  }
  return QV_NO_INDEX;
}

bool qv_core_state_tcp_answer(qv_session* s, int i, const uint8_t* data, int len) {
  if (len < 1) return false;
  std::lock_guard lock(s->lock);
  // If no server has answered so far, even bytes that do not parse mark this one.
  // QVP2P_CheckDevState then returns 0 and not QV_ERR_TIMEOUT.
  if (!anyAnswered(s)) qv_set_bit(s->answered, i);
  qv_tcp_state_ans a;
  bool lastNotZero = false;
  if (qv_parse_tcp_state_ans(qv_bytes_in(data, size_t(len)), a)) {
    qv_state_merge(s, qv_state_from_tcp(a));
    lastNotZero = a.status != 0;
  }
  // The walk can stop after three online answers once every learned server has spoken, or right
  // after an answer with a nonzero status.
  return (s->ps.online_answers >= 3 && learnedAnswered(s)) || lastNotZero;
}

int qv_core_state_look(qv_session* s) {
  std::lock_guard lock(s->lock);
  if (s->state != QV_ST_ACTIVE && s->state != QV_ST_WAITING) return QV_STATE_DONE;
  if (everyKnownAnswered(s) || !s->state_check) return QV_STATE_DONE;
  if (s->state_passes < kUdpPasses) return QV_STATE_GOING;
  // Four passes are over and some server is still silent. Enough online answers settle the matter
  // without it; otherwise the caller's thread turns to TCP.
  return s->ps.online_answers >= 3 && learnedAnswered(s) ? QV_STATE_DONE : QV_STATE_ASK_TCP;
}

extern "C" int QVP2P_CheckDevState(const char* device_id, const char* init_string, const char* servers,
                                   qv_dev_state* record) {
  qv_engine& e = qv_eng();
  if (!e.initialized) return QV_ERR_NOT_INITIALIZED;
  if (!device_id || !*device_id) return QV_ERR_DEVICE_ID;
  if (!record) return QV_ERR_INVALID_ARG;
  if (init_string && !initLengthOk(init_string)) return QV_ERR_INIT_STRING;
  char svr[32] = "";
  if (init_string) qv_fmt(svr, sizeof svr, "given(len=%zu)", std::strlen(init_string));  // never the text
  qv_log("{remly %s ver=%d qv_p2p_check_dev_state() svr=%s}", device_id, QV_P2P_API_VERSION, svr);
  // Arguments are checked before this point, so the earlier returns have no record to release.
  qv_session* s = _se_alloc();
  if (!s) return QV_ERR_MEMORY;
  s->state_check = true;
  s->app_side = true;
  s->cmode = 0;
  std::snprintf(s->did, sizeof s->did, "%s", device_id);
  int rc;
  {
    std::lock_guard lock(e.lock);
    rc = qv_state_check_setup(s, init_string, servers);
    if (rc == 0) ++s->in_use;  // the record stays while this thread works on it
  }
  if (rc != 0) {
    _se_free(s);
    return rc;
  }
  // Cleared so that a break requested during a former call does not end this one.
  e.connect_break = false;
  while (e.initialized && !e.connect_break) {
    const int look = qv_core_state_look(s);
    if (look == QV_STATE_GOING) {
      qv_sleep_ms(100);
      continue;
    }
    if (look == QV_STATE_ASK_TCP) tcpPhase(s);
    break;
  }
  // Held until return: the results below are read from the session, and _se_dty takes the same
  // lock before it frees the record.
  std::lock_guard lock(s->lock);
  --s->in_use;
  s->state_check = false;
  s->settled = true;
  s->close_deadline = qv_now_ms() + 1000;
  // The record is not freed here; the engine destroys it after the close deadline.
  s->state = QV_ST_CLOSING;
  e.start_gate = false;
  // On a timeout the caller's record is left untouched.
  if (!anyAnswered(s)) return QV_ERR_TIMEOUT;
  const qv_path_state& ps = s->ps;
  record->second_time = uint32_t(ps.second_time);
  record->offline_time = uint32_t(ps.offline_time);
  record->status = ps.dev_status;
  record->state = ps.dev_state;
  // A null extra pointer means the caller does not want those bytes; extra_len is then not written
  // either.
  if (record->extra) {
    record->extra_len = uint8_t(std::min<size_t>(ps.extra_len, kExtraToCaller));
    std::memcpy(record->extra, ps.extra, record->extra_len);
  }
  return 0;
}
