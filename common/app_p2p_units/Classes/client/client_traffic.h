#pragma once
// Traffic counters of a client for a host that manages many camera connections: totals and per
// channel (0 to 6), with peek and take-snapshot forms. Every function looks its handle up in the
// client list; an unknown handle, or a list or counter lock held by another thread, gives the
// "unknown" answer at once (these run on hot paths and never wait): the caller tries again.
#include "client/peer_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// Counting is off at creation. True; false for an unknown handle.
bool client_set_traffic_accounting(PeerClient *client, bool on);
// Totals. False when an out pointer is null (nothing written), or unknown/busy (outs 0).
bool client_get_traffic_bytes(PeerClient *client, uint64_t *sent, uint64_t *received);
bool client_peek_traffic_snapshot(PeerClient *client, uint64_t *sent, uint64_t *received);
// One channel's counters; a channel outside 0..6 answers false with outs 0.
bool client_peek_traffic_snapshot_channel(PeerClient *client, int channel, uint64_t *sent, uint64_t *received);
// The totals, then every counter of the client is zeroed.
bool client_take_traffic_snapshot(PeerClient *client, uint64_t *sent, uint64_t *received);
// The channel's counters, then they are zeroed and taken off the totals (never below 0).
bool client_take_traffic_snapshot_channel(PeerClient *client, int channel, uint64_t *sent, uint64_t *received);
bool client_reset_traffic_bytes(PeerClient *client);
// 1 connected, 0 not connected, -1 unknown.
int client_traffic_connection_state(PeerClient *client);

#ifdef __cplusplus
}
#endif
