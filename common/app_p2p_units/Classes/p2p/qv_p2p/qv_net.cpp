/*
 * Gives the engine its random numbers, time-limited socket steps and IPv4 text conversion, and
 * finds out the host's own LAN address. qv_bcast_socket_create binds a port and _lan_hello
 * broadcasts to that same port, so the engine hears itself; qv_bcast_received recognises its own
 * uid and takes the sender's address. Resolver replies arrive on the same socket and are sorted
 * out by source port. The LAN address and card list are shared under net_mu, and readers receive
 * copies.
 */
#include "p2p/qv_p2p/qv_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "p2p/qv_p2p/qv_dns.h"
#include "p2p/qv_p2p/qv_engine.h"

namespace {
// Null means the system source. Atomic, because any thread may draw a number while it is replaced.
std::atomic<uint32_t (*)(uint32_t, uint32_t)> g_randOverride{nullptr};
}

uint32_t _rand_range(uint32_t base, uint32_t span) {
  if (auto fn = g_randOverride.load()) return fn(base, span);
  uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
    // The CSPRNG never fails on this platform; the kernel's source is the fallback.
    if (getentropy(&r, sizeof r) != 0) r = static_cast<uint32_t>(qv_now_ms() * 2654435761u);
  }
  // A span of 0 returns base and avoids a division by zero; otherwise the result lies in base to
  // base + span - 1.
  return span ? base + r % span : base;
}

void qv_rand_override_for_tests(uint32_t (*fn)(uint32_t, uint32_t)) { g_randOverride = fn; }

int qv_set_nonblocking(int fd, bool on) {
  int v = on ? 1 : 0;
  return ioctl(fd, FIONBIO, &v);
}

int _tcp_conn_to(int fd, const char* ip, uint16_t port) {
  if (fd < 0) return QV_FAILED;
  // Linger on with zero seconds makes close drop unsent data and reset the connection instead of
  // waiting.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sockaddr_in to{};
  if (!qv_make_addr(ip, port, &to)) return QV_FAILED;
  // A blocking connect could wait far longer than the limit, so the socket is non-blocking until
  // poll has decided.
  qv_set_nonblocking(fd, true);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect also makes the socket writable, so SO_ERROR has to tell success from
    // refusal. The descriptor stays open on failure and remains the caller's.
    rc = (poll(&p, 1, 1500) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
  }
  qv_set_nonblocking(fd, false);
  return rc == 0 ? 0 : QV_FAILED;
}

int qv_readable(int fd) {
  if (fd < 0) return QV_FAILED;
  pollfd p{fd, POLLIN, 0};
  int rc = poll(&p, 1, 2000);
  // A hang-up or socket error still counts as readable, so that the following read meets it; only
  // an invalid descriptor is turned into a failure here.
  if (rc < 0 || (rc == 1 && (p.revents & POLLNVAL))) return QV_FAILED;
  return rc == 1 ? 1 : 0;
}

int qv_sendto(int family, int fd, const void* data, size_t len, const sockaddr_in* to) {
  if (family != AF_INET || fd < 0) return QV_FAILED;
  // MSG_NOSIGNAL turns a write to a closed stream into an error return instead of a SIGPIPE that
  // could end the process.
  return static_cast<int>(sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), sizeof *to));
}

bool qv_ip_parse(const char* text, uint8_t out[4]) {
  if (!text) return false;
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(std::atoi(p));
    if (i == 3) break;
    p = std::strchr(p, '.');
    if (!p) return false;
    ++p;
  }
  return true;
}

void qv_ip_text(const uint8_t ip[4], char out[16]) {
  std::snprintf(out, 16, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

bool qv_make_addr(const char* ip, uint16_t port, sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  // Family and port are filled in even when the text is null or not strict dotted IPv4, so the
  // result must be checked before use.
  return ip && inet_pton(AF_INET, ip, &out->sin_addr) == 1;
}

int qv_fmt(char* out, size_t cap, const char* fmt, ...) {
  if (!out || cap == 0) return QV_FAILED;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(out, cap, fmt, ap);
  va_end(ap);
  if (n < 0) {
    out[0] = '\0';
    return QV_FAILED;
  }
  // vsnprintf returns the length it wanted. For 20 characters and cap 8 this returns 7, the length
  // really in the buffer, so callers can add results up.
  return n < static_cast<int>(cap) ? n : static_cast<int>(cap) - 1;
}

// ---- broadcast socket ------------------------------------------------------------------------

void qv_bcast_socket_close() {
  // The exchange lets only one of several callers close the descriptor.
  int fd = qv_eng().bcast_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

int qv_bcast_socket_create() {
  qv_engine& e = qv_eng();
  if (e.bcast_fd >= 0) {
    qv_bcast_socket_close();
    qv_sleep_ms(300);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    if (fd >= 0) close(fd);
    return QV_ERR_SOCKET;
  }
  bool bound = false;
  for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
    uint16_t port = static_cast<uint16_t>(_rand_range(1125, 64000));
    // The first two attempts use the fixed ports, the other 18 a random one from 1125 to 65124,
    // which fits 16 bits.
    if (attempt < 2) port = attempt == 0 ? QV_PORT_BCAST_FIRST : QV_PORT_BCAST_SECOND;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      bound = true;
      // _lan_hello sends to this port, so it must be the one really bound.
      e.bcast_port = port;
    }
  }
  if (!bound) {
    close(fd);
    return QV_ERR_BIND;
  }
  qv_set_nonblocking(fd, true);
  if (!qv_engine_watch(fd)) {
    close(fd);
    return QV_ERR_SOCKET;
  }
  // Published only once it is bound, non-blocking and watched; the failures above close it
  // themselves.
  e.bcast_fd = fd;
  qv_log("{remly ver=%d app udp fd=%d broadcast socket create succ}", QV_P2P_API_VERSION, fd);
  return 0;
}

void _lan_hello() {
  qv_engine& e = qv_eng();
  uint8_t msg[17];
  if (qv_build_bcast_hello(msg, e.msg_key, e.uid)) {
    sockaddr_in to{};
    if (qv_make_addr(e.cfg.broadcastAddress.c_str(), e.bcast_port, &to))
      qv_sendto(AF_INET, e.bcast_fd, msg, sizeof msg, &to);
  }
  // Takes net_mu itself, so it has to run before the lock below.
  qv_netcard_refresh();
  std::lock_guard lock(e.net_mu);
  // Until a hello has come back, the first card address starting with 192 serves as a provisional
  // answer. Only the four bytes are set; the text stays empty.
  if (e.lan_ip[0] == '\0') {
    for (int i = 0; i < e.netcard_count; ++i)
      if (e.netcards[i][0] == 192) {
        std::memcpy(e.lan_ip4, e.netcards[i], 4);
        break;
      }
  }
}

void qv_bcast_received(const uint8_t* data, int len, const sockaddr_in& from) {
  qv_engine& e = qv_eng();
  if (ntohs(from.sin_port) == 53) {
    // Only the configured resolvers may answer the engine's queries.
    if (qv_dns_from_resolver(from)) _dns_prs_rpns(data, &from, len);
    return;
  }
  // A hello has 17 bytes; the length is checked before the first byte is read.
  if (len < 17 || data[0] == 70) return;
  uint32_t uid = 0;
  if (!qv_parse_bcast_hello(qv_bytes_in(data, static_cast<size_t>(len)), e.msg_key, uid) || uid != e.uid) return;
  // Our own hello came back: the sender is this host's LAN address.
  char text[16];
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  // Bytes and text change under one lock, so qv_own_lan returns a matching pair.
  std::lock_guard lock(e.net_mu);
  std::memcpy(e.lan_ip4, &from.sin_addr, 4);
  std::memcpy(e.lan_ip, text, sizeof text);
}

// ---- network cards ---------------------------------------------------------------------------

int qv_netcard_refresh() {
  qv_engine& e = qv_eng();
  // The interface list comes from an ioctl, not getifaddrs: glibc's netlink dump there waits
  // without a time limit, and one reply that never came left this caller (and the engine lock
  // held around it) waiting for good.
  ifreq requests[64];
  ifconf conf{};
  conf.ifc_len = int(sizeof requests);
  conf.ifc_req = requests;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool listed = fd >= 0 && ioctl(fd, SIOCGIFCONF, &conf) == 0;
  if (fd >= 0) close(fd);
  std::lock_guard lock(e.net_mu);
  e.netcard_count = 0;
  // The count is already 0, so a failed query leaves an empty list rather than an old one.
  if (!listed) return 0;
  int n = 0;
  // The kernel has replaced ifc_len with the bytes it filled in.
  const int count = conf.ifc_len / int(sizeof(ifreq));
  for (int k = 0; k < count && n < QV_MAX_NETCARDS; ++k) {
    if (requests[k].ifr_addr.sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&requests[k].ifr_addr);
    char text[16];
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    // Loopback and the LAN address already learned are left out; the list holds the other
    // addresses.
    if (std::strcmp(text, "127.0.0.1") == 0 || std::strcmp(text, e.lan_ip) == 0) continue;
    std::memcpy(e.netcards[n++], &sin->sin_addr, 4);
  }
  e.netcard_count = n;
  return n;
}

void qv_own_lan(uint8_t ip4[4], char text[16]) {
  qv_engine& e = qv_eng();
  std::lock_guard lock(e.net_mu);
  // Either output may be null when the caller needs just one form.
  if (ip4) std::memcpy(ip4, e.lan_ip4, 4);
  if (text) std::memcpy(text, e.lan_ip, 16);
}

int qv_netcards(uint8_t out[][4], int max) {
  qv_engine& e = qv_eng();
  std::lock_guard lock(e.net_mu);
  int n = std::min(max, e.netcard_count);
  for (int i = 0; i < n; ++i) std::memcpy(out[i], e.netcards[i], 4);
  return n;
}

// ---- resolvers -------------------------------------------------------------------------------

void qv_resolvers_setup() {
  qv_engine& e = qv_eng();
  e.resolver_count = 0;
  for (const std::string& r : e.cfg.resolvers) {
    bool present = false;
    for (int i = 0; i < e.resolver_count; ++i) present |= r == e.resolvers[i];
    // The longest dotted address has 15 characters, so 16 bytes with the terminator are copied at
    // most. Duplicates and entries beyond the table are skipped.
    if (present || e.resolver_count >= QV_MAX_RESOLVERS || r.size() > 15) continue;
    std::memcpy(e.resolvers[e.resolver_count], r.c_str(), r.size() + 1);
    ++e.resolver_count;
    qv_log("{remly ver=%d dns svr ip=%s}", QV_P2P_API_VERSION, r.c_str());
  }
}

// ---- device ids ------------------------------------------------------------------------------

int _did_chk(const char* did, qv_did* out) {
  qv_engine& e = qv_eng();
  // Uses the key material and app number the engine holds at this moment, so they must be set
  // before an id is checked.
  return qv_did_check(e.km, e.msg_key.app, did, out);
}
