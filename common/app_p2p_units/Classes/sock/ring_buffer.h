#pragma once
// Byte ring over storage the caller owns. One byte always stays free: a ring over N bytes of
// storage holds N - 1 bytes (give N + 1 bytes for a capacity of N). No locking inside: the caller
// holds its own lock around every call.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RingBuffer {
  uint8_t *buffer;  // caller's storage, never allocated or freed here
  size_t size;      // bytes of storage
  size_t read;      // next byte to read, 0 .. size - 1
  size_t write;     // next byte to write, 0 .. size - 1
} RingBuffer;

// False when ring or storage is null or size is 0.
bool ring_buffer_init(RingBuffer *ring, void *storage, size_t size);
// Forgets the storage; the caller frees it.
void ring_buffer_release(RingBuffer *ring);
// Drops every stored byte.
void ring_buffer_clear(RingBuffer *ring);
size_t ring_buffer_data_len(const RingBuffer *ring);
size_t ring_buffer_free_len(const RingBuffer *ring);
// Copies out min(readable, length) bytes; returns the count.
size_t ring_buffer_read(RingBuffer *ring, void *destination, size_t length);
// Copies in min(free, length) bytes; returns the count. Never overwrites unread data.
size_t ring_buffer_write(RingBuffer *ring, const void *source, size_t length);

#ifdef __cplusplus
}
#endif
