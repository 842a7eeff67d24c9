#pragma once
// The P2P API layer: one call surface over the ways of reaching a camera. Each way is an
// interface table of the same shape; a client picks its table by device id.
//   V1 the outside P2P library, V2 an unlinked library (every call fails),
//   V3 a direct TCP link through the socket units, V4 the own engine.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Network check record of the outside library (fields the layer reads).
typedef struct p2p_net_info {
  char internet;
  char host_resolved;
  char server_hello;
  char nat_type;
  char lan_ip[16];
  char wan_ip[16];
} p2p_net_info;

// Session record of the outside library (fields the layer reads).
typedef struct p2p_session_info {
  int32_t socket;
  char mode;  // 0 or 3 direct, 1 or 2 relayed
} p2p_session_info;

// Connect results the client maps to a connect state. The backends share the numbers (the own
// engine's are its QV_ERR_* of the same value); the session limit is the own engine's.
enum {
  P2P_ERR_TIMEOUT = -3,
  P2P_ERR_INVALID_ID = -4,
  P2P_ERR_DEVICE_OFFLINE = -6,
  P2P_ERR_INVALID_PREFIX = -8,
  P2P_ERR_ID_OUT_OF_DATE = -9,
  P2P_ERR_INVALID_SESSION = -11,
  P2P_ERR_CLOSED_BY_PEER = -12,
  P2P_ERR_CLOSED_TIMEOUT = -13,
  P2P_ERR_CLOSED_BY_CALL = -14,
  P2P_ERR_LISTEN_BREAK = -16,
  P2P_ERR_TOO_MANY_SESSIONS = -17,
  P2P_ERR_CONNECT_BREAK = -19,
  P2P_ERR_OUT_OF_MEMORY = -20,
  P2P_ERR_ID_REFUSED = -23,      // the outside library refused the id
  P2P_ERR_SESSION_LIMIT = -119,  // the device serves no more sessions (own engine)
};

// A session is a backend's session id; for V3 the id of a direct link (socket units).
typedef struct p2pIfaceVtable {
  int16_t version;
  int32_t (*GetAPIVersion)(void);
  int32_t (*Initialize)(void);
  int32_t (*DeInitialize)(void);
  int32_t (*NetworkDetect)(p2p_net_info *info, uint16_t port);
  int32_t (*NetworkDetectByServer)(p2p_net_info *info, uint16_t port, const char *server);
  int32_t (*QueryDID)(const char *deviceName, char *did, int32_t didSize);
  int32_t (*Share_Bandwidth)(char enable);
  int32_t (*Listen)(const char *id, uint32_t timeoutMs, uint16_t port, char internet, const char *address);
  int32_t (*Listen_Break)(void);
  int32_t (*LoginStatus_Check)(char *status);
  int32_t (*Connect)(const char *id, uint8_t connectType, uint16_t port, int64_t *connection);
  int32_t (*ConnectByServer)(const char *id, uint8_t connectType, uint16_t port, const char *serverParam,
                             int64_t *connection, const char *ips);
  int32_t (*Connect_Break)(void);
  int32_t (*Check)(int64_t session, p2p_session_info *info);
  int32_t (*Close)(int64_t session);
  int32_t (*ForceClose)(int64_t session);
  // Bytes accepted (0 or more) or a negative code.
  int32_t (*Write)(int64_t session, uint8_t channel, const void *data, int32_t length);
  // 0 or a negative code; *length returns the bytes read.
  int32_t (*Read)(int64_t session, uint8_t channel, void *buffer, int32_t *length, uint32_t timeoutMs);
  int32_t (*Check_Buffer)(int64_t session, uint8_t channel, uint32_t *writeSize, uint32_t *readSize);
  // 0 none, 1 direct, 2 relayed, 3 direct socket.
  int16_t (*CheckConnectMode)(int64_t session);
  // Own engine only (null elsewhere): starts a connect that reports once through the connect
  // callback with `user`.
  int32_t (*ConnectAsync)(const char *id, uint8_t connectType, uint16_t ignored, const char *serverParam,
                          void *ignored2, const char *ips, void *user);
} p2pIfaceVtable;

extern const p2pIfaceVtable p2pIfaceVtable_V1;
extern const p2pIfaceVtable p2pIfaceVtable_V2;
extern const p2pIfaceVtable p2pIfaceVtable_V3;
extern const p2pIfaceVtable p2pIfaceVtable_V4;

// Never null.
const p2pIfaceVtable *GetIface(const char *did);
// Never null; the default init string when no prefix matches.
const char *init_string_lookup(const char *did);
int get_dev_info(const char *did, const char *initString);
int get_dev_off_time(const char *did, const char *initString);
int connect_mode_to_cmode(uint8_t connectType);

typedef void (*p2p_connect_callback)(int session, int status, void *user);
typedef void (*p2p_info_callback)(const char *did, const char *ips);
void p2p_set_connect_callback(p2p_connect_callback callback);
// Returns only after a running call of the previous callback has finished.
void p2p_set_info_callback(p2p_info_callback callback);

// Pending asynchronous connects: a token id stands for the caller's user data until the engine
// reports. Ids are unique per process and never 0; 0 from push means out of memory.
uint64_t p2p_token_push(void *user);
// Takes the token back; false when it was already taken.
int p2p_token_take(uint64_t id, void **user);
// Reports a connect result to the registered connect callback (called without any lock held).
void p2p_report_connect(int session, int status, void *user);

// Callbacks the own engine calls.
void qv_p2p_connect_func(int session, int status, int socket, void *token);
void qv_p2p_error(int type, const char *text);
void qv_p2p_ips_func(const char *did, const char *ips);

#ifdef __cplusplus
}
#endif
