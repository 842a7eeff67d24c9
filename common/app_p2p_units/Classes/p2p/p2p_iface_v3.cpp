// Version 3: a direct TCP link to the camera through the socket units (transport kind 3).
#include "p2p/p2p_api.h"

#include "p2p/p2p_config.h"
#include "sock/zr_conn.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

// Sessions handed out are ids of live links, not connection addresses: a call that races with a
// close finds no link (-11) instead of a freed connection, and a stale id never reaches a newer
// connection. Close waits until calls in flight on the link have left it.
typedef struct V3Link {
  // Ids count up from 1 under g_links_mutex and are not reused. 0 is never issued, which lets
  // link_add return 0 for a failure.
  int64_t id;
  zr_conn *conn;
  // Calls now between link_use and link_done. While it is above 0 the record and its connection
  // must not be freed.
  int users;
  // Set by link_close under the mutex. From then on link_use refuses the link although it is still
  // in the list.
  int closing;
  struct V3Link *next;
} V3Link;

// Guards the list, the id counter and the users and closing fields of the links. It is not held
// during connection I/O, so a slow read on one link does not block calls on another.
static pthread_mutex_t g_links_mutex = PTHREAD_MUTEX_INITIALIZER;
// One condition serves all links, so it is broadcast and a waiting closer tests its own link's
// count again.
static pthread_cond_t g_links_idle = PTHREAD_COND_INITIALIZER;
static V3Link *g_links = NULL;
static int64_t g_next_link = 1;

// Takes the connection over only on success. When it returns 0 the caller still owns the
// connection, and open_link closes it.
static int64_t link_add(zr_conn *conn) {
  V3Link *link = (V3Link *)calloc(1, sizeof(V3Link));
  if (link == NULL) return 0;
  pthread_mutex_lock(&g_links_mutex);
  link->id = g_next_link++;
  link->conn = conn;
  link->next = g_links;
  g_links = link;
  // Copied while the mutex is held, since after the unlock the record may be touched only by a
  // call that is counted in users.
  int64_t id = link->id;
  pthread_mutex_unlock(&g_links_mutex);
  return id;
}

// A link returned here has counted the caller as a user, to be given back with link_done. An
// unknown id, a removed link and a closing link all give NULL, which callers report as -11.
static V3Link *link_use(int64_t session) {
  pthread_mutex_lock(&g_links_mutex);
  V3Link *link = g_links;
  while (link != NULL && link->id != session) link = link->next;
  if (link != NULL && link->closing) link = NULL;
  if (link != NULL) link->users += 1;
  pthread_mutex_unlock(&g_links_mutex);
  return link;
}

// The caller must not touch the link after this: the last user to leave lets link_close free it.
static void link_done(V3Link *link) {
  pthread_mutex_lock(&g_links_mutex);
  link->users -= 1;
  if (link->users == 0) pthread_cond_broadcast(&g_links_idle);
  pthread_mutex_unlock(&g_links_mutex);
}

static int link_close(int64_t session) {
  V3Link *link = link_use(session);
  if (link == NULL) return -11;
  pthread_mutex_lock(&g_links_mutex);
  // Set before the disconnect, so that no new call can start to wait on a link whose waiters are
  // just being woken.
  link->closing = 1;
  pthread_mutex_unlock(&g_links_mutex);
  // Wakes whoever waits on the link's pipes; they leave with the closing code.
  link->conn->entry->ops->disconnect(link->conn->socket);
  pthread_mutex_lock(&g_links_mutex);
  // The closer gives back its own count by hand rather than through link_done, because the mutex
  // is needed straight on for the wait and the unlinking. With two calls in flight users goes from
  // 3 to 2, and the wait ends once both have left.
  link->users -= 1;
  while (link->users > 0) pthread_cond_wait(&g_links_idle, &g_links_mutex);
  // Walks the pointers that lead to the links, so removing the first link needs no special case.
  for (V3Link **at = &g_links; *at != NULL; at = &(*at)->next) {
    if (*at == link) {
      *at = link->next;
      break;
    }
  }
  pthread_mutex_unlock(&g_links_mutex);
  // Runs without the mutex, so a slow close does not hold up calls on other links.
  int result = zr_conn_close(link->conn);
  free(link);
  return result;
}

// "host:port": host of at most 63 characters up to the first colon, port 1..65535.
static bool parse_address(const char *text, char host[64], uint16_t *port) {
  if (text == NULL) return false;
  const char *colon = strchr(text, ':');
  // 63 characters leave room for the terminator in host[64]. ":80" is refused for its empty host.
  if (colon == NULL || colon == text || colon - text > 63) return false;
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text] = '\0';
  const char *digits = colon + 1;
  if (*digits == '\0') return false;
  unsigned long value = 0;
  for (const char *c = digits; *c != '\0'; ++c) {
    // Testing the value before the next digit is added keeps it at 655359 or less, so a long run
    // of digits cannot overflow it. "99999" passes the loop and is refused by the range test after
    // it.
    if (*c < '0' || *c > '9' || value > 65535) return false;
    value = value * 10 + (unsigned long)(*c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = (uint16_t)value;
  return true;
}

static int64_t connect_timeout_ms(uint8_t connectType) {
  // Read as signed, types 128 to 255 turn negative and get the default of 5000. Otherwise the
  // lowest bit is dropped: 2 and 3 give 1000, 7 gives 3000, 127 gives 63000.
  int8_t type = (int8_t)connectType;
  return type >= 2 ? (int64_t)(type >> 1) * 1000 : 5000;
}

static int32_t GetAPIVersion_V3(void) { return 1; }
static int32_t Initialize_V3(void) { return zr_kind_state(ZR_KIND_SOCKET) == 0 ? 0 : -1; }
static int32_t DeInitialize_V3(void) { return 0; }
static int32_t NetworkDetect_V3(p2p_net_info *, uint16_t) { return -5; }
static int32_t NetworkDetectByServer_V3(p2p_net_info *, uint16_t, const char *) { return -5; }
static int32_t QueryDID_V3(const char *, char *, int32_t) { return -5; }
static int32_t Share_Bandwidth_V3(char) { return -5; }
static int32_t LoginStatus_Check_V3(char *) { return -5; }
static int32_t Check_V3(int64_t, p2p_session_info *) { return -5; }

// The host part must parse but is not used; only the port reaches zr_conn_listen.
static int32_t Listen_V3(const char *, uint32_t timeoutMs, uint16_t, char, const char *address) {
  char host[64];
  uint16_t port = 0;
  if (!parse_address(address, host, &port)) return -21;
  zr_conn *conn = NULL;
  int result = zr_conn_listen(ZR_KIND_SOCKET, timeoutMs, port, &conn);
  if (result == -2) return -3;
  if (result == 0) zr_conn_close(conn);  // nothing takes an accepted connection over in this program
  return result;
}

// Takes no session and releases the whole socket kind. It fills both break entries of the table,
// for listening and for connecting.
static int32_t Break_V3(void) {
  zr_kind_release(ZR_KIND_SOCKET);
  return 0;
}

// Writes *connection only on success. A -2 from the units becomes -3, as in the read and write
// calls, and any other failure becomes -5.
static int32_t open_link(const char *host, uint16_t port, uint8_t connectType, int64_t *connection) {
  zr_address address = {host, port};
  zr_conn *conn = NULL;
  int result = zr_conn_open(ZR_KIND_SOCKET, connect_timeout_ms(connectType), &address, &conn);
  if (result < 0) return result == -2 ? -3 : -5;
  int64_t id = link_add(conn);
  if (id == 0) {
    zr_conn_close(conn);
    return -5;
  }
  if (connection != NULL) *connection = id;
  return 0;
}

// The id and the port argument are ignored: the address comes from the configuration.
static int32_t Connect_V3(const char *, uint8_t connectType, uint16_t, int64_t *connection) {
  const p2p_config *config = p2p_config_get();
  return open_link(config->direct_host, config->direct_port, connectType, connection);
}

static int32_t ConnectByServer_V3(const char *, uint8_t connectType, uint16_t, const char *serverParam,
                                  int64_t *connection, const char *) {
  if (serverParam == NULL) return -5;
  char host[64];
  uint16_t port = 0;
  if (!parse_address(serverParam, host, &port)) return -21;
  int32_t result = open_link(host, port, connectType, connection);
  // Any failure of open_link releases the socket kind here, a lack of memory for the link record
  // included. Connect_V3 does not do this.
  if (result < 0) zr_kind_release(ZR_KIND_SOCKET);
  return result;
}

static int32_t Close_V3(int64_t session) { return link_close(session); }

static int32_t Write_V3(int64_t session, uint8_t channel, const void *data, int32_t length) {
  if (length < 0) return -5;
  V3Link *link = link_use(session);
  if (link == NULL) return -11;
  ssize_t result = zr_conn_write(link->conn, channel, data, (size_t)length, 10000);
  link_done(link);
  return result == -2 ? -3 : (int32_t)result;
}

// *length is the buffer's capacity on entry and the bytes read on return. Success returns 0, not
// the count, and later failures set *length to 0.
static int32_t Read_V3(int64_t session, uint8_t channel, void *buffer, int32_t *length, uint32_t timeoutMs) {
  if (length == NULL || *length < 0) return -5;
  V3Link *link = link_use(session);
  if (link == NULL) {
    *length = 0;
    return -11;
  }
  ssize_t result = zr_conn_read(link->conn, channel, buffer, (size_t)*length, timeoutMs);
  link_done(link);
  if (result < 0) {
    *length = 0;
    return result == -2 ? -3 : (int32_t)result;
  }
  *length = (int32_t)result;
  return 0;
}

// Both sizes are written only on success, and either pointer may be null.
static int32_t Check_Buffer_V3(int64_t session, uint8_t channel, uint32_t *writeSize, uint32_t *readSize) {
  V3Link *link = link_use(session);
  if (link == NULL) return -11;
  size_t in = 0, out = 0;
  int result = zr_conn_check(link->conn, channel, &in, &out);
  link_done(link);
  if (result == 0) {
    if (readSize != NULL) *readSize = (uint32_t)in;
    if (writeSize != NULL) *writeSize = (uint32_t)out;
  }
  return result;
}

static int16_t CheckConnectMode_V3(int64_t) { return 3; }

// Entries go by position, so their order must match p2pIfaceVtable. The last one, which version 4
// fills with its asynchronous connect, is NULL here.
const p2pIfaceVtable p2pIfaceVtable_V3 = {
    3,
    GetAPIVersion_V3,
    Initialize_V3,
    DeInitialize_V3,
    NetworkDetect_V3,
    NetworkDetectByServer_V3,
    QueryDID_V3,
    Share_Bandwidth_V3,
    Listen_V3,
    Break_V3,
    LoginStatus_Check_V3,
    Connect_V3,
    ConnectByServer_V3,
    Break_V3,
    Check_V3,
    Close_V3,
    Close_V3,
    Write_V3,
    Read_V3,
    Check_Buffer_V3,
    CheckConnectMode_V3,
    NULL,
};
