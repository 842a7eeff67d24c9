/*
 * Encodes and decodes integers and raw bytes in a stated byte order without leaving the given
 * span. The writer's integers and byte runs go through put() and the reader's through get(); both
 * check the room before they copy and advance. Neither class owns its memory, so the buffer must
 * outlive the cursor and any pointer or span taken from it. The load and store functions at the
 * end have no cursor and no bounds check.
 */
#pragma once
// Bounded cursors over byte spans with explicit byte order. A cursor that runs out of room or
// data stops moving and remembers it (ok() == false); callers check once at the end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qv {

class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> out) : out_(out) {}

  bool ok() const { return ok_; }
  size_t size() const { return pos_; }
  size_t room() const { return out_.size() - pos_; }

  ByteWriter& u8(uint8_t v) { return put(&v, 1); }
  ByteWriter& le16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return put(b, 2);
  }
  ByteWriter& be16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    return put(b, 2);
  }
  ByteWriter& le32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return put(b, 4);
  }
  ByteWriter& be32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return put(b, 4);
  }
  // Low half first. Each half is checked on its own, so with 4 to 7 bytes of room the low half is
  // written before the cursor fails.
  ByteWriter& le64(uint64_t v) {
    le32(uint32_t(v));
    return le32(uint32_t(v >> 32));
  }
  ByteWriter& bytes(const void* p, size_t n) { return put(p, n); }
  ByteWriter& bytes(std::span<const uint8_t> s) { return put(s.data(), s.size()); }
  ByteWriter& zeros(size_t n) {
    // Comparing n with the remaining room, instead of pos_ + n with the size, cannot wrap for a
    // huge n.
    if (!ok_ || n > room()) {
      ok_ = false;
      return *this;
    }
    std::memset(out_.data() + pos_, 0, n);
    pos_ += n;
    return *this;
  }
  // Pointer to n bytes at the cursor, reserved for the caller to fill (zeroed); null when full.
  uint8_t* reserve(size_t n) {
    if (!ok_ || n > room()) {
      ok_ = false;
      return nullptr;
    }
    uint8_t* p = out_.data() + pos_;
    std::memset(p, 0, n);
    pos_ += n;
    return p;
  }

 private:
  // After one refused write, later ones are refused too, even if they would fit, so the output
  // never has a gap: with 3 bytes of room le32() fails and a following u8() writes nothing.
  ByteWriter& put(const void* p, size_t n) {
    if (!ok_ || n > room()) {
      ok_ = false;
      return *this;
    }
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (n) std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
    return *this;
  }
  std::span<uint8_t> out_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t left() const { return in_.size() - pos_; }
  std::span<const uint8_t> rest() const { return in_.subspan(pos_); }

  uint8_t u8() {
    uint8_t b[1] = {0};
    get(b, 1);
    return b[0];
  }
  uint16_t le16() {
    uint8_t b[2] = {0, 0};
    get(b, 2);
    return uint16_t(b[0] | b[1] << 8);
  }
  uint16_t be16() {
    uint8_t b[2] = {0, 0};
    get(b, 2);
    return uint16_t(b[0] << 8 | b[1]);
  }
  uint32_t le32() {
    uint8_t b[4] = {0, 0, 0, 0};
    get(b, 4);
    // Each byte is widened first; as a plain int, a byte of 0x80 or more shifted by 24 would reach
    // the sign bit.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  uint32_t be32() {
    uint8_t b[4] = {0, 0, 0, 0};
    get(b, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
  }
  uint64_t le64() {
    // A separate statement fixes the order of the reads, since the operands of | may be evaluated
    // in either order.
    uint64_t lo = le32();
    return lo | uint64_t(le32()) << 32;
  }
  void bytes(void* out, size_t n) { get(out, n); }
  void skip(size_t n) {
    if (!ok_ || n > left()) {
      ok_ = false;
      return;
    }
    pos_ += n;
  }

 private:
  // A short read zeroes the whole destination and consumes nothing: with one byte left, le16()
  // returns 0.
  void get(void* out, size_t n) {
    if (!ok_ || n > left()) {
      ok_ = false;
      std::memset(out, 0, n);
      return;
    }
    std::memcpy(out, in_.data() + pos_, n);
    pos_ += n;
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Little-endian access at fixed offsets (caller has checked the length).
inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace qv
