#pragma once
// Helpers shared by the client units; not part of their interface.
#include "client/client_policy.h"
#include "client/peer_client.h"
#include "p2p/p2p_api.h"
#include "sock/units_log.h"

#include <time.h>

// Every client-unit line: FILE level of the units' module.
#define CLIENT_LOG(tag, file, ...) UNITS_LOG(ZR_LOG_LEVEL_FILE, (tag), (file), __VA_ARGS__)

static inline uint64_t client_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static inline long client_handle(const PeerClient *client) { return (long)(intptr_t)client; }

static inline uint8_t client_connected(PeerClient *client) {
  return __atomic_load_n(&client->connect_state, __ATOMIC_ACQUIRE);
}

static inline void client_set_connected(PeerClient *client, uint8_t state) {
  __atomic_store_n(&client->connect_state, state, __ATOMIC_RELEASE);
}

static inline bool client_has_iface(PeerClient *client) {
  pthread_mutex_lock(&client->lock);
  bool has = client->active_iface != NULL;
  pthread_mutex_unlock(&client->lock);
  return has;
}

// (interface, session, generation) of the live session, taken under the client lock.
typedef struct ClientSession {
  const p2pIfaceVtable *iface;
  int64_t session;
  uint64_t generation;
} ClientSession;

bool client_session_snapshot(PeerClient *client, ClientSession *snapshot);
// Closes the live session (ForceClose): false, with its log line, when there is none.
bool client_close_session(PeerClient *client);
// Records -11, -12, -13 and -20 of the current session as the last connect error.
void client_record_io_error(PeerClient *client, int result, const ClientSession *snapshot);
void client_count_traffic(PeerClient *client, int channel, uint64_t bytes, bool sent);
// The probe lets only channel-0 status requests through, and nothing after its deadline.
bool client_probe_blocks(PeerClient *client, int channel, bool commandFlag);

// Blocked-id table mutex: taken before any client lock.
extern pthread_mutex_t g_blocked_mutex;
// With g_blocked_mutex and the client lock held.
bool client_policy_blocks(PeerClient *client);
// Writes the last connect error (fields and the atomic info word); caller holds the client lock.
void client_store_connect_error(PeerClient *client, int code, int version);

// Writes a log-safe form of a secret-bearing text (init strings, server parameters: they carry
// service keys): its first four characters and its length.
void client_mask_text(const char *text, char *out, size_t outSize);
