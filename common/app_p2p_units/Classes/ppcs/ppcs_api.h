#pragma once
// Our own stand-in for the outside P2P library that the version-1 backend calls. The library
// itself cannot be had here, so this layer gives the same calls over the one own P2P engine of
// the process (no second engine is ever started). Device ids are turned into engine ids by the
// rule in README.md beside this file.
//
// Results: 0 or a session handle (1 or more) on success, else one of the codes below. The
// functions that the client units never call answer PPCS_ERR_FAILURE.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PPCS_OK = 0,
  PPCS_ERR_FAILURE = -1,  // also: not initialised
  PPCS_ERR_ALREADY_INITIALIZED = -2,
  PPCS_ERR_TIMEOUT = -3,
  PPCS_ERR_INVALID_ID = -4,
  PPCS_ERR_BAD_ARGUMENT = -5,
  PPCS_ERR_DEVICE_OFFLINE = -6,
  PPCS_ERR_INVALID_PREFIX = -8,
  PPCS_ERR_INVALID_SESSION = -11,
  PPCS_ERR_CLOSED_BY_PEER = -12,
  PPCS_ERR_CLOSED_BY_TIMEOUT = -13,
  PPCS_ERR_CLOSED_BY_CALL = -14,
  PPCS_ERR_REMOTE_BUFFER_FULL = -15,
  PPCS_ERR_TOO_MANY_SESSIONS = -17,
  PPCS_ERR_NO_UDP_PORT = -18,
  PPCS_ERR_BREAK = -19,
  PPCS_ERR_OUT_OF_MEMORY = -20,
  PPCS_ERR_BAD_SERVER_PARAMETER = -21,
  PPCS_ERR_THREAD = -22,
};

// Connect type of the offline-time query: PPCS_ConnectByServer answers seconds offline.
enum { PPCS_CONNECT_OFFLINE_TIME = 121 };

// Network check.
typedef struct ppcs_net_info {
  char internet;       // 1 when the machine has a LAN address
  char host_resolved;  // 1 when the server parameter names servers
  char server_hello;   // not measured: 0
  char nat_type;       // not measured: 0 (unknown)
  char lan_ip[16];
  char wan_ip[16];  // not measured: empty
} ppcs_net_info;

// Link kinds of ppcs_session_info.mode.
enum { PPCS_MODE_P2P = 0, PPCS_MODE_RELAY = 1, PPCS_MODE_TCP_RELAY = 2, PPCS_MODE_LAN = 3, PPCS_MODE_NONE = 4 };

typedef struct ppcs_session_info {
  int32_t socket;
  char remote_address[20];
  char local_address[20];
  char device_id[24];  // the engine id the session was made with
  uint8_t side;        // 0: this end connected
  uint8_t mode;        // PPCS_MODE_*
} ppcs_session_info;

// Version bytes major.minor.patch.build, most significant first.
uint32_t PPCS_GetAPIVersion(void);
// Starts (or joins) the process's engine. The outside library's init text is opaque here and not
// used: the engine's own configuration names its servers. -2 when called twice.
int32_t PPCS_Initialize(const char *initString);
int32_t PPCS_DeInitialize(void);
int32_t PPCS_NetworkDetect(ppcs_net_info *info, uint16_t udpPort);
// Fills what this layer can know: the LAN address and whether servers are named.
int32_t PPCS_NetworkDetectByServer(ppcs_net_info *info, uint16_t udpPort, const char *serverParam);
int32_t PPCS_QueryDID(const char *deviceName, char *did, int32_t didSize);
int32_t PPCS_Share_Bandwidth(char enable);
int32_t PPCS_Listen(const char *id, uint32_t timeoutSeconds, uint16_t udpPort, char internet, const char *apiLicense);
int32_t PPCS_Listen_Break(void);
int32_t PPCS_LoginStatus_Check(char *loggedIn);
int32_t PPCS_Connect(const char *id, uint8_t connectType, uint16_t udpPort);
// Connects to a device and answers the session handle, or for connect type 121 the seconds the
// device has been offline (0 while online). serverParam is an init text or the LAN-scan form
// {"InitString":"...","0x7X_Timeout":N,"SkipP2P":1}; SkipP2P 1 keeps the connect on the LAN.
int32_t PPCS_ConnectByServer(const char *id, uint8_t connectType, uint16_t udpPort, const char *serverParam);
// Ends every connect that is waiting (the engine's break is engine-wide).
int32_t PPCS_Connect_Break(void);
int32_t PPCS_Check(int32_t session, ppcs_session_info *info);
int32_t PPCS_Close(int32_t session);
int32_t PPCS_ForceClose(int32_t session);
// Bytes accepted, or a negative code.
int32_t PPCS_Write(int32_t session, uint8_t channel, const void *data, int32_t length);
// 0 with *length bytes, or a negative code (-3: time-out, *length holds what came).
int32_t PPCS_Read(int32_t session, uint8_t channel, void *buffer, int32_t *length, uint32_t timeoutMs);
int32_t PPCS_Check_Buffer(int32_t session, uint8_t channel, uint32_t *writeSize, uint32_t *readSize);

#ifdef __cplusplus
}
#endif
