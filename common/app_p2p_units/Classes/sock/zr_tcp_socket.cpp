/*
 * Wraps one IPv4 stream socket and turns errno into the two negative codes its callers test.
 * Connect and accept are bounded by poll with limits kept in the object, while send and receive
 * rely on time-outs stored in the socket itself, so a replaced socket has to be given them again.
 * A listening object hands out the accepted socket and then holds a new, unbound one. The peek,
 * end and receive functions are meant to be used together: look first, take only when everything
 * is there.
 */
#include "sock/zr_tcp_socket.h"

#include "sock/units_log.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static const char *const kFile = "zr_tcp_socket";

// -2 tells the caller that trying again makes sense, -1 that it does not.
static int socket_error_code(int err) {
  return (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINPROGRESS) ? -2 : -1;
}

static int set_int_option(int sock, int level, int name, int value) {
  return setsockopt(sock, level, name, &value, sizeof value);
}

// An idle connection to a vanished peer fails after about idleSeconds + 3 * 2 seconds: 11 for a
// socket made here, 16 for an accepted one.
static void set_keepalive(int sock, int idleSeconds) {
  set_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(sock, IPPROTO_TCP, TCP_KEEPCNT, 3);
  set_int_option(sock, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds);
  set_int_option(sock, IPPROTO_TCP, TCP_KEEPINTVL, 2);
}

// The remainder goes into microseconds, which must stay below one million: 1500 gives 1 s and
// 500000 us. 0 switches the time-out off.
static int set_time_option(int sock, int name, int64_t ms) {
  struct timeval tv;
  tv.tv_sec = (time_t)(ms / 1000);
  tv.tv_usec = (suseconds_t)((ms % 1000) * 1000);
  return setsockopt(sock, SOL_SOCKET, name, &tv, sizeof tv);
}

static int set_blocking(int sock, bool blocking) {
  // The present flags are read first so that only O_NONBLOCK changes.
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return -1;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(sock, F_SETFL, flags);
}

// A refused option is only logged and the socket is still returned.
int zr_tcp_create_sock(void) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  int ret = set_int_option(sock, IPPROTO_TCP, TCP_NODELAY, 1);
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "TCP", kFile, "setsockopt:%d TCP_NODELAY ret:%d", sock, ret);
  // Bypasses the routing table's gateways, so only hosts on a directly attached network can be
  // reached.
  ret = set_int_option(sock, SOL_SOCKET, SO_DONTROUTE, 1);
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "TCP", kFile, "setsockopt:%d SO_DONTROUTE ret:%d", sock, ret);
  // Set before any connect or listen, because the receive window's scaling is agreed in the
  // handshake.
  ret = set_int_option(sock, SOL_SOCKET, SO_RCVBUF, 524288);
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "TCP", kFile, "setsockopt:%d SO_RCVBUF ret:%d", sock, ret);
  set_keepalive(sock, 5);
  return sock;
}

static zr_tcp_socket *tcp_object(int sock, int64_t acceptTimeout) {
  zr_tcp_socket *tcp = (zr_tcp_socket *)calloc(1, sizeof(zr_tcp_socket));
  // `sock` is left open on failure: closing it remains the caller's duty.
  if (tcp == NULL) return NULL;
  tcp->sock = sock;
  tcp->connect_timeout = 10000;
  tcp->accept_timeout = acceptTimeout;
  tcp->send_timeout = 5000;
  tcp->recv_timeout = 5000;
  if (sock >= 0) {
    set_time_option(sock, SO_SNDTIMEO, tcp->send_timeout);
    set_time_option(sock, SO_RCVTIMEO, tcp->recv_timeout);
  }
  return tcp;
}

zr_tcp_socket *zr_tcp_create(void) {
  int sock = zr_tcp_create_sock();
  if (sock < 0) return NULL;
  zr_tcp_socket *tcp = tcp_object(sock, 0);
  if (tcp == NULL) close(sock);
  return tcp;
}

zr_tcp_socket *zr_tcp_attach(int sock) {
  if (sock < 0) return NULL;
  set_int_option(sock, IPPROTO_TCP, TCP_NODELAY, 1);
  set_keepalive(sock, 10);
  return tcp_object(sock, 10000);
}

int zr_tcp_timeout(zr_tcp_socket *tcp, int which, int64_t ms) {
  if (tcp == NULL || ms < 0) return -1;
  switch (which) {
    case ZR_TCP_TIMEOUT_CONNECT:
      tcp->connect_timeout = ms;
      return 0;
    case ZR_TCP_TIMEOUT_ACCEPT:
      tcp->accept_timeout = ms;
      return 0;
    case ZR_TCP_TIMEOUT_SEND:
      // The field follows the socket: it changes only after the option was accepted, so an equal
      // value needs no system call.
      if (ms != tcp->send_timeout) {
        if (tcp->sock >= 0 && set_time_option(tcp->sock, SO_SNDTIMEO, ms) != 0) return -1;
        tcp->send_timeout = ms;
      }
      return 0;
    case ZR_TCP_TIMEOUT_RECV:
      if (ms != tcp->recv_timeout) {
        if (tcp->sock >= 0 && set_time_option(tcp->sock, SO_RCVTIMEO, ms) != 0) return -1;
        tcp->recv_timeout = ms;
      }
      return 0;
    default:
      return -1;
  }
}

static int wait_ready(int sock, short events, int64_t timeoutMs) {
  struct pollfd pfd;
  pfd.fd = sock;
  pfd.events = events;
  pfd.revents = 0;
  for (;;) {
    // poll takes -1 for no limit, while the fields of this object use 0 for it.
    int rc = poll(&pfd, 1, timeoutMs == 0 ? -1 : (int)timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

int zr_tcp_connect(zr_tcp_socket *tcp, const char *host, uint16_t port) {
  if (tcp == NULL || host == NULL || host[0] == '\0' || port == 0) return -1;
  // Covers an object whose replacement socket could not be made after an accept.
  if (tcp->sock < 0) {
    tcp->sock = zr_tcp_create_sock();
    UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "NATIVE", kFile, "create:%d", tcp->sock);
    if (tcp->sock < 0) return -1;
    set_time_option(tcp->sock, SO_SNDTIMEO, tcp->send_timeout);
    set_time_option(tcp->sock, SO_RCVTIMEO, tcp->recv_timeout);
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  int result = -1;
  int err = 0;
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    err = EINVAL;
  } else if (set_blocking(tcp->sock, false) != 0) {
    err = errno;
  } else if (connect(tcp->sock, (struct sockaddr *)&addr, sizeof addr) == 0) {
    set_blocking(tcp->sock, true);
    return 0;
  } else if (errno != EINPROGRESS) {
    err = errno;
  } else {
    int ready = wait_ready(tcp->sock, POLLIN | POLLOUT, tcp->connect_timeout);
    if (ready == 0) return -2;  // the socket stays open
    if (ready < 0) {
      err = errno;
    } else {
      socklen_t len = sizeof err;
      // The socket becomes ready after a refused connection as well; only SO_ERROR tells the two
      // apart.
      if (getsockopt(tcp->sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) {
        // Back to blocking, as the send and receive time-outs have no effect on a non-blocking
        // socket.
        set_blocking(tcp->sock, true);
        return 0;
      }
    }
  }
  UNITS_LOG(ZR_LOG_LEVEL_ERROR, "NATIVE", kFile, "sock:[%d] failed:[%d] %s", tcp->sock, result, strerror(err));
  return result;
}

int zr_tcp_listen(zr_tcp_socket *tcp, uint16_t port) {
  if (tcp == NULL || tcp->sock < 0) return -1;
  // After a time-out the socket stays bound, and a second bind would fail, so the next call goes
  // straight to listen.
  if (!tcp->bound) {
    // Lets the port be bound again while earlier connections on it are still in TIME_WAIT.
    set_int_option(tcp->sock, SOL_SOCKET, SO_REUSEADDR, 1);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(tcp->sock, (struct sockaddr *)&addr, sizeof addr) != 0) {
      int err = errno;
      UNITS_LOG(ZR_LOG_LEVEL_ERROR, "NATIVE", kFile, "sock:[%d] failed:[%d] %s", tcp->sock, -1, strerror(err));
      return -1;
    }
    tcp->bound = 1;
  }
  if (listen(tcp->sock, 1) != 0) return socket_error_code(errno);
  int ready = wait_ready(tcp->sock, POLLIN, tcp->accept_timeout);
  if (ready == 0) return -2;
  if (ready < 0) return -1;
  int accepted = accept4(tcp->sock, NULL, NULL, SOCK_CLOEXEC);
  if (accepted < 0) return socket_error_code(errno);
  int old = tcp->sock;
  // One connection per call: the listening socket goes, and with `bound` cleared the next call
  // binds the fresh one.
  close(old);
  tcp->sock = zr_tcp_create_sock();
  tcp->bound = 0;
  if (tcp->sock >= 0) {
    set_time_option(tcp->sock, SO_SNDTIMEO, tcp->send_timeout);
    set_time_option(tcp->sock, SO_RCVTIMEO, tcp->recv_timeout);
  }
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "NATIVE", kFile, "close sock:%d create:%d", old, tcp->sock);
  return accepted;
}

void zr_tcp_disconnect(zr_tcp_socket *tcp) {
  if (tcp != NULL && tcp->sock >= 0) shutdown(tcp->sock, SHUT_RDWR);
}

// Closing gives the handle's number back to the system, so no thread may still be using the
// socket.
void zr_tcp_free(zr_tcp_socket *tcp) {
  if (tcp == NULL) return;
  if (tcp->sock >= 0) {
    close(tcp->sock);
    UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "NATIVE", kFile, "sock:%d", tcp->sock);
  }
  free(tcp);
}

ssize_t zr_tcp_peek(zr_tcp_socket *tcp, void *buffer, size_t size) {
  for (;;) {
    // MSG_PEEK leaves the bytes queued, so the next peek or receive starts with the same ones.
    ssize_t n = recv(tcp->sock, buffer, size, MSG_PEEK);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return socket_error_code(errno);
  }
}

bool zr_tcp_wait_end(zr_tcp_socket *tcp, int ms) {
  // Only the end is waited for: the bytes already there would wake every poll at once.
  struct pollfd pfd = {tcp->sock, POLLRDHUP, 0};
  int n;
  do {
    n = poll(&pfd, 1, ms);
  } while (n < 0 && errno == EINTR);
  // A failed poll counts as the end, which keeps the caller from waiting on a broken socket.
  if (n < 0) return true;
  return (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

ssize_t zr_tcp_recv_all(zr_tcp_socket *tcp, void *buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = recv(tcp->sock, (uint8_t *)buffer + got, size - got, 0);
    if (n > 0) {
      got += (size_t)n;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // An error after some bytes is not reported as such: the caller sees a count below `size`.
    if (got == 0) return socket_error_code(errno);
    break;
  }
  return (ssize_t)got;
}

ssize_t zr_tcp_send_all(zr_tcp_socket *tcp, const void *data, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the process.
    ssize_t n = send(tcp->sock, (const uint8_t *)data + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only when nothing went out is a code returned; a partial count tells the caller that the
    // stream was cut mid-packet.
    if (sent == 0) return n < 0 ? socket_error_code(errno) : -1;
    break;
  }
  return (ssize_t)sent;
}
