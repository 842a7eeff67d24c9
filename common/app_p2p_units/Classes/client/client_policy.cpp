// Connect blocking by device id, the policy close that forces a blocked client's sessions down,
// and the qualification probe.
#include "client/client_policy.h"

#include "client/client_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *const kFile = "client_policy";

enum { BLOCKED_ID_SLOTS = 512, BLOCKED_ID_SIZE = 64, PROBE_SECONDS_MAX = 60 };

pthread_mutex_t g_blocked_mutex = PTHREAD_MUTEX_INITIALIZER;
// The first g_blocked_count slots hold terminated ids without gaps or duplicates, in no fixed
// order.
static char g_blocked_ids[BLOCKED_ID_SLOTS][BLOCKED_ID_SIZE];
static size_t g_blocked_count = 0;

static unsigned long long handle_value(const PeerClient *client) { return (unsigned long long)(uintptr_t)client; }

// Caller holds g_blocked_mutex.
static int blocked_id_index(const char *id) {
  for (size_t i = 0; i < g_blocked_count; ++i) {
    if (strncmp(g_blocked_ids[i], id, BLOCKED_ID_SIZE) == 0) return (int)i;
  }
  return -1;
}

// One listed id out of vuid, did and did2 is enough to block. Optional ids are skipped while
// empty.
bool client_policy_blocks(PeerClient *client) {
  // While a probe is armed the table is not consulted and the deadline alone decides: with a
  // deadline of 50000, 49999 passes and 50000 is blocked.
  if (__atomic_load_n(&client->probe_armed, __ATOMIC_ACQUIRE)) return client_now_ms() >= client->probe_deadline_ms;
  if (client->vuid[0] != '\0' && blocked_id_index(client->vuid) >= 0) return true;
  if (blocked_id_index(client->did) >= 0) return true;
  return client->did2[0] != '\0' && blocked_id_index(client->did2) >= 0;
}

// Takes the client lock for the deadline, so it must not be called with that lock held. Without an
// armed probe it returns before any locking.
bool client_probe_blocks(PeerClient *client, int channel, bool commandFlag) {
  if (!__atomic_load_n(&client->probe_armed, __ATOMIC_ACQUIRE)) return false;
  if (channel != 0 || !commandFlag) return true;
  pthread_mutex_lock(&client->lock);
  bool expired = client_now_ms() >= client->probe_deadline_ms;
  pthread_mutex_unlock(&client->lock);
  return expired;
}

// Blocking a listed id or unblocking an unlisted one changes nothing and still returns true. False
// means an id that is empty or longer than 63 characters, or a full table. Only the table changes
// here; live sessions are closed by the enforce functions.
bool client_set_connect_blocked(const char *id, bool blocked) {
  if (id == NULL) return false;
  size_t len = strnlen(id, BLOCKED_ID_SIZE);
  if (len == 0 || len >= BLOCKED_ID_SIZE) return false;
  bool ok = true;
  pthread_mutex_lock(&g_blocked_mutex);
  int at = blocked_id_index(id);
  if (blocked && at < 0) {
    if (g_blocked_count >= BLOCKED_ID_SLOTS) {
      ok = false;
    } else {
      memcpy(g_blocked_ids[g_blocked_count], id, len + 1);
      g_blocked_count += 1;
    }
  } else if (!blocked && at >= 0) {
    // The last entry fills the gap: removing A from A, B, C leaves C, B and a cleared third slot.
    // When the entry is itself the last, the copy is skipped because memcpy must not overlap.
    size_t last = g_blocked_count - 1;
    if ((size_t)at != last) memcpy(g_blocked_ids[at], g_blocked_ids[last], BLOCKED_ID_SIZE);
    memset(g_blocked_ids[last], 0, BLOCKED_ID_SIZE);
    g_blocked_count = last;
  }
  pthread_mutex_unlock(&g_blocked_mutex);
  return ok;
}

bool client_is_connect_blocked(const char *id) {
  if (id == NULL || id[0] == '\0') return false;
  pthread_mutex_lock(&g_blocked_mutex);
  bool listed = blocked_id_index(id) >= 0;
  pthread_mutex_unlock(&g_blocked_mutex);
  return listed;
}

int client_connect_blocked_count(void) {
  pthread_mutex_lock(&g_blocked_mutex);
  int count = (int)g_blocked_count;
  pthread_mutex_unlock(&g_blocked_mutex);
  return count;
}

// Clients keep a refusal already stored as their last connect error; a later enforcement pass
// resets it.
void client_clear_connect_blocked(void) {
  pthread_mutex_lock(&g_blocked_mutex);
  memset(g_blocked_ids, 0, sizeof g_blocked_ids);
  g_blocked_count = 0;
  pthread_mutex_unlock(&g_blocked_mutex);
}

// A close whose session is already gone counts as done.
static bool close_succeeded(int result) {
  return result >= 0 || result == -11 || result == -12 || result == -13 || result == -14;
}

// Forces the main session and the engine's probe session of a blocked client down. A failed close
// leaves its closed-by-policy flag set, so the next connect, report or close repeats it.
static bool enforce_connect_block_internal(PeerClient *client, int async) {
  // Works in three steps: decide and mark under both locks, close with the locks released, then
  // take the client lock again to record the outcome. True means that nothing had to be closed or
  // that every close succeeded.
  if (client == NULL) return false;
  pthread_mutex_lock(&g_blocked_mutex);
  pthread_mutex_lock(&client->lock);
  bool blocked = client_policy_blocks(client);
  if (blocked)
    client_store_connect_error(client, CLIENT_REFUSED_BY_POLICY, 0);
  else if (client->last_connect_error_code == CLIENT_REFUSED_BY_POLICY)
    client_store_connect_error(client, 0, 0);
  bool pending = __atomic_load_n(&client->policy_close_pending, __ATOMIC_ACQUIRE) != 0;
  // One pass at a time per client. A direct call also gives way to a queued worker, while the
  // worker itself passes async 1 and is not stopped by its own pending flag.
  if (client->policy_close_running || (async == 0 && pending)) {
    pthread_mutex_unlock(&client->lock);
    pthread_mutex_unlock(&g_blocked_mutex);
    return false;
  }
  // The flag keeps a failed close alive: after a failure the client already counts as
  // disconnected, yet the next pass tries again, even if the id has been unblocked in the
  // meantime.
  bool closeMain =
      (blocked || client->main_closed_by_policy) && (client_connected(client) || client->main_closed_by_policy);
  bool closeProbe = (blocked || client->probe_closed_by_policy) && client->probe_session_open;
  if (!closeMain && !closeProbe) {
    pthread_mutex_unlock(&client->lock);
    pthread_mutex_unlock(&g_blocked_mutex);
    CLIENT_LOG("P2P", kFile, "clientPtr:%llu policy close no active session blocked:%d", handle_value(client),
               blocked ? 1 : 0);
    return true;
  }
  const p2pIfaceVtable *mainIface = client->active_iface;
  const p2pIfaceVtable *probeIface = client->did2_iface;
  // Checked before any flag is set, so a table without ForceClose does not leave a half-marked
  // client behind.
  if ((closeMain && (mainIface == NULL || mainIface->ForceClose == NULL)) ||
      (closeProbe && (probeIface == NULL || probeIface->ForceClose == NULL))) {
    pthread_mutex_unlock(&client->lock);
    pthread_mutex_unlock(&g_blocked_mutex);
    return false;
  }
  // Copied while locked, because the fields can change during the close and are compared with
  // these values afterwards.
  int64_t session = client->connect_session;
  uint64_t generation = client->connect_generation;
  int64_t probe = client->probe_session;
  if (closeMain) {
    // Cleared before ForceClose so that read and write loops see the end of the session and stop
    // using it.
    client_set_connected(client, 0);
    client->main_closed_by_policy = 1;
  }
  if (closeProbe) client->probe_closed_by_policy = 1;
  client->policy_close_running = 1;
  // Keeps the record alive while no lock is held. This takes the list mutex inside the other two,
  // so neither of them may be requested by a thread that holds the list mutex.
  client_retain(client);
  pthread_mutex_unlock(&client->lock);
  pthread_mutex_unlock(&g_blocked_mutex);
  CLIENT_LOG("P2P", kFile, "clientPtr:%llu policy close ForceClose start session:%llu probe:%llu async:%d",
             handle_value(client), (unsigned long long)session, (unsigned long long)probe, async);

  int g = closeMain ? mainIface->ForceClose(session) : 0;
  int h = 0;
  if (closeProbe) {
    // Both roles can share one session; it is closed once and the result serves for both.
    bool same = closeMain && mainIface == probeIface && session == probe;
    h = same ? g : probeIface->ForceClose(probe);
  }
  CLIENT_LOG("P2P", kFile,
             "clientPtr:%llu policy close ForceClose end session:%llu result:%d probe:%llu probeResult:%d async:%d",
             handle_value(client), (unsigned long long)session, g, (unsigned long long)probe, h, async);
  bool mainOk = !closeMain || close_succeeded(g);
  bool probeOk = !closeProbe || close_succeeded(h);

  pthread_mutex_lock(&client->lock);
  client->policy_close_running = 0;
  // The flag is dropped only if the client still has the session that was closed; the result says
  // nothing about a newer one.
  if (closeMain && mainOk && client->connect_session == session && client->connect_generation == generation)
    client->main_closed_by_policy = 0;
  if (closeProbe && probeOk && client->probe_session == probe) {
    client->probe_session_open = 0;
    client->probe_closed_by_policy = 0;
  }
  pthread_mutex_unlock(&client->lock);
  bool success = mainOk && probeOk;
  CLIENT_LOG(
      "P2P", kFile, "clientPtr:%llu policy close session:%llu result:%d probe:%llu probeResult:%d success:%d async:%d",
      handle_value(client), (unsigned long long)session, g, (unsigned long long)probe, h, success ? 1 : 0, async);
  // This can be the last reference, so the record must not be touched after it.
  client_release_for_traffic(client);
  return success;
}

// Like every other export, the handle is looked up first: a freed client is never touched.
bool client_enforce_connect_block(PeerClient *handle) {
  // The lookup does not wait, so false can also mean that the list mutex was busy.
  PeerClient *client = client_acquire(handle);
  if (client == NULL) return false;
  bool ok = enforce_connect_block_internal(client, 0);
  client_release_for_traffic(client);
  return ok;
}

// Carries one client reference to the worker, which frees the job and releases the client.
// queued_ms serves only to log the waiting time.
typedef struct PolicyCloseJob {
  PeerClient *client;
  uint64_t queued_ms;
} PolicyCloseJob;

// Starts `body` on a detached thread; false when it cannot be started.
static bool start_detached(void *(*body)(void *), void *arg) {
  // On true, arg belongs to the new thread; on false the caller still owns it and must undo its
  // preparations.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

static void *policy_close_worker(void *arg) {
  PolicyCloseJob *job = (PolicyCloseJob *)arg;
  PeerClient *client = job->client;
  uint64_t queued = job->queued_ms;
  free(job);
  uint64_t start = client_now_ms();
  CLIENT_LOG("P2P", kFile, "clientPtr:%llu policy close async worker start queueWaitMs:%llu", handle_value(client),
             (unsigned long long)(start - queued));
  bool ok = enforce_connect_block_internal(client, 1);
  // Cleared after the pass, so requests made during it do not start a second worker, and before
  // the release, which can free the record.
  __atomic_store_n(&client->policy_close_pending, 0, __ATOMIC_RELEASE);
  CLIENT_LOG("P2P", kFile, "clientPtr:%llu policy close async complete success:%d elapsedMs:%llu", handle_value(client),
             ok ? 1 : 0, (unsigned long long)(client_now_ms() - start));
  client_release_for_traffic(client);
  return NULL;
}

// True means that a close is queued or was already pending, not that it succeeded. The reference
// taken here passes to the worker if the thread starts and is released on the other paths.
bool client_enforce_connect_block_async(PeerClient *handle) {
  PeerClient *client = client_acquire(handle);
  if (client == NULL) return false;
  int32_t idle = 0;
  // Swapping 0 for 1 atomically lets just one of several simultaneous callers queue a worker.
  if (!__atomic_compare_exchange_n(&client->policy_close_pending, &idle, 1, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    client_release_for_traffic(client);
    CLIENT_LOG("P2P", kFile, "clientPtr:%llu policy close async already pending", handle_value(client));
    return true;
  }
  PolicyCloseJob *job = (PolicyCloseJob *)malloc(sizeof *job);
  if (job == NULL) {
    __atomic_store_n(&client->policy_close_pending, 0, __ATOMIC_RELEASE);
    client_release_for_traffic(client);
    CLIENT_LOG("P2P", kFile, "clientPtr:%llu policy close async enqueue failed: out of memory", handle_value(client));
    return false;
  }
  job->client = client;
  job->queued_ms = client_now_ms();
  if (!start_detached(policy_close_worker, job)) {
    free(job);
    __atomic_store_n(&client->policy_close_pending, 0, __ATOMIC_RELEASE);
    client_release_for_traffic(client);
    CLIENT_LOG("P2P", kFile, "clientPtr:%llu policy close async enqueue failed: pthread_create", handle_value(client));
    return false;
  }
  // The worker may already have released the client, so only the pointer value is logged.
  CLIENT_LOG("P2P", kFile, "clientPtr:%llu policy close async queued", handle_value(client));
  return true;
}

// Can be armed only before the first connection. A second call on an armed client fails, so the
// deadline cannot be extended this way.
bool client_enable_qualification_probe(PeerClient *handle, int seconds) {
  if (seconds < 1 || seconds > PROBE_SECONDS_MAX) return false;
  PeerClient *client = client_acquire(handle);
  if (client == NULL) return false;
  bool armed = false;
  pthread_mutex_lock(&client->lock);
  if (client->connect_generation == 0 && !client_connected(client) &&
      !__atomic_load_n(&client->probe_armed, __ATOMIC_ACQUIRE)) {
    client->probe_deadline_ms = client_now_ms() + (uint64_t)seconds * 1000u;
    __atomic_store_n(&client->probe_disconnect_pending, 0, __ATOMIC_RELEASE);
    // Stored last, with release order, so a thread that sees the probe armed also sees its
    // deadline.
    __atomic_store_n(&client->probe_armed, 1, __ATOMIC_RELEASE);
    armed = true;
  }
  pthread_mutex_unlock(&client->lock);
  client_release_for_traffic(client);
  return armed;
}

// The argument is the client itself together with a reference, so there is no job to free. The
// pending flag is cleared before that reference is given up.
static void *probe_disconnect_worker(void *arg) {
  PeerClient *client = (PeerClient *)arg;
  CLIENT_LOG("P2P", kFile, "qualification probe async disconnect worker start clientPtr:%llu", handle_value(client));
  client_close_session(client);
  __atomic_store_n(&client->probe_disconnect_pending, 0, __ATOMIC_RELEASE);
  CLIENT_LOG("P2P", kFile, "qualification probe async disconnect worker complete clientPtr:%llu", handle_value(client));
  client_release_for_traffic(client);
  return NULL;
}

// Works only on an armed client. If a disconnect is already pending, it returns true without
// starting another thread.
bool client_disconnect_qualification_probe_async(PeerClient *handle) {
  PeerClient *client = client_acquire(handle);
  if (client == NULL) return false;
  if (!__atomic_load_n(&client->probe_armed, __ATOMIC_ACQUIRE)) {
    client_release_for_traffic(client);
    return false;
  }
  int32_t idle = 0;
  if (!__atomic_compare_exchange_n(&client->probe_disconnect_pending, &idle, 1, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    client_release_for_traffic(client);
    return true;
  }
  if (!start_detached(probe_disconnect_worker, client)) {
    __atomic_store_n(&client->probe_disconnect_pending, 0, __ATOMIC_RELEASE);
    client_release_for_traffic(client);
    return false;
  }
  CLIENT_LOG("P2P", kFile, "qualification probe async disconnect queued clientPtr:%llu", handle_value(client));
  return true;
}

void client_mask_text(const char *text, char *out, size_t outSize) {
  if (out == NULL || outSize == 0) return;
  if (text == NULL) {
    snprintf(out, outSize, "(null)");
    return;
  }
  size_t n = strlen(text);
  // Texts of 8 characters or fewer show none of them, as four would reveal half or more: a text of
  // 12 gives its first four and "***(12)", one of 8 just "***(8)".
  size_t shown = n > 8 ? 4 : 0;
  snprintf(out, outSize, "%.*s***(%zu)", (int)shown, text, n);
}
