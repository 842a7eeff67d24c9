/*
 * Keeps a byte queue in a flat array with two indices, the next byte to read and the next to
 * write, both wrapping at the end. Equal indices mean empty, so writes stop one byte short of full
 * to keep the two states apart. Calls other than init go through ring_usable or a length helper
 * and treat a null or released ring as one with no data and no room.
 */
#include "sock/ring_buffer.h"

#include <string.h>

static bool ring_usable(const RingBuffer *ring) { return ring != NULL && ring->buffer != NULL && ring->size != 0; }

bool ring_buffer_init(RingBuffer *ring, void *storage, size_t size) {
  if (ring == NULL || storage == NULL || size == 0) return false;
  ring->buffer = (uint8_t *)storage;
  ring->size = size;
  ring->read = 0;
  ring->write = 0;
  return true;
}

void ring_buffer_release(RingBuffer *ring) {
  // Only the pointer is dropped. That alone makes ring_usable false until the next init.
  if (ring_usable(ring)) ring->buffer = NULL;
}

void ring_buffer_clear(RingBuffer *ring) {
  if (!ring_usable(ring)) return;
  ring->read = 0;
  ring->write = 0;
}

size_t ring_buffer_data_len(const RingBuffer *ring) {
  if (!ring_usable(ring)) return 0;
  // Adding size first keeps the unsigned subtraction from going below zero once write has wrapped:
  // size 8, read 5, write 3 gives (3 + 8 - 5) % 8 = 6.
  return (ring->write + ring->size - ring->read) % ring->size;
}

size_t ring_buffer_free_len(const RingBuffer *ring) {
  if (!ring_usable(ring)) return 0;
  return ring->size - 1 - ring_buffer_data_len(ring);
}

size_t ring_buffer_read(RingBuffer *ring, void *destination, size_t length) {
  if (!ring_usable(ring) || destination == NULL || length == 0) return 0;
  size_t readable = ring_buffer_data_len(ring);
  size_t n = readable < length ? readable : length;
  if (n == 0) return 0;
  uint8_t *out = (uint8_t *)destination;
  size_t tail = ring->size - ring->read;
  // The copy takes at most two pieces: up to the end of the storage, then the rest from index 0.
  size_t k = tail < n ? tail : n;
  memcpy(out, ring->buffer + ring->read, k);
  ring->read += k;
  if (k < n) {
    memcpy(out + k, ring->buffer, n - k);
    ring->read = n - k;
  }
  // A piece that ends exactly at the end of the storage leaves read equal to size, one past the
  // last valid index.
  if (ring->read == ring->size) ring->read = 0;
  return n;
}

size_t ring_buffer_write(RingBuffer *ring, const void *source, size_t length) {
  if (!ring_usable(ring) || source == NULL || length == 0) return 0;
  size_t room = ring_buffer_free_len(ring);
  size_t n = room < length ? room : length;
  if (n == 0) return 0;
  const uint8_t *in = (const uint8_t *)source;
  // With size 8, write 5 and n 6, three bytes go to indices 5 to 7 and three to 0 to 2, leaving
  // write at 3.
  size_t tail = ring->size - ring->write;
  size_t k = tail < n ? tail : n;
  memcpy(ring->buffer + ring->write, in, k);
  ring->write += k;
  if (k < n) {
    memcpy(ring->buffer, in + k, n - k);
    ring->write = n - k;
  }
  if (ring->write == ring->size) ring->write = 0;
  return n;
}
