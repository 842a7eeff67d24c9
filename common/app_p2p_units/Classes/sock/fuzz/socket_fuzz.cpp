// Fuzz target of the direct-socket framing: the input arrives as the peer's whole stream over a
// loopback TCP connection, then the peer closes; every channel is drained until the connection
// ends. Whatever the bytes, the read worker must end (never wait for bytes that never come).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "sock/units_log.h"
#include "sock/zr_socket.h"

// The units' log lines are formatted (their arguments checked) and dropped.
extern "C" ZrLogModule* units_log_module(void) { return nullptr; }
extern "C" void zr_log_printf(ZrLogModule*, int, const char*, const char*, int, const char*, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
}

namespace {

int listener(uint16_t* port) {
  static int fd = -1;
  static uint16_t bound = 0;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return -1;
    bound = ntohs(addr.sin_port);
  }
  *port = bound;
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t port = 0;
  const int lfd = listener(&port);
  if (lfd < 0) return 0;
  constexpr uint8_t kChannels = 4;
  zr_socket* sock = zr_socket_create(kChannels, nullptr);
  if (!sock) return 0;
  if (zr_socket_connect(sock, "127.0.0.1", port, 2000) != ZR_SOCKET_OK) {
    zr_socket_free(sock);
    return 0;
  }
  pollfd pfd{lfd, POLLIN, 0};
  const int peer = poll(&pfd, 1, 2000) == 1 ? accept(lfd, nullptr, nullptr) : -1;
  if (peer >= 0) {
    for (size_t sent = 0; sent < size;) {
      ssize_t n = send(peer, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    close(peer);
  }
  // Drain every channel until the connection ends (the pipes must not fill up under the worker).
  uint8_t buffer[4096];
  bool open = true;
  for (int rounds = 0; open && rounds < 2500; ++rounds) {
    open = false;
    for (uint8_t ch = 0; ch < kChannels; ++ch)
      if (zr_socket_read(sock, ch, buffer, sizeof buffer, 1) != ZR_SOCKET_CLOSING) open = true;
  }
  if (open) __builtin_trap();  // the connection never ended (some 10 s of draining)
  zr_socket_free(sock);
  return 0;
}
