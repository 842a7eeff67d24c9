/*
 * Builds the text requests sent to a camera and writes them on the command channel, each behind an
 * 8-byte header. Login stores the user and password in the client, then sends a status request
 * through the CGI writer, which appends the stored and the fallback credentials. The NVR writer
 * sends its text as given. Both end in client_write_command, where the probe filter, the
 * connection check and the length limit apply. Stored credentials are guarded by the client's
 * lock, and a separate command lock keeps each header next to its text.
 */
#include "client/client_io.h"

#include "client/client_connect.h"
#include "client/client_internal.h"
#include "p2p/p2p_config.h"

#include <stdlib.h>
#include <string.h>

static const char *const kFile = "client_cgi";

enum { COMMAND_MAGIC = 0x0A01, COMMAND_HEADER_SIZE = 8, PROBE_TEXT_MAX = 4096, COMMAND_TEXT_MAX = 65535 };

// True only when the pair's key occurs exactly once in the query and with exactly that value. For
// "command=0" the key part is 8 characters and the pair 9, so "command=01" (10) fails, and so does
// a repeated "command=0". A pair without "=" never matches.
bool query_has_exact_pair(const char *query, const char *pair) {
  if (query == NULL || pair == NULL) return false;
  const char *eq = strchr(pair, '=');
  if (eq == NULL) return false;
  size_t keyLen = (size_t)(eq - pair) + 1;  // key and "="
  size_t pairLen = strlen(pair);
  int count = 0;
  const char *item = query;
  for (;;) {
    const char *end = strchr(item, '&');
    size_t itemLen = end != NULL ? (size_t)(end - item) : strlen(item);
    if (itemLen >= keyLen && strncmp(item, pair, keyLen) == 0) {
      if (++count > 1) return false;
      if (itemLen != pairLen || strncmp(item, pair, pairLen) != 0) return false;
    }
    // The last item has no "&" after it; an empty item, as a trailing "&" leaves, is shorter than
    // the key and is passed over.
    if (end == NULL) break;
    item = end + 1;
  }
  return count == 1;
}

static bool starts_with(const char *text, size_t len, const char *prefix) {
  size_t n = strlen(prefix);
  return len >= n && memcmp(text, prefix, n) == 0;
}

// While the probe is armed only status requests may go out.
static bool probe_allows(const char *text, unsigned len) {
  if (len < 1 || len > PROBE_TEXT_MAX) return false;
  // Refusing NUL bytes here also means the query copied below, which is read as a C string, is
  // checked to its end.
  for (unsigned i = 0; i < len; ++i) {
    if (text[i] == '\0' || text[i] == '\r' || text[i] == '\n') return false;
  }
  // The CGI writer puts "GET /" before its text and the NVR writer does not, so both forms are
  // compared without it.
  if (starts_with(text, len, "GET /")) {
    text += 5;
    len -= 5;
  }
  if (starts_with(text, len, "get_status.cgi?")) return true;
  static const char kTrans[] = "trans_cmd_string.cgi?";
  if (!starts_with(text, len, kTrans)) return false;
  size_t prefix = sizeof kTrans - 1;
  char query[PROBE_TEXT_MAX + 1];
  memcpy(query, text + prefix, len - prefix);
  query[len - prefix] = '\0';
  return query_has_exact_pair(query, "command=0") &&
         (query_has_exact_pair(query, "cmd=8000") || query_has_exact_pair(query, "cmd=2138"));
}

// Asked before a request buffer is allocated and again before the write, as the connection may
// have dropped in between.
static bool request_ready(PeerClient *client) {
  if (!client_has_iface(client)) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld error", client_handle(client));
    return false;
  }
  if (!client_connected(client)) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld connect_state:%d error", client_handle(client), 0);
    return false;
  }
  return true;
}

bool client_write_command(PeerClient *client, const char *text, unsigned len, int timeoutMs) {
  if (client == NULL) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld error", 0L);
    return false;
  }
  // This comes before the null and length checks below, so a null text must be refused here before
  // the filter reads it.
  if (__atomic_load_n(&client->probe_armed, __ATOMIC_ACQUIRE) && (text == NULL || !probe_allows(text, len)))
    return false;
  if (!request_ready(client)) return false;
  // The header's length field holds 16 bits.
  if (text == NULL || len > COMMAND_TEXT_MAX) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld command len:%u error", client_handle(client), len);
    return false;
  }
  // Both numbers go low byte first: the magic as 01 0A, and a text of 300 bytes (0x012C) as 2C 01.
  // The remaining bytes stay zero.
  uint8_t header[COMMAND_HEADER_SIZE] = {COMMAND_MAGIC & 0xFF,  COMMAND_MAGIC >> 8,  0, 0,
                                         (uint8_t)(len & 0xFF), (uint8_t)(len >> 8), 0, 0};
  // Header and text are two writes; without the lock another thread's command could land between
  // them. The text is sent only if the whole header was written.
  pthread_mutex_lock(&client->command_lock);
  bool ok = client_write_internal(client, CLIENT_CHANNEL_COMMAND, header, COMMAND_HEADER_SIZE, timeoutMs, 1) ==
            COMMAND_HEADER_SIZE;
  if (ok) ok = client_write_internal(client, CLIENT_CHANNEL_COMMAND, text, len, timeoutMs, 1) == (int)len;
  pthread_mutex_unlock(&client->command_lock);
  return ok;
}

// Query values are percent-decoded by the camera: a password's "&", "=", "%", "+", "#", blanks
// and control bytes are escaped so that they stay inside their value. The user is sent as
// given: the application composes it with a further parameter ("admin&userId=0").
static void encode_value(const char *value, char *out, size_t outSize) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t at = 0;
  // Each round needs room for a three-character escape and the final NUL. 63 bytes that all need
  // escaping make 189 characters, which just fits the callers' 190-byte buffers; a longer value
  // would be cut.
  for (const unsigned char *c = (const unsigned char *)value; *c != '\0' && at + 4 <= outSize; ++c) {
    // The bytes are read as unsigned, so those from 0x80 up are not taken for control characters
    // and pass unchanged. "&" (0x26) becomes "%26".
    bool escape = *c == '&' || *c == '=' || *c == '%' || *c == '+' || *c == '#' || *c <= 0x20 || *c == 0x7F;
    if (escape) {
      out[at++] = '%';
      out[at++] = kHex[*c >> 4];
      out[at++] = kHex[*c & 15];
    } else {
      out[at++] = (char)*c;
    }
  }
  out[at] = '\0';
}

// Guards every request buffer: the caller frees it (after wiping, when it holds credentials).
static char *request_buffer(PeerClient *client, const char *text, const char *kind, size_t *size) {
  if (client == NULL || text == NULL) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld error", client_handle(client));
    return NULL;
  }
  if (!request_ready(client)) return NULL;
  *size = strlen(text) + 1024;
  char *request = (char *)malloc(*size);
  if (request == NULL)
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld %s malloc(%d) buffer error: %s", client_handle(client), kind, (int)*size,
               "out of memory");
  return request;
}

// The credentials are appended directly, so the given text must already end in "?" or "&".
bool client_write_cgi(PeerClient *client, const char *cgi, int timeoutMs) {
  size_t size = 0;
  char *request = request_buffer(client, cgi, "cgi", &size);
  if (request == NULL) return false;
  const p2p_config *config = p2p_config_get();
  char password[3 * 63 + 1];
  char fallbackPassword[3 * 63 + 1];
  encode_value(config->fallback_password, fallbackPassword, sizeof fallbackPassword);
  // User and password are read under one lock, so a login on another thread cannot pair the old
  // user with the new password. It is released before the write, which may take up to the timeout.
  pthread_mutex_lock(&client->lock);
  encode_value(client->password, password, sizeof password);
  int n = snprintf(request, size, "GET /%sloginuse=%s&loginpas=%s&user=%s&pwd=%s&", cgi, client->user, password,
                   config->fallback_user, fallbackPassword);
  pthread_mutex_unlock(&client->lock);
  // snprintf returns the length the full text needs, so a request that did not fit is dropped
  // instead of being sent cut.
  bool ok = n > 0 && (size_t)n < size && client_write_command(client, request, (unsigned)n, timeoutMs);
  // Unlike a plain memset, explicit_bzero is not optimised away when the memory is not read again.
  explicit_bzero(password, sizeof password);
  explicit_bzero(fallbackPassword, sizeof fallbackPassword);
  explicit_bzero(request, size);
  free(request);
  return ok;
}

bool client_write_cgi_nvr(PeerClient *client, const char *text, int timeoutMs) {
  size_t size = 0;
  char *request = request_buffer(client, text, "cgi_nvr", &size);
  if (request == NULL) return false;
  size_t len = strlen(text);
  memcpy(request, text, len + 1);
  bool ok = client_write_command(client, request, (unsigned)len, timeoutMs);
  free(request);
  return ok;
}

// Declared with the connect calls (client_connect.h): the login is the first status request.
bool client_login(PeerClient *client, const char *user, const char *password) {
  if (client == NULL) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld error", 0L);
    return false;
  }
  if (!client_connected(client) || !client_has_iface(client)) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld connect_state:%d error", client_handle(client), client_connected(client));
    return false;
  }
  if (user == NULL || password == NULL) return false;
  // A cut password would fail the login anyway, and a cut user would name someone else.
  if (strlen(user) > 256 || strlen(password) > 63) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld user or password too long", client_handle(client));
    return false;
  }
  pthread_mutex_lock(&client->lock);
  explicit_bzero(client->user, sizeof client->user);
  explicit_bzero(client->password, sizeof client->password);
  snprintf(client->user, sizeof client->user, "%s", user);
  snprintf(client->password, sizeof client->password, "%s", password);
  pthread_mutex_unlock(&client->lock);
  return client_write_cgi(client, "get_status.cgi?name=admin&", 5000);
}
