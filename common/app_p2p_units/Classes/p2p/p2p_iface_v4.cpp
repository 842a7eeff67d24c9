// Version 4: the own P2P engine behind the interface table, and the device-state queries.
#include "p2p/p2p_api.h"

#include "p2p/p2p_engine.h"
#include "p2p/qv_p2p/qv_p2p.h"
#include "sock/units_log.h"

#include <stdio.h>
#include <string.h>

static const char *const kFile = "p2p_iface_v4";

// The three connect calls return 0 at once for this type, without reaching the engine.
enum { CONNECT_TYPE_OFFLINE_TIME = 121 };

// Set only after a successful start, so a failed start is tried again by the next Initialize_V4.
static bool g_v4_initialized = false;

static int32_t GetAPIVersion_V4(void) { return QVP2P_GetAPIVersion(); }

// Once per process; the engine itself is shared with the outside library's stand-in.
static int32_t Initialize_V4(void) {
  if (g_v4_initialized) return 0;
  int result = p2p_engine_start();
  if (result != 0) return result;
  g_v4_initialized = true;
  return 0;
}

static int32_t DeInitialize_V4(void) { return QVP2P_DeInitialize(); }
static int32_t NetworkDetect_V4(p2p_net_info *, uint16_t) { return QV_ERR_INVALID_ARG; }
static int32_t NetworkDetectByServer_V4(p2p_net_info *, uint16_t, const char *) { return QV_ERR_INVALID_ARG; }
static int32_t QueryDID_V4(const char *, char *, int32_t) { return QV_ERR_INVALID_ARG; }
static int32_t Share_Bandwidth_V4(char) { return QV_ERR_INVALID_ARG; }
static int32_t Listen_V4(const char *, uint32_t, uint16_t, char, const char *) { return QV_ERR_INVALID_ARG; }
static int32_t Listen_Break_V4(void) { return 0; }
static int32_t LoginStatus_Check_V4(char *) { return QV_ERR_INVALID_ARG; }

// The engine's result is the return value and the connection pointer is left unwritten, unlike
// version 3, which stores the new id through it.
static int32_t Connect_V4(const char *id, uint8_t connectType, uint16_t, int64_t *) {
  if (connectType == CONNECT_TYPE_OFFLINE_TIME) return 0;
  int cmode = connect_mode_to_cmode(connectType);
  // A null id is logged as an empty text, because %s must not be given a null pointer.
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "P2P_QV", kFile, "clientId:%s mode:%d", id != NULL ? id : "", cmode);
  return QVP2P_Connect(id, cmode, NULL);
}

static int32_t ConnectByServer_V4(const char *id, uint8_t connectType, uint16_t, const char *serverParam, int64_t *,
                                  const char *ips) {
  if (connectType == CONNECT_TYPE_OFFLINE_TIME) return 0;
  // The engine takes the address list before the server string, the reverse of this function's own
  // parameters.
  return QVP2P_ConnectByServer(id, connect_mode_to_cmode(connectType), ips, serverParam);
}

static int32_t Connect_Break_V4(void) { return QVP2P_Connect_Break(); }

// Fills just the socket and mode of info; its other fields keep what the caller had in them. The
// local record is not initialised, so it may be read only when the result is 0.
static int32_t Check_V4(int64_t session, p2p_session_info *info) {
  qv_session_info record;
  int result = QVP2P_Check((int)session, &record);
  if (result == 0 && info != NULL) {
    info->socket = record.socket;
    info->mode = (char)record.link_kind;
  }
  return result;
}

static int32_t Close_V4(int64_t session) { return QVP2P_Close((int)session); }

// A full channel is reported with the code for a full remote side, so callers have one code to
// handle for both. Other results pass through unchanged.
static int32_t Write_V4(int64_t session, uint8_t channel, const void *data, int32_t length) {
  int result = QVP2P_Write((int)session, channel, (const uint8_t *)data, length);
  return result == QV_ERR_CHANNEL_FULL ? QV_ERR_REMOTE_FULL : result;
}

static int32_t Read_V4(int64_t session, uint8_t channel, void *buffer, int32_t *length, uint32_t timeoutMs) {
  // The engine takes a signed time-out. Without the clamp 0xFFFFFFFF would arrive as -1; with it
  // the longest wait is 0x7FFFFFFF.
  int timeout = timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : (int)timeoutMs;
  return QVP2P_Read((int)session, channel, (uint8_t *)buffer, length, timeout);
}

static int32_t Check_Buffer_V4(int64_t session, uint8_t channel, uint32_t *writeSize, uint32_t *readSize) {
  return QVP2P_Check_Buffer((int)session, channel, writeSize, readSize);
}

// Reduces the link kind to three answers: 1 for a LAN or P2P link, 2 for any other non-zero kind,
// and 0 when the check fails or the kind is 0.
static int16_t CheckConnectMode_V4(int64_t session) {
  qv_session_info record;
  // Zeroed first, so a kind that the engine leaves unset reads as 0 and gives mode 0.
  memset(&record, 0, sizeof record);
  int result = QVP2P_Check((int)session, &record);
  // The engine's debug lines go through the log, which the host routes: never on its terminal.
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "P2P_QV", kFile, "CheckConnectMode_V4 result:%d", result);
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "P2P_QV", kFile, "CheckConnectMode_V4 sessionHandle:%d", (int)session);
  if (result != 0) return 0;
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "P2P_QV", kFile, "CheckConnectMode_V4 session.bMode:%d", record.link_kind);
  if (record.link_kind == QV_LINK_LAN || record.link_kind == QV_LINK_P2P) return 1;
  return record.link_kind == 0 ? 0 : 2;
}

// The engine is handed a token in place of the caller's pointer. Failures found here are both
// returned and passed to p2p_report_connect, except for a missing user, where the return value is
// all there is.
static int32_t ConnectAsync_V4(const char *id, uint8_t connectType, uint16_t, const char *serverParam, void *,
                               const char *ips, void *user) {
  if (connectType == CONNECT_TYPE_OFFLINE_TIME) return 0;
  int cmode = connect_mode_to_cmode(connectType);
  // Without a user pointer there is nobody to report to, so this is tested before a token is made.
  if (user == NULL) return QV_ERR_SESSION_MEMORY;
  uint64_t token = p2p_token_push(user);
  // Token 0 means that none could be stored. The engine has not been called yet, so the failure is
  // reported from here.
  if (token == 0) {
    p2p_report_connect(-1, QV_ERR_SESSION_MEMORY, user);
    return QV_ERR_SESSION_MEMORY;
  }
  int result = QVP2P_ConnectAsync(id, cmode, ips, serverParam, NULL, 0, (void *)(uintptr_t)token);
  // Reports only if the token can still be taken back. If it is already gone, this call adds no
  // second report for the same attempt.
  if (result < 0 && p2p_token_take(token, NULL)) p2p_report_connect(result, result, user);
  return result;
}

// Entries go by position, in the order of p2pIfaceVtable; Close_V4 fills two neighbouring entries.
const p2pIfaceVtable p2pIfaceVtable_V4 = {
    4,
    GetAPIVersion_V4,
    Initialize_V4,
    DeInitialize_V4,
    NetworkDetect_V4,
    NetworkDetectByServer_V4,
    QueryDID_V4,
    Share_Bandwidth_V4,
    Listen_V4,
    Listen_Break_V4,
    LoginStatus_Check_V4,
    Connect_V4,
    ConnectByServer_V4,
    Connect_Break_V4,
    Check_V4,
    Close_V4,
    Close_V4,
    Write_V4,
    Read_V4,
    Check_Buffer_V4,
    CheckConnectMode_V4,
    ConnectAsync_V4,
};

// ---- device-state queries --------------------------------------------------------------------

static int dev_state(const char *did, const char *initString, qv_dev_state *state) {
  // A null or empty string from the caller is replaced by the one looked up for this device id.
  if (initString == NULL || initString[0] == '\0') initString = init_string_lookup(did);
  // Cleared before the query because callers log its fields even when the query fails.
  memset(state, 0, sizeof *state);
  return QVP2P_CheckDevState(did, initString, NULL, state);
}

// A failed query returns its error code. After a good one, state 2 gives 4 and state 3 gives 1,
// whatever the status field says; for other states the status field is returned. So state 2 with
// status 0 gives 4.
int get_dev_info(const char *did, const char *initString) {
  qv_dev_state state;
  int result = dev_state(did, initString, &state);
  int status = result;
  if (result == 0) {
    status = state.status;
    if (state.state == 2)
      status = 4;
    else if (state.state == 3)
      status = 1;
  }
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "P2P", kFile, "ret:%d,end_time:%d,status:%d,state:%d,is_tcp:%d", result,
            (int)state.offline_time, status, state.state, state.tcp);
  return status;
}

// The application reads the answer as seconds offline: the servers report the moment the device
// went offline, so the answer is the time since then.
int get_dev_off_time(const char *did, const char *initString) {
  qv_dev_state state;
  int result = dev_state(did, initString, &state);
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "P2P", kFile, "ret:%d,end_time:%d", result, (int)state.offline_time);
  // On failure the offline time may still be the zero set by dev_state, so the error code is
  // returned instead of a duration worked out from it.
  return result != 0 ? result : p2p_offline_seconds(state.offline_time);
}
