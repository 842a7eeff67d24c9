/*
 * Chooses a backend table for a device id and carries results from the own engine back to
 * registered callbacks. Tables and init strings are both picked by matching the id against the
 * settings in force. An asynchronous connect parks its user pointer in a token list with
 * p2p_token_push; the engine's report takes it out again and passes it to the connect callback.
 * The two callbacks and the token list each have their own mutex.
 */
#include "p2p/p2p_api.h"

#include "p2p/p2p_config.h"
#include "sock/units_log.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static const char *const kFile = "p2p_api";

static bool has_prefix(const char *did, const char *prefix) {
  size_t n = strlen(prefix);
  // An empty prefix matches nothing, so leaving direct_prefix empty in the settings switches that
  // family off instead of capturing every id.
  return n > 0 && strncmp(did, prefix, n) == 0;
}

static bool in_set(const char *did, const p2p_prefix_set *set) {
  for (size_t i = 0; i < set->count; ++i) {
    if (has_prefix(did, set->prefix[i])) return true;
  }
  return false;
}

// The order of tests decides when an id fits several rules: V2 set, direct prefix, engine set,
// digit count, then V1 for the rest. With the default settings "DSKT1" gets V3 and "TEST1" gets
// V4.
const p2pIfaceVtable *GetIface(const char *did) {
  const p2p_config *config = p2p_config_get();
  if (did == NULL || did[0] == '\0') return &p2pIfaceVtable_V1;
  if (in_set(did, &config->v2_prefixes)) {
    UNITS_LOG(ZR_LOG_LEVEL_FILE, "P2P", kFile, "Windows 未链接 XQP2P，不支持 V2 接口");
    return &p2pIfaceVtable_V2;
  }
  if (has_prefix(did, config->direct_prefix)) return &p2pIfaceVtable_V3;
  if (in_set(did, &config->engine_prefixes)) return &p2pIfaceVtable_V4;
  int digits = 0;
  for (const char *c = did; *c != '\0'; ++c) {
    // Digits count wherever they stand, not just in one run: "AB12-345678" has eight and goes to
    // V4, while "AB-1234567" has seven and falls through to V1.
    if (*c >= '0' && *c <= '9') ++digits;
  }
  if (digits == 8) {
    UNITS_LOG(ZR_LOG_LEVEL_FILE, "P2P", kFile, "did:%s use p2pIfaceVtable_V4", did);
    return &p2pIfaceVtable_V4;
  }
  return &p2pIfaceVtable_V1;
}

const char *init_string_lookup(const char *did) {
  const p2p_config *config = p2p_config_get();
  if (did != NULL) {
    for (size_t i = 0; i < config->init_count; ++i) {
      // The first matching row wins, not the longest: with rows "AB" then "ABC", the id "ABC1"
      // gets the "AB" string.
      if (has_prefix(did, config->init_rows[i].prefix)) return config->init_rows[i].init_string;
    }
  }
  return config->default_init_string;
}

int connect_mode_to_cmode(uint8_t connectType) {
  switch (connectType) {
    case 63:
      return 1;
    case 123:
    case 148:
      return 4;
    case 126:
      return 0;
    case 149:
      return 3;
    default:
      return 5;
  }
}

static pthread_mutex_t g_connect_mutex = PTHREAD_MUTEX_INITIALIZER;
static p2p_connect_callback g_connect_callback = NULL;
static pthread_mutex_t g_info_mutex = PTHREAD_MUTEX_INITIALIZER;
static p2p_info_callback g_info_callback = NULL;

void p2p_set_connect_callback(p2p_connect_callback callback) {
  pthread_mutex_lock(&g_connect_mutex);
  g_connect_callback = callback;
  pthread_mutex_unlock(&g_connect_mutex);
}

void p2p_set_info_callback(p2p_info_callback callback) {
  pthread_mutex_lock(&g_info_mutex);
  g_info_callback = callback;
  pthread_mutex_unlock(&g_info_mutex);
}

void p2p_report_connect(int session, int status, void *user) {
  pthread_mutex_lock(&g_connect_mutex);
  // Copied under the lock and called after it, so the callback may itself register another one.
  // The previous callback can therefore still be running when p2p_set_connect_callback returns.
  p2p_connect_callback callback = g_connect_callback;
  pthread_mutex_unlock(&g_connect_mutex);
  if (callback != NULL) callback(session, status, user);
}

typedef struct ConnectToken {
  uint64_t id;
  void *user;
  struct ConnectToken *next;
} ConnectToken;

static pthread_mutex_t g_token_mutex = PTHREAD_MUTEX_INITIALIZER;
static ConnectToken *g_tokens = NULL;
static uint64_t g_next_token = 1;

uint64_t p2p_token_push(void *user) {
  ConnectToken *token = (ConnectToken *)calloc(1, sizeof(ConnectToken));
  if (token == NULL) return 0;
  pthread_mutex_lock(&g_token_mutex);
  token->id = g_next_token++;
  // Zero is skipped on wrap-around because push returns it for a failed allocation.
  if (g_next_token == 0) g_next_token = 1;
  token->user = user;
  token->next = g_tokens;
  g_tokens = token;
  uint64_t id = token->id;
  pthread_mutex_unlock(&g_token_mutex);
  return id;
}

int p2p_token_take(uint64_t id, void **user) {
  pthread_mutex_lock(&g_token_mutex);
  // Walking the links rather than the nodes lets the head and a middle entry be unlinked by the
  // same assignment.
  ConnectToken **link = &g_tokens;
  while (*link != NULL && (*link)->id != id) link = &(*link)->next;
  ConnectToken *found = *link;
  if (found != NULL) *link = found->next;
  pthread_mutex_unlock(&g_token_mutex);
  if (found == NULL) return 0;
  if (user != NULL) *user = found->user;
  free(found);
  return 1;
}

void qv_p2p_connect_func(int session, int status, int socket, void *token) {
  (void)socket;
  UNITS_LOG(ZR_LOG_LEVEL_FILE, "P2P_QV", kFile, "qv_connect_func token:%p session:%d status:%d", token, session,
            status);
  void *user = NULL;
  // The pointer carries a token id and is not dereferenced. A second report with the same id finds
  // no entry and stops here, so each user pointer is handed out once.
  if (!p2p_token_take((uint64_t)(uintptr_t)token, &user)) {
    UNITS_LOG(ZR_LOG_LEVEL_FILE, "P2P_QV", kFile, "ignore repeated connect callback token:%p", token);
    return;
  }
  p2p_report_connect(session, status, user);
}

void qv_p2p_error(int type, const char *text) {
  UNITS_LOG(ZR_LOG_LEVEL_FILE, "P2P_QV", kFile, "qv_p2p_info type:%d info:%s", (int)(signed char)type,
            text != NULL ? text : "");
}

void qv_p2p_ips_func(const char *did, const char *ips) {
  if (did == NULL || did[0] == '\0' || ips == NULL || ips[0] == '\0') return;
  pthread_mutex_lock(&g_info_mutex);
  // Called with the mutex held, which is what makes p2p_set_info_callback wait for a running call.
  // The callback must not call that setter itself, or it would block on its own lock.
  if (g_info_callback != NULL) g_info_callback(did, ips);
  pthread_mutex_unlock(&g_info_mutex);
}
