// Cutting channel 0 into frames: pieces, wrong magic, empty payloads, the V3 bound.
#include "command_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace peer_link {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds one v1 frame: an 8-byte header with its fields in little-endian order, then the payload.
// Magic 0x0A01 goes out as the bytes 01 0A. The length field has 16 bits, so a payload must stay
// below 65536 bytes for the header to tell the truth.
Bytes v1Frame(uint16_t magic, uint16_t command, const std::string& payload) {
  Bytes frame = {uint8_t(magic),
                 uint8_t(magic >> 8),  // magic
                 uint8_t(command),
                 uint8_t(command >> 8),  // command
                 uint8_t(payload.size()),
                 uint8_t(payload.size() >> 8),  // length
                 0xEE,
                 0xEE};  // not interpreted
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Builds the V3 header alone; the caller appends the payload and must make its size agree with
// `length`.
Bytes v3Header(uint16_t command, uint32_t length) {
  Bytes header = {uint8_t(command), uint8_t(command >> 8),  // command
                  uint8_t(length),  uint8_t(length >> 8),  uint8_t(length >> 16), uint8_t(length >> 24)};
  // resize keeps the six bytes already there and fills only the new ones, which gives 6 + 16 = 22.
  header.resize(CommandReader::kV3HeaderBytes, 0x5A);  // 16 bytes not interpreted
  return header;
}

// Feeds `stream` to the reader, at most `piece` bytes per read; the frames it completes.
std::vector<Bytes> feed(CommandReader& reader, const Bytes& stream, size_t piece,
                        std::vector<uint16_t>* commands = nullptr) {
  std::vector<Bytes> frames;
  size_t at = 0;
  // The bound ends the loop even if the reader stops making progress, so a defect shows as a
  // failed expectation and not as a hang.
  for (int guard = 0; guard < 10000; ++guard) {
    CommandReader::Target target = reader.target();
    EXPECT_FALSE(target.tooLong);
    const size_t n = std::min<size_t>({target.wanted, piece, stream.size() - at});
    // Stops when the stream is used up but the reader still wants bytes. A target that wants 0
    // bytes goes on to advance(0), which lets a frame with an empty payload complete.
    if (n == 0 && target.wanted != 0) break;
    if (n != 0) std::memcpy(target.data, stream.data() + at, n);  // an empty frame's target may be null
    at += n;
    if (reader.advance(uint32_t(n)) == CommandReader::Progress::frame) {
      if (commands) commands->push_back(reader.command());
      frames.push_back(reader.takeFrame());
    }
  }
  return frames;
}

TEST(CommandReader, V1FrameInPiecesIsDeliveredOnceWhole) {
  CommandReader reader(1, CommandReader::Kind::v1);
  // The stream is 8 + 20 = 28 bytes. In pieces of 3 the header takes reads of 3, 3 and 2, and the
  // payload six reads of 3 and one of 2.
  const Bytes stream = v1Frame(0x0A01, 0x6001, "result=0;deviceid=X;");
  std::vector<uint16_t> commands;
  auto frames = feed(reader, stream, 3, &commands);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::string(frames[0].begin(), frames[0].end()), "result=0;deviceid=X;");
  EXPECT_EQ(commands, std::vector<uint16_t>{0x6001});
  // Once the frame is taken, the reader stands at the start of the next header.
  EXPECT_TRUE(reader.headerPending());
  EXPECT_EQ(reader.offset(), 0u);
}

TEST(CommandReader, PartialReadsMoveTheOffsetAndKeepTheFlags) {
  CommandReader reader(1, CommandReader::Kind::v1);
  CommandReader::Target target = reader.target();
  EXPECT_EQ(target.wanted, 8u);
  // With 5 of 8 header bytes in, the next target asks for the missing 3 only.
  EXPECT_EQ(reader.advance(5), CommandReader::Progress::partial);
  EXPECT_EQ(reader.offset(), 5u);
  EXPECT_TRUE(reader.headerPending());
  EXPECT_FALSE(reader.payloadPending());
  EXPECT_EQ(reader.target().wanted, 3u);
}

TEST(CommandReader, V1HeaderWithAWrongMagicIsSkipped) {
  CommandReader reader(1, CommandReader::Kind::v1);
  // This header announces no payload, so the good frame starts right after its 8 bytes.
  Bytes stream = v1Frame(0x0B01, 0x6002, "");  // 8 bytes, wrong magic
  Bytes good = v1Frame(0x0A01, 0x6003, "ok");
  stream.insert(stream.end(), good.begin(), good.end());
  std::vector<uint16_t> commands;
  auto frames = feed(reader, stream, 64, &commands);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(commands, std::vector<uint16_t>{0x6003});
  EXPECT_EQ(frames[0], (Bytes{'o', 'k'}));
}

TEST(CommandReader, EmptyPayloadGivesAnEmptyFrame) {
  for (auto kind : {CommandReader::Kind::v1, CommandReader::Kind::v3}) {
    CommandReader reader(1, kind);
    const Bytes stream = kind == CommandReader::Kind::v1 ? v1Frame(0x0A01, 7, "") : v3Header(7, 0);
    auto frames = feed(reader, stream, 64);
    ASSERT_EQ(frames.size(), 1u);
    // A v1 frame is the payload without its header, while a V3 frame keeps its 22 header bytes in
    // front.
    EXPECT_EQ(frames[0].size(), kind == CommandReader::Kind::v1 ? 0u : CommandReader::kV3HeaderBytes);
  }
}

TEST(CommandReader, V3FrameCarriesItsHeaderThenThePayload) {
  CommandReader reader(1, CommandReader::Kind::v3);
  const std::string text = "result=0;";
  Bytes stream = v3Header(0x6001, uint32_t(text.size()));
  stream.insert(stream.end(), text.begin(), text.end());
  std::vector<uint16_t> commands;
  auto frames = feed(reader, stream, 5, &commands);
  ASSERT_EQ(frames.size(), 1u);
  // The comparison covers the filler bytes too: the header must come through unchanged although it
  // arrived in five reads.
  EXPECT_EQ(frames[0], stream);
  EXPECT_EQ(commands, std::vector<uint16_t>{0x6001});
}

TEST(CommandReader, V3LengthBeyondTheBoundGetsNoBuffer) {
  CommandReader reader(1, CommandReader::Kind::v3);
  // Adding the 22 header bytes to this length in 32 bits would wrap round to 6, so a bound tested
  // on such a sum would let it pass.
  const Bytes header = v3Header(0x6001, 0xFFFFFFF0u);
  CommandReader::Target target = reader.target();
  std::memcpy(target.data, header.data(), header.size());
  ASSERT_EQ(reader.advance(uint32_t(header.size())), CommandReader::Progress::header);
  // The header itself is accepted; the refusal shows in the next target, which readStep looks at
  // before it reads and which makes it end the loop.
  EXPECT_TRUE(reader.target().tooLong);

  // The bound is inclusive: a payload of exactly kMaxV3Payload bytes still gets a buffer.
  CommandReader atBound(1, CommandReader::Kind::v3);
  const Bytes largest = v3Header(0x6001, CommandReader::kMaxV3Payload);
  target = atBound.target();
  std::memcpy(target.data, largest.data(), largest.size());
  atBound.advance(uint32_t(largest.size()));
  target = atBound.target();
  EXPECT_FALSE(target.tooLong);
  EXPECT_EQ(target.wanted, CommandReader::kMaxV3Payload);
}

}  // namespace
}  // namespace peer_link
