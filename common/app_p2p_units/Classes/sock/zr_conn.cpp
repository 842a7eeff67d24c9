/*
 * Routes connection calls to a socket implementation picked by kind number. Opening finds the
 * kind's table entry, creates a socket through its operations and stores both in a handle; later
 * calls go through that entry without another lookup. The handle owns its socket until
 * zr_conn_close, which frees both. Table entries are static, so the pointers that handles keep to
 * them stay valid.
 */
#include "sock/zr_conn.h"

#include "sock/zr_socket.h"

#include <stdlib.h>

static void *kind3_create(void) {
  static const uint32_t sizes[3] = {131072, 1048576, 1048576};
  return zr_socket_create(3, sizes);
}

// These adapters give each function the exact void pointer signature of the table; calling through
// a pointer of another function type would be undefined.
static int kind3_listen(void *shared, uint16_t port, int64_t timeoutMs, void **out) {
  return zr_socket_listen((zr_socket *)shared, port, timeoutMs, (zr_socket **)out);
}

static int kind3_connect(void *sock, const char *host, uint16_t port, int64_t timeoutMs) {
  return zr_socket_connect((zr_socket *)sock, host, port, timeoutMs);
}

static ssize_t kind3_write(void *sock, uint8_t channel, const void *data, size_t length, int64_t timeoutMs) {
  return zr_socket_write((zr_socket *)sock, channel, data, length, timeoutMs);
}

static ssize_t kind3_read(void *sock, uint8_t channel, void *buffer, size_t length, int64_t timeoutMs) {
  return zr_socket_read((zr_socket *)sock, channel, buffer, length, timeoutMs);
}

static int kind3_check(void *sock, uint8_t channel, size_t *inBytes, size_t *outBytes) {
  return zr_socket_check_buffer((zr_socket *)sock, channel, inBytes, outBytes);
}

static int kind3_disconnect(void *sock) { return zr_socket_disconnect((zr_socket *)sock); }

static void kind3_free(void *sock) { zr_socket_free((zr_socket *)sock); }

// The initializer is positional, so its order must match the fields of zr_kind_ops.
static const zr_kind_ops kKind3Ops = {kind3_create, kind3_listen, kind3_connect,    kind3_write,
                                      kind3_read,   kind3_check,  kind3_disconnect, kind3_free};

// Not const, because zr_kind_release clears the shared pointer.
static zr_kind_entry g_kinds[2] = {
    {ZR_KIND_SOCKET, NULL, &kKind3Ops},
    {0, NULL, NULL},
};

static zr_kind_entry *kind_entry(int kind) {
  for (size_t i = 0; i < sizeof g_kinds / sizeof g_kinds[0]; ++i) {
    // The ops test keeps kind 0 from matching the empty entry, whose null ops the callers would
    // then dereference.
    if (g_kinds[i].ops != NULL && g_kinds[i].kind == kind) return &g_kinds[i];
  }
  return NULL;
}

// Kind 3 gives 0 and kind 2 gives -2; -1 needs a table entry whose kind is neither 1 nor 3.
int zr_kind_state(int kind) {
  if (kind_entry(kind) == NULL) return -2;
  return (kind == 1 || kind == 3) ? 0 : -1;
}

int zr_conn_open(int kind, int64_t timeoutMs, const zr_address *address, zr_conn **out) {
  // Cleared before any check, so every failure with a valid out leaves a null handle.
  if (out != NULL) *out = NULL;
  zr_kind_entry *entry = kind_entry(kind);
  if (entry == NULL || address == NULL || out == NULL) return -1;
  zr_conn *conn = (zr_conn *)calloc(1, sizeof(zr_conn));
  if (conn == NULL) return -1;
  conn->kind = kind;
  conn->entry = entry;
  conn->socket = entry->ops->create();
  if (conn->socket == NULL) {
    free(conn);
    return -1;
  }
  int result = entry->ops->connect(conn->socket, address->host, address->port, timeoutMs);
  if (result < 0) {
    // The socket object exists even though the connect failed, so it is disconnected and freed
    // before the handle that points to it.
    entry->ops->disconnect(conn->socket);
    entry->ops->free(conn->socket);
    free(conn);
    // Only -2 keeps its meaning for the caller; other negative codes become -1.
    return result == -2 ? -2 : -1;
  }
  *out = conn;
  return 0;
}

int zr_conn_listen(int kind, int64_t timeoutMs, uint16_t port, zr_conn **out) {
  if (out != NULL) *out = NULL;
  zr_kind_entry *entry = kind_entry(kind);
  if (entry == NULL || out == NULL || entry->shared == NULL) return -1;
  // Allocating the handle before accepting means that running out of memory can't strand an
  // accepted connection.
  zr_conn *conn = (zr_conn *)calloc(1, sizeof(zr_conn));
  if (conn == NULL) return -1;
  void *accepted = NULL;
  int result = entry->ops->listen(entry->shared, port, timeoutMs, &accepted);
  if (result < 0) {
    free(conn);
    // Unlike zr_conn_open, this passes the negative code on unchanged.
    return result;
  }
  conn->socket = accepted;
  conn->kind = kind;
  conn->entry = entry;
  *out = conn;
  return 0;
}

// The handle is gone after this call even when the result is negative, so it must not be closed
// again. A socket that is the kind's shared object is only disconnected; zr_kind_release frees it.
int zr_conn_close(zr_conn *conn) {
  if (conn == NULL || conn->entry == NULL) return -1;
  int result = conn->entry->ops->disconnect(conn->socket);
  // The free waits for the socket's worker threads, so no fixed pause is needed here.
  if (conn->socket != conn->entry->shared) conn->entry->ops->free(conn->socket);
  free(conn);
  return result;
}

ssize_t zr_conn_read(zr_conn *conn, uint8_t channel, void *buffer, size_t length, int64_t timeoutMs) {
  if (conn == NULL || conn->entry == NULL) return -1;
  // Counts and negative codes come back as the socket gave them; -1 is added here for a null
  // handle or one without an entry.
  return conn->entry->ops->read(conn->socket, channel, buffer, length, timeoutMs);
}

ssize_t zr_conn_write(zr_conn *conn, uint8_t channel, const void *data, size_t length, int64_t timeoutMs) {
  if (conn == NULL || conn->entry == NULL) return -1;
  return conn->entry->ops->write(conn->socket, channel, data, length, timeoutMs);
}

int zr_conn_check(zr_conn *conn, uint8_t channel, size_t *inBytes, size_t *outBytes) {
  if (conn == NULL || conn->entry == NULL) return -1;
  return conn->entry->ops->check_buffer(conn->socket, channel, inBytes, outBytes);
}

void zr_kind_release(int kind) {
  if (kind != 1 && kind != 3) return;
  zr_kind_entry *entry = kind_entry(kind);
  if (entry == NULL || entry->shared == NULL) return;
  entry->ops->free(entry->shared);
  // Clearing the pointer makes a second release do nothing and makes zr_conn_listen refuse this
  // kind.
  entry->shared = NULL;
}
