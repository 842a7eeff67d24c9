#pragma once
// Bringing a PeerClient online and taking it down. Every connect attempt writes a start and an
// end record to the connection-record file.
#include "client/client_policy.h"
#include "client/peer_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// What client_connect answers; the application's enumeration of the same name indexes it.
typedef enum ClientConnectState {
  CONNECT_STATUS_INVALID_CLIENT = 0,
  CONNECT_STATUS_CONNECTING = 1,
  CONNECT_STATUS_INITIALING = 2,
  CONNECT_STATUS_ONLINE = 3,
  CONNECT_STATUS_CONNECT_FAILED = 4,
  CONNECT_STATUS_DISCONNECT = 5,
  CONNECT_STATUS_INVALID_ID = 6,
  CONNECT_STATUS_OFFLINE = 7,
  CONNECT_STATUS_CONNECT_TIMEOUT = 8,
  CONNECT_STATUS_MAX_SESSION = 9,
  CONNECT_STATUS_MAX = 10,
  CONNECT_STATUS_REMOVE_CLOSE = 11,
} ClientConnectState;

// A ClientConnectState value; for connect type 121 the offline-time answer instead.
// serverMode 1 asks for the own engine through the second id; ips may be null.
int client_connect(PeerClient *client, int connectType, const char *serverParam, int serverMode, const char *ips);
// Registered with the API layer by client_create; runs on an engine thread.
void client_connect_callback_func(int session, int status, void *args);
// Keeps user (at most 256 bytes) and password (at most 63 bytes; longer ones are refused) and
// sends the status request with them.
bool client_login(PeerClient *client, const char *user, const char *password);
void client_connect_break(PeerClient *client);
bool client_disconnect(PeerClient *client);
bool client_disconnect_internal(PeerClient *client, int fromProbeWorker);
bool client_check_connect_mode(PeerClient *client, int *mode);
int client_dev_info(PeerClient *client, const char *did, const char *initString);
// Stores the last connect error (code with the interface's version) unless a rule keeps it.
void client_record_connect_error(PeerClient *client, int code, const struct p2pIfaceVtable *iface, int probe);
// The last connect error; 0 for an unknown handle. The lookup waits for the list lock, so a
// failed connect never reads as "no error" just because the list was busy.
int client_get_last_connect_error(PeerClient *client);
uint64_t client_get_last_connect_error_info(PeerClient *client);

#ifdef __cplusplus
}
#endif
