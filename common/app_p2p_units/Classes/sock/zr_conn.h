#pragma once
// Transport-kind layer: a table of socket kinds with their operations. This program has one kind,
// 3, the multiplexed TCP socket with 3 channels (0: 128 KiB, 1 and 2: 1 MiB).
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZR_KIND_SOCKET = 3 };

typedef struct zr_kind_ops {
  void *(*create)(void);
  int (*listen)(void *shared, uint16_t port, int64_t timeoutMs, void **out);
  int (*connect)(void *sock, const char *host, uint16_t port, int64_t timeoutMs);
  ssize_t (*write)(void *sock, uint8_t channel, const void *data, size_t length, int64_t timeoutMs);
  ssize_t (*read)(void *sock, uint8_t channel, void *buffer, size_t length, int64_t timeoutMs);
  int (*check_buffer)(void *sock, uint8_t channel, size_t *inBytes, size_t *outBytes);
  int (*disconnect)(void *sock);
  void (*free)(void *sock);
} zr_kind_ops;

typedef struct zr_kind_entry {
  int32_t kind;            // 0 for an empty entry
  void *shared;            // listening socket object; empty in this program
  const zr_kind_ops *ops;  // null for an empty entry
} zr_kind_entry;

// Connection handle, kept by the direct-socket backend as its session.
typedef struct zr_conn {
  void *socket;
  int32_t kind;
  zr_kind_entry *entry;
} zr_conn;

typedef struct zr_address {
  const char *host;  // dotted IPv4
  uint16_t port;
} zr_address;

// 0 when the kind is 1 or 3 and in the table, -2 when absent or empty, -1 otherwise.
int zr_kind_state(int kind);
// Creates and connects a socket object of `kind`. 0 and *out on success; -1 / -2 otherwise.
int zr_conn_open(int kind, int64_t timeoutMs, const zr_address *address, zr_conn **out);
// Accepts one connection on the kind's shared listening object. 0 and *out, or a negative code
// (-1 here: no kind has a shared object).
int zr_conn_listen(int kind, int64_t timeoutMs, uint16_t port, zr_conn **out);
// Disconnects, waits for the socket's workers and frees the connection.
int zr_conn_close(zr_conn *conn);
ssize_t zr_conn_read(zr_conn *conn, uint8_t channel, void *buffer, size_t length, int64_t timeoutMs);
ssize_t zr_conn_write(zr_conn *conn, uint8_t channel, const void *data, size_t length, int64_t timeoutMs);
int zr_conn_check(zr_conn *conn, uint8_t channel, size_t *inBytes, size_t *outBytes);
// Frees the kind's shared object when set (kinds 1 and 3).
void zr_kind_release(int kind);

#ifdef __cplusplus
}
#endif
