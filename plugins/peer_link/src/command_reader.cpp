/*
 * Alternates between a header and a payload, with offset_ counting the bytes already received of
 * the current one. The caller loops over target(), a read and advance(), and after a completed
 * frame must call takeFrame() to return to the header state.
 */
#include "command_reader.h"

#include <cstring>

namespace peer_link {

namespace {

// Low byte first: the bytes 01 0A give 0x0A01.
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

bool CommandReader::magicOk() const { return u16(v1Header_) == kV1Magic; }

uint16_t CommandReader::command() const { return kind_ == Kind::v1 ? u16(v1Header_ + 2) : u16(v3Header_); }

uint32_t CommandReader::payloadLength() const { return kind_ == Kind::v1 ? u16(v1Header_ + 4) : u32(v3Header_ + 2); }

CommandReader::Target CommandReader::target() {
  if (headerPending_) return {header() + offset_, headerBytes() - offset_, false};
  if (!hasPayload_) {
    const uint32_t length = payloadLength();
    if (kind_ == Kind::v3) {
      // Checked before the allocation, so an announced length cannot claim more memory than the
      // limit.
      if (length > kMaxV3Payload) return {nullptr, 0, true};
      payload_.assign(size_t(kV3HeaderBytes) + length, 0);
      std::memcpy(payload_.data(), v3Header_, kV3HeaderBytes);
    } else {
      payload_.assign(length, 0);
    }
    hasPayload_ = true;
    payloadPending_ = true;
  }
  // offset_ counts payload bytes alone, so V3 has to step over the 22 header bytes copied in
  // front.
  const uint32_t skip = kind_ == Kind::v3 ? kV3HeaderBytes : 0;
  return {payload_.data() + skip + offset_, payloadLength() - offset_, false};
}

CommandReader::Progress CommandReader::advance(uint32_t bytes) {
  // With an empty payload this is 0, so advance(0) completes the frame.
  const uint32_t wanted = headerPending_ ? headerBytes() - offset_ : payloadLength() - offset_;
  if (bytes != wanted) {
    offset_ += bytes;
    return Progress::partial;
  }
  if (headerPending_) {
    headerPending_ = false;
    offset_ = 0;
    if (kind_ == Kind::v1 && !magicOk()) {
      headerPending_ = true;
      return Progress::headerDropped;
    }
    return Progress::header;
  }
  return Progress::frame;
}

std::vector<uint8_t> CommandReader::takeFrame() {
  std::vector<uint8_t> frame = std::move(payload_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  payload_.clear();
  hasPayload_ = false;
  payloadPending_ = false;
  headerPending_ = true;
  offset_ = 0;
  return frame;
}

}  // namespace peer_link
