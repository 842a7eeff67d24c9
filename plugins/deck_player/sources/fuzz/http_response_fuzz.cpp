// A server's response as the network source's HTTP client reads it: the head (over as many reads
// as it takes, within the caller's buffer), the status and length, then the decoded body to its
// end. The bytes come from a listener of this process on loopback, so the client's own socket
// path reads them; the connection ends after the response. Whatever the bytes are, no read may
// overrun the buffer and the body is never longer than the response. Where the head is
// plain, the body must be what its framing says: with a Content-Length exactly that many bytes,
// and a failure when fewer came; with neither a length nor chunks all bytes up to the end of the
// connection; chunked, the chunks' data (the client's verdict is checked against a strict
// decoder only where the two agree the chunks are whole), and a failure when the last chunk
// never came.
//
// Input: byte 0 picks the head buffer's size; the rest is the response.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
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
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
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

enum class Framing { other, length, close, chunked };

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The framing a plain HTTP/1.1 200 head asks for: one Content-Length of digits, or one
// "Transfer-Encoding: chunked", or neither; anything else (repeats, odd spacing, other codings,
// lines not ended by CRLF) is "other" and only the general rules hold.
Framing FramingOf(const std::string& head) {
  if (head.rfind("HTTP/1.1 200 ", 0) != 0) return Framing::other;
  int lengths = 0, codings = 0;
  size_t at = head.find("\r\n");
  if (at == std::string::npos || head.find('\n') != at + 1) return Framing::other;
  // Every CR ends a line: a stray one may end the status line early for a lenient parser.
  for (size_t cr = head.find('\r'); cr != std::string::npos; cr = head.find('\r', cr + 1))
    if (cr + 1 >= head.size() || head[cr + 1] != '\n') return Framing::other;
  for (;;) {
    const size_t end = head.find("\r\n", at + 2);
    if (end == std::string::npos) return Framing::other;
    const std::string line = head.substr(at + 2, end - at - 2);
    at = end;
    if (line.empty()) break;
    if (line.find_first_of("\r\n\t") != std::string::npos) return Framing::other;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return Framing::other;
    const std::string name = Lower(line.substr(0, colon));
    if (name.find(' ') != std::string::npos) return Framing::other;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (name == "content-length") {
      if (value.empty() || value.size() > 15 || value.find_first_not_of("0123456789") != std::string::npos)
        return Framing::other;
      ++lengths;
    } else if (name == "transfer-encoding") {
      if (Lower(value) != "chunked") return Framing::other;
      ++codings;
    }
  }
  if (lengths + codings > 1) return Framing::other;
  if (lengths == 1) return Framing::length;
  if (codings == 1) return Framing::chunked;
  return Framing::close;
}

// A strict chunk decoder (no extensions, no trailers): the data when the chunks are whole up to
// the last one; nothing otherwise, with `cut` set when the bytes end inside chunks that were
// strictly well formed so far.
std::optional<std::string> Dechunk(const uint8_t* bytes, size_t n, bool* cut) {
  std::string out;
  size_t at = 0;
  *cut = false;
  for (;;) {
    size_t end = at;
    while (end < n && std::isxdigit(bytes[end])) ++end;
    if (end - at > 8) return std::nullopt;
    if (end == n || end + 1 == n) {
      *cut = end == n || bytes[end] == '\r';
      return std::nullopt;
    }
    if (end == at || bytes[end] != '\r' || bytes[end + 1] != '\n') return std::nullopt;
    const size_t size = std::stoul(std::string(reinterpret_cast<const char*>(bytes + at), end - at), nullptr, 16);
    at = end + 2;
    if (n - at < size + 2) {
      *cut = true;
      return std::nullopt;
    }
    if (bytes[at + size] != '\r' || bytes[at + size + 1] != '\n') return std::nullopt;
    if (size == 0) return out;
    out.append(reinterpret_cast<const char*>(bytes + at), size);
    at += size + 2;
  }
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
    const size_t after = responseSize - head;
    // A head of bare line ends may end before that empty line: its body then starts earlier.
    if (head > bufferSize || size_t(first) > responseSize) std::abort();
    int status = 0;
    uint64_t length = 0;
    if (http_client_status(client, &status) != 0 || http_client_content_length(client, &length) != 0 ||
        http_client_length_known(client) < 0)
      std::abort();
    // The rest of the body, to its end or a failure.
    std::string body(buffer.data(), size_t(first));
    int last = 0;
    for (;;) {
      last = http_client_read(client, buffer.data(), bufferSize);
      if (buffer[bufferSize] != '\x5a' || last > int(bufferSize)) std::abort();
      if (last <= 0) break;
      body.append(buffer.data(), size_t(last));
      if (body.size() > responseSize) std::abort();
    }
    if (last == -2) std::abort();  // the connection ended: there is nothing to wait for
    const bool whole = last == 0;
    const std::string rest(reinterpret_cast<const char*>(response + head), after);
    switch (FramingOf(std::string(reinterpret_cast<const char*>(response), head))) {
      case Framing::length:
        if (http_client_length_known(client) != 1) std::abort();
        if (whole != (after >= length)) std::abort();  // a short body fails, a whole one ends
        if (whole && body != rest.substr(0, size_t(length))) std::abort();
        break;
      case Framing::close:
        if (http_client_length_known(client) != 0 || !whole || body != rest) std::abort();
        break;
      case Framing::chunked: {
        if (http_client_length_known(client) != 0) std::abort();
        bool cut = false;
        const std::optional<std::string> chunks = Dechunk(response + head, after, &cut);
        if (cut && whole) std::abort();  // the last chunk never came
        if (chunks && whole && body != *chunks) std::abort();
        break;
      }
      case Framing::other:
        break;
    }
  }
  close(server);
  http_client_close(client);
  return 0;
}
