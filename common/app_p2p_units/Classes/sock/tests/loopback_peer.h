#pragma once
// A plain TCP peer on 127.0.0.1 for tests of the socket units: it speaks the stream format by hand,
// independently of the code under test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

class LoopbackPeer {
 public:
  LoopbackPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listen(listener_, 4);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPeer() {
    closePeer();
    if (listener_ >= 0) close(listener_);
  }
  uint16_t port() const { return port_; }
  // Port with nothing listening behind it.
  uint16_t closePort() {
    close(listener_);
    listener_ = -1;
    return port_;
  }
  bool accept(int timeoutMs = 5000) {
    pollfd pfd{listener_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) != 1) return false;
    peer_ = ::accept(listener_, nullptr, nullptr);
    return peer_ >= 0;
  }
  void closePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }
  void sendRaw(const std::vector<uint8_t> &bytes) { ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void sendPacket(uint8_t channel, const std::string &payload) { sendRaw(packet(channel, payload.size(), payload)); }
  static std::vector<uint8_t> packet(uint8_t channel, size_t length, const std::string &payload) {
    std::vector<uint8_t> bytes{0xFF, 0x14, 0x35, 0xFF, channel, uint8_t(length & 0xFF), uint8_t(length >> 8)};
    for (char c : payload) bytes.push_back(uint8_t(c));
    return bytes;
  }
  // Exactly n bytes, or fewer when the connection ends or nothing comes for timeoutMs.
  std::vector<uint8_t> receive(size_t n, int timeoutMs = 5000) {
    std::vector<uint8_t> out;
    uint8_t buffer[8192];
    while (out.size() < n) {
      pollfd pfd{peer_, POLLIN, 0};
      if (poll(&pfd, 1, timeoutMs) != 1) break;
      ssize_t got = recv(peer_, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }
  // One packet: (channel, payload); channel -1 when none came.
  std::pair<int, std::string> receivePacket() {
    std::vector<uint8_t> head = receive(7);
    if (head.size() != 7) return {-1, {}};
    size_t length = head[5] | (head[6] << 8);
    std::vector<uint8_t> body = receive(length);
    return {head[4], std::string(body.begin(), body.end())};
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};
