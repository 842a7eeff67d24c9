#pragma once
// Multiplexed TCP socket: one connection carrying a fixed number of byte channels. A read thread
// splits the stream into the channels' in pipes, a write thread packs the out pipes into it.
//
// Stream format, both directions, one packet after the other:
//   FF 14 35 FF | channel (1 byte) | payload length (2 bytes LE, 1..4089) | payload
#include "sock/zr_event.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZR_SOCKET_START_CODE = 0xff3514ff,
  ZR_SOCKET_HEADER_SIZE = 7,
  ZR_SOCKET_PACKET_SIZE = 4096,
  ZR_SOCKET_MAX_PAYLOAD = ZR_SOCKET_PACKET_SIZE - ZR_SOCKET_HEADER_SIZE,  // 4089
};

enum {
  ZR_SOCKET_OK = 0,
  ZR_SOCKET_ERROR = -1,
  ZR_SOCKET_TIMEOUT = -2,
  ZR_SOCKET_NO_CHANNEL = -65537,  // no socket object, or channel not below the channel count
  ZR_SOCKET_CLOSING = -65542,     // closing or stopped
};

enum {
  ZR_SOCKET_STOPPED = 0x01,
  ZR_SOCKET_THREADS = 0x04,
  ZR_SOCKET_CLOSE = 0x08,
};

struct zr_tcp_socket;
struct zr_pipe;

typedef struct zr_channel {
  struct zr_pipe *in;   // from the camera, waiting for the application
  struct zr_pipe *out;  // from the application, waiting to be sent
} zr_channel;

typedef struct zr_socket {
  struct zr_tcp_socket *tcp;
  uint8_t state;  // ZR_SOCKET_STOPPED | ZR_SOCKET_THREADS | ZR_SOCKET_CLOSE, atomic access
  uint8_t channel_num;
  uint32_t *channel_size;
  zr_channel **channels;  // made at connect
  zr_event send_event;    // an out pipe received data
  pthread_mutex_t mutex;  // guards `tcp` during disconnect and free
  // Worker threads still running; free waits for 0 so that no worker outlives the object.
  pthread_cond_t workers_done;
  int workers;
} zr_socket;

zr_socket *zr_socket_create(uint8_t channelNum, const uint32_t *channelSizes);
int zr_socket_connect(zr_socket *sock, const char *host, uint16_t port, int64_t timeoutMs);
int zr_socket_listen(zr_socket *sock, uint16_t port, int64_t timeoutMs, zr_socket **out);
ssize_t zr_socket_write(zr_socket *sock, uint8_t channel, const void *data, size_t length, int64_t timeoutMs);
ssize_t zr_socket_read(zr_socket *sock, uint8_t channel, void *buffer, size_t length, int64_t timeoutMs);
int zr_socket_check_buffer(zr_socket *sock, uint8_t channel, size_t *inBytes, size_t *outBytes);
int zr_socket_disconnect(zr_socket *sock);
// Waits for the worker threads to end, then frees everything.
void zr_socket_free(zr_socket *sock);

#ifdef __cplusplus
}
#endif
