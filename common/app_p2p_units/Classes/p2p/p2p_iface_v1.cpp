// Version 1: the outside P2P library (here its stand-in over the own engine, ppcs/).
#include "p2p/p2p_api.h"

#include "p2p/p2p_config.h"
#include "ppcs/ppcs_api.h"
#include "sock/units_log.h"

#include <string.h>

static const char *const kFile = "p2p_iface_v1";

static bool g_v1_initialized = false;

static void to_net_info(const ppcs_net_info *from, p2p_net_info *to) {
  to->internet = from->internet;
  to->host_resolved = from->host_resolved;
  to->server_hello = from->server_hello;
  to->nat_type = from->nat_type;
  memcpy(to->lan_ip, from->lan_ip, sizeof to->lan_ip);
  memcpy(to->wan_ip, from->wan_ip, sizeof to->wan_ip);
  to->lan_ip[sizeof to->lan_ip - 1] = '\0';
  to->wan_ip[sizeof to->wan_ip - 1] = '\0';
}

static int32_t GetAPIVersion_V1(void) { return (int32_t)PPCS_GetAPIVersion(); }

// Once per process; the caller's arguments are not the library's business. A library that
// answers "already initialised" is ready for use.
static int32_t Initialize_V1(void) {
  if (g_v1_initialized) return 0;
  // Uses the default init string, not one chosen by device id. It is read on the way to a
  // successful start, after which the flag returns early and later settings changes do not reach
  // the library from here.
  int32_t result = PPCS_Initialize(p2p_config_get()->default_init_string);
  if (result == PPCS_ERR_ALREADY_INITIALIZED) result = 0;
  // A failure leaves the flag clear, so the next call tries again.
  if (result == 0) g_v1_initialized = true;
  return result;
}

static int32_t DeInitialize_V1(void) { return PPCS_DeInitialize(); }

static int32_t NetworkDetect_V1(p2p_net_info *info, uint16_t port) {
  ppcs_net_info record;
  memset(&record, 0, sizeof record);
  int32_t result = PPCS_NetworkDetect(&record, port);
  // Copied even when the check failed, so the caller gets whatever was found. The record was
  // zeroed first, so fields the library did not fill read as zero and not as stack contents.
  if (info != NULL) to_net_info(&record, info);
  return result;
}

static int32_t NetworkDetectByServer_V1(p2p_net_info *info, uint16_t port, const char *server) {
  ppcs_net_info record;
  memset(&record, 0, sizeof record);
  int32_t result = PPCS_NetworkDetectByServer(&record, port, server);
  if (info != NULL) to_net_info(&record, info);
  return result;
}

static int32_t QueryDID_V1(const char *name, char *did, int32_t size) { return PPCS_QueryDID(name, did, size); }
static int32_t Share_Bandwidth_V1(char enable) { return PPCS_Share_Bandwidth(enable); }

static int32_t Listen_V1(const char *id, uint32_t timeout, uint16_t port, char internet, const char *address) {
  return PPCS_Listen(id, timeout, port, internet, address);
}

static int32_t Listen_Break_V1(void) { return PPCS_Listen_Break(); }
static int32_t LoginStatus_Check_V1(char *status) { return PPCS_LoginStatus_Check(status); }

// The connection pointer is not written; the library's answer comes back solely as the return
// value.
static int32_t Connect_V1(const char *id, uint8_t connectType, uint16_t port, int64_t *) {
  return PPCS_Connect(id, connectType, port);
}

// A time-out is returned unchanged; the network check only adds what it found to the log.
static int32_t ConnectByServer_V1(const char *id, uint8_t connectType, uint16_t port, const char *serverParam,
                                  int64_t *, const char *) {
  int32_t result = PPCS_ConnectByServer(id, connectType, port, serverParam);
  // -3 is P2P_ERR_TIMEOUT. Every other result, success included, returns here without the extra
  // network check.
  if (result != -3) return result;
  p2p_net_info info;
  memset(&info, 0, sizeof info);
  // Runs before the function returns, so a timed-out connect keeps its caller waiting for this
  // check as well. Its result goes to the log only.
  int32_t detect = NetworkDetectByServer_V1(&info, port, serverParam);
  UNITS_LOG(ZR_LOG_LEVEL_FILE, "P2P", kFile,
            "netInfo ret:%d internet:%d hostResolved:%d serverHello:%d natType:%d lan:%s wlan:%s", detect,
            info.internet, info.host_resolved, info.server_hello, info.nat_type, info.lan_ip, info.wan_ip);
  return -3;
}

static int32_t Connect_Break_V1(void) { return PPCS_Connect_Break(); }

static int32_t Check_V1(int64_t session, p2p_session_info *info) {
  ppcs_session_info record;
  memset(&record, 0, sizeof record);
  // The shared table passes sessions as 64-bit values, while this library takes 32-bit ones, so
  // each session call here narrows the id.
  int32_t result = PPCS_Check((int32_t)session, &record);
  // On failure the caller's record stays as it was, unlike the network checks, which copy their
  // record regardless.
  if (result == 0 && info != NULL) {
    info->socket = record.socket;
    info->mode = (char)record.mode;
  }
  return result;
}

static int32_t Close_V1(int64_t session) { return PPCS_Close((int32_t)session); }
static int32_t ForceClose_V1(int64_t session) { return PPCS_ForceClose((int32_t)session); }

static int32_t Write_V1(int64_t session, uint8_t channel, const void *data, int32_t length) {
  return PPCS_Write((int32_t)session, channel, data, length);
}

static int32_t Read_V1(int64_t session, uint8_t channel, void *buffer, int32_t *length, uint32_t timeoutMs) {
  return PPCS_Read((int32_t)session, channel, buffer, length, timeoutMs);
}

static int32_t Check_Buffer_V1(int64_t session, uint8_t channel, uint32_t *writeSize, uint32_t *readSize) {
  return PPCS_Check_Buffer((int32_t)session, channel, writeSize, readSize);
}

// Mode bytes 0 and 3 are direct links, 1 and 2 relayed ones.
static int16_t CheckConnectMode_V1(int64_t session) {
  p2p_session_info info;
  memset(&info, 0, sizeof info);
  // The result must be tested before the mode: info starts zeroed and mode 0 means direct, so
  // without this test a failed check would be reported as a direct link.
  if (Check_V1(session, &info) != 0) return 0;
  switch (info.mode) {
    case 0:
    case 3:
      return 1;
    case 1:
    case 2:
      return 2;
    // A mode byte outside 0 to 3 gives 0, the same answer as a failed check.
    default:
      return 0;
  }
}

// Positional, so a new field in p2pIfaceVtable needs an entry at the same place here and in the
// other tables. The closing NULL is ConnectAsync: as GetIface falls back to this table, callers
// must test that pointer before using it and otherwise connect through the blocking entries.
const p2pIfaceVtable p2pIfaceVtable_V1 = {
    1,
    GetAPIVersion_V1,
    Initialize_V1,
    DeInitialize_V1,
    NetworkDetect_V1,
    NetworkDetectByServer_V1,
    QueryDID_V1,
    Share_Bandwidth_V1,
    Listen_V1,
    Listen_Break_V1,
    LoginStatus_Check_V1,
    Connect_V1,
    ConnectByServer_V1,
    Connect_Break_V1,
    Check_V1,
    Close_V1,
    ForceClose_V1,
    Write_V1,
    Read_V1,
    Check_Buffer_V1,
    CheckConnectMode_V1,
    NULL,
};
