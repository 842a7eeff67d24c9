#pragma once
// The session core on a simulated clock: passes and datagrams go in at chosen times, the
// datagrams it wants sent come out. No socket is read or written and nothing waits, so the order
// of events is the test's, whatever the machine's load.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/qv_cgt/qv_cgt.h"
#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_session.h"

namespace qvcore {

using Bytes = std::vector<uint8_t>;

inline constexpr uint64_t T0 = 1'000'000;  // the simulated clock's start (ms)

struct Seen {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<int> results;   // statuses of the connect-result hook
  std::vector<void*> tokens;  // and the caller's token of each
};
inline Seen& seen() {
  static Seen s;
  return s;
}

inline sockaddr_in addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  EXPECT_TRUE(qv_make_addr(ip.c_str(), port, &a)) << ip;
  return a;
}

inline std::string ipOf(const sockaddr_in& a) {
  char text[16];
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

inline Bytes sdpAnswer(uint8_t svr, uint8_t status, std::vector<std::string> candidates = {}) {
  qv_sdp_ans a{};
  a.svr_idx = svr;
  a.status = status;
  a.hand = a.fast = 9;
  a.has_versions = true;
  a.p_ver = 1;
  a.d_ver = 20250301;
  a.candidate_count = uint8_t(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) qv_ip_parse(candidates[i].c_str(), a.candidates[i]);
  uint8_t buf[256];
  return Bytes(buf, buf + qv_build_sdp_ans(buf, a));
}

inline Bytes relayAnswer(int candidate, int load) {
  qv_srly_chk_ans r{};
  r.rver = 1;
  r.cand_idx = uint8_t(candidate);
  r.bfb = uint8_t(load);
  r.son_count = 1;
  std::memcpy(r.sons[0], (const uint8_t[4]){1, 0, 0, 0}, 4);  // the relay itself
  uint8_t buf[64];
  return Bytes(buf, buf + qv_build_srly_chk_ans(buf, r));
}

class SessionCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qv_eng().initialized) << "the core runs without the engine's threads";
    savedHooks_ = qv_eng().hooks;
    savedBroadcast_ = qv_eng().cfg.broadcastAddress;
    qv_eng().bcast_fd = -1;
    // Sockets the driver makes for a session on its way (a renewed socket 1) are registered as
    // the engine does, with a set of their own that nobody waits on.
    savedEpoll_ = qv_eng().epoll_fd;
    qv_eng().epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    {
      // An engine test earlier in this process may have learnt the own LAN address (its hello
      // came back): the rounds here are those of a host that knows none.
      std::lock_guard lock(qv_eng().net_mu);
      std::memset(qv_eng().lan_ip, 0, sizeof qv_eng().lan_ip);
      std::memset(qv_eng().lan_ip4, 0, sizeof qv_eng().lan_ip4);
      // Nor a further network card to try.
      qv_eng().netcard_count = 0;
    }
    closed.clear();
    renewals = 0;
    {
      std::lock_guard lock(seen().mu);
      seen().lines.clear();
      seen().results.clear();
      seen().tokens.clear();
    }
    qv_eng().hooks = qv_p2p_hooks{};
    qv_eng().hooks.log = [](int, const char* text) {
      std::lock_guard lock(seen().mu);
      seen().lines.emplace_back(text);
    };
    qv_eng().hooks.connect_result = [](int, int status, int, void* token) {
      std::lock_guard lock(seen().mu);
      seen().results.push_back(status);
      seen().tokens.push_back(token);
    };
  }
  void TearDown() override {
    if (s) {
      if (s->cgt) _cgt_free(s->cgt);
      for (auto& fd : s->udp)
        if (int old = fd.exchange(-1); old >= 0) close(old);
      _se_free(s);
    }
    qv_eng().hooks = savedHooks_;
    qv_eng().cfg.broadcastAddress = savedBroadcast_;
    close(qv_eng().epoll_fd);
    qv_eng().epoll_fd = savedEpoll_;
  }

  // A started session of `cmode` asking `servers`; its sockets are real but never used.
  void open(int cmode, const std::vector<std::string>& servers) {
    s = _se_alloc();
    ASSERT_NE(s, nullptr);
    std::strcpy(s->did, "TEST-12345678-ASFNP");
    std::memcpy(s->prefix, "TEST", 4);
    s->devnum = 12345678;
    s->id = 7;
    s->aid = 123456789;
    s->token = 12345678;
    s->cmode = uint8_t(cmode);
    s->is_async = true;
    s->user_token = &token;
    for (auto& fd : s->udp) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const auto& ip : servers) {
      std::strcpy(s->servers[s->server_count].addr, ip.c_str());
      qv_set_bit(s->known, s->server_count++);
    }
    s->state = QV_ST_ACTIVE;
    s->connect_start = T0;
    now = T0;
  }

  // One pass at t; what it sent is in `out` (and in `all`).
  uint64_t tick(uint64_t t) {
    now = t;
    out = qv_core_out{};
    next = qv_core_tick(s, t, out);
    delivered();
    return next;
  }
  // Passes at each deadline the core answers, until t (the clock then stands at t).
  void runUntil(uint64_t t) {
    std::vector<qv_core_send> sends;
    while (s->state == QV_ST_ACTIVE && next <= t) {
      tick(std::max(next, now + 1));
      sends.insert(sends.end(), out.sends.begin(), out.sends.end());
    }
    out.sends = sends;
    now = std::max(now, t);
  }
  void receive(const Bytes& msg, const std::string& ip, uint16_t port, int sock = 0) {
    sockaddr_in from = addr(ip, port);
    out = qv_core_out{};
    qv_core_datagram(s, sock, msg.data(), int(msg.size()), &from, now, out);
    delivered();
  }
  // What the driver does with an input's outbox, with the sends recorded instead of sent:
  // socket 1 made anew before them, the descriptors the session let go closed after them.
  void delivered() {
    if (out.renew_sock1) {
      ++renewals;
      std::lock_guard lock(s->lock);
      _se_renew_sock1(s);
    }
    all.insert(all.end(), out.sends.begin(), out.sends.end());
    closedNow(out);
    if (out.reports) _se_flush_reports(s);
  }
  // Closes what an input let go, as the driver does; the core itself closed none of them.
  void closedNow(qv_core_out& o) {
    for (int fd : o.closes) {
      EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed inside the core";
      for (int held : {int(s->udp[0]), int(s->udp[1]), int(s->tcp_fd)})
        EXPECT_NE(fd, held) << "the session still holds the descriptor it let go";
      close(fd);
      closed.push_back(fd);
    }
    o.closes.clear();
  }

  static std::vector<qv_core_send> to(const std::vector<qv_core_send>& sends, const std::string& ip, uint16_t port) {
    std::vector<qv_core_send> r;
    for (const auto& x : sends)
      if (ipOf(x.to) == ip && ntohs(x.to.sin_port) == port) r.push_back(x);
    return r;
  }
  static int kindCount(const std::vector<qv_core_send>& sends, uint8_t kind) {
    int n = 0;
    for (const auto& x : sends) n += !x.bytes.empty() && x.bytes[0] == kind;
    return n;
  }
  static bool logged(const std::string& part) {
    std::lock_guard lock(seen().mu);
    for (const auto& l : seen().lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  qv_session* s = nullptr;
  int token = 0;  // the caller's token of the session
  qv_core_out out;
  std::vector<qv_core_send> all;
  std::vector<int> closed;  // descriptors the session let go, in order
  int renewals = 0;         // socket 1 made anew by the driver
  uint64_t now = T0, next = T0;

 private:
  qv_p2p_hooks savedHooks_{};
  std::string savedBroadcast_;
  int savedEpoll_ = -1;
};

}  // namespace qvcore
