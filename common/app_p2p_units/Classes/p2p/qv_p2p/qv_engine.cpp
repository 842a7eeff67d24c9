// The engine frame: the one engine-wide state, log and allocation routines, the clock, the
// session table, start and stop.
#include "p2p/qv_p2p/qv_engine.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "p2p/qv_p2p/qv_dns.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_session.h"

// Keeps the engine's shared state and carries it from start to stop. Start opens the epoll set and
// the broadcast socket, then runs four workers; any failure on the way is undone by the full stop.
// Sessions live in a linked table under table_mu, and whoever looks one up holds it through in_use
// until _se_put. Stop clears the run flags, wakes and joins the workers, unlinks and destroys the
// sessions, and only then releases the sockets and buffers. Where both locks are needed, the
// engine lock is taken before table_mu.
qv_engine& qv_eng() {
  static qv_engine* engine = new qv_engine();  // lives as long as the process
  return *engine;
}

// ---- log and debug output --------------------------------------------------------------------

void qv_vlog(const char* fmt, va_list ap) {
  auto hook = qv_eng().hooks.log;
  if (!hook) return;
  char line[1024];
  if (std::vsnprintf(line, sizeof line, fmt, ap) < 0) return;
  hook(0, line);
}

void qv_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qv_vlog(fmt, ap);
  va_end(ap);
}

int qv_dbg_line(char* out, size_t cap, uint64_t utc_ms, const char* text) {
  // For example, 16:00 UTC becomes hour 24, which the modulo below prints as 00:00:00.
  uint64_t local = utc_ms + 8ull * 3600 * 1000;  // the time of day at UTC+8
  unsigned ms = unsigned(local % 1000);
  uint64_t sec = local / 1000;
  return qv_fmt(out, cap, "[%02d:%02d:%02d.%03u] %s\n", int(sec / 3600 % 24), int(sec / 60 % 60), int(sec % 60), ms,
                text);
}

// The debugger channel of the original platform is standard error here.
void _dbg_out(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  auto utc = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Room for 1023 characters of text plus the 15-character time prefix, the newline and the
  // terminator.
  char line[1100];
  int len = qv_dbg_line(line, sizeof line, uint64_t(utc), text);
  if (len > 0) fwrite(line, 1, size_t(len), stderr);
}

// ---- allocation ------------------------------------------------------------------------------

void* _hcalloc(size_t count, size_t size) {
  auto hook = qv_eng().hooks.allocate;
  // A block goes back through the release hook set at that time, so the two hooks must be a pair
  // and must not change while blocks are out. An allocate hook must return zeroed memory, as
  // calloc does: callers rely on it.
  void* p = hook ? hook(count, size) : std::calloc(count, size);
  if (!p) qv_log("{remly ver=%d _hcalloc() calloc fail size=%d}", QV_P2P_API_VERSION, int(count * size));
  return p;
}

void _hfree(void* block) {
  if (!block) return;
  auto hook = qv_eng().hooks.release;
  if (hook)
    hook(block);
  else
    std::free(block);
}

char* qv_strdup(const char* text) {
  size_t n = std::strlen(text);
  auto* p = static_cast<char*>(_hcalloc(n + 1, 1));
  // The terminator is not copied; the zero-filled block has one byte more than the text and
  // supplies it.
  if (p) std::memcpy(p, text, n);
  return p;
}

// ---- clock and wake-ups ----------------------------------------------------------------------

namespace {
std::atomic<uint64_t> g_clockOffset{0};
}

uint64_t qv_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Tests move deadlines by raising the offset instead of sleeping. Changes to the wall clock do
  // not affect this time.
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000 + g_clockOffset.load();
}

void qv_clock_advance_for_tests(uint64_t ms) { g_clockOffset += ms; }

void qv_sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void qv_sem::post() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_one();
}

bool qv_sem::wait_for(int ms) {
  std::unique_lock lock(mu_);
  // The flag is tested before sleeping, so a post made before the wait still counts. Several posts
  // before one wait merge into a single wake-up.
  bool got = cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; });
  set_ = false;
  return got;
}

void qv_wake_tcp_thread() {
  ++qv_eng().wakeups;
  qv_eng().tcp_sem.post();
}

void qv_wake_send_thread() {
  ++qv_eng().wakeups;
  qv_eng().send_sem.post();
}

bool qv_engine_watch(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The descriptor is all that an event carries back; _se_get_by_fd finds the session from it.
  ev.data.fd = fd;
  return epoll_ctl(qv_eng().epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// ---- session table ---------------------------------------------------------------------------

qv_session* _se_alloc() {
  void* mem = _hcalloc(1, sizeof(qv_session));
  if (!mem) return nullptr;
  // The mutex and atomics need real construction in the raw block, which is why _se_free runs the
  // destructor by hand before releasing it.
  auto* s = new (mem) qv_session();
  // Zero is a valid descriptor, so unused sockets must hold -1 or a lookup by descriptor could
  // match them.
  s->udp[0] = s->udp[1] = -1;
  s->tcp_fd = -1;
  for (auto& slot : s->tcp_slot) slot = -1;
  return s;
}

void _se_free(qv_session* s) {
  if (!s) return;
  s->~qv_session();
  _hfree(s);
}

int _se_table_add(qv_session* s) {
  qv_engine& e = qv_eng();
  std::lock_guard lock(e.table_mu);
  if (e.count >= QV_SESSION_LIMIT) return QV_ERR_TOO_MANY_SESSIONS;
  if (e.next_id < 1 || e.next_id > QV_SESSION_LIMIT) e.next_id = 1;
  int id = e.next_id;
  // The limit check above leaves at least one id free, so the search ends. It starts after the
  // last id given out and wraps: with 800 taken, it tries 1 next. A freed id is thus not reused at
  // once.
  for (;;) {
    bool used = false;
    for (qv_session* t = e.head; t && !used; t = t->tnext) used = t->id == id;
    if (!used) break;
    id = id == QV_SESSION_LIMIT ? 1 : id + 1;
  }
  e.next_id = id == QV_SESSION_LIMIT ? 1 : id + 1;
  s->id = id;
  // Skips 0 when the counter wraps.
  if (++e.last_generation == 0) e.last_generation = 1;
  s->generation = e.last_generation;
  s->tnext = nullptr;
  if (e.tail)
    e.tail->tnext = s;
  else
    e.head = s;
  e.tail = s;
  ++e.count;
  return id;
}

qv_session* _se_get(int id) {
  qv_engine& e = qv_eng();
  std::lock_guard lock(e.table_mu);
  for (qv_session* s = e.head; s; s = s->tnext)
    if (s->id == id) {
      // Raised while table_mu is still held. Stop unlinks under the same mutex and then waits for
      // in_use to drop, so a session found here cannot be freed before the caller's _se_put.
      ++s->in_use;
      s->busy_deadline = qv_now_ms() + 2000;
      return s;
    }
  return nullptr;
}

qv_session* _se_get_by_fd(int fd, int* which) {
  qv_engine& e = qv_eng();
  if (fd < 0) return nullptr;
  std::lock_guard lock(e.table_mu);
  // Datagram sockets first: they carry nearly all traffic.
  for (int pass = 0; pass < 2; ++pass) {
    for (qv_session* s = e.head; s; s = s->tnext) {
      if (s->state != QV_ST_ACTIVE) continue;
      int w = -1;
      if (pass == 0) {
        w = s->udp[0] == fd ? QV_FD_UDP0 : s->udp[1] == fd ? QV_FD_UDP1 : s->tcp_fd == fd ? QV_FD_TCP : -1;
      } else {
        // The second pass scans up to 255 server slots per session, and runs only when no main
        // socket matched. Slot 3 is reported as 103.
        for (int i = 0; i < QV_MAX_SERVERS && w < 0; ++i)
          if (s->tcp_slot[i] == fd) w = QV_FD_SLOT + i;
      }
      if (w < 0) continue;
      ++s->in_use;
      s->busy_deadline = qv_now_ms() + 2000;
      if (which) *which = w;
      return s;
    }
  }
  return nullptr;
}

void _se_put(qv_session* s) {
  // The caller must not touch the session after this, as a waiting stop may free it.
  if (s) --s->in_use;
}

int _se_snapshot(qv_session** out, int max) {
  qv_engine& e = qv_eng();
  std::lock_guard lock(e.table_mu);
  int n = 0;
  for (qv_session* s = e.head; s && n < max; s = s->tnext) {
    // Each session returned needs its own _se_put. Unlike the lookups, this leaves busy_deadline
    // alone, and sessions beyond max are left out.
    ++s->in_use;
    out[n++] = s;
  }
  return n;
}

qv_ident _se_ident(const qv_session* s) {
  qv_ident id{};
  std::memcpy(id.prefix, s->prefix, 4);
  id.devnum = s->devnum;
  id.aid = s->aid;
  return id;
}

// ---- start and stop --------------------------------------------------------------------------

namespace {

using ThreadFn = void (*)();
constexpr ThreadFn kThreads[4] = {_thd_alive, _thd_select_udp, _thd_tcp_conn, _thd_send_data};

// The workers wake hundreds of times a second for a few microseconds each (every datagram that
// arrives, every pacing cycle). Batch scheduling keeps their share of the processor but has a
// worker that wakes wait for the running thread's turn to end, or for a free core, instead of
// taking the core at once: an interactive thread of the host keeps its core.
void runWorker(ThreadFn body) {
  sched_param none{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
  body();
}

bool joinThread(qv_thread_rec& t, int timeoutMs) {
  // std::thread::join has no timeout, so the state is polled in 10 ms steps. A worker that never
  // started has state 0 and passes at once.
  for (int waited = 0; t.state == 2 && waited < timeoutMs; waited += 10) qv_sleep_ms(10);
  if (t.state == 2) return false;
  if (t.handle.joinable()) t.handle.join();  // it has left its loop: the join is immediate
  t.state = 0;
  return true;
}

void freeDefaults(qv_engine& e) {
  _hfree(e.def_hosts);
  _hfree(e.def_prefixes);
  _hfree(e.def_servers);
  e.def_hosts = nullptr;
  e.def_prefixes = nullptr;
  e.def_servers = nullptr;
  e.def_server_count = 0;
}

void freeMarks(qv_engine& e) {
  while (qv_dev_mark* m = e.marks) {
    e.marks = m->next;
    _hfree(m);
  }
}

// Destroys a session that left the table once no caller holds it any more. A holder that never
// lets go (a fault elsewhere) costs the record, never a crash.
void destroyWhenFree(qv_session* s) {
  for (int waited = 0; waited < 5000; waited += 10) {
    // A false result from _se_dty is retried on the next round, like a session still held.
    if (s->in_use <= 0 && _se_dty(s)) return;
    qv_sleep_ms(10);
  }
  qv_log("{remly ver=%d sess=%d still in use at stop, record kept}", QV_P2P_API_VERSION, s->id);
}

}  // namespace

int qv_engine_start() {
  qv_engine& e = qv_eng();
  e.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (e.epoll_fd < 0) {
    qv_engine_full_stop(false);
    return QV_ERR_MEMORY;
  }
  e.running = true;
  e.next_id = 1;
  e.bcast_fd = -1;
  e.uid = _rand_range(100000000, 899999999);
  e.bcast_buf = static_cast<uint8_t*>(_hcalloc(1, QV_RECV_BUF));
  if (!e.bcast_buf) {
    qv_engine_full_stop(false);
    return QV_ERR_MEMORY;
  }
  if (int rc = qv_bcast_socket_create(); rc != 0) {
    qv_engine_full_stop(false);
    return rc;
  }
  qv_resolvers_setup();
  _lan_hello();
  for (int i = 0; i < 4; ++i) {
    try {
      // Set before the thread exists, so that this write cannot overwrite the state the worker
      // leaves when it ends.
      e.threads[i].state = 2;
      e.threads[i].handle = std::thread(runWorker, kThreads[i]);
    } catch (...) {
      // No thread was made; left at 2, the full stop would wait out its timeout for it.
      e.threads[i].state = 0;
      qv_engine_full_stop(false);
      return QV_ERR_THREAD;
    }
  }
  // Set last: until then qv_engine_stop refuses to run.
  e.initialized = true;
  qv_log("{remly ver=%d p2p init succ}", QV_P2P_API_VERSION);
  return 0;
}

void qv_engine_full_stop(bool from_stop) {
  qv_engine& e = qv_eng();
  e.running = false;
  e.initialized = false;
  if (from_stop) {
    qv_wake_tcp_thread();
    qv_wake_send_thread();
  }
  for (qv_thread_rec& t : e.threads)
    if (!joinThread(t, 2000)) return;
  // Closed once no thread can use it any more (epoll needs no close to wake the receiver).
  qv_bcast_socket_close();
  if (e.epoll_fd >= 0) close(e.epoll_fd);
  e.epoll_fd = -1;
  freeMarks(e);
  qv_dns_free_all();
  _hfree(e.bcast_buf);
  e.bcast_buf = nullptr;
  freeDefaults(e);
}

int qv_engine_stop() {
  qv_engine& e = qv_eng();
  if (!e.initialized) return QV_ERR_NOT_INITIALIZED;
  qv_log("{remly ver=%d p2p deinit start}", QV_P2P_API_VERSION);
  // The flags drop before the wake-ups, so a woken worker already sees them.
  e.running = false;
  e.initialized = false;
  qv_wake_tcp_thread();
  qv_wake_send_thread();
  qv_sleep_ms(200);
  for (qv_thread_rec& t : e.threads) {
    if (!joinThread(t, 15000)) {
      // Lets the caller try the stop again, which the check at the top would otherwise refuse. The
      // running flag stays false.
      e.initialized = true;
      return QV_ERR_THREAD_STUCK;
    }
  }
  {
    std::lock_guard lock(e.lock);
    for (;;) {
      qv_session* s;
      {
        std::lock_guard table(e.table_mu);
        s = e.head;
        if (s) {
          // Once unlinked, the session cannot be found by new lookups. table_mu is held only for
          // this step, not for the wait below.
          e.head = s->tnext;
          if (!e.head) e.tail = nullptr;
          if (e.count > 0) --e.count;
        }
      }
      if (!s) break;
      _se_stop_transport(s);
      // The notice goes out only for a session with a positive status that has no TCP link with an
      // open socket. The status must be overwritten after this test, not before.
      if (s->status > 0 && (!s->tcp_link || s->tcp_fd < 0)) {
        _se_send_close_notice(s);
        qv_sleep_ms(20);  // lets the notice leave before the socket closes
      }
      s->status = QV_ERR_CLOSED_BY_API;
      destroyWhenFree(s);
    }
    freeMarks(e);
    qv_dns_free_all();
    for (;;) {
      qv_session* s;
      {
        std::lock_guard table(e.table_mu);
        // Sessions on the destroy list are chained through dnext, not tnext, and get the same wait
        // for their holders.
        s = e.destroy_head;
        if (s) e.destroy_head = s->dnext;
      }
      if (!s) break;
      destroyWhenFree(s);
    }
  }
  // The workers are already joined, so this goes straight to closing the sockets; the marks and
  // DNS entries freed above are simply found empty.
  qv_engine_full_stop(true);
  qv_log("{remly ver=%d p2p deinit end}", QV_P2P_API_VERSION);
  return 0;
}
