#pragma once
// Blocking byte queue between an application thread and a socket worker thread.
#include "sock/ring_buffer.h"
#include "sock/zr_event.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zr_pipe {
  pthread_mutex_t mutex;
  uint8_t *storage;  // size + 1 bytes, owned
  RingBuffer ring;   // capacity = size
  zr_event readable;
  zr_event writable;
  uint8_t closed;
} zr_pipe;

// Null when `size` is 0 or memory runs out.
zr_pipe *zr_pipe_create(size_t size);
void zr_pipe_free(zr_pipe *pipe);
// Stores as much as fits, waiting up to `waitMs` (0 = no limit) while the pipe is full.
// Bytes stored, 0 when woken by a close, -2 on time-out, -1 on an error.
ssize_t zr_pipe_write(zr_pipe *pipe, const void *data, size_t length, uint32_t waitMs);
// Takes up to `length` bytes, waiting up to `waitMs` (0 = no limit) while the pipe is empty.
// Bytes taken, 0 when woken by a close, -2 on time-out, -1 on an error.
ssize_t zr_pipe_read(zr_pipe *pipe, void *buffer, size_t length, uint32_t waitMs);
// Drops the content and wakes every waiter for good.
void zr_pipe_close(zr_pipe *pipe);
size_t zr_pipe_size(zr_pipe *pipe);

#ifdef __cplusplus
}
#endif
