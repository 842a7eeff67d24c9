/*
 * Checks the byte ring on small stack buffers, where filling up and wrapping take only a few
 * bytes. The tests go through the public calls, and one also looks into the storage to see where
 * the bytes landed. The take helper turns a read into a string, so a short read shows up as a
 * shorter string.
 */
#include "sock/ring_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string take(RingBuffer &ring, size_t n) {
  // The string must have n bytes before the read writes into it; resize then cuts it to the count
  // returned.
  std::string out(n, '\0');
  out.resize(ring_buffer_read(&ring, out.data(), n));
  return out;
}

TEST(RingBuffer, HoldsOneByteLessThanItsStorage) {
  uint8_t storage[8];
  RingBuffer ring;
  ASSERT_TRUE(ring_buffer_init(&ring, storage, sizeof storage));
  EXPECT_EQ(ring_buffer_free_len(&ring), 7u);
  EXPECT_EQ(ring_buffer_write(&ring, "abcdefg", 7), 7u);
  EXPECT_EQ(ring_buffer_write(&ring, "h", 1), 0u);
  EXPECT_EQ(ring_buffer_free_len(&ring), 0u);
  EXPECT_EQ(take(ring, 1), "a");
  // This byte goes to index 7, the last one, so the write index wraps to 0 by an exact hit on the
  // end.
  EXPECT_EQ(ring_buffer_write(&ring, "h", 1), 1u);
  EXPECT_EQ(take(ring, 100), "bcdefgh");
}

TEST(RingBuffer, WrapsAroundTheEndOfTheStorage) {
  uint8_t storage[8];
  RingBuffer ring;
  ASSERT_TRUE(ring_buffer_init(&ring, storage, sizeof storage));
  // Writing and reading 5 bytes moves both indices to 5, so the next 6 bytes have to split.
  ASSERT_EQ(ring_buffer_write(&ring, "12345", 5), 5u);
  ASSERT_EQ(take(ring, 5), "12345");
  ASSERT_EQ(ring_buffer_write(&ring, "uvwxyz", 6), 6u);
  EXPECT_EQ(std::string((char *)storage + 5, 3), "uvw");  // 3 at the end
  EXPECT_EQ(std::string((char *)storage, 3), "xyz");      // 3 at the start
  EXPECT_EQ(ring_buffer_data_len(&ring), 6u);
  EXPECT_EQ(take(ring, 2), "uv");
  EXPECT_EQ(take(ring, 10), "wxyz");
  EXPECT_EQ(ring_buffer_data_len(&ring), 0u);
}

TEST(RingBuffer, ManyWrapsKeepOrder) {
  uint8_t storage[13];
  RingBuffer ring;
  ASSERT_TRUE(ring_buffer_init(&ring, storage, sizeof storage));
  std::string written, read;
  // Writes average about 5 bytes a round and reads about 3, so the ring fills up and some writes
  // are cut short.
  for (int round = 0; round < 200; ++round) {
    std::string chunk;
    // The letter depends on the position in the whole stream, so lost, repeated or swapped bytes
    // change the result.
    for (int i = 0; i < round % 11; ++i) chunk.push_back(char('a' + (written.size() + i) % 26));
    size_t stored = ring_buffer_write(&ring, chunk.data(), chunk.size());
    // Only the stored part counts as written; the rest of the chunk is dropped.
    written += chunk.substr(0, stored);
    read += take(ring, round % 7);
  }
  // The ring holds at most 12 bytes here, so asking for 100 drains it.
  read += take(ring, 100);
  EXPECT_EQ(read, written);
}

TEST(RingBuffer, ClearEmptiesAndReleaseMakesItUnusable) {
  uint8_t storage[16];
  RingBuffer ring;
  ASSERT_TRUE(ring_buffer_init(&ring, storage, sizeof storage));
  ring_buffer_write(&ring, "hello", 5);
  ring_buffer_clear(&ring);
  EXPECT_EQ(ring_buffer_data_len(&ring), 0u);
  EXPECT_EQ(ring_buffer_free_len(&ring), 15u);

  ring_buffer_write(&ring, "hello", 5);
  ring_buffer_release(&ring);
  char out[8];
  EXPECT_EQ(ring_buffer_data_len(&ring), 0u);
  EXPECT_EQ(ring_buffer_free_len(&ring), 0u);
  EXPECT_EQ(ring_buffer_read(&ring, out, sizeof out), 0u);
  EXPECT_EQ(ring_buffer_write(&ring, "x", 1), 0u);
}

TEST(RingBuffer, InitRejectsMissingStorage) {
  uint8_t storage[4];
  RingBuffer ring;
  EXPECT_FALSE(ring_buffer_init(nullptr, storage, 4));
  EXPECT_FALSE(ring_buffer_init(&ring, nullptr, 4));
  EXPECT_FALSE(ring_buffer_init(&ring, storage, 0));
}

}  // namespace
