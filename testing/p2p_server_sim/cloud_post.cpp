/*
 * Extracts the port from a loopback origin and sends single JSON POSTs to such a port over a new
 * blocking connection each time. Both functions report failure as 0, which is neither a usable
 * port nor an HTTP status, so callers need only one test.
 */
#include "cloud_post.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace sim {

int cloudPort(const std::string &origin) {
  const std::string head = "http://127.0.0.1:";
  if (origin.rfind(head, 0) != 0) return 0;
  const std::string rest = origin.substr(head.size());
  char *end = nullptr;
  const long port = std::strtol(rest.c_str(), &end, 10);
  // "8080" and "8080/x" give 8080; "", "8080x", "0" and "70000" give 0.
  if (end == rest.c_str() || (*end != '\0' && *end != '/') || port <= 0 || port > 65535) return 0;
  return int(port);
}

int postToCloud(int port, const std::string &path, const std::string &body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
  if (ok) {
    const std::string request = "POST " + path +
                                " HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
    // would end the process.
    ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  }
  std::string reply;
  char buf[512];
  // Reading goes on until the peer closes, as is usual after an HTTP/1.0 reply, or until a receive
  // fails or times out.
  ssize_t n = 0;
  while (ok && (n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
  close(fd);
  // "HTTP/1.x NNN ..."
  if (reply.size() < 12 || reply.rfind("HTTP/1.", 0) != 0 || reply[8] != ' ') return 0;
  const int status = std::atoi(reply.substr(9, 3).c_str());
  return status >= 100 && status <= 599 ? status : 0;
}

}  // namespace sim
