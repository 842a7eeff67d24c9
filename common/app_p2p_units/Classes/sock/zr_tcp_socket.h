#pragma once
// TCP socket wrapper of the socket units: options, connect with a time-out, listen and accept,
// whole-buffer send and receive. Results: 0 or a count, -1 failure, -2 time-out / would-block.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zr_tcp_socket {
  int32_t sock;             // -1 when none
  uint8_t bound;            // listening socket bound
  int64_t connect_timeout;  // ms, 0 = no limit
  int64_t accept_timeout;   // ms
  int64_t send_timeout;     // ms, as last given to the socket
  int64_t recv_timeout;     // ms, as last given to the socket
} zr_tcp_socket;

enum { ZR_TCP_TIMEOUT_CONNECT = 0, ZR_TCP_TIMEOUT_SEND = 1, ZR_TCP_TIMEOUT_RECV = 2, ZR_TCP_TIMEOUT_ACCEPT = 3 };

int zr_tcp_create_sock(void);
zr_tcp_socket *zr_tcp_create(void);
// Takes over an accepted socket.
zr_tcp_socket *zr_tcp_attach(int sock);
int zr_tcp_timeout(zr_tcp_socket *tcp, int which, int64_t ms);
int zr_tcp_connect(zr_tcp_socket *tcp, const char *host, uint16_t port);
// Accepted socket, or a negative code; the object gets a fresh socket.
int zr_tcp_listen(zr_tcp_socket *tcp, uint16_t port);
// Ends the connection both ways so that blocked receives return; the handle itself stays
// reserved until zr_tcp_free, so its number cannot be reused under a worker thread.
void zr_tcp_disconnect(zr_tcp_socket *tcp);
void zr_tcp_free(zr_tcp_socket *tcp);
// Bytes available up to `size` without taking them; 0 when the peer closed; -2 time-out.
ssize_t zr_tcp_peek(zr_tcp_socket *tcp, void *buffer, size_t size);
// Waits up to `ms` for the peer to end its side; true when it has (or the socket failed),
// so that bytes a peek still shows are all that will ever come.
bool zr_tcp_wait_end(zr_tcp_socket *tcp, int ms);
// Exactly `size` bytes, or fewer when the peer closed; -1 / -2 when nothing came.
ssize_t zr_tcp_recv_all(zr_tcp_socket *tcp, void *buffer, size_t size);
// All of `length` bytes, or the count sent before a time-out; -1 / -2 when nothing went.
ssize_t zr_tcp_send_all(zr_tcp_socket *tcp, const void *data, size_t length);

#ifdef __cplusplus
}
#endif
