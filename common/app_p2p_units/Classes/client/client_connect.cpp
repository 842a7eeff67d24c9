/*
 * Connects a PeerClient to its device and records how the attempt went. client_connect asks
 * decide_and_apply before connecting, calls an interface's ConnectByServer with no lock held, then
 * asks again with the answer, so a block that arrives during the call still counts. decide_connect
 * only computes an outcome, which decide_and_apply writes to the client. Beside a device-id
 * connect the second interface can connect asynchronously, and client_connect_callback_func takes
 * its report as the probe session. Where both locks are needed, g_blocked_mutex is taken before
 * the client lock.
 */
#include "client/client_connect.h"

#include "client/client_internal.h"
#include "p2p/p2p_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

static const char *const kFile = "client_connect";

enum { CONN_TYPE_START = 0, CONN_TYPE_DEVICE_ID = 1, CONN_TYPE_ENGINE = 2 };
// RECORD_STATUS_START fills the status field of a start record, which is written before there is a
// connect result to report.
enum { RECORD_API_VERSION = 20250320, RECORD_STATUS_START = -1000, CONNECT_TYPE_OFFLINE_TIME = 121 };

// Shared by write_record and the log line in client_connect_callback_func. Both pass their
// arguments in exactly this order and with these types, so a change here has to be made in both
// calls.
static const char *const kRecordFormat =
    "{\"conn_type\":%d,\"vuid\":\"%s\",\"syid\":\"%s\",\"vpid\":\"%s\",\"cid\":\"%s\",\"tm\":%ld,"
    "\"a_ver\":%d,\"vmode\":%d,\"smode\":%d,\"status\":%d}";

static size_t g_cid_counter = 0;

// Ids of one attempt, copied under the client lock so that the records agree with each other.
typedef struct AttemptIds {
  char did[64];
  char did2[64];
  char vuid[64];
  char cid[256];
} AttemptIds;

static long epoch_ms(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (long)tv.tv_sec * 1000L + (long)(tv.tv_usec / 1000);
}

// Caller holds the client lock.
static void make_cid(PeerClient *client, char *cid, size_t size) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  size_t counter = __atomic_fetch_add(&g_cid_counter, 1, __ATOMIC_ACQ_REL);
  snprintf(cid, size, "%d%d%zu%d%zu", (int)tv.tv_sec, (int)(tv.tv_usec / 1000) * 1000, (size_t)(uintptr_t)client,
           (int)getpid(), counter);
}

// The first id goes out as syid and the second as vpid, and connectType fills both vmode and
// smode. The time is taken here, so a start record and a later record of the same attempt share
// the cid but not the tm.
static void write_record(int connType, const AttemptIds *ids, const char *cid, int apiVersion, int connectType,
                         int status) {
  zr_printf_p2p(1, "P2P", kFile, __LINE__, __func__, kRecordFormat, connType, ids->vuid, ids->did, ids->did2, cid,
                epoch_ms(), apiVersion, connectType, connectType, status);
}

// Folds the upper three bytes of the packed version into one decimal number: 0x04030201 gives 2 +
// 3 * 10 + 4 * 100 = 432, and the lowest byte is dropped. A null interface, or one whose version
// is not 1, yields 511 without being asked.
static int record_api_version(const p2pIfaceVtable *iface) {
  if (iface == NULL || iface->version != 1) return 511;
  uint32_t v = (uint32_t)iface->GetAPIVersion();
  return (int)(((v >> 8) & 255) + ((v >> 16) & 255) * 10 + (v >> 24) * 100);
}

// Caller holds g_blocked_mutex and the client lock.
static void record_connect_error_locked(PeerClient *client, int code, const p2pIfaceVtable *iface, int probe) {
  if (client_policy_blocks(client)) {
    client_store_connect_error(client, CLIENT_REFUSED_BY_POLICY, 0);
  } else if (code >= 0 || (!client_connected(client) && (probe == 0 || client->last_connect_error_code >= 0))) {
    client_store_connect_error(client, code, iface != NULL ? iface->version : 0);
  }
}

void client_record_connect_error(PeerClient *client, int code, const p2pIfaceVtable *iface, int probe) {
  if (client == NULL) return;
  pthread_mutex_lock(&g_blocked_mutex);
  pthread_mutex_lock(&client->lock);
  record_connect_error_locked(client, code, iface, probe);
  pthread_mutex_unlock(&client->lock);
  pthread_mutex_unlock(&g_blocked_mutex);
}

int client_get_last_connect_error(PeerClient *client) {
  PeerClient *found = client_acquire_wait(client);
  if (found == NULL) return 0;
  // The low 32 bits of the packed value hold the code. Going through uint32_t first drops the
  // upper half, and the cast to int brings the sign back: a low word of 0xFFFFFFFD reads as -3.
  int code = (int)(uint32_t)__atomic_load_n(&found->last_connect_error_info, __ATOMIC_ACQUIRE);
  client_release_for_traffic(found);
  return code;
}

uint64_t client_get_last_connect_error_info(PeerClient *client) {
  PeerClient *found = client_acquire_wait(client);
  if (found == NULL) return 0;
  uint64_t info = __atomic_load_n(&found->last_connect_error_info, __ATOMIC_ACQUIRE);
  client_release_for_traffic(found);
  return info;
}

// Expects a negative result. For two codes the interface version decides: P2P_ERR_SESSION_LIMIT
// means a full session table only on version 4, and P2P_ERR_ID_REFUSED means an invalid id only on
// version 1. On other versions both count as a plain failed connect, as does a code not listed
// here.
static int map_connect_error(int result, int version) {
  switch (result) {
    case P2P_ERR_SESSION_LIMIT:
      return version == 4 ? CONNECT_STATUS_MAX_SESSION : CONNECT_STATUS_CONNECT_FAILED;
    case P2P_ERR_ID_REFUSED:
      return version == 1 ? CONNECT_STATUS_INVALID_ID : CONNECT_STATUS_CONNECT_FAILED;
    case P2P_ERR_CONNECT_BREAK:
    case P2P_ERR_LISTEN_BREAK:
    case P2P_ERR_CLOSED_BY_CALL:
    case P2P_ERR_INVALID_SESSION:
      return CONNECT_STATUS_DISCONNECT;
    case P2P_ERR_TOO_MANY_SESSIONS:
      return CONNECT_STATUS_MAX_SESSION;
    case P2P_ERR_CLOSED_TIMEOUT:
    case P2P_ERR_TIMEOUT:
      return CONNECT_STATUS_CONNECT_TIMEOUT;
    case P2P_ERR_CLOSED_BY_PEER:
      return CONNECT_STATUS_REMOVE_CLOSE;
    case P2P_ERR_ID_OUT_OF_DATE:
    case P2P_ERR_INVALID_PREFIX:
    case P2P_ERR_INVALID_ID:
      return CONNECT_STATUS_INVALID_ID;
    case P2P_ERR_DEVICE_OFFLINE:
      return CONNECT_STATUS_OFFLINE;
    default:
      return CONNECT_STATUS_CONNECT_FAILED;
  }
}

// Starts the own engine's asynchronous connect beside the device-id connect. The reference it
// adds is dropped by the report (client_connect_callback_func).
static void start_async_connect(PeerClient *client, const p2pIfaceVtable *engine, const AttemptIds *ids,
                                const char *cid, int connectType, const char *engineParam, const char *ips) {
  if (engine == NULL || engine->ConnectAsync == NULL) return;
  // The offline-time query makes no connect and sends no report: nothing to start.
  if (connectType == CONNECT_TYPE_OFFLINE_TIME) return;
  // The block is allocated once and kept in client->async_args, so later attempts fill the same
  // one again. It has to outlive this function, because the report reads cid and vmode from it.
  if (client->async_args == NULL) client->async_args = (AsyncConnectArgs *)calloc(1, sizeof(AsyncConnectArgs));
  AsyncConnectArgs *args = client->async_args;
  long result = P2P_ERR_OUT_OF_MEMORY;
  if (args == NULL) {
    // The device-id connect that follows gives this call its last connect error.
    CLIENT_LOG("P2P_QV", kFile, "allocate async connect args failed clientPtr:%ld", client_handle(client));
  } else {
    args->client = client;
    snprintf(args->cid, sizeof args->cid, "%s", cid);
    snprintf(args->ips, sizeof args->ips, "%s", ips != NULL ? ips : "");
    args->vmode = connectType;
    args->smode = connectType;
    // The reference is taken before ConnectAsync, since the report runs on another thread and may
    // release it before the call returns here.
    client_retain(client);
    // An empty ips is passed on as NULL. The result is only logged: the outcome of this connect
    // reaches the client through the report, not through client_connect's answer.
    result = engine->ConnectAsync(ids->did2, (uint8_t)connectType, 0, engineParam, NULL,
                                  args->ips[0] != '\0' ? args->ips : NULL, args);
  }
  CLIENT_LOG("P2P_QV", kFile, "version:%d clientPtr:%ld clientId:%s clientId2:%s connectType:0x%02X result:%ld end",
             engine->version, client_handle(client), ids->did, ids->did2, connectType & 0xFF, result);
}

// The device-id path: the client's own table, with the LAN-scan parameter form for type 123.
static int connect_by_device_id(PeerClient *client, const p2pIfaceVtable *iface, const AttemptIds *ids, int connectType,
                                const char *initString, const char *ips, int64_t *session) {
  char masked[48];
  client_mask_text(initString, masked, sizeof masked);
  CLIENT_LOG("P2P", kFile, "version:%d clientPtr:%ld clientId:%s connectType:0x%02X serverParam:%s start",
             iface->version, client_handle(client), ids->did, connectType & 0xFF, masked);
  // Declared outside the branch because param may point into it until ConnectByServer has
  // returned. The format limits the init string to 1023 characters; with 47 characters of JSON
  // around it and the terminator that makes 1071 bytes, which fits.
  char lanScan[1100];
  const char *param = initString;
  if (connectType == 123) {
    const p2p_config *config = p2p_config_get();
    bool lan = false;
    for (size_t i = 0; i < config->lan_scan_prefixes.count; ++i) {
      const char *prefix = config->lan_scan_prefixes.prefix[i];
      // Compares only the length of the prefix, so an id matches when it starts with a configured
      // prefix, whatever follows.
      if (strncmp(ids->did, prefix, strlen(prefix)) == 0) lan = true;
    }
    if (lan) {
      snprintf(lanScan, sizeof lanScan, "{\"InitString\":\"%.1023s\",\"0x7X_Timeout\":20,\"SkipP2P\":1}", initString);
      param = lanScan;
      char maskedParam[48];
      client_mask_text(lanScan, maskedParam, sizeof maskedParam);
      CLIENT_LOG("P2P", kFile, "ppcs buff_str ===%s", maskedParam);
      CLIENT_LOG("P2P", kFile, "ppcs lan_scan ===%d", 123);
    } else {
      CLIENT_LOG("P2P", kFile, "ppcs _server_param");
    }
  } else {
    CLIENT_LOG("P2P", kFile, "ppcs _server_param");
  }
  // A version 3 interface hands the session back through connection, with result as a mere status.
  // On other versions a non-negative result is itself the session, so the caller must use
  // *session, not result, as the session id.
  int64_t connection = 0;
  int result = iface->ConnectByServer(ids->did, (uint8_t)connectType, 0, param, &connection, ips);
  *session = iface->version == 3 ? connection : result;
  return result;
}

// ---- the connect decision ----------------------------------------------------------------------

// Where a call stands when it decides: before it connects, without an interface to connect
// with, or with the connect call's answer.
typedef enum ConnectStage { STAGE_BEFORE = 0, STAGE_NO_INTERFACE = 1, STAGE_ANSWERED = 2 } ConnectStage;

// What a call knows, read under g_blocked_mutex and the client lock.
typedef struct ConnectFacts {
  ConnectStage stage;
  bool blocked;      // an id of the client is blocked, or its qualification probe ran out
  bool policyClose;  // a policy close is pending or running, or left the main session closed
  bool connected;    // a session is live
  int result;        // STAGE_ANSWERED: the connect call's answer
  int version;       // STAGE_ANSWERED: of the interface that answered
} ConnectFacts;

// What the call does: its answer, the one write of the last connect error, the client's state.
typedef struct ConnectOutcome {
  bool decided;  // false: nothing is decided yet, go on and connect
  int answer;    // a ClientConnectState
  bool writeError;
  int errorCode, errorVersion;
  bool dropConnected;  // the client no longer counts as connected
  bool takeSession;    // the answered session becomes the client's
  bool online;         // and the client counts as connected
  bool closeByPolicy;  // the policy close is queued
} ConnectOutcome;

// Touches no client and takes no lock; the outcome depends on the facts alone. A new rule belongs
// here, and its effect in decide_and_apply.
static ConnectOutcome decide_connect(const ConnectFacts *f) {
  ConnectOutcome o;
  memset(&o, 0, sizeof o);
  o.decided = true;
  switch (f->stage) {
    case STAGE_BEFORE:
      // Policy is tested before the live session, so a blocked client is refused even while it is
      // still connected. When only a policy close is under way, the call is refused too, but the
      // last connect error stays as it was.
      if (f->blocked || f->policyClose) {
        // The refusal is the answer of this call: readers of the last error see it at once,
        // not only after the queued close has run.
        o.writeError = f->blocked;
        o.errorCode = CLIENT_REFUSED_BY_POLICY;
        o.closeByPolicy = true;
        o.answer = CONNECT_STATUS_OFFLINE;
      } else if (f->connected) {
        o.answer = CONNECT_STATUS_ONLINE;
      } else {
        o.decided = false;
      }
      break;
    case STAGE_NO_INTERFACE:
      o.answer = CONNECT_STATUS_CONNECT_FAILED;
      // A live session keeps its last error unless the client is blocked, because the missing
      // interface says nothing about that session.
      o.writeError = f->blocked || !f->connected;
      o.errorCode = f->blocked ? CLIENT_REFUSED_BY_POLICY : -1;
      break;
    case STAGE_ANSWERED:
      if (f->result < 0) {
        o.dropConnected = true;
        o.writeError = true;
        // A block hides the real failure: the refusal is stored with version 0 and the answer is
        // offline. Without a block, P2P_ERR_TIMEOUT from a version 3 interface is stored with
        // version 3 and answered as CONNECT_STATUS_CONNECT_TIMEOUT.
        o.errorCode = f->blocked ? CLIENT_REFUSED_BY_POLICY : f->result;
        o.errorVersion = f->blocked ? 0 : f->version;
        o.answer =
            o.errorCode == CLIENT_REFUSED_BY_POLICY ? CONNECT_STATUS_OFFLINE : map_connect_error(f->result, f->version);
      } else {
        bool rejected = f->blocked || f->policyClose;
        // The session is taken even when policy rejects it. It is already open, and the client has
        // to hold it while the policy close is queued; it just never counts as connected.
        o.takeSession = true;
        o.online = !rejected;
        o.writeError = true;
        o.errorCode = rejected ? CLIENT_REFUSED_BY_POLICY : 0;
        o.errorVersion = rejected ? 0 : f->version;
        o.closeByPolicy = rejected;
        o.answer = rejected ? CONNECT_STATUS_OFFLINE : CONNECT_STATUS_ONLINE;
      }
      break;
  }
  return o;
}

// Reads the facts of `stage`, decides and applies the outcome under g_blocked_mutex and the client
// lock; the session is the one the connect call answered (STAGE_ANSWERED).
static ConnectOutcome decide_and_apply(PeerClient *client, ConnectStage stage, int result, const p2pIfaceVtable *used,
                                       int64_t session) {
  ConnectFacts f;
  memset(&f, 0, sizeof f);
  f.stage = stage;
  f.result = result;
  f.version = used != NULL ? used->version : 0;
  pthread_mutex_lock(&g_blocked_mutex);
  pthread_mutex_lock(&client->lock);
  f.blocked = client_policy_blocks(client);
  // A close that is pending or running stops a call only before it connects. Once the connect has
  // answered, only the mark that policy closed the main session still counts, beside the block
  // itself.
  f.policyClose = client->main_closed_by_policy ||
                  (stage == STAGE_BEFORE && (client->policy_close_running ||
                                             __atomic_load_n(&client->policy_close_pending, __ATOMIC_ACQUIRE) != 0));
  f.connected = client_connected(client) != 0;
  ConnectOutcome o = decide_connect(&f);
  if (o.dropConnected) client_set_connected(client, 0);
  if (o.takeSession) {
    client->active_iface = used;
    client->connect_session = session;
    // Counts taken sessions, so that a new session can be told from an earlier one even if the
    // interface hands out the same session number again.
    client->connect_generation += 1;
    if (o.online) client_set_connected(client, 1);
    // After a rejection the mark stays at 1, and the next client_connect is refused at
    // STAGE_BEFORE for as long as it is set.
    client->main_closed_by_policy = o.online ? 0 : 1;
  }
  if (o.writeError) client_store_connect_error(client, o.errorCode, o.errorVersion);
  pthread_mutex_unlock(&client->lock);
  pthread_mutex_unlock(&g_blocked_mutex);
  return o;
}

int client_connect(PeerClient *client, int connectType, const char *serverParam, int serverMode, const char *ips) {
  if (client == NULL) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld connectType:%d error", 0L, connectType);
    return CONNECT_STATUS_INVALID_CLIENT;
  }
  ConnectOutcome outcome = decide_and_apply(client, STAGE_BEFORE, 0, NULL, 0);
  AttemptIds ids;
  // Copies the ids and interfaces in one hold of the lock, so the long connect below can run
  // without it. The copy lengths are those of AttemptIds, so the client's arrays must not be
  // shorter.
  pthread_mutex_lock(&client->lock);
  memcpy(ids.did, client->did, sizeof ids.did);
  memcpy(ids.did2, client->did2, sizeof ids.did2);
  memcpy(ids.vuid, client->vuid, sizeof ids.vuid);
  const p2pIfaceVtable *didIface = client->did_iface;
  const p2pIfaceVtable *engine = client->did2_iface;
  pthread_mutex_unlock(&client->lock);

  if (outcome.closeByPolicy) {
    bool accepted = client_enforce_connect_block_async(client);
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld vuid:%s did:%s connect blocked by policy", client_handle(client), ids.vuid,
               ids.did);
    CLIENT_LOG("P2P", kFile, "clientPtr:%llu blocked connect close accepted:%d", (unsigned long long)(uintptr_t)client,
               accepted ? 1 : 0);
    return outcome.answer;
  }
  // Past the policy branch, the one decided case left is a session that is already live, so this
  // answer is CONNECT_STATUS_ONLINE and no record is written.
  if (outcome.decided) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld connectType:%d is online", client_handle(client), connectType);
    return outcome.answer;
  }

  bool hasParam = serverParam != NULL && serverParam[0] != '\0';
  // A parameter from the caller wins; a null or empty one falls back to the lookup by the first
  // id. engineParam stays NULL without an engine, which later keeps start_async_connect from being
  // called.
  const char *initString = hasParam ? serverParam : init_string_lookup(ids.did);
  const char *engineParam = NULL;
  if (engine != NULL) {
    if (hasParam) {
      engineParam = serverParam;
      CLIENT_LOG("P2P", kFile, "client_connect server_param server");
    } else {
      engineParam = init_string_lookup(ids.did);
      CLIENT_LOG("P2P", kFile, "client_connect server_param === local");
    }
  }
  CLIENT_LOG("P2P", kFile, "client_connect clientPtr:%ld p2p_type:%d connectByseriveby cs/qv ips:%s",
             client_handle(client), serverMode, ips != NULL ? ips : "NULL");
  int apiVersion = record_api_version(didIface);

  char cid[256];
  pthread_mutex_lock(&client->lock);
  make_cid(client, cid, sizeof cid);
  pthread_mutex_unlock(&client->lock);
  write_record(CONN_TYPE_START, &ids, cid, RECORD_API_VERSION, connectType, RECORD_STATUS_START);
  CLIENT_LOG("P2P", kFile, "which p2p_type:%d", serverMode);

  const p2pIfaceVtable *used = NULL;
  int result;
  int64_t session = 0;
  // Mode 1 without a second interface falls through to the device-id path instead of failing.
  if (serverMode == 1 && engine != NULL) {
    CLIENT_LOG("P2P", kFile, "ConnectByServer ZR");
    int64_t connection = 0;
    result = engine->ConnectByServer(ids.did2, (uint8_t)connectType, 0, engineParam, &connection, ips);
    session = engine->version == 3 ? connection : result;
    CLIENT_LOG("P2P_QV", kFile, "CheckConnectMode result=== session:%d， result %d", (int)session, result);
    // The record carries the connect mode after a success and the error code after a failure.
    // CheckConnectMode is asked only when there is a session to ask about.
    int status = result;
    if (result >= 0) {
      CLIENT_LOG("P2P", kFile, "CheckConnectMode result=== session:%d", (int)session);
      status = engine->CheckConnectMode(session);
      CLIENT_LOG("P2P", kFile, "CheckConnectMode mode:=== %d", status);
    }
    write_record(CONN_TYPE_ENGINE, &ids, cid, RECORD_API_VERSION, connectType, status);
    CLIENT_LOG("P2P_QV", kFile, "version:%d clientPtr:%ld clientId:%s clientId2:%s connectType:0x%02X result:%ld end",
               engine->version, client_handle(client), ids.did, ids.did2, connectType & 0xFF, (long)result);
    used = engine;
  } else {
    if (didIface == NULL) {
      char masked[48];
      client_mask_text(initString, masked, sizeof masked);
      outcome = decide_and_apply(client, STAGE_NO_INTERFACE, -1, NULL, 0);
      CLIENT_LOG("P2P", kFile, "unknown version:%d clientPtr:%ld clientId:%s connectType:0x%02X serverParam:%s error",
                 -1, client_handle(client), ids.did, connectType & 0xFF, masked);
      return outcome.answer;
    }
    CLIENT_LOG("P2P", kFile, "ConnectByServer CP");
    // Started first because connect_by_device_id returns only with its result; this way both
    // connects can run side by side under the same cid.
    if (engineParam != NULL) start_async_connect(client, engine, &ids, cid, connectType, engineParam, ips);
    result = connect_by_device_id(client, didIface, &ids, connectType, initString, ips, &session);
    int status = result < 0 ? result : didIface->CheckConnectMode(session);
    write_record(CONN_TYPE_DEVICE_ID, &ids, cid, apiVersion, connectType, status);
    char masked[48];
    client_mask_text(initString, masked, sizeof masked);
    CLIENT_LOG("P2P", kFile, "version:%d clientPtr:%ld clientId:%s connectType:0x%02X serverParam:%s result:%ld end",
               didIface->version, client_handle(client), ids.did, connectType & 0xFF, masked, (long)result);
    used = didIface;
    // The own engine makes no connect for this type: its answer is the offline time, as the
    // application reads it, in either server mode.
    if (serverMode != 1 && connectType == CONNECT_TYPE_OFFLINE_TIME)
      return didIface->version == 4 ? get_dev_off_time(ids.did, initString) : result;
  }

  // The offline-time query is an answer, not a connect: no error, no state.
  if (connectType == CONNECT_TYPE_OFFLINE_TIME) return get_dev_off_time(ids.did, initString);

  // The locks were free during the connect, so policy is read afresh here. A result of 5 on a
  // client blocked in the meantime is stored as a refusal and answered as offline, not online.
  outcome = decide_and_apply(client, STAGE_ANSWERED, result, used, session);
  if (outcome.online) {
    CLIENT_LOG("P2P", kFile, "client->connect_session:%d client->iface_version:%d", (int)session, used->version);
  } else if (outcome.closeByPolicy) {
    bool accepted = client_enforce_connect_block_async(client);
    CLIENT_LOG("P2P", kFile, "clientPtr:%llu late policy rejection close accepted:%d",
               (unsigned long long)(uintptr_t)client, accepted ? 1 : 0);
  }
  return outcome.answer;
}

// Consumes the reference that start_async_connect took, so it must run once for each started
// connect. It works on the probe session and leaves the main session and its connected state
// alone.
void client_connect_callback_func(int session, int status, void *user) {
  AsyncConnectArgs *args = (AsyncConnectArgs *)user;
  if (args == NULL || args->client == NULL) {
    CLIENT_LOG("P2P_QV", kFile, "user == NULL");
    return;
  }
  PeerClient *client = args->client;
  pthread_mutex_lock(&client->lock);
  const p2pIfaceVtable *engine = client->did2_iface;
  AttemptIds ids;
  memcpy(ids.did, client->did, sizeof ids.did);
  memcpy(ids.did2, client->did2, sizeof ids.did2);
  memcpy(ids.vuid, client->vuid, sizeof ids.vuid);
  pthread_mutex_unlock(&client->lock);

  // A session id with a negative status is a failed session, like a negative session.
  bool failed = session < 0 || status < 0;
  bool blocked = false;
  if (failed) {
    // A negative session with a status of zero or more carries no error code, so nothing is stored
    // for it. The probe flag of 1 keeps this code from replacing an earlier negative error.
    if (status < 0) client_record_connect_error(client, status, engine, 1);
  } else {
    pthread_mutex_lock(&g_blocked_mutex);
    pthread_mutex_lock(&client->lock);
    // Stored even for a blocked client, and in the same hold of the locks as the policy test, so
    // the close queued below comes after the session is known to the client.
    client->probe_session = session;
    client->probe_session_open = 1;
    blocked = client_policy_blocks(client);
    pthread_mutex_unlock(&client->lock);
    pthread_mutex_unlock(&g_blocked_mutex);
    if (blocked) {
      bool accepted = client_enforce_connect_block_async(client);
      CLIENT_LOG("P2P_QV", kFile, "clientPtr:%llu blocked probe close accepted:%d",
                 (unsigned long long)(uintptr_t)client, accepted ? 1 : 0);
    }
  }
  int recordStatus = status;
  // A failed or blocked probe is not asked for its mode; its record keeps the status that was
  // reported.
  if (engine != NULL && !blocked && !failed) recordStatus = engine->CheckConnectMode(session);
  write_record(CONN_TYPE_ENGINE, &ids, args->cid, RECORD_API_VERSION, args->vmode, recordStatus);
  CLIENT_LOG("P2P_QV", kFile, kRecordFormat, CONN_TYPE_ENGINE, ids.vuid, ids.did, ids.did2, args->cid, epoch_ms(),
             RECORD_API_VERSION, args->vmode, args->smode, recordStatus);
  // Must stay last: args belongs to the client, and after the release neither of them may be
  // touched here.
  client_release_for_traffic(client);
}

static const p2pIfaceVtable *active_iface(PeerClient *client) {
  pthread_mutex_lock(&client->lock);
  const p2pIfaceVtable *iface = client->active_iface;
  pthread_mutex_unlock(&client->lock);
  return iface;
}

// The interface pointer is read under the client lock, but Connect_Break runs without it. The call
// names no session, so it is not limited to this client's connect.
void client_connect_break(PeerClient *client) {
  const p2pIfaceVtable *iface = client != NULL ? active_iface(client) : NULL;
  if (iface == NULL) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld error", client_handle(client));
    return;
  }
  CLIENT_LOG("P2P", kFile, "clientPtr:%ld", client_handle(client));
  iface->Connect_Break();
}

bool client_disconnect(PeerClient *client) { return client_disconnect_internal(client, 0); }

// While a probe is armed, an ordinary disconnect is handed to the asynchronous probe path, and the
// result is that of the hand-over. A non-zero fromProbeWorker skips this test and closes the
// session directly.
bool client_disconnect_internal(PeerClient *client, int fromProbeWorker) {
  if (client == NULL || !client_has_iface(client)) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld error", client_handle(client));
    return false;
  }
  if (fromProbeWorker == 0 && __atomic_load_n(&client->probe_armed, __ATOMIC_ACQUIRE))
    return client_disconnect_qualification_probe_async(client);
  return client_close_session(client);
}

bool client_check_connect_mode(PeerClient *client, int *mode) {
  if (client == NULL || !client_has_iface(client)) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld error", client_handle(client));
    return false;
  }
  // Interface and session come from one snapshot, so the session is put to the interface it
  // belongs to. On failure *mode is left untouched, and mode may be null.
  ClientSession snapshot;
  if (!client_session_snapshot(client, &snapshot)) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld connect_state:%d error", client_handle(client), 0);
    return false;
  }
  int16_t value = snapshot.iface->CheckConnectMode(snapshot.session);
  if (mode != NULL) *mode = (int)value;
  return true;
}

int client_dev_info(PeerClient *client, const char *did, const char *initString) {
  (void)client;
  return get_dev_info(did, initString);
}
