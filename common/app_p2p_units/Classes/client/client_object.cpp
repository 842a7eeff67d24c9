/*
 * Creates, looks up, renames, retires and frees the reference-counted client records. A new record
 * starts with one reference and joins a global list; lookups compare a handle with the listed
 * addresses and add a reference, so an unlisted handle is never dereferenced. Retiring a client
 * marks it and tells the listeners but drops no reference; the record goes away when the last
 * holder releases it. Because an address can be reused after that, a client also has an identity
 * number that does not repeat.
 */
#include "client/peer_client.h"

#include "client/client_connect.h"
#include "client/client_internal.h"

#include <stdlib.h>
#include <string.h>

static const char *const kFile = "peer_client";

// Client list, newest first; also guards every reference count.
static pthread_mutex_t g_list_mutex = PTHREAD_MUTEX_INITIALIZER;
static PeerClient *g_clients = NULL;
// Incremented before use, so the first client gets 1 and no listed client has identity 0.
static uint64_t g_last_identity = 0;  // client-list mutex

// Retire listeners. Their mutex is held while one is called, so that a removed listener is never
// running afterwards; it is taken before the client-list mutex, never inside it.
enum { RETIRE_LISTENERS = 8 };
typedef struct RetireListener {
  client_retire_fn fn;
  void *context;
} RetireListener;
static pthread_mutex_t g_listener_mutex = PTHREAD_MUTEX_INITIALIZER;
static RetireListener g_listeners[RETIRE_LISTENERS];

// Accepts 1 to 63 characters. The bounded scan stops at 64, so a text without a terminator in that
// range is refused rather than read further.
static bool id_ok(const char *id) {
  if (id == NULL) return false;
  size_t n = strnlen(id, 64);
  return n >= 1 && n < 64;
}

static void copy_id(char dst[64], const char *src) {
  size_t n = strnlen(src, 63);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The caller owns the first reference and gives it back through a release. A did2 of the wrong
// length does not fail the call; the client is then made with did alone.
PeerClient *client_create(const char *did, const char *did2) {
  if (!id_ok(did)) {
    CLIENT_LOG("P2P", kFile, "did:%s error", did != NULL ? did : "(null)");
    return NULL;
  }
  // Zeroed memory is the starting state the other units rely on: not connected, not retired,
  // generation 0, no probe armed.
  PeerClient *client = (PeerClient *)calloc(1, sizeof(PeerClient));
  if (client == NULL) {
    CLIENT_LOG("P2P", kFile, "did:%s clientPtr:%p error", did, (void *)NULL);
    return NULL;
  }
  client->ref_count = 1;
  client->retain = client_owner_retain;
  client->release = client_owner_release;
  copy_id(client->did, did);
  client->did_iface = GetIface(client->did);
  client->did_iface->Initialize();
  p2p_set_connect_callback(client_connect_callback_func);
  CLIENT_LOG("P2P", kFile, "did:%s clientPtr:%ld(%p) success", client->did, client_handle(client), (void *)client);
  // The limit of 18 makes this an exact test: a longer text yields 18, so only 17 characters pass.
  if (did2 != NULL && strnlen(did2, 18) == 17) {
    copy_id(client->did2, did2);
    client->did2_iface = GetIface(client->did2);
    client->did2_iface->Initialize();
    CLIENT_LOG("P2P_QV", kFile, "did:%s did2:%s clientPtr:%ld(%p) success", client->did, client->did2,
               client_handle(client), (void *)client);
  }
  pthread_mutex_t *locks[4] = {&client->lock, &client->traffic_lock, &client->command_lock, &client->file_lock};
  for (int i = 0; i < 4; ++i) {
    if (pthread_mutex_init(locks[i], NULL) != 0) {
      // Only the mutexes initialised so far may be destroyed: a failure at index 2 undoes 0 and 1.
      for (int j = 0; j < i; ++j) pthread_mutex_destroy(locks[j]);
      free(client);
      return NULL;
    }
  }
  // The record is listed last, so no lookup can find it before its locks and ids are ready.
  pthread_mutex_lock(&g_list_mutex);
  client->identity = ++g_last_identity;
  client->next = g_clients;
  g_clients = client;
  pthread_mutex_unlock(&g_list_mutex);
  return client;
}

bool client_change_id(PeerClient *client, const char *did) {
  if (client == NULL || !id_ok(did)) {
    CLIENT_LOG("P2P", kFile, "did:%s clientPtr:%ld error", did != NULL ? did : "(null)", client_handle(client));
    return false;
  }
  const p2pIfaceVtable *iface = GetIface(did);
  pthread_mutex_lock(&client->lock);
  // The live session belongs to the old id and its table: once the table is replaced nothing
  // could reach it again, so it is closed here instead of being left open at the camera.
  const p2pIfaceVtable *orphanIface = client_connected(client) ? client->active_iface : NULL;
  int64_t orphan = client->connect_session;
  copy_id(client->did, did);
  // The version of the new table picks its slot: 4 replaces did2_iface, anything else did_iface.
  if (iface->version == 4)
    client->did2_iface = iface;
  else
    client->did_iface = iface;
  client->active_iface = iface;
  client_set_connected(client, 0);
  pthread_mutex_unlock(&client->lock);
  // The close runs after the unlock, so threads that need the client lock do not wait for the
  // backend.
  if (orphanIface != NULL && orphanIface->ForceClose != NULL) {
    int closed = orphanIface->ForceClose(orphan);
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld session:%lld closed at id change result:%d", client_handle(client),
               (long long)orphan, closed);
  }
  iface->Initialize();
  CLIENT_LOG("P2P", kFile, "did:%s clientPtr:%ld success", did, client_handle(client));
  return true;
}

bool client_setvuid(PeerClient *client, const char *vuid) {
  if (client == NULL || !id_ok(vuid)) {
    CLIENT_LOG("P2P", kFile, "did:%s clientPtr:%ld error", vuid != NULL ? vuid : "(null)", client_handle(client));
    return false;
  }
  pthread_mutex_lock(&client->lock);
  copy_id(client->vuid, vuid);
  pthread_mutex_unlock(&client->lock);
  return true;
}

int client_interface_version(PeerClient *client) {
  if (client == NULL) return -1;
  pthread_mutex_lock(&client->lock);
  const p2pIfaceVtable *iface = client->active_iface;
  pthread_mutex_unlock(&client->lock);
  return iface != NULL ? iface->version : -1;
}

// Prefers did2 when it is set. A short buffer still gives true with a cut id: dstLen 8 receives 7
// characters and the terminator.
bool client_copy_id(PeerClient *client, char *dst, int dstLen) {
  if (client == NULL || dst == NULL || dstLen < 1) return false;
  pthread_mutex_lock(&client->lock);
  const char *id = client->did2[0] != '\0' ? client->did2 : client->did;
  size_t n = strnlen(id, 63);
  if (n > (size_t)dstLen - 1) n = (size_t)dstLen - 1;
  memcpy(dst, id, n);
  dst[n] = '\0';
  pthread_mutex_unlock(&client->lock);
  return true;
}

void client_retain(PeerClient *client) {
  if (client != NULL) client->retain(client);
}

// The result says whether there was a client to release, not how many references remain.
int client_release_for_traffic(PeerClient *client) {
  if (client == NULL) return 0;
  client->release(client);
  return 1;
}

bool client_retain_for_traffic(PeerClient *client) { return client_acquire(client) != NULL; }

// Caller holds g_list_mutex; finding the record and adding the reference must be one step, or a
// final release could free it in between.
static PeerClient *find_and_retain(const void *handle) {
  for (PeerClient *c = g_clients; c != NULL; c = c->next) {
    if ((const void *)c == handle) {
      c->ref_count += 1;
      return c;
    }
  }
  return NULL;
}

// Does not wait: NULL can mean an unknown handle or just a busy list mutex. Callers that must tell
// these apart use client_acquire_wait.
PeerClient *client_acquire(const void *handle) {
  if (handle == NULL) return NULL;
  if (pthread_mutex_trylock(&g_list_mutex) != 0) return NULL;
  PeerClient *client = find_and_retain(handle);
  pthread_mutex_unlock(&g_list_mutex);
  return client;
}

PeerClient *client_acquire_wait(const void *handle) {
  if (handle == NULL) return NULL;
  pthread_mutex_lock(&g_list_mutex);
  PeerClient *client = find_and_retain(handle);
  pthread_mutex_unlock(&g_list_mutex);
  return client;
}

// Refuses a retired client even while others still hold it. *identity is written only on success.
PeerClient *client_acquire_live(int64_t handle, uint64_t *identity) {
  if (handle == 0) return NULL;
  pthread_mutex_lock(&g_list_mutex);
  PeerClient *client = NULL;
  for (PeerClient *c = g_clients; c != NULL; c = c->next) {
    if (client_handle(c) == handle) {
      if (!c->retired) {
        c->ref_count += 1;
        client = c;
        if (identity != NULL) *identity = c->identity;
      }
      break;
    }
  }
  pthread_mutex_unlock(&g_list_mutex);
  return client;
}

// The caller must hold a reference, since the record is read after the list mutex is released.
// Repeated calls notify nobody again. A listener must not add, remove or retire from inside its
// call, because g_listener_mutex is held and is not recursive.
void client_retire(PeerClient *client) {
  if (client == NULL) return;
  pthread_mutex_lock(&g_listener_mutex);
  pthread_mutex_lock(&g_list_mutex);
  const bool first = !client->retired;
  client->retired = 1;
  pthread_mutex_unlock(&g_list_mutex);
  if (first) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld identity:%llu retired", client_handle(client),
               (unsigned long long)client->identity);
    for (int i = 0; i < RETIRE_LISTENERS; ++i)
      if (g_listeners[i].fn != NULL) g_listeners[i].fn(g_listeners[i].context, client_handle(client), client->identity);
  }
  pthread_mutex_unlock(&g_listener_mutex);
}

// Fails when all 8 slots are taken. Equal pairs are not merged: one added twice is called twice,
// and a single removal clears both.
bool client_add_retire_listener(client_retire_fn fn, void *context) {
  if (fn == NULL) return false;
  bool added = false;
  pthread_mutex_lock(&g_listener_mutex);
  for (int i = 0; i < RETIRE_LISTENERS && !added; ++i) {
    if (g_listeners[i].fn == NULL) {
      g_listeners[i].fn = fn;
      g_listeners[i].context = context;
      added = true;
    }
  }
  pthread_mutex_unlock(&g_listener_mutex);
  return added;
}

void client_remove_retire_listener(client_retire_fn fn, void *context) {
  pthread_mutex_lock(&g_listener_mutex);
  for (int i = 0; i < RETIRE_LISTENERS; ++i) {
    if (g_listeners[i].fn == fn && g_listeners[i].context == context) {
      g_listeners[i].fn = NULL;
      g_listeners[i].context = NULL;
    }
  }
  pthread_mutex_unlock(&g_listener_mutex);
}

// 0 stands for a handle that is not listed. The count can be outdated as soon as the mutex is
// released.
int32_t client_reference_count(const void *handle) {
  int32_t count = 0;
  pthread_mutex_lock(&g_list_mutex);
  for (PeerClient *c = g_clients; c != NULL; c = c->next) {
    if ((const void *)c == handle) {
      count = c->ref_count;
      break;
    }
  }
  pthread_mutex_unlock(&g_list_mutex);
  return count;
}

// Does not search the list, so the caller must already own a reference.
void client_owner_retain(PeerClient *client) {
  pthread_mutex_lock(&g_list_mutex);
  client->ref_count += 1;
  pthread_mutex_unlock(&g_list_mutex);
}

// The last reference unlinks the record under the same mutex that lookups take, so none of them
// can revive it; the teardown then runs unlocked. The caller must hold neither the list mutex nor
// one of the client's own locks.
void client_owner_release(PeerClient *client) {
  pthread_mutex_lock(&g_list_mutex);
  int32_t before = client->ref_count;
  client->ref_count -= 1;
  if (before != 1) {
    pthread_mutex_unlock(&g_list_mutex);
    return;
  }
  // Walking the links rather than the nodes lets the head and a middle entry be removed in the
  // same way.
  for (PeerClient **link = &g_clients; *link != NULL; link = &(*link)->next) {
    if (*link == client) {
      *link = client->next;
      break;
    }
  }
  pthread_mutex_unlock(&g_list_mutex);
  CLIENT_LOG("P2P", kFile, "clientPtr:%llu free after final reference", (unsigned long long)(uintptr_t)client);
  pthread_mutex_destroy(&client->traffic_lock);
  pthread_mutex_destroy(&client->command_lock);
  pthread_mutex_destroy(&client->file_lock);
  pthread_mutex_destroy(&client->lock);
  // Must come before the wipe, which also clears this pointer.
  free(client->async_args);
  // The record held the camera password.
  explicit_bzero(client, sizeof *client);
  free(client);
}
