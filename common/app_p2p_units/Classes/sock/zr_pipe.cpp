/*
 * Passes bytes between threads through a ring under one mutex, with one event for data and one for
 * room. A reader or writer that can't proceed waits on its event, and each successful transfer
 * signals the other side. Closing empties the ring and broadcasts both events, so blocked calls
 * return 0.
 */
#include "sock/zr_pipe.h"

#include <stdlib.h>

zr_pipe *zr_pipe_create(size_t size) {
  if (size == 0) return NULL;
  zr_pipe *pipe = (zr_pipe *)calloc(1, sizeof(zr_pipe));
  if (pipe == NULL) return NULL;
  // The extra byte makes up for the one the ring keeps free, so the pipe holds exactly size bytes.
  pipe->storage = (uint8_t *)malloc(size + 1);
  if (pipe->storage == NULL || pthread_mutex_init(&pipe->mutex, NULL) != 0) {
    free(pipe->storage);
    free(pipe);
    return NULL;
  }
  ring_buffer_init(&pipe->ring, pipe->storage, size + 1);
  if (zr_event_init(&pipe->readable) != 0) {
    pthread_mutex_destroy(&pipe->mutex);
    free(pipe->storage);
    free(pipe);
    return NULL;
  }
  if (zr_event_init(&pipe->writable) != 0) {
    zr_event_destroy(&pipe->readable);
    pthread_mutex_destroy(&pipe->mutex);
    free(pipe->storage);
    free(pipe);
    return NULL;
  }
  return pipe;
}

// No thread may still be inside a pipe call, since the mutex and events it would use are destroyed
// here.
void zr_pipe_free(zr_pipe *pipe) {
  if (pipe == NULL) return;
  zr_event_destroy(&pipe->readable);
  zr_event_destroy(&pipe->writable);
  pthread_mutex_destroy(&pipe->mutex);
  ring_buffer_release(&pipe->ring);
  free(pipe->storage);
  free(pipe);
}

ssize_t zr_pipe_write(zr_pipe *pipe, const void *data, size_t length, uint32_t waitMs) {
  if (pipe == NULL || (data == NULL && length != 0)) return -1;
  pthread_mutex_lock(&pipe->mutex);
  pipe->closed = 0;
  // Waking up only hints at room: another writer may have taken it first, so it is checked again
  // under the mutex.
  while (ring_buffer_free_len(&pipe->ring) == 0) {
    // The mutex is released before waiting, or no reader could make room. A signal sent in between
    // stays stored in the event.
    pthread_mutex_unlock(&pipe->mutex);
    int rc = zr_event_wait(&pipe->writable, waitMs);
    if (rc < 0) return rc;
    if (rc == 1) return 0;
    pthread_mutex_lock(&pipe->mutex);
  }
  // May store less than length; the caller has to send the rest itself.
  size_t stored = ring_buffer_write(&pipe->ring, data, length);
  pthread_mutex_unlock(&pipe->mutex);
  if (stored > 0) zr_event_signal(&pipe->readable);
  return (ssize_t)stored;
}

ssize_t zr_pipe_read(zr_pipe *pipe, void *buffer, size_t length, uint32_t waitMs) {
  if (pipe == NULL || (buffer == NULL && length != 0)) return -1;
  pthread_mutex_lock(&pipe->mutex);
  // Waits only while the pipe is empty, so a read returns what is there, even if less than length.
  while (ring_buffer_data_len(&pipe->ring) == 0) {
    pthread_mutex_unlock(&pipe->mutex);
    int rc = zr_event_wait(&pipe->readable, waitMs);
    if (rc < 0) return rc;
    if (rc == 1) return 0;
    pthread_mutex_lock(&pipe->mutex);
  }
  size_t taken = ring_buffer_read(&pipe->ring, buffer, length);
  pthread_mutex_unlock(&pipe->mutex);
  if (taken > 0) zr_event_signal(&pipe->writable);
  return (ssize_t)taken;
}

void zr_pipe_close(zr_pipe *pipe) {
  if (pipe == NULL) return;
  pthread_mutex_lock(&pipe->mutex);
  pipe->closed = 1;
  ring_buffer_clear(&pipe->ring);
  pthread_mutex_unlock(&pipe->mutex);
  // State 1 first gives a waiting reader 0; it finds the ring empty, waits again and gets 1 at
  // once from the lasting mark, so the read returns 0.
  zr_event_broadcast(&pipe->readable, 1);
  zr_event_broadcast(&pipe->writable, 1);
}

size_t zr_pipe_size(zr_pipe *pipe) {
  if (pipe == NULL) return 0;
  pthread_mutex_lock(&pipe->mutex);
  size_t size = ring_buffer_data_len(&pipe->ring);
  pthread_mutex_unlock(&pipe->mutex);
  return size;
}
