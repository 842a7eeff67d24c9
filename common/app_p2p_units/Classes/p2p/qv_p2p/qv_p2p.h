#pragma once
// Public interface of the own P2P engine "qv_p2p": start and stop, sessions to a device by its
// id, data on eight channels per linked session. Plain C: its only caller is the P2P API layer.
//
// Results: a session id (1..800) for the connects, otherwise 0, or a negative code below.
// Calling order: QVP2P_SetHooks, QVP2P_Initialize, sessions, QVP2P_DeInitialize.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_P2P_API_VERSION 20261103

enum {
  QV_ERR_NOT_INITIALIZED = -1,
  QV_ERR_ALREADY_INITIALIZED = -2,
  QV_ERR_TIMEOUT = -3,
  QV_ERR_DEVICE_ID = -4,
  QV_ERR_INVALID_ARG = -5,
  QV_ERR_DEVICE_OFFLINE = -6,  // a session status: the servers know the device offline
  QV_ERR_PREFIX = -8,
  QV_ERR_NO_RELAY = -10,  // a session status: the hole failed and no relay server is known
  QV_ERR_INVALID_SESSION = -11,
  QV_ERR_CLOSED_BY_PEER = -12,
  QV_ERR_CLOSED_TIMEOUT = -13,
  QV_ERR_CLOSED_BY_API = -14,
  QV_ERR_REMOTE_FULL = -15,
  QV_ERR_TOO_MANY_SESSIONS = -17,
  QV_ERR_BREAK = -19,
  QV_ERR_SESSION_MEMORY = -20,
  QV_ERR_THREAD = -22,
  QV_ERR_MEMORY = -100,
  QV_ERR_INIT_STRING = -101,
  QV_ERR_CHANNEL_FULL = -102,
  QV_ERR_LENGTH = -104,
  QV_ERR_TOO_LONG = -105,
  QV_ERR_THREAD_STUCK = -118,
  QV_ERR_SESSION_LIMIT = -119,  // the device serves no more sessions
  QV_ERR_SOCKET = -120,
  QV_ERR_BIND = -121,
};

// A session's status: 0 while connecting, the link kind once linked, else the code that ended it.
enum {
  QV_STATUS_CONNECTING = 0,
  QV_LINK_LAN = 1,
  QV_LINK_P2P = 2,
  QV_LINK_DEVICE_RELAY = 3,
  QV_LINK_PLATFORM_RELAY = 4,
  QV_LINK_UDP_RELAY = 5,
  QV_LINK_TCP = 6,
};

// The hook record: 22 slots, copied whole by QVP2P_SetHooks. Empty slots are skipped; without
// slots 1 and 2 the engine uses calloc and free.
typedef struct qv_p2p_hooks {
  void (*log)(int type, const char* text);       // 0: every log line
  void* (*allocate)(size_t count, size_t size);  // 1: zero-filled
  void (*release)(void* block);                  // 2
  void* reserved3;
  void* unused4;
  void* reserved5;
  void (*connect_result)(int session, int status, int socket, void* token);  // 6
  void* reserved7;
  void (*traffic)(int session, uint32_t send_rate, uint32_t received, void* token);  // 8
  void (*server_addresses)(const char* device_id, const char* addresses);            // 9
  void* unused[12];                                                                  // 10..21
} qv_p2p_hooks;

// Filled by QVP2P_Check.
typedef struct qv_session_info {
  int socket;
  char remote_address[20];
  char local_address[20];
  char device_id[24];
  uint8_t side;       // always 0: the engine plays the app side
  uint8_t link_kind;  // QV_LINK_*, 0 when not linked
} qv_session_info;

// Filled by QVP2P_CheckDevState; zeroed by the caller.
typedef struct qv_dev_state {
  uint8_t* extra;  // in: buffer for the extra data (99 bytes), or null
  uint32_t second_time;
  uint32_t offline_time;
  uint8_t extra_len;
  uint8_t status;
  uint8_t state;
  uint8_t tcp;  // the caller's; never written
} qv_dev_state;

int QVP2P_GetAPIVersion(void);
int QVP2P_SetHooks(const qv_p2p_hooks* hooks);
int QVP2P_Initialize(const char* init_string);
int QVP2P_DeInitialize(void);

int QVP2P_Connect(const char* device_id, int connect_mode, const char* servers);
int QVP2P_ConnectByServer(const char* device_id, int connect_mode, const char* servers, const char* init_string);
int QVP2P_ConnectAsync(const char* device_id, int connect_mode, const char* servers, const char* init_string,
                       const uint8_t* extra, int extra_len, void* user_token);
int QVP2P_Connect_Break(void);
int QVP2P_Check(int session, qv_session_info* info);
int QVP2P_Close(int session);
int QVP2P_Read(int session, int channel, uint8_t* buffer, int* length, int timeout_ms);
int QVP2P_Write(int session, int channel, const uint8_t* data, int length);
int QVP2P_Check_Buffer(int session, int channel, uint32_t* write_size, uint32_t* read_size);
// Ids are reused once a session has ended; a generation names one session for good. The
// generation of the session that has this id now, or 0 when none has.
uint32_t QVP2P_Generation(int session);
// The session calls for a holder of (id, generation): when the id now belongs to a session of
// another generation they answer QV_ERR_INVALID_SESSION.
int QVP2P_CheckGen(int session, uint32_t generation, qv_session_info* info);
int QVP2P_CloseGen(int session, uint32_t generation);
int QVP2P_ReadGen(int session, uint32_t generation, int channel, uint8_t* buffer, int* length, int timeout_ms);
int QVP2P_WriteGen(int session, uint32_t generation, int channel, const uint8_t* data, int length);
int QVP2P_Check_BufferGen(int session, uint32_t generation, int channel, uint32_t* write_size, uint32_t* read_size);
int QVP2P_CheckDevState(const char* device_id, const char* init_string, const char* servers, qv_dev_state* state);

// The built-in engine init string of this deployment (from the engine's configuration file),
// copied into out: its length, or QV_NO_INIT_STRING when the configuration cannot be read or out
// is too small.
enum { QV_NO_INIT_STRING = -1 };
int qv_p2p_builtin_init_string(char* out, int capacity);

#ifdef __cplusplus
}
#endif
