/*
 * Reads, zeroes and switches a client's byte counters. A call first turns the handle into a
 * counted reference, then takes the traffic lock by try-lock if it touches counters, so a busy
 * lock gives a failure instead of a wait. The get, peek and take forms share two readers, and a
 * flag says whether to zero. Copying and zeroing happen under one hold of the lock, so no bytes
 * counted in between are lost.
 */
#include "client/client_traffic.h"

#include "client/client_internal.h"

#include <string.h>

// A counted client with its traffic lock held, or null: unknown handle, list busy or counters
// busy. Never waits.
static PeerClient *acquire_traffic(PeerClient *handle) {
  PeerClient *client = client_acquire(handle);
  if (client == NULL) return NULL;
  // The reference taken above has to be dropped on this path too, or each busy answer would leak
  // one and the record would never be freed.
  if (pthread_mutex_trylock(&client->traffic_lock) != 0) {
    client_release_for_traffic(client);
    return NULL;
  }
  return client;
}

static void release_traffic(PeerClient *client) {
  // Unlocking comes first because the release may drop the last reference and free the record that
  // holds this mutex.
  pthread_mutex_unlock(&client->traffic_lock);
  client_release_for_traffic(client);
}

static void zero_all(PeerClient *client) {
  client->bytes_sent = 0;
  client->bytes_received = 0;
  memset(client->channel_sent, 0, sizeof client->channel_sent);
  memset(client->channel_received, 0, sizeof client->channel_received);
}

static bool channel_ok(int channel) { return channel >= 0 && channel < CLIENT_TRAFFIC_CHANNELS; }

bool client_set_traffic_accounting(PeerClient *handle, bool on) {
  PeerClient *client = client_acquire(handle);
  if (client == NULL) return false;
  // Switching leaves the counts as they are; a take or a reset zeroes them.
  __atomic_store_n(&client->traffic_accounting, on ? 1 : 0, __ATOMIC_RELEASE);
  client_release_for_traffic(client);
  return true;
}

// Totals, optionally zeroing every counter afterwards.
static bool read_totals(PeerClient *handle, uint64_t *sent, uint64_t *received, bool take) {
  if (sent == NULL || received == NULL) return false;
  *sent = 0;
  *received = 0;
  PeerClient *client = acquire_traffic(handle);
  if (client == NULL) return false;
  *sent = client->bytes_sent;
  *received = client->bytes_received;
  if (take) zero_all(client);
  release_traffic(client);
  return true;
}

static bool read_channel(PeerClient *handle, int channel, uint64_t *sent, uint64_t *received, bool take) {
  if (sent == NULL || received == NULL) return false;
  *sent = 0;
  *received = 0;
  // Checked after the outs are zeroed and before the channel is used as an array index.
  if (!channel_ok(channel)) return false;
  PeerClient *client = acquire_traffic(handle);
  if (client == NULL) return false;
  *sent = client->channel_sent[channel];
  *received = client->channel_received[channel];
  if (take) {
    client->channel_sent[channel] = 0;
    client->channel_received[channel] = 0;
    // Takes off the smaller of the two values so the unsigned total cannot wrap: a channel count
    // of 100 against a total of 80 leaves 0.
    client->bytes_sent -= *sent < client->bytes_sent ? *sent : client->bytes_sent;
    client->bytes_received -= *received < client->bytes_received ? *received : client->bytes_received;
  }
  release_traffic(client);
  return true;
}

bool client_get_traffic_bytes(PeerClient *client, uint64_t *sent, uint64_t *received) {
  return read_totals(client, sent, received, false);
}

bool client_peek_traffic_snapshot(PeerClient *client, uint64_t *sent, uint64_t *received) {
  return read_totals(client, sent, received, false);
}

bool client_take_traffic_snapshot(PeerClient *client, uint64_t *sent, uint64_t *received) {
  return read_totals(client, sent, received, true);
}

bool client_peek_traffic_snapshot_channel(PeerClient *client, int channel, uint64_t *sent, uint64_t *received) {
  return read_channel(client, channel, sent, received, false);
}

bool client_take_traffic_snapshot_channel(PeerClient *client, int channel, uint64_t *sent, uint64_t *received) {
  return read_channel(client, channel, sent, received, true);
}

bool client_reset_traffic_bytes(PeerClient *handle) {
  PeerClient *client = acquire_traffic(handle);
  if (client == NULL) return false;
  zero_all(client);
  release_traffic(client);
  return true;
}

int client_traffic_connection_state(PeerClient *handle) {
  PeerClient *client = client_acquire(handle);
  // A busy list also ends here, so -1 must not be read as "not connected".
  if (client == NULL) return -1;
  int state = client_connected(client) ? 1 : 0;
  client_release_for_traffic(client);
  return state;
}
