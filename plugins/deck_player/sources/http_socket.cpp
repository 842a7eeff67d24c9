// The TCP socket under the HTTP client: connect with a time-out, send and receive with the socket's
// own time-outs.
#include "http_client.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Allocated with calloc and released with free, so it must stay a plain struct without
// constructors.
struct http_socket {
  int fd;  // -1 none
  int connect_ms, send_ms, recv_ms;
  bool peer_closed;  // a receive met the end of the peer's stream
};

namespace {

// Splits the time as timeval needs it: 1500 ms becomes 1 s and 500000 us. Zero means no time-out
// at all to the system.
int applyTimeout(int fd, int option, int ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : -errno;
}

bool setBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

}  // namespace

http_socket *http_socket_create(void) {
  auto *s = static_cast<http_socket *>(calloc(1, sizeof(http_socket)));
  if (!s) return nullptr;
  s->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->fd < 0) {
    free(s);
    return nullptr;
  }
  // The fields mirror the socket options; http_socket_set_timeout relies on that when it skips an
  // unchanged value.
  s->connect_ms = s->send_ms = s->recv_ms = 5000;
  applyTimeout(s->fd, SO_SNDTIMEO, s->send_ms);
  applyTimeout(s->fd, SO_RCVTIMEO, s->recv_ms);
  return s;
}

// Only the first address found is tried. The IPv4 hint matches the family of the socket made in
// http_socket_create.
int http_socket_connect(http_socket *s, const char *host, const char *port) {
  if (!s || s->fd < 0 || !host || !*host || !port || !*port) return -1;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0 || !found) return -1;
  // Non-blocking for the connect alone: it returns at once with EINPROGRESS, and poll bounds the
  // wait by connect_ms.
  if (!setBlocking(s->fd, false)) {
    freeaddrinfo(found);
    return -1;
  }
  int result = -1;
  if (connect(s->fd, found->ai_addr, found->ai_addrlen) == 0) {
    result = 0;
  } else if (errno == EINPROGRESS) {
    pollfd p = {s->fd, POLLOUT | POLLIN, 0};
    // Zero or a negative value means 10 s here, not an endless wait.
    int wait = s->connect_ms > 0 ? s->connect_ms : 10000;
    int r;
    do {
      r = poll(&p, 1, wait);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      result = -2;
    } else if (r > 0) {
      // poll also wakes for a refused connection, so SO_ERROR decides whether it really stands.
      int error = 0;
      socklen_t size = sizeof error;
      result = getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 ? 0 : -1;
    }
  }
  freeaddrinfo(found);
  // Back to blocking on success and failure alike: the send and receive time-outs work only on a
  // blocking socket.
  setBlocking(s->fd, true);
  return result;
}

int http_socket_send(http_socket *s, const void *bytes, size_t n) {
  if (!s || s->fd < 0 || (!bytes && n)) return -1;
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process.
    ssize_t r = send(s->fd, static_cast<const char *>(bytes) + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
    }
    sent += size_t(r);
  }
  return int(sent);
}

int http_socket_recv(http_socket *s, void *buffer, size_t size) {
  if (!s || s->fd < 0 || !buffer) return -1;
  for (;;) {
    ssize_t r = recv(s->fd, buffer, size, 0);
    if (r > 0) return int(r);
    if (r == 0) {
      // The caller gets -1 as for a failure; this flag is how http_client_read tells an orderly
      // end from one.
      s->peer_closed = true;
      return -1;  // the peer closed the connection
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
}

// The connect time-out is just stored for the next connect; the other two reach the open socket at
// once.
int http_socket_set_timeout(http_socket *s, int kind, int ms) {
  if (!s) return -1;
  switch (kind) {
    case HTTP_SOCKET_TIMEOUT_CONNECT:
      s->connect_ms = ms;
      return 0;
    case HTTP_SOCKET_TIMEOUT_SEND:
      if (ms == s->send_ms) return 0;
      s->send_ms = ms;
      return s->fd >= 0 ? applyTimeout(s->fd, SO_SNDTIMEO, ms) : 0;
    case HTTP_SOCKET_TIMEOUT_RECV:
      if (ms == s->recv_ms) return 0;
      s->recv_ms = ms;
      return s->fd >= 0 ? applyTimeout(s->fd, SO_RCVTIMEO, ms) : 0;
    default:
      return -1;
  }
}

void http_socket_shutdown(http_socket *s) {
  // Shutting both directions wakes a blocked receive, while the descriptor number stays taken
  // until http_socket_close.
  if (s && s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
}

void http_socket_close(http_socket *s) {
  if (s && s->fd >= 0) {
    close(s->fd);
    // Makes a second close harmless and lets the other calls see that there is no descriptor.
    s->fd = -1;
  }
}

void http_socket_destroy(http_socket *s) {
  if (!s) return;
  http_socket_close(s);
  free(s);
}

int http_socket_peer_closed(const http_socket *s) { return s && s->peer_closed ? 1 : 0; }
