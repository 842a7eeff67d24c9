// A server's response as the network source's HTTP client reads it: the head (over as many reads
// as it takes, within the caller's buffer), the status and length, then the body. The bytes come
// from a listener of this process on loopback, so the client's own socket path reads them.
// Whatever they are, the body bytes answered must be exactly the bytes after the head's empty
// line, and no read may overrun the buffer.
//
// Input: byte 0 picks the head buffer's size; the rest is the response.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http_client.h"

namespace {

// The listener, made once: its port.
int Listener(int* fd) {
  static int listener = -1;
  static int port = 0;
  if (listener < 0) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port = ntohs(address.sin_port);
  }
  *fd = listener;
  return port;
}

bool SendAll(int fd, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t r = send(fd, bytes, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    bytes += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Beyond what loopback buffers hold unread; a head is read within the buffer anyway.
  if (size < 1 || size > 65536) return 0;
  const size_t bufferSize = 1 + size_t(data[0]) * 16;
  const uint8_t* response = data + 1;
  const size_t responseSize = size - 1;

  int listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(Listener(&listener)) + "/clip.h264";
  http_client* client = http_client_request(HTTP_METHOD_GET, url.c_str());
  if (!client || http_client_send_request(client) != 0) std::abort();
  const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) std::abort();
  std::vector<char> request(4096);
  if (recv(server, request.data(), request.size(), 0) <= 0) std::abort();
  // The whole response, then the end of the connection.
  if (!SendAll(server, response, responseSize)) std::abort();
  shutdown(server, SHUT_WR);

  // A guard byte after the buffer shows an overrun.
  std::vector<char> buffer(bufferSize + 1, '\x5a');
  const int first = http_client_read_body(client, buffer.data(), bufferSize);
  if (buffer[bufferSize] != '\x5a' || first > int(bufferSize)) std::abort();
  if (first >= 0) {
    const uint8_t* end = static_cast<const uint8_t*>(memmem(response, responseSize, "\r\n\r\n", 4));
    if (!end) std::abort();  // a head without its empty line was taken for one
    const size_t head = size_t(end - response) + 4;
    if (head > bufferSize || head + size_t(first) > responseSize ||
        memcmp(buffer.data(), response + head, size_t(first)) != 0)
      std::abort();
    int status = 0;
    uint64_t length = 0;
    if (http_client_status(client, &status) != 0 || http_client_content_length(client, &length) != 0)
      std::abort();
    // The rest of the body follows on, byte for byte, to the end of the connection.
    size_t at = head + size_t(first);
    for (;;) {
      const int r = http_client_read(client, buffer.data(), bufferSize);
      if (buffer[bufferSize] != '\x5a' || r > int(bufferSize)) std::abort();
      if (r <= 0) break;
      if (at + size_t(r) > responseSize || memcmp(buffer.data(), response + at, size_t(r)) != 0)
        std::abort();
      at += size_t(r);
    }
    if (at != responseSize) std::abort();
  }
  close(server);
  http_client_close(client);
  return 0;
}
