/*
 * Carries a camera service over one connected stream socket. run() reads packet after packet on
 * the calling thread, hands channel 0 payloads to the service as command bytes and reports just
 * the size of other channels' data, while DirectOut frames what the service sends in the same
 * layout. End of stream, a malformed packet or a refusal by the service ends the loop;
 * serveDirectLink() then shuts the socket down, destroys the service and closes the socket, in
 * that order.
 */
#include "direct_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr uint8_t kStartCode[4] = {0xFF, 0x14, 0x35, 0xFF};
constexpr size_t kHeader = 7;
constexpr size_t kMaxPayload = 4089;
constexpr int kChannels = 3;

bool receiveAll(int sock, uint8_t *buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = recv(sock, buffer + got, size - got, 0);
    if (n <= 0) return false;
    got += (size_t)n;
  }
  return true;
}

// The socket side: packets out, one writer at a time.
class DirectOut : public ChannelOut {
 public:
  explicit DirectOut(int sock) : sock_(sock) {}
  bool send(uint8_t channel, const std::string &bytes) override {
    // Held for the whole message, so that the packets of two messages cannot mix.
    std::lock_guard<std::mutex> lock(mutex_);
    // 5000 bytes leave as payloads of 4089 and 911; an empty string sends nothing and returns
    // true.
    for (size_t at = 0; at < bytes.size(); at += kMaxPayload) {
      size_t n = std::min(kMaxPayload, bytes.size() - at);
      std::string packet(reinterpret_cast<const char *>(kStartCode), 4);
      packet.push_back(char(channel));
      packet.push_back(char(n & 0xFF));
      packet.push_back(char(n >> 8));
      packet.append(bytes, at, n);
      if (::send(sock_, packet.data(), packet.size(), MSG_NOSIGNAL) != (ssize_t)packet.size()) return false;
    }
    return true;
  }
  void drop() override { shutdown(sock_, SHUT_RDWR); }

  // A copy of the socket outlives this connection's own close.
  void dropLink() override {
    // After close(sock) the old number may belong to another connection; the duplicate still means
    // this one.
    int copy = dup(sock_);
    if (copy < 0) return;
    std::thread([copy] {
      std::this_thread::sleep_for(std::chrono::milliseconds(CameraState::kRebootDelayMs));
      shutdown(copy, SHUT_RDWR);
      close(copy);
    }).detach();
  }

 private:
  int sock_;
  std::mutex mutex_;
};

void run(int sock, int id, CameraService &service, SimLog &log) {
  uint8_t buffer[kHeader + kMaxPayload];
  for (;;) {
    if (!receiveAll(sock, buffer, kHeader)) break;
    // Low byte first: 0x10 0x02 is 528.
    size_t length = buffer[5] | (buffer[6] << 8);
    int channel = buffer[4];
    if (std::memcmp(buffer, kStartCode, 4) != 0 || channel >= kChannels || length == 0 || length > kMaxPayload) {
      log.write({{"event", "bad_packet"}, {"conn", id}, {"channel", channel}, {"length", length}});
      break;
    }
    if (!receiveAll(sock, buffer + kHeader, length)) break;
    if (channel != 0)
      service.onData(channel, length);
    else if (!service.onCommandBytes(buffer + kHeader, length))
      break;
  }
}

}  // namespace

void serveDirectLink(int sock, int connectionId, const CameraAccount &account, const MediaSource &media, SimLog &log) {
  log.write({{"event", "connect"}, {"conn", connectionId}});
  {
    DirectOut out(sock);
    CameraService service(connectionId, account, media, log, out, ReplyFraming::Direct22);
    run(sock, connectionId, service, log);
    // Makes a send() blocked on the peer return before the service is destroyed.
    shutdown(sock, SHUT_RDWR);
  }
  close(sock);
  log.write({{"event", "disconnect"}, {"conn", connectionId}});
}
