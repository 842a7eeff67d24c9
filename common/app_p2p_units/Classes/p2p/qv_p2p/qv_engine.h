#pragma once
// Internal state of the own P2P engine: the one engine-wide record, the session record and the
// routines every engine unit uses (log, allocation, clock, table). Not for callers outside the
// engine and its channel transport.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>

#include "p2p/qv_p2p/qv_cipher.h"
#include "p2p/qv_p2p/qv_config.h"
#include "p2p/qv_p2p/qv_dns.h"
#include "p2p/qv_p2p/qv_estab.h"
#include "p2p/qv_p2p/qv_p2p.h"
#include "p2p/qv_p2p/qv_path_state.h"
#include "p2p/qv_p2p/qv_wire.h"

struct qv_cgt;  // channel transport of a linked session (qv_cgt unit)

inline constexpr int QV_SESSION_LIMIT = 800;
inline constexpr int QV_CHANNELS = 8;
inline constexpr int QV_MAX_SERVERS = 255;
inline constexpr int QV_RECV_BUF = 1200;
inline constexpr int QV_EXTRA_MAX = 512;
inline constexpr int QV_MAX_RESOLVERS = 10;
inline constexpr int QV_MAX_NETCARDS = 5;
inline constexpr int QV_DNS_MAX_ADDRS = 15;

// Session states.
enum : uint8_t { QV_ST_CLOSED = 1, QV_ST_CLOSING = 2, QV_ST_WAITING = 4, QV_ST_ACTIVE = 5 };
// Server entry flags.
enum : uint8_t { QV_SVR_FROM_DNS = 1 << 4, QV_SVR_FROM_STATE = 1 << 6 };
// Which socket of a session a descriptor is (find by socket).
enum : int { QV_FD_UDP0 = 0, QV_FD_UDP1 = 1, QV_FD_TCP = 2, QV_FD_SLOT = 100 };

// 256 bits, bit i for server list entry i; indexes of 256 and above are ignored.
struct qv_svr_set {
  uint64_t w[4];
};
void qv_set_bit(qv_svr_set& s, int i);
void qv_clear_bit(qv_svr_set& s, int i);
bool qv_test_bit(const qv_svr_set& s, int i);
bool qv_set_equal(const qv_svr_set& a, const qv_svr_set& b);

struct qv_server_entry {
  char addr[16];
  uint8_t flags;
};

// An IPv4 address and port with the index of the socket that reaches it, stored as one word: a
// reader without the session lock sees the old pair or the new one, never half of each.
class qv_link_addr {
 public:
  void store(const sockaddr_in& to, int sock);
  // The address (zero before the first store) and the socket index 0 or 1.
  int load(sockaddr_in& to) const;
  sockaddr_in addr() const;
  int sock() const;

 private:
  std::atomic<uint64_t> word_{0};
};

// Counting semaphore with a maximum of 1.
class qv_sem {
 public:
  void post();
  bool wait_for(int ms);  // true when it was posted
 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One session; zero-filled at creation, owned by the session table until _se_dty frees it.
// Beside each field, what guards it:
//   setup      written while the connect call sets the session up, before it joins the table
//              (under the engine lock); read-only after
//   atomic     read and written with atomic operations
//   table      the engine's table_mu
//   session    the session's own `lock`
//   alive      only the alive thread (the destroy pass)
struct qv_session {
  qv_session* tnext;        // table: session table
  qv_session* dnext;        // table: destroy list
  std::atomic<int> in_use;  // atomic: API calls and threads working on it keep it alive
  std::recursive_mutex lock;

  int32_t id;                       // table: set by the table add; read-only after
  uint32_t generation;              // table: set once with the id; ids are reused, generations are not
  uint32_t aid;                     // setup
  uint32_t token;                   // setup
  std::atomic<uint8_t> state;       // atomic
  std::atomic<int16_t> status;      // atomic
  uint8_t cmode;                    // setup: connect mode 0..7 (the device mark may change it there)
  bool app_side;                    // setup
  std::atomic<bool> tcp_link;       // atomic
  bool is_async;                    // setup
  std::atomic<bool> settled;        // atomic
  std::atomic<bool> closed_by_api;  // atomic
  bool state_check;                 // session: set at setup; the state check ends it under the lock
  bool destroy_running;             // alive
  void* user_token;                 // setup
  char did[22];                     // setup: the caller's text
  uint8_t prefix[4];                // setup
  uint32_t devnum;                  // setup
  uint8_t session_key[16];          // setup
  int8_t detail;                    // session: status detail of the session report
  uint8_t report_code;              // session: server report code

  std::atomic<uint64_t> connect_start, close_deadline, busy_deadline;  // atomic
  std::atomic<uint8_t> tcp_job;                                        // atomic

  uint8_t* extra;      // setup (freed by _se_dty)
  uint16_t extra_len;  // setup
  qv_cgt* cgt;         // session: set when the link comes up; the send and receive threads
                       // use it after that without the lock (the transport locks itself)

  // Sockets.
  std::atomic<int> udp[2];                       // atomic: a close exchanges -1 in first
  uint8_t* rbuf[2];                              // setup: receive thread only after that
  uint16_t port0;                                // session
  std::atomic<int> tcp_fd;                       // atomic
  std::atomic<int> tcp_slot[QV_MAX_SERVERS];     // atomic
  bool single_socket, sock0_ready, sock1_ready;  // session
  char local_ip[16];                             // session
  bool bind_to_card;                             // session
  uint8_t netcard_idx;                           // session

  // Servers.
  qv_server_entry servers[QV_MAX_SERVERS];       // session
  int server_count;                              // session
  qv_svr_set known, answered, not_here, online;  // session
  uint16_t first_three_mask;                     // session
  uint8_t first_ip[3][4];                        // session
  uint8_t first_count;                           // session
  uint8_t first_done;                            // session
  uint8_t state_passes;                          // session: 5 bits
  uint8_t first_sends;                           // session: 4 bits
  bool first_active;                             // session
  std::atomic<uint64_t> server_query_time;       // atomic

  // Establishment progress armed at start (the rest belongs to the establishment unit).
  bool lan_hole_pending, sdp_pending, hole_running;  // session
  uint8_t lan_rounds, sdp_rounds;                    // session
  uint8_t link_progress;                             // session: bit 0 connected, bit 4 link established
  bool lan_tcp_req, lan_tcp_running, tcp_relay_req;  // session (the TCP thread reads them under it)

  // The link.
  // Written under the session lock; the send thread and the receive thread's transport path read
  // them without it (the background attempt may move the link while they do).
  std::atomic<bool> link_up;
  qv_link_addr link;                // the link's peer and the index of the UDP socket carrying it
  std::atomic<uint8_t> fast_type;   // 0 none, 1 or 2: a fast link is in use (as link_up)
  qv_link_addr second;              // the fast server (always socket 0)
  std::atomic<bool> tcp_logged_in;  // atomic: written under the session lock; the send and alive
                                    // threads read it without it

  qv_estab es;       // session: establishment and link fields (qv_estab.h)
  qv_path_state ps;  // session: fallback paths: TCP, relay check, state check
};

struct qv_dns_entry {
  qv_dns_entry* next;
  char* name;
  uint64_t time;
  char addrs[QV_DNS_MAX_ADDRS][20];
  uint8_t count;
  bool answered;
};

// A query sent and not yet answered: an answer must match its id, name and resolver, once.
inline constexpr int QV_DNS_QUERIES = 256;
inline constexpr uint64_t QV_DNS_QUERY_LIFE_MS = 30000;
struct qv_dns_query {
  uint64_t time;
  bool live;  // sent and not yet answered
  uint16_t id;
  uint8_t resolver;  // index into the resolvers
  char name[QV_DNS_NAME_MAX + 1];
};

struct qv_dev_mark {
  qv_dev_mark* next;
  uint64_t time;
  int32_t devnum;
  uint8_t prefix[4];
  uint8_t mark;  // 0 none, 1 timed out or relay lost, 2 another link lost
};

struct qv_thread_rec {
  std::thread handle;
  std::atomic<int> state;  // 0 none, 2 running, 3 ended
};

struct qv_engine {
  qv_p2p_hooks hooks;  // survives Initialize and DeInitialize

  // Fixed configuration and key material.
  uint32_t uid;
  qv::EngineConfig cfg;
  qv_key_material km;
  qv_msg_key msg_key;  // K1, IV and the app number
  bool app_set;

  // Defaults of the init string given to Initialize.
  char* def_hosts;
  char* def_prefixes;
  char (*def_servers)[32];
  int def_server_count;

  // Session table and destroy list (guarded by table_mu; changes also under the engine lock).
  std::mutex table_mu;
  qv_session* head;
  qv_session* tail;
  std::atomic<int> count;
  qv_session* destroy_head;
  int next_id;
  uint32_t last_generation;  // of the newest session (never 0 once one was added)
  qv_dev_mark* marks;

  // DNS, resolvers, net cards, LAN address, broadcast socket.
  qv_dns_entry* dns_head;
  qv_dns_query dns_queries[QV_DNS_QUERIES];  // a ring, guarded by the engine lock
  int dns_query_next;
  char resolvers[QV_MAX_RESOLVERS][16];
  int resolver_count;
  std::atomic<bool> dns_pending;
  std::atomic<uint64_t> dns_deadline;
  std::mutex net_mu;  // net cards and the own LAN address (read through qv_net.h)
  uint8_t netcards[QV_MAX_NETCARDS][4];
  int netcard_count;
  char lan_ip[16];
  uint8_t lan_ip4[4];
  std::atomic<int> bcast_fd;
  uint16_t bcast_port;
  uint8_t* bcast_buf;

  // Run flags.
  std::atomic<bool> initialized, running, connect_break, start_gate;
  std::atomic<uint64_t> last_start;

  int epoll_fd;              // stands in for the completion port
  qv_thread_rec threads[4];  // alive, select, TCP, send
  qv_sem tcp_sem, send_sem;
  std::atomic<uint32_t> wakeups;

  std::recursive_mutex lock;  // the engine lock
};

qv_engine& qv_eng();

// ---- routines of the engine frame ------------------------------------------------------------
void qv_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void qv_vlog(const char* fmt, va_list ap);
void _dbg_out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "[hh:mm:ss.mmm] text\n" at UTC+8 for a UTC time in ms; returns the length written.
int qv_dbg_line(char* out, size_t cap, uint64_t utc_ms, const char* text);
void* _hcalloc(size_t count, size_t size);
void _hfree(void* block);
uint64_t qv_now_ms();  // monotonic milliseconds
void qv_clock_advance_for_tests(uint64_t ms);
void qv_sleep_ms(unsigned ms);
void qv_wake_tcp_thread();
void qv_wake_send_thread();
bool qv_engine_watch(int fd);       // registers a socket with the receive thread
char* qv_strdup(const char* text);  // through _hcalloc

// ---- session table ---------------------------------------------------------------------------
qv_session* _se_alloc();
void _se_free(qv_session* s);
// Gives the session an id and appends it to the table: its id, or -17 when the table is full.
int _se_table_add(qv_session* s);
// Lookups and passes mark the sessions they return in use; _se_put releases one.
qv_session* _se_get(int id);
qv_session* _se_get_by_fd(int fd, int* which);
void _se_put(qv_session* s);
int _se_snapshot(qv_session** out, int max);
qv_ident _se_ident(const qv_session* s);

// ---- start and stop (engine frame) -----------------------------------------------------------
int qv_engine_start();
void qv_engine_full_stop(bool from_stop);
int qv_engine_stop();

// ---- threads ---------------------------------------------------------------------------------
void _thd_alive();
void _thd_select_udp();
void _thd_tcp_conn();
void _thd_send_data();
void qv_start_session(qv_session* s);  // the start gate's start of a waiting session
