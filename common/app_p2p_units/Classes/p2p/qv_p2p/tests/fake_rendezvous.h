/*
 * Both classes bind their sockets in the constructor and then serve them from a poll loop on a
 * thread of their own. The loop wakes after at most 20 ms without traffic, sees the stop flag set
 * by the destructor and lets the join return. FakeServer counts each message under a mutex and
 * passes it to the test's handler on the server thread, and the handler answers through send or
 * write. FakeRelayCamera answers by itself and counts in an atomic.
 */
#pragma once
// A scripted rendezvous server for engine tests: UDP port 65200 and TCP port 65527 on one loopback
// address, served by a thread of its own; the test decides every answer. Also a scripted camera
// for the relay simulator's camera side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/qv_p2p/qv_bytes.h"
#include "p2p/qv_p2p/qv_wire.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;

inline sockaddr_in loopAddr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Runs `handle` for every datagram or TCP chunk until destroyed.
class FakeServer {
 public:
  using UdpHandler = std::function<void(FakeServer&, const Bytes&, const sockaddr_in&)>;
  using TcpHandler = std::function<void(FakeServer&, int fd, const Bytes&)>;

  FakeServer(const std::string& ip, UdpHandler onUdp, TcpHandler onTcp = nullptr)
      : onUdp_(std::move(onUdp)), onTcp_(std::move(onTcp)) {
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopAddr(ip, QV_PORT_SERVER);
    // A failed bind or listen does not throw; it shows through ok() alone.
    ok_ = bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    a = loopAddr(ip, QV_PORT_TCP_SERVER);
    ok_ = ok_ && bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(tcp_, 8) == 0;
    // Started last, because run() uses the sockets and handlers at once.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeServer() {
    stop_ = true;
    // The join comes before the closes: run() polls these sockets and changes conns_ without a
    // lock, so they may be touched here only after it has ended.
    thread_.join();
    close(udp_);
    close(tcp_);
    for (int fd : conns_) close(fd);
  }
  bool ok() const { return ok_; }
  void send(const Bytes& b, const sockaddr_in& to) {
    sendto(udp_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and end
  // the test process.
  static void write(int fd, const Bytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
  // Messages seen, by kind byte (UDP) or by the kind at offset 2 (TCP requests).
  int seen(uint8_t kind) {
    std::lock_guard lock(mu_);
    return counts_[kind];
  }

 private:
  void run() {
    uint8_t buf[2048];
    while (!stop_) {
      // Rebuilt each round, since conns_ changes. Places 0 and 1 are the UDP and the listening
      // socket, and connections start at 2.
      std::vector<pollfd> fds = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          count(buf[0]);
          if (onUdp_) onUdp_(*this, Bytes(buf, buf + n), from);
        }
      }
      if (fds[1].revents & POLLIN) {
        int fd = accept(tcp_, nullptr, nullptr);
        if (fd >= 0) conns_.push_back(fd);
      }
      // Walks the polled list, not conns_, so erasing a closed connection does not disturb the
      // loop. One accepted just above waits for the next round.
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          close(fds[i].fd);
          std::erase(conns_, fds[i].fd);
          continue;
        }
        // Chunks are not joined into requests: a request cut in two reaches the handler twice, and
        // each piece of 3 bytes or more is counted by its own third byte.
        if (n >= 3) count(buf[2]);
        if (onTcp_) onTcp_(*this, fds[i].fd, Bytes(buf, buf + n));
      }
    }
  }
  void count(uint8_t kind) {
    std::lock_guard lock(mu_);
    ++counts_[kind];
  }

  UdpHandler onUdp_;
  TcpHandler onTcp_;
  int udp_ = -1, tcp_ = -1;
  std::vector<int> conns_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<uint8_t, int> counts_;
  std::thread thread_;
};

// The relay's camera side: takes every session the relay opens and counts what arrives.
class FakeRelayCamera {
 public:
  FakeRelayCamera() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopAddr("127.0.0.1", 0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeRelayCamera() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int opens() const { return opens_; }

 private:
  void run() {
    uint8_t buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The answer is 201 and then bytes 1 to 4 of the request, so 200, 1, 2, 3, 4 and so on is
      // answered with 201, 1, 2, 3, 4. A repeated request is acknowledged and counted again;
      // anything else is dropped.
      if (n == 14 && buf[0] == 200) {  // the relay opens a session: take it
        uint8_t ack[5] = {201, buf[1], buf[2], buf[3], buf[4]};
        sendto(fd_, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ++opens_;
      }
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> opens_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qvtest
