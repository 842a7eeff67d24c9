/*
 * Carries several byte channels over one TCP connection, served by two detached threads per
 * connected socket. Application data enters a channel's out pipe, send_event wakes the write
 * thread, and that thread frames and sends it; the read thread checks incoming frames and fills
 * the in pipes that zr_socket_read empties. Shutdown follows one order: state bits first, then the
 * pipes and the event, then the connection, so that whoever wakes finds the reason. Channels exist
 * only once start_workers has run, and zr_socket_free comes last because it waits for both
 * threads.
 */
#include "sock/zr_socket.h"

#include "sock/units_log.h"
#include "sock/zr_pipe.h"
#include "sock/zr_tcp_socket.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *const kFile = "zr_socket";

// Pairs with the release half of state_set: a thread that sees a bit also sees what was written
// before that bit was set.
static uint8_t state_get(zr_socket *sock) { return __atomic_load_n(&sock->state, __ATOMIC_ACQUIRE); }

// Only adds bits, and atomically, so two threads setting different bits at once lose neither.
// Clearing is done by the stores of 0 in zr_socket_connect and zr_socket_listen.
static void state_set(zr_socket *sock, uint8_t bits) { __atomic_fetch_or(&sock->state, bits, __ATOMIC_ACQ_REL); }

// Either bit is enough: zr_socket_disconnect sets ZR_SOCKET_CLOSE alone, a failed connect
// ZR_SOCKET_STOPPED alone.
static bool closing(zr_socket *sock) { return (state_get(sock) & (ZR_SOCKET_STOPPED | ZR_SOCKET_CLOSE)) != 0; }

// 0 selects 16384 and other small values are raised to 4096: 1000 gives 4096, 20000 stays 20000. A
// pipe can therefore hold at least one payload of the largest size, 4089 bytes.
static uint32_t pipe_size_for(uint32_t configured) {
  uint32_t size = configured == 0 ? 16384 : configured;
  return size < 4096 ? 4096 : size;
}

static void channel_free(zr_channel *channel) {
  if (channel == NULL) return;
  zr_pipe_free(channel->in);
  zr_pipe_free(channel->out);
  free(channel);
}

static zr_channel *channel_create(uint32_t configured) {
  zr_channel *channel = (zr_channel *)calloc(1, sizeof(zr_channel));
  if (channel == NULL) return NULL;
  uint32_t size = pipe_size_for(configured);
  channel->in = zr_pipe_create(size);
  channel->out = zr_pipe_create(size);
  // Both pipes or no channel: the workers use `in` and `out` without checking them.
  if (channel->in == NULL || channel->out == NULL) {
    channel_free(channel);
    return NULL;
  }
  return channel;
}

static void close_pipes(zr_socket *sock) {
  if (sock->channels == NULL) return;
  for (uint8_t i = 0; i < sock->channel_num; ++i) {
    // Entries stay null until start_workers makes them, so a socket that never connected has
    // nothing to close here.
    if (sock->channels[i] != NULL) {
      zr_pipe_close(sock->channels[i]->in);
      zr_pipe_close(sock->channels[i]->out);
    }
  }
}

// Every error path of a worker ends the connection for all channels at once.
static void end_connection(zr_socket *sock) {
  // The bits come before the pipes are closed: zr_socket_write gets 0 from a closed pipe and
  // leaves its loop only because closing() is already true. Running this twice, once from each
  // worker, adds nothing new.
  state_set(sock, ZR_SOCKET_STOPPED | ZR_SOCKET_CLOSE);
  close_pipes(sock);
  // The write thread sleeps on send_event, not on a pipe, so closing the pipes alone would not
  // wake it.
  zr_event_broadcast(&sock->send_event, 1);
  pthread_mutex_lock(&sock->mutex);
  // Brings the read thread back from a blocked receive.
  zr_tcp_disconnect(sock->tcp);
  pthread_mutex_unlock(&sock->mutex);
}

// Has to be a worker's last use of `sock`, since zr_socket_free may release it as soon as the
// count reaches 0. The broadcast is made under the mutex so that the condition variable cannot be
// destroyed while it is still in use here.
static void worker_exit(zr_socket *sock) {
  pthread_mutex_lock(&sock->mutex);
  sock->workers -= 1;
  pthread_cond_broadcast(&sock->workers_done);
  pthread_mutex_unlock(&sock->mutex);
}

// Independent of the host's byte order: FF 14 35 FF gives 0xFF3514FF. The casts come before the
// shifts because a byte promoted to int could overflow when shifted by 24.
static uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Waits until `size` bytes can be received, peeking; false when the connection ends.
static bool wait_available(zr_socket *sock, uint8_t *buffer, size_t size) {
  while (!closing(sock)) {
    ssize_t n = zr_tcp_peek(sock->tcp, buffer, size);
    // The receive time-out is what lets a thread on a silent connection look at closing() again.
    if (n == ZR_SOCKET_TIMEOUT) continue;
    if (n <= 0) return false;
    if ((size_t)n >= size) return true;
    // End of stream inside a packet: the rest will never come.
    if (zr_tcp_wait_end(sock->tcp, 100)) {
      // The missing bytes may have arrived between the first peek and the end of the stream, so
      // one more look decides.
      n = zr_tcp_peek(sock->tcp, buffer, size);
      return n > 0 && (size_t)n >= size;
    }
  }
  return false;
}

static void *zr_socket_read_func(void *arg) {
  zr_socket *sock = (zr_socket *)arg;
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "NATIVE", kFile, "start");
  uint8_t buffer[ZR_SOCKET_PACKET_SIZE];
  while (!closing(sock)) {
    if (!wait_available(sock, buffer, ZR_SOCKET_HEADER_SIZE)) break;
    // The bytes were peeked just before, so taking them does not wait; another count means the
    // connection failed.
    if (zr_tcp_recv_all(sock->tcp, buffer, ZR_SOCKET_HEADER_SIZE) != ZR_SOCKET_HEADER_SIZE) break;
    uint32_t start = le32(buffer);
    // There is no search for the next start code: after a mismatch the packet borders are unknown,
    // so the connection ends.
    if (start != (uint32_t)ZR_SOCKET_START_CODE) {
      UNITS_LOG(ZR_LOG_LEVEL_ERROR, "NATIVE", kFile, "socket read start_code error:%d(%d)", (int)start,
                (int)ZR_SOCKET_START_CODE);
      break;
    }
    uint8_t channel = buffer[4];
    if (channel >= sock->channel_num) {
      UNITS_LOG(ZR_LOG_LEVEL_ERROR, "NATIVE", kFile, "socket read packet->id >= socket->channel_num [%d >= %d]",
                channel, sock->channel_num);
      break;
    }
    // The length comes from the peer: checked before anything is copied.
    size_t length = (size_t)buffer[5] | ((size_t)buffer[6] << 8);
    // 10 02 on the wire is 16 + 512 = 528. The upper limit keeps header and payload, 7 + 4089,
    // within the 4096 bytes of `buffer`.
    if (length == 0 || length > ZR_SOCKET_MAX_PAYLOAD) {
      UNITS_LOG(ZR_LOG_LEVEL_ERROR, "NATIVE", kFile, "socket read packet len error:%zu (1..%d)", length,
                (int)ZR_SOCKET_MAX_PAYLOAD);
      break;
    }
    uint8_t *payload = buffer + ZR_SOCKET_HEADER_SIZE;
    if (!wait_available(sock, payload, length)) break;
    if (zr_tcp_recv_all(sock->tcp, payload, length) != (ssize_t)length) break;
    zr_pipe *in = sock->channels[channel]->in;
    size_t stored = 0;
    bool stop = false;
    while (stored < length) {
      // The pipe may take only part, hence the loop. With no time limit, a full in pipe holds this
      // thread, and so the input of all channels, until the application reads or the pipe is
      // closed.
      ssize_t r = zr_pipe_write(in, payload + stored, length - stored, 0);
      if (r > 0) {
        stored += (size_t)r;
        continue;
      }
      if (r == 0 || closing(sock)) {  // pipe closed
        stop = true;
        break;
      }
      UNITS_LOG(ZR_LOG_LEVEL_ERROR, "NATIVE", kFile, "socket send packet error:%zd", r);
      // A time-out stored nothing, so the same bytes are offered again; any other error ends the
      // connection.
      if (r != ZR_SOCKET_TIMEOUT) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  // Each way out of the loop passes here, which makes the write thread stop too.
  end_connection(sock);
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "NATIVE", kFile, "exit");
  worker_exit(sock);
  return NULL;
}

static void *zr_socket_write_func(void *arg) {
  zr_socket *sock = (zr_socket *)arg;
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "NATIVE", kFile, "start");
  uint8_t packet[ZR_SOCKET_PACKET_SIZE];
  // The start code in stream order. It is written once; later packets change only bytes 4 to 6 and
  // the payload.
  packet[0] = 0xFF;
  packet[1] = 0x14;
  packet[2] = 0x35;
  packet[3] = 0xFF;
  bool stop = false;
  while (!stop) {
    ssize_t rc = zr_event_wait(&sock->send_event, 0);
    if (rc != 0 || closing(sock)) {
      UNITS_LOG(ZR_LOG_LEVEL_ERROR, "NATIVE", kFile, "socket wait out packet error:%zd state:%d", rc, state_get(sock));
      break;
    }
    // One packet per channel per pass, so that no channel monopolises the connection.
    for (uint8_t i = 0; i < sock->channel_num && !stop; ++i) {
      zr_pipe *out = sock->channels[i]->out;
      size_t waiting = zr_pipe_size(out);
      // Empty channels are skipped, as reading one would wait and delay the others.
      if (waiting == 0) continue;
      ssize_t taken = zr_pipe_read(out, packet + ZR_SOCKET_HEADER_SIZE, ZR_SOCKET_MAX_PAYLOAD, 1);
      if (taken == 0 || taken == ZR_SOCKET_TIMEOUT) {
        UNITS_LOG(ZR_LOG_LEVEL_ERROR, "NATIVE", kFile, "socket read packet error:%zd", taken);
        continue;
      }
      if (taken < 0) {
        UNITS_LOG(ZR_LOG_LEVEL_ERROR, "NATIVE", kFile, "socket read packet error:%zd", taken);
        stop = true;
        break;
      }
      packet[4] = i;
      // Low byte first, matching the read side: 528 is sent as 10 02.
      packet[5] = (uint8_t)(taken & 0xFF);
      packet[6] = (uint8_t)((taken >> 8) & 0xFF);
      size_t total = ZR_SOCKET_HEADER_SIZE + (size_t)taken;
      ssize_t sent = zr_tcp_send_all(sock->tcp, packet, total);
      if (sent < 0) {
        UNITS_LOG(ZR_LOG_LEVEL_ERROR, "NATIVE", kFile, "socket write error:%zd", sent);
        stop = true;
        break;
      }
      if ((size_t)sent != total) {
        // Half a packet on the wire cannot be resynchronised by the peer: end here.
        UNITS_LOG(ZR_LOG_LEVEL_WARN, "NATIVE", kFile, "socket write len:[%zd] != pakcet len:[%lu]", sent,
                  (unsigned long)total);
        stop = true;
        break;
      }
      // The rest needs another pass, and perhaps no further write will signal it. With 10000 bytes
      // waiting, 4089 go now and 5911 are left for later passes.
      if (waiting > (size_t)taken) zr_event_signal(&sock->send_event);
    }
  }
  end_connection(sock);
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "NATIVE", kFile, "exit");
  worker_exit(sock);
  return NULL;
}

zr_socket *zr_socket_create(uint8_t channelNum, const uint32_t *channelSizes) {
  if (channelNum == 0) return NULL;
  zr_socket *sock = (zr_socket *)calloc(1, sizeof(zr_socket));
  if (sock == NULL) return NULL;
  sock->tcp = zr_tcp_create();
  sock->channel_num = channelNum;
  sock->channel_size = (uint32_t *)calloc(channelNum, sizeof(uint32_t));
  sock->channels = (zr_channel **)calloc(channelNum, sizeof(zr_channel *));
  bool ok = sock->tcp != NULL && sock->channel_size != NULL && sock->channels != NULL;
  // Each flag implies the ones before it, so the clean-up below undoes just the steps that
  // succeeded.
  bool eventMade = ok && zr_event_init(&sock->send_event) == 0;
  bool mutexMade = eventMade && pthread_mutex_init(&sock->mutex, NULL) == 0;
  bool condMade = mutexMade && pthread_cond_init(&sock->workers_done, NULL) == 0;
  if (!condMade) {
    if (mutexMade) pthread_mutex_destroy(&sock->mutex);
    if (eventMade) zr_event_destroy(&sock->send_event);
    zr_tcp_free(sock->tcp);
    free(sock->channel_size);
    free(sock->channels);
    free(sock);
    return NULL;
  }
  // Without sizes the array stays zeroed, which pipe_size_for turns into 16384 per pipe.
  if (channelSizes != NULL) memcpy(sock->channel_size, channelSizes, channelNum * sizeof(uint32_t));
  return sock;
}

static int start_workers(zr_socket *sock) {
  for (uint8_t i = 0; i < sock->channel_num; ++i) {
    if (sock->channels[i] == NULL) sock->channels[i] = channel_create(sock->channel_size[i]);
    if (sock->channels[i] == NULL) return -1;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  pthread_mutex_lock(&sock->mutex);
  // Both workers are counted before either starts, so a thread that ends at once cannot take the
  // count below 0, and zr_socket_free cannot miss one that is starting.
  sock->workers += 2;
  pthread_mutex_unlock(&sock->mutex);
  int result = 0;
  if (pthread_create(&thread, &attr, zr_socket_read_func, sock) != 0) {
    // No thread exists to give the two counts back, so it happens here.
    worker_exit(sock);
    worker_exit(sock);
    result = -1;
  } else if (pthread_create(&thread, &attr, zr_socket_write_func, sock) != 0) {
    // Only the write thread's count is returned; the read thread returns its own.
    worker_exit(sock);
    end_connection(sock);  // the read thread ends on its own
    result = -1;
  }
  pthread_attr_destroy(&attr);
  return result;
}

int zr_socket_connect(zr_socket *sock, const char *host, uint16_t port, int64_t timeoutMs) {
  if (sock == NULL || host == NULL || port == 0) return ZR_SOCKET_ERROR;
  __atomic_store_n(&sock->state, 0, __ATOMIC_RELEASE);
  // A negative limit is refused there and leaves the previous one in force; 0 waits without limit.
  zr_tcp_timeout(sock->tcp, ZR_TCP_TIMEOUT_CONNECT, timeoutMs);
  int result = zr_tcp_connect(sock->tcp, host, port);
  if (result < 0) {
    state_set(sock, ZR_SOCKET_STOPPED);
    return result;
  }
  if (start_workers(sock) != 0) {
    state_set(sock, ZR_SOCKET_STOPPED);
    return ZR_SOCKET_ERROR;
  }
  state_set(sock, ZR_SOCKET_THREADS);
  UNITS_LOG(ZR_LOG_LEVEL_INFO, "NATIVE", kFile, "success");
  return ZR_SOCKET_OK;
}

int zr_socket_listen(zr_socket *sock, uint16_t port, int64_t timeoutMs, zr_socket **out) {
  if (out != NULL) *out = NULL;
  if (sock == NULL || out == NULL) return ZR_SOCKET_ERROR;
  __atomic_store_n(&sock->state, 0, __ATOMIC_RELEASE);
  zr_tcp_timeout(sock->tcp, ZR_TCP_TIMEOUT_ACCEPT, timeoutMs);
  int accepted = zr_tcp_listen(sock->tcp, port);
  if (accepted < 0) return accepted;
  // The accepted connection gets its own object with the same channel layout; the listening object
  // runs no workers itself.
  zr_socket *peer = zr_socket_create(sock->channel_num, sock->channel_size);
  bool ok = peer != NULL;
  if (ok) {
    // zr_socket_create made an unconnected socket, which the accepted one replaces.
    zr_tcp_free(peer->tcp);
    peer->tcp = zr_tcp_attach(accepted);
    ok = peer->tcp != NULL;
  }
  if (ok && start_workers(peer) != 0) ok = false;
  if (!ok) {
    // Once attached, `accepted` belongs to peer->tcp and zr_socket_free closes it; before that it
    // has to be closed here.
    if (peer == NULL || peer->tcp == NULL) close(accepted);
    zr_socket_free(peer);
    state_set(sock, ZR_SOCKET_STOPPED);
    return ZR_SOCKET_ERROR;
  }
  state_set(peer, ZR_SOCKET_THREADS);
  UNITS_LOG(ZR_LOG_LEVEL_INFO, "NATIVE", kFile, "success");
  *out = peer;
  return ZR_SOCKET_OK;
}

// Before a connection the channel entry is still null, so callers get ZR_SOCKET_NO_CHANNEL then
// and ZR_SOCKET_CLOSING after a disconnect.
static int check_channel(zr_socket *sock, uint8_t channel) {
  if (sock == NULL || sock->channels == NULL || channel >= sock->channel_num || sock->channels[channel] == NULL)
    return ZR_SOCKET_NO_CHANNEL;
  if (closing(sock)) return ZR_SOCKET_CLOSING;
  return ZR_SOCKET_OK;
}

// 0 and negative values become 0, which a pipe takes as no limit; 5000000000 is cut to 4294967295.
static uint32_t wait_ms(int64_t timeoutMs) {
  if (timeoutMs <= 0) return 0;
  return timeoutMs > UINT32_MAX ? UINT32_MAX : (uint32_t)timeoutMs;
}

ssize_t zr_socket_write(zr_socket *sock, uint8_t channel, const void *data, size_t length, int64_t timeoutMs) {
  if (data == NULL) return ZR_SOCKET_NO_CHANNEL;
  int check = check_channel(sock, channel);
  if (check != ZR_SOCKET_OK) return check;
  zr_pipe *out = sock->channels[channel]->out;
  const uint8_t *bytes = (const uint8_t *)data;
  size_t taken = 0;
  int64_t waited = 0;
  ssize_t last = 0;
  bool loggedFull = false;
  for (;;) {
    // Short waits of 10 ms let the loop notice a closing socket. Only waits that timed out count
    // towards the limit: with timeoutMs 25 and a full pipe it gives up after the third, at 30.
    ssize_t r = zr_pipe_write(out, bytes + taken, length - taken, 10);
    last = r;
    if (r > 0) {
      zr_event_signal(&sock->send_event);
      taken += (size_t)r;
    } else if (r == ZR_SOCKET_TIMEOUT) {
      // A full pipe would log every 10 ms: once per call is enough.
      if (!loggedFull)
        UNITS_LOG(ZR_LOG_LEVEL_ERROR, "NATIVE", kFile, "zr_channel_write[%d] len:%zu write %d ret:%d", channel, length,
                  (int)taken, (int)r);
      loggedFull = true;
      waited += 10;
    } else if (r < 0) {
      UNITS_LOG(ZR_LOG_LEVEL_ERROR, "NATIVE", kFile, "zr_channel_write[%d] len:%zu write %d ret:%d", channel, length,
                (int)taken, (int)r);
      break;
    }
    if (taken >= length || waited >= timeoutMs) break;
    if (closing(sock)) {
      last = ZR_SOCKET_CLOSING;
      break;
    }
  }
  // Bytes already queued win over the error, since the caller must not send them again.
  return taken > 0 ? (ssize_t)taken : last;
}

ssize_t zr_socket_read(zr_socket *sock, uint8_t channel, void *buffer, size_t length, int64_t timeoutMs) {
  if (buffer == NULL) return ZR_SOCKET_NO_CHANNEL;
  int check = check_channel(sock, channel);
  if (check != ZR_SOCKET_OK) return check;
  zr_pipe *in = sock->channels[channel]->in;
  uint8_t *bytes = (uint8_t *)buffer;
  size_t got = 0;
  ssize_t last = 0;
  while (got < length) {
    // Reading goes on until `length` is reached, and each wait gets the full timeoutMs anew. A
    // time-out after some bytes returns those bytes.
    last = zr_pipe_read(in, bytes + got, length - got, wait_ms(timeoutMs));
    if (last <= 0) break;
    got += (size_t)last;
  }
  return got > 0 ? (ssize_t)got : last;
}

int zr_socket_check_buffer(zr_socket *sock, uint8_t channel, size_t *inBytes, size_t *outBytes) {
  int check = check_channel(sock, channel);
  if (check != ZR_SOCKET_OK) return check;
  if (inBytes != NULL) *inBytes = zr_pipe_size(sock->channels[channel]->in);
  if (outBytes != NULL) *outBytes = zr_pipe_size(sock->channels[channel]->out);
  return ZR_SOCKET_OK;
}

// Only starts the shutdown: the workers may still be running on return, and the object stays
// allocated until zr_socket_free.
int zr_socket_disconnect(zr_socket *sock) {
  if (sock == NULL) return ZR_SOCKET_NO_CHANNEL;
  state_set(sock, ZR_SOCKET_CLOSE);
  close_pipes(sock);
  zr_event_broadcast(&sock->send_event, 1);
  pthread_mutex_lock(&sock->mutex);
  zr_tcp_disconnect(sock->tcp);
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "NATIVE", kFile, "sock:%d", sock->tcp != NULL ? sock->tcp->sock : -1);
  pthread_mutex_unlock(&sock->mutex);
  UNITS_LOG(ZR_LOG_LEVEL_DEBUG, "NATIVE", kFile, "socket:%p", (void *)sock);
  return ZR_SOCKET_OK;
}

// Must not run on a worker thread, which would wait for its own count to drop.
void zr_socket_free(zr_socket *sock) {
  if (sock == NULL) return;
  // Wake every worker, then wait for them: none may touch the object once it is freed.
  end_connection(sock);
  pthread_mutex_lock(&sock->mutex);
  while (sock->workers > 0) pthread_cond_wait(&sock->workers_done, &sock->mutex);
  pthread_mutex_unlock(&sock->mutex);
  if (sock->channels != NULL) {
    for (uint8_t i = 0; i < sock->channel_num; ++i) channel_free(sock->channels[i]);
    free(sock->channels);
  }
  free(sock->channel_size);
  zr_event_invalidate(&sock->send_event);
  zr_event_destroy(&sock->send_event);
  pthread_mutex_lock(&sock->mutex);
  zr_tcp_free(sock->tcp);
  sock->tcp = NULL;
  pthread_mutex_unlock(&sock->mutex);
  pthread_cond_destroy(&sock->workers_done);
  pthread_mutex_destroy(&sock->mutex);
  free(sock);
}
