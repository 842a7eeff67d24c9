#pragma once
// Connect blocking by device id and the qualification probe.
//
// Blocked ids: one process-wide table of at most 512 ids (1 to 63 characters). A client is blocked
// when its vuid, did or did2 is listed; listing an id touches no session, the block takes effect at
// the client's next connect, connect report or policy close. A policy close forces the sessions of
// a blocked client down (refusals read as -10001 / connect state 7).
//
// Qualification probe: armed once, before a client's first connect, for 1 to 60 seconds. While it
// runs only status requests go out on channel 0; once its time is up the client counts as blocked.
// It stays armed for the life of the client.
#include "client/peer_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// The last connect error and the answer of a call refused because the client is blocked.
enum { CLIENT_REFUSED_BY_POLICY = -10001 };

// True when the table reflects the request; false for a null, empty or over-63-character id, or
// when adding to a full table.
bool client_set_connect_blocked(const char *id, bool blocked);
bool client_is_connect_blocked(const char *id);
int client_connect_blocked_count(void);
void client_clear_connect_blocked(void);

// Policy close on the caller's thread: true when every session that had to close is gone.
// False for an unknown handle.
bool client_enforce_connect_block(PeerClient *client);
// The same on a short detached thread: true when queued or already pending.
bool client_enforce_connect_block_async(PeerClient *client);
bool client_enable_qualification_probe(PeerClient *client, int seconds);
// client_disconnect of a probed client runs here, on a short detached thread.
bool client_disconnect_qualification_probe_async(PeerClient *client);

#ifdef __cplusplus
}
#endif
