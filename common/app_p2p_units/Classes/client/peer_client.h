#pragma once
// One PeerClient per camera the application talks to. Its address is the client handle: the
// 64-bit integer the plugins pass around; it stays valid while any reference is held.
// Created with one reference (client_create); the last client_release_for_traffic frees it.
// A freed record's memory may hold a later client, so a handle alone does not tell two clients
// apart over time: the identity given at creation does (never given twice in a process).
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct p2pIfaceVtable;
struct PeerClient;

enum { CLIENT_TRAFFIC_CHANNELS = 7 };

// User data of the asynchronous own-engine connect; one per client, reused, freed with it.
typedef struct AsyncConnectArgs {
  struct PeerClient *client;
  char cid[256];
  char ips[2048];
  int32_t vmode;
  int32_t smode;
} AsyncConnectArgs;

// Fields marked "atomic" are read and written with atomic operations; the others named under
// "client lock" are guarded by `lock`.
typedef struct PeerClient {
  char did[64];                               // client lock
  char did2[64];                              // second id for the own engine, 17 characters or empty
  const struct p2pIfaceVtable *active_iface;  // client lock
  const struct p2pIfaceVtable *did_iface;     // client lock
  const struct p2pIfaceVtable *did2_iface;    // client lock
  char user[257];                             // client lock
  char password[64];                          // client lock; wiped when replaced or freed
  pthread_mutex_t lock;
  pthread_mutex_t traffic_lock;
  uint8_t connect_state;    // atomic: 1 while a session is live
  int64_t connect_session;  // client lock; V3: the zr_conn
  char vuid[64];            // client lock
  AsyncConnectArgs *async_args;
  int32_t last_connect_error_code;                     // client lock
  uint64_t bytes_sent;                                 // traffic lock
  uint64_t bytes_received;                             // traffic lock
  int32_t last_connect_error_version;                  // client lock
  uint64_t channel_sent[CLIENT_TRAFFIC_CHANNELS];      // traffic lock
  uint64_t channel_received[CLIENT_TRAFFIC_CHANNELS];  // traffic lock
  uint8_t main_closed_by_policy;                       // client lock
  uint8_t policy_close_running;                        // client lock
  int64_t probe_session;                               // client lock
  uint8_t probe_session_open;                          // client lock
  uint8_t probe_closed_by_policy;                      // client lock
  pthread_mutex_t command_lock;                        // header and text of one request stay together
  pthread_mutex_t file_lock;                           // one file send at a time
  int32_t traffic_accounting;                          // atomic
  int32_t policy_close_pending;                        // atomic
  uint64_t last_connect_error_info;                    // atomic: version << 32 | (uint32_t)code
  void (*retain)(struct PeerClient *client);
  void (*release)(struct PeerClient *client);
  int32_t ref_count;                 // client-list mutex
  struct PeerClient *next;           // client-list mutex
  uint64_t connect_generation;       // client lock
  uint64_t probe_deadline_ms;        // client lock; monotonic ms
  int32_t probe_armed;               // atomic
  int32_t probe_disconnect_pending;  // atomic
  uint64_t identity;                 // set at creation, never changed
  uint8_t retired;                   // client-list mutex
} PeerClient;

// Null when `did` is empty or 64 characters or longer, or memory runs out. `did2` may be null
// and is kept only when exactly 17 characters long.
PeerClient *client_create(const char *did, const char *did2);
bool client_change_id(PeerClient *client, const char *did);
bool client_setvuid(PeerClient *client, const char *vuid);
// 1..4 of the active interface, -1 without a client or interface.
int client_interface_version(PeerClient *client);
// did2 when set, else did, cut to dstLen - 1 bytes.
bool client_copy_id(PeerClient *client, char *dst, int dstLen);

// Reference counting through the record's own hooks (no list check).
void client_retain(PeerClient *client);
// Drops one reference: 1, or 0 for a null handle.
int client_release_for_traffic(PeerClient *client);
// Adds a reference when `client` is a live handle; the caller drops it with
// client_release_for_traffic.
bool client_retain_for_traffic(PeerClient *client);
// Looks the handle up in the client list and adds a reference; null when unknown or when the
// list is busy (hot paths never wait).
PeerClient *client_acquire(const void *handle);
// The same lookup, waiting for the list lock: for answers where "unknown" would be read as a
// result (the last connect error).
PeerClient *client_acquire_wait(const void *handle);
void client_owner_retain(PeerClient *client);
void client_owner_release(PeerClient *client);

// Live clients: made and not yet retired. The lookup of a handle that callers outside the P2P
// units hold: it waits for the list lock, adds a reference, and gives the client's identity
// (when `identity` is not null). Null for a handle never made, retired or freed.
PeerClient *client_acquire_live(int64_t handle, uint64_t *identity);
// Retires a client (its owner destroyed it): references already held stay valid, but no live
// lookup finds it again. The retire listeners hear of it once, on the calling thread.
void client_retire(PeerClient *client);
typedef void (*client_retire_fn)(void *context, int64_t handle, uint64_t identity);
bool client_add_retire_listener(client_retire_fn fn, void *context);
// Once it returns the listener is not running and is never called again.
void client_remove_retire_listener(client_retire_fn fn, void *context);
// References held on the client at `handle`, retired or not; 0 when no record is there.
int32_t client_reference_count(const void *handle);

#ifdef __cplusplus
}
#endif
