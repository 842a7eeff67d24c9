/*
 * Arbitrates who may read a client's shared channels by keeping one list entry per client, with
 * its live reader, its time-line owner or waiter, and its outside request id. A claim made while a
 * live reader is attached records itself, sets the yield flag and returns 0; the live reader polls
 * that flag and detaches, after which the claimant asks again. Interface version 3 skips the list
 * altogether. One mutex guards the list, and an entry is freed once nobody holds or awaits
 * anything in it.
 */
#include "app_source_channel_lease.h"

#include "app_source_log.h"
#include "peer_client_ref.h"

#include <pthread.h>
#include <stdlib.h>

namespace {

const char *const kUnit = "app_source_channel_lease";

struct Lease {
  uint64_t client;
  // Highest outside request id accepted so far, 0 when there is none.
  uint64_t external_id;
  // The external_id at the moment the time-line was granted; it lets that same request still count
  // as granted after its release.
  uint64_t saved_external_id;
  const void *timeline;
  // Time-line waiting for the live reader to leave; while it is set, a live attach is refused.
  const void *pending;
  const void *live;
  bool yield;
  Lease *next;
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
Lease *g_leases = nullptr;

// -1 (refused) for a handle that names no live client.
int defaultVersion(uint64_t client) {
  deck_player::PeerClientRef found = deck_player::PeerClientRef::Find(int64_t(client));
  return found ? client_interface_version(found.get()) : -1;
}

app_source_channel_version_fn g_version = defaultVersion;

// The claim functions call this before taking g_mutex, so a version function may be slow or use
// the lease calls without blocking the list.
int versionOf(uint64_t client) {
  app_source_channel_version_fn fn = __atomic_load_n(&g_version, __ATOMIC_ACQUIRE);
  return fn(client);
}

// The caller must hold g_mutex, here and in the two helpers below; the pointer is good only while
// the lock is held.
Lease *find(uint64_t client) {
  for (Lease *l = g_leases; l; l = l->next)
    if (l->client == client) return l;
  return nullptr;
}

Lease *findOrCreate(uint64_t client) {
  if (Lease *l = find(client)) return l;
  auto *l = static_cast<Lease *>(calloc(1, sizeof(Lease)));
  if (!l) return nullptr;
  l->client = client;
  l->next = g_leases;
  g_leases = l;
  return l;
}

// The saved id and the yield flag do not keep an entry alive and vanish with it. Walking the links
// rather than the nodes lets the head be unlinked like any other entry.
void dropIfEmpty(Lease *lease) {
  if (lease->external_id || lease->timeline || lease->pending || lease->live) return;
  for (Lease **at = &g_leases; *at; at = &(*at)->next) {
    if (*at == lease) {
      *at = lease->next;
      free(lease);
      return;
    }
  }
}

struct Locked {
  Locked() { pthread_mutex_lock(&g_mutex); }
  ~Locked() { pthread_mutex_unlock(&g_mutex); }
};

}  // namespace

void app_source_channel_set_version_fn(app_source_channel_version_fn fn) {
  __atomic_store_n(&g_version, fn ? fn : defaultVersion, __ATOMIC_RELEASE);
}

int app_source_channel_lease_count(void) {
  Locked lock;
  int n = 0;
  for (Lease *l = g_leases; l; l = l->next) ++n;
  return n;
}

bool app_source_channel_live_attach(uint64_t client, const void *live) {
  if (!client || !live) return false;
  Locked lock;
  Lease *l = findOrCreate(client);
  if (!l) return false;
  // Any claim, even a waiting one, keeps a live reader out. The same live reader may attach again,
  // which also clears its yield flag.
  if (l->external_id || l->timeline || l->pending || (l->live && l->live != live)) {
    dropIfEmpty(l);
    return false;
  }
  l->live = live;
  l->yield = false;
  return true;
}

void app_source_channel_live_detach(uint64_t client, const void *live) {
  if (!client || !live) return;
  Locked lock;
  Lease *l = find(client);
  if (!l || l->live != live) return;
  l->live = nullptr;
  l->yield = false;
  dropIfEmpty(l);
}

// Anything but a clear ownership, such as a null client, an unknown entry or another reader, tells
// the caller to stop reading.
int app_source_channel_live_must_yield(uint64_t client, const void *live) {
  Locked lock;
  Lease *l = client ? find(client) : nullptr;
  return (l && live && l->live == live && !l->yield) ? 0 : 1;
}

int app_source_channel_timeline_claim(uint64_t client, const void *timeline) {
  if (!client || !timeline) return -1;
  int version = versionOf(client);
  if (version < 0) return -1;
  if (version == 3) return 1;
  bool granted = false;
  {
    Locked lock;
    Lease *l = findOrCreate(client);
    if (!l) return -1;
    // One time-line at a time: a second one is refused even while the first is still waiting.
    if ((l->timeline && l->timeline != timeline) || (l->pending && l->pending != timeline)) return -1;
    if (l->timeline == timeline) return 1;
    l->pending = timeline;
    // pending stays set, so the time-line keeps its place; it must claim again once the live
    // reader has detached.
    if (l->live) {
      l->yield = true;
      return 0;
    }
    l->saved_external_id = l->external_id;
    l->timeline = timeline;
    l->pending = nullptr;
    granted = true;
  }
  if (granted)
    SOURCE_FILE_LOG("PLAY", kUnit, "app_source_channel_timeline_claim",
                    "source.rx.claim client:%llu owner:%p channels:2,3", (unsigned long long)client, timeline);
  return 1;
}

// Also withdraws a claim that was still waiting, so a time-line that gives up must call it too.
void app_source_channel_timeline_release(uint64_t client, const void *timeline) {
  if (!client || !timeline) return;
  Locked lock;
  Lease *l = find(client);
  if (!l) return;
  if (l->timeline == timeline) {
    l->timeline = nullptr;
    l->saved_external_id = 0;
  }
  if (l->pending == timeline) l->pending = nullptr;
  dropIfEmpty(l);
}

int app_source_channel_external_claim(uint64_t client, uint64_t id) {
  if (!client || !id) return -1;
  int version = versionOf(client);
  if (version < 0) return -1;
  if (version == 3) return 1;
  Locked lock;
  Lease *l = findOrCreate(client);
  if (!l) return -1;
  // Ids may only rise: with 7 held, 5 is refused, 7 is accepted again and 9 replaces it.
  if (id < l->external_id) return -1;
  // If 7 was held when the time-line was granted and then released, claiming 7 again leaves
  // external_id at 0; the saved id alone makes external_granted answer true for it.
  if (!(id == l->saved_external_id && l->external_id == 0)) l->external_id = id;
  if (l->live) {
    l->yield = true;
    return 0;
  }
  dropIfEmpty(l);
  return 1;
}

bool app_source_channel_external_granted(uint64_t client, uint64_t id) {
  if (!client || !id) return false;
  int version = versionOf(client);
  if (version < 0) return false;
  if (version == 3) return true;
  Locked lock;
  Lease *l = find(client);
  // After a claim returned 0, this turns true once the live reader detaches, unless a higher id
  // has replaced the request.
  return l && !l->live && (id == l->external_id || id == l->saved_external_id);
}

void app_source_channel_external_release(uint64_t client, uint64_t id) {
  if (!client || !id) return;
  Locked lock;
  Lease *l = find(client);
  if (!l) return;
  // A late release of an id that a higher one has replaced changes nothing.
  if (l->external_id == id) l->external_id = 0;
  dropIfEmpty(l);
}

void app_source_channel_external_forget(uint64_t client) {
  if (!client) return;
  Locked lock;
  Lease *l = find(client);
  if (!l) return;
  l->external_id = 0;
  l->saved_external_id = 0;
  dropIfEmpty(l);
}
