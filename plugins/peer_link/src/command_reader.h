#pragma once
// Cuts the camera's command channel (channel 0) into frames, one read at a time. No I/O here: the
// read step asks for the next target, reads into it and reports how many bytes arrived.
//
// V1 frame (every interface but 3), little-endian: magic 0x0A01, command u16, length u16,
// 2 bytes not interpreted, payload. V3 frame (the direct socket link): command u16, length u32,
// 16 bytes not interpreted, payload.
#include <cstdint>
#include <vector>

namespace peer_link {

class CommandReader {
 public:
  enum class Kind { v1, v3 };
  static constexpr uint32_t kV1HeaderBytes = 8;
  static constexpr uint32_t kV3HeaderBytes = 22;
  static constexpr uint16_t kV1Magic = 0x0A01;
  // The V3 length comes from the peer as 32 bits; a reply longer than this is not a reply.
  static constexpr uint32_t kMaxV3Payload = 8u << 20;

  CommandReader(int64_t handle, Kind kind) : handle_(handle), kind_(kind) {}

  int64_t handle() const { return handle_; }
  Kind kind() const { return kind_; }

  struct Target {
    uint8_t* data = nullptr;
    uint32_t wanted = 0;   // may be 0 for an empty payload
    bool tooLong = false;  // the header announced more than kMaxV3Payload: no target
  };
  // Where the next read goes: the rest of the header, or the rest of the payload (its buffer is
  // made, zero-filled, once the header is complete).
  Target target();

  enum class Progress {
    partial,        // fewer bytes than wanted; the offset moved on
    header,         // a header is complete; the payload comes next
    headerDropped,  // a V1 header with a wrong magic: skipped, the next 8 bytes are a header
    frame,          // a whole frame: command() and takeFrame()
  };
  // `bytes` arrived at the last target (at most its `wanted`).
  Progress advance(uint32_t bytes);

  uint16_t command() const;
  uint32_t payloadLength() const;
  // The event data of the frame just completed: V1 the payload, V3 the header and the payload.
  // The reader then waits for the next header.
  std::vector<uint8_t> takeFrame();

  uint32_t offset() const { return offset_; }
  bool headerPending() const { return headerPending_; }
  bool payloadPending() const { return payloadPending_; }

 private:
  uint32_t headerBytes() const { return kind_ == Kind::v1 ? kV1HeaderBytes : kV3HeaderBytes; }
  uint8_t* header() { return kind_ == Kind::v1 ? v1Header_ : v3Header_; }
  const uint8_t* header() const { return kind_ == Kind::v1 ? v1Header_ : v3Header_; }
  bool magicOk() const;

  int64_t handle_;
  Kind kind_;
  uint8_t v1Header_[kV1HeaderBytes] = {};
  uint8_t v3Header_[kV3HeaderBytes] = {};
  // V1: the payload; V3: room for the header and the payload, so the event needs no second copy.
  std::vector<uint8_t> payload_;
  bool hasPayload_ = false;
  bool payloadPending_ = false;
  bool headerPending_ = true;
  uint32_t offset_ = 0;
};

}  // namespace peer_link
