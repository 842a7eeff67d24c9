/*
 * Moves bytes between a caller's buffer and a client's live session, and queries the backend's
 * buffer state. A call takes a snapshot of interface, session and generation, then works on it
 * without holding the client lock, so a session closed meanwhile shows up as a cleared connect
 * state or a backend error. Backend results pass through client_record_io_error, which checks that
 * the snapshot is still current before it stores anything.
 */
#include "client/client_io.h"

#include "client/client_internal.h"

#include <unistd.h>

static const char *const kFile = "client_io";

enum { READ_CHUNK_MAX = 131072, WRITE_CHUNK_MAX = 1048576 };

// Takes g_blocked_mutex before the client lock because client_policy_blocks needs both; a caller
// must hold neither.
void client_record_io_error(PeerClient *client, int result, const ClientSession *snapshot) {
  if (result != -11 && result != -12 && result != -13 && result != -20) return;
  pthread_mutex_lock(&g_blocked_mutex);
  pthread_mutex_lock(&client->lock);
  // A late error from a session that has been closed or replaced must not be blamed on the present
  // one.
  bool current = client_connected(client) && client->connect_generation == snapshot->generation &&
                 client->active_iface == snapshot->iface && client->connect_session == snapshot->session;
  // The first error stays: once the stored code is negative, later ones are dropped. A client
  // closed or blocked by policy does not get the backend error that its forced close can provoke.
  if (current && !client->main_closed_by_policy && !client_policy_blocks(client) &&
      client->last_connect_error_code >= 0) {
    client_store_connect_error(client, result, snapshot->iface->version);
  }
  pthread_mutex_unlock(&client->lock);
  pthread_mutex_unlock(&g_blocked_mutex);
}

// The unlocked test spares the lock while accounting is off; the second one covers a switch-off
// during the wait for the lock. A counter that would overflow stays as it is, and a channel
// outside the table adds to the total only.
void client_count_traffic(PeerClient *client, int channel, uint64_t bytes, bool sent) {
  if (bytes == 0 || !__atomic_load_n(&client->traffic_accounting, __ATOMIC_ACQUIRE)) return;
  pthread_mutex_lock(&client->traffic_lock);
  if (__atomic_load_n(&client->traffic_accounting, __ATOMIC_ACQUIRE)) {
    uint64_t *total = sent ? &client->bytes_sent : &client->bytes_received;
    if (*total <= UINT64_MAX - bytes) *total += bytes;
    if (channel >= 0 && channel < CLIENT_TRAFFIC_CHANNELS) {
      uint64_t *perChannel = sent ? &client->channel_sent[channel] : &client->channel_received[channel];
      if (*perChannel <= UINT64_MAX - bytes) *perChannel += bytes;
    }
  }
  pthread_mutex_unlock(&client->traffic_lock);
}

// Fills the buffer in chunks: 300000 bytes are asked for as 131072, 131072 and 37856 if each
// arrives whole. timeoutMs applies to each backend call, not to the whole read.
int client_read(PeerClient *client, int channel, void *buf, int len, int timeoutMs, int *readLen) {
  if (readLen == NULL || (buf == NULL && len != 0) || len < 0) return -5;
  *readLen = 0;
  if (client == NULL) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld error", 0L);
    return -1;
  }
  if (client_probe_blocks(client, channel, true)) return CLIENT_REFUSED_BY_POLICY;
  ClientSession snapshot;
  if (!client_session_snapshot(client, &snapshot)) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld connect_state:%d error", client_handle(client), client_connected(client));
    return -1;
  }
  uint8_t *bytes = (uint8_t *)buf;
  int total = 0;
  while (client_connected(client) == 1) {
    int wanted = len - total;
    int chunk = wanted < READ_CHUNK_MAX ? wanted : READ_CHUNK_MAX;
    if (chunk == 0) return total;
    int32_t got = chunk;
    int r = snapshot.iface->Read(snapshot.session, (uint8_t)channel, bytes + total, &got,
                                 (uint32_t)(timeoutMs < 0 ? 0 : timeoutMs));
    client_record_io_error(client, r, &snapshot);
    if (r > 0) return -5;
    // A count outside the requested chunk would move the next write position out of the caller's
    // buffer.
    if (got < 0 || got > chunk) return -5;
    // Success without bytes becomes a time-out, otherwise the loop could spin without progress.
    if (r == 0 && got == 0) r = -3;
    if (r != 0 && r != -3) {
      CLIENT_LOG("P2P", kFile, "clientPtr:%ld channel:%d len:%d result:%d error", client_handle(client), channel, len,
                 r);
      return r;
    }
    // A time-out can come with some bytes, so they are counted and added to *readLen before -3 is
    // returned.
    client_count_traffic(client, channel, (uint64_t)got, false);
    *readLen += got;
    if (r == -3) return -3;
    total += got;
    if (total == len) return total;
  }
  return -19;
}

int client_write(PeerClient *client, int channel, const void *data, unsigned len, int timeoutMs) {
  return client_write_internal(client, channel, data, len, timeoutMs, 0);
}

// timeoutMs limits the time without progress, not the whole transfer: lastProgress is renewed
// after each accepted chunk. With 5000, a write that moves some bytes every 3 seconds goes on
// until it is complete.
int client_write_internal(PeerClient *client, int channel, const void *data, unsigned len, int timeoutMs,
                          int commandFlag) {
  if (data == NULL && len != 0) return -5;
  if (len == 0) return 0;
  if (len > INT32_MAX) return -5;
  if (client == NULL) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld channel:%d error", 0L, channel);
    return -1;
  }
  if (client_probe_blocks(client, channel, commandFlag != 0)) return CLIENT_REFUSED_BY_POLICY;
  ClientSession snapshot;
  if (!client_session_snapshot(client, &snapshot)) {
    if (!client_has_iface(client))
      CLIENT_LOG("P2P", kFile, "clientPtr:%ld channel:%d error", client_handle(client), channel);
    else
      CLIENT_LOG("P2P", kFile, "clientPtr:%ld channel:%d connect_state:%d error", client_handle(client), channel,
                 client_connected(client));
    return -1;
  }
  const uint8_t *bytes = (const uint8_t *)data;
  uint64_t lastProgress = client_now_ms();
  unsigned sent = 0;
  for (;;) {
    if (client_probe_blocks(client, channel, commandFlag != 0)) return CLIENT_REFUSED_BY_POLICY;
    if (client_connected(client) == 0) {
      client_count_traffic(client, channel, sent, true);
      return -19;
    }
    unsigned left = len - sent;
    int32_t chunk = (int32_t)(left < (unsigned)WRITE_CHUNK_MAX ? left : (unsigned)WRITE_CHUNK_MAX);
    int r = snapshot.iface->Write(snapshot.session, (uint8_t)channel, bytes + sent, chunk);
    client_record_io_error(client, r, &snapshot);
    // Both results lead to a retry: the same bytes are offered again after 20 ms. With a timeoutMs
    // of 0 or less the first such result already ends the write with -3.
    if (r == 0 || r == -15) {
      if (client_now_ms() - lastProgress >= (uint64_t)(timeoutMs < 0 ? 0 : timeoutMs)) {
        CLIENT_LOG("P2P", kFile, "clientPtr:%ld channel:%d result:%d len:%d offset:%d timeout", client_handle(client),
                   channel, r, (int)len, (int)sent);
        client_count_traffic(client, channel, sent, true);
        return -3;
      }
      usleep(20 * 1000);
      continue;
    }
    if (r < 0) {
      CLIENT_LOG("P2P", kFile, "clientPtr:%ld channel:%d result:%d error", client_handle(client), channel, r);
      client_count_traffic(client, channel, sent, true);
      return r;
    }
    if (r > chunk) {
      client_count_traffic(client, channel, sent, true);
      return -5;
    }
    sent += (unsigned)r;
    lastProgress = client_now_ms();
    if (sent == len) {
      client_count_traffic(client, channel, sent, true);
      return (int)sent;
    }
  }
}

int8_t client_check_buffer(PeerClient *client, int channel, int *writeSize, int *readSize) {
  if (client == NULL) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld error", 0L);
    return -11;
  }
  ClientSession snapshot;
  if (!client_session_snapshot(client, &snapshot)) {
    if (!client_has_iface(client))
      CLIENT_LOG("P2P", kFile, "clientPtr:%ld error", client_handle(client));
    else
      CLIENT_LOG("P2P", kFile, "clientPtr:%ld connect_state:%d error", client_handle(client), client_connected(client));
    return -11;
  }
  uint32_t write = 0, read = 0;
  int r = snapshot.iface->Check_Buffer(snapshot.session, (uint8_t)channel, &write, &read);
  client_record_io_error(client, r, &snapshot);
  if (writeSize != NULL) *writeSize = (int)write;
  if (readSize != NULL) *readSize = (int)read;
  // A code that does not fit in 8 bits must not wrap into 0 (success) or a positive value.
  if (r < INT8_MIN) return -11;
  // 300 is returned as 127, where a plain cast would give 44.
  return (int8_t)(r > INT8_MAX ? INT8_MAX : r);
}
