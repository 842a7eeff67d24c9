/*
 * Checks the binary message format from several sides. Values go through encode and decode and
 * must come back equal, selected values are compared with hand-written bytes, and damaged bytes
 * must raise CodecError. One sample value with many types feeds the round-trip, method-call and
 * truncation tests, so a type added to it is exercised in all of them. Method calls and reply
 * envelopes reuse the value encoding, which is why the padding and string rules fixed for plain
 * values show up again in their bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "toolkit/standard_codec.h"

namespace toolkit {
namespace {

// Takes ints so that numbers and characters can be mixed in one list. Only the low eight bits of
// each are kept, so 256 would silently become 0.
Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Builds an equal value on each call, so a decoded copy can be compared with a second call. The
// 300-character string is there for its length: it needs the longer size form, 254 followed by 44
// and 1 (1 * 256 + 44).
EncodableValue everyType() {
  EncodableMap inner;
  inner[EncodableValue("name")] = EncodableValue("Zoë");
  inner[EncodableValue(int32_t(1))] = EncodableValue(true);
  inner[EncodableValue(int64_t(1))] = EncodableValue(false);  // a different key than int32 1
  // Null is used as a map key here, not only as an element.
  inner[EncodableValue()] = EncodableList{EncodableValue(), EncodableValue(-0.5)};
  return EncodableList{
      EncodableValue(),
      EncodableValue(true),
      EncodableValue(false),
      EncodableValue(std::numeric_limits<int32_t>::min()),
      EncodableValue(std::numeric_limits<int64_t>::max()),
      EncodableValue(3.25),
      EncodableValue(std::string("")),
      EncodableValue(std::string(300, 'x')),
      EncodableValue(std::vector<uint8_t>{0, 1, 255}),
      EncodableValue(std::vector<int32_t>{-1, 0, 7}),
      EncodableValue(std::vector<int64_t>{int64_t(1) << 40}),
      EncodableValue(std::vector<double>{1.5, -2.0}),
      EncodableValue(std::vector<float>{0.25f}),
      EncodableValue(EncodableList{EncodableValue(EncodableList{EncodableValue(1.0)})}),
      EncodableValue(inner),
  };
}

// Equality alone would miss a mistake that encode and decode share; ExactByteLayouts covers that
// by fixing the bytes.
TEST(Codec, RoundTripsEveryTypeNested) {
  const EncodableValue value = everyType();
  EXPECT_EQ(StandardMessageCodec::decode(StandardMessageCodec::encode(value)), value) << value.toDebugString();
  // Each value alone too, so alignment is exercised at different offsets.
  for (const auto& item : *value.getIf<EncodableList>()) {
    EXPECT_EQ(StandardMessageCodec::decode(StandardMessageCodec::encode(item)), item) << item.toDebugString();
  }
}

TEST(Codec, MapKeysKeepTheirType) {
  EncodableMap map{{EncodableValue(int32_t(1)), EncodableValue("a")},
                   {EncodableValue(int64_t(1)), EncodableValue("b")}};
  // Without this check, two keys merged before encoding would still round-trip as one equal entry.
  EXPECT_EQ(map.size(), 2u);
  auto decoded = StandardMessageCodec::decode(StandardMessageCodec::encode(map));
  EXPECT_EQ(*decoded.getIf<EncodableMap>(), map);
}

// The malformed-input test reuses this type with a default value, since it reads only the name and
// the bytes.
struct Layout {
  const char* name;
  EncodableValue value;
  Bytes bytes;
};

// Each value opens with a type byte. Sized types add a count, and float64 and the wider typed
// lists then add zeros up to a multiple of their element size; single int32 and int64 values get
// no padding. After 12, 2, 3, 1, 0, 0, 0 the type byte 6 sits at offset 7, so the double starts at
// 8 unpadded. After 12, 2, 1 it sits at offset 3, so four zeros fill offsets 4 to 7.
TEST(Codec, ExactByteLayouts) {
  const Layout layouts[] = {
      {"null", EncodableValue(), bytesOf({0})},
      {"true", EncodableValue(true), bytesOf({1})},
      {"false", EncodableValue(false), bytesOf({2})},
      {"int32", EncodableValue(int32_t(-2)), bytesOf({3, 0xfe, 0xff, 0xff, 0xff})},
      {"int64", EncodableValue(int64_t(0x0102030405060708)), bytesOf({4, 8, 7, 6, 5, 4, 3, 2, 1})},
      {"float64 padded to 8", EncodableValue(1.0), bytesOf({6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
      {"string", EncodableValue("hi"), bytesOf({7, 2, 'h', 'i'})},
      {"uint8 list", EncodableValue(std::vector<uint8_t>{1, 2}), bytesOf({8, 2, 1, 2})},
      {"int32 list padded to 4", EncodableValue(std::vector<int32_t>{1, 2}),
       bytesOf({9, 2, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0})},
      {"int64 list padded to 8", EncodableValue(std::vector<int64_t>{7}),
       bytesOf({10, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0})},
      {"empty float64 list still padded", EncodableValue(std::vector<double>{}), bytesOf({11, 0, 0, 0, 0, 0, 0, 0})},
      {"float32 list padded to 4", EncodableValue(std::vector<float>{1.0f}), bytesOf({14, 1, 0, 0, 0, 0, 0x80, 0x3f})},
      {"map", EncodableValue(EncodableMap{{EncodableValue("a"), EncodableValue()}}), bytesOf({13, 1, 7, 1, 'a', 0})},
      // Alignment counts from the start of the message, not of the value.
      {"float64 inside a list, already aligned",
       EncodableValue(EncodableList{EncodableValue(int32_t(1)), EncodableValue(1.0)}),
       bytesOf({12, 2, 3, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
      {"float64 inside a list, padded", EncodableValue(EncodableList{EncodableValue(true), EncodableValue(1.0)}),
       bytesOf({12, 2, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
  };
  // Both directions run on each row, so neither half can drift while the other follows it.
  for (const auto& layout : layouts) {
    EXPECT_EQ(StandardMessageCodec::encode(layout.value), layout.bytes) << layout.name;
    EXPECT_EQ(StandardMessageCodec::decode(layout.bytes), layout.value) << layout.name;
  }
}

// Sizes up to 253 take one byte. 254 announces a two-byte little-endian size and 255 a four-byte
// one, so a size of 254 can't be its own single byte. The cases sit on both sides of each switch:
// 65535 still fits two bytes, 65536 becomes 0, 0, 1, 0.
TEST(Codec, SizePrefixForms) {
  struct Case {
    size_t size;
    // Includes the string type byte 7 in front of the size.
    Bytes prefix;
  };
  const Case cases[] = {
      {253, bytesOf({7, 253})},
      {254, bytesOf({7, 254, 254, 0})},
      {255, bytesOf({7, 254, 255, 0})},
      {65535, bytesOf({7, 254, 0xff, 0xff})},
      {65536, bytesOf({7, 255, 0, 0, 1, 0})},
  };
  for (const auto& c : cases) {
    const std::string text(c.size, 'z');
    const Bytes encoded = StandardMessageCodec::encode(EncodableValue(text));
    // Fatal, because the next check slices prefix.size() bytes out of the result. For 254
    // characters the total is 4 + 254 = 258.
    ASSERT_EQ(encoded.size(), c.prefix.size() + c.size) << c.size;
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + c.prefix.size()), c.prefix) << c.size;
    EXPECT_EQ(StandardMessageCodec::decode(encoded), EncodableValue(text)) << c.size;
  }
  // The same forms count list elements.
  const Bytes list = StandardMessageCodec::encode(EncodableList(254, EncodableValue()));
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 4), bytesOf({12, 254, 254, 0}));
}

// A call is the encoded name followed directly by the encoded arguments. A reply starts with 0 and
// a value, or with 1 and three values: code, message, details.
TEST(Codec, MethodCallsAndEnvelopes) {
  EXPECT_EQ(StandardMethodCodec::encodeMethodCall({"m", EncodableValue(int32_t(1))}),
            bytesOf({7, 1, 'm', 3, 1, 0, 0, 0}));
  // The name takes 15 bytes (type, size, 13 characters), so the arguments' padding differs from
  // that of a message holding them alone.
  const MethodCall call =
      StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall({"client_create", everyType()}));
  EXPECT_EQ(call.method, "client_create");
  EXPECT_EQ(call.arguments, everyType());

  // The envelope byte counts for the alignment of what follows.
  EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope(EncodableValue(1.0)),
            bytesOf({0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
  const MethodReply ok = StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeSuccessEnvelope(1.0));
  EXPECT_EQ(ok.kind, MethodReply::Kind::success);
  EXPECT_EQ(ok.value, EncodableValue(1.0));

  // The two closing zeros are null type bytes, one in the message's place and one in the details'.
  EXPECT_EQ(StandardMethodCodec::encodeErrorEnvelope("-1", "", EncodableValue()), bytesOf({1, 7, 2, '-', '1', 0, 0}));
  const MethodReply error = StandardMethodCodec::decodeEnvelope(
      StandardMethodCodec::encodeErrorEnvelope("-1", "client_write clientPtr:5", "参数错误"));
  EXPECT_EQ(error.kind, MethodReply::Kind::error);
  EXPECT_EQ(error.errorCode, "-1");
  EXPECT_EQ(error.errorMessage, "client_write clientPtr:5");
  EXPECT_EQ(error.errorDetails, EncodableValue("参数错误"));

  // A reply with no bytes is a valid answer, not a malformed one.
  EXPECT_EQ(StandardMethodCodec::decodeEnvelope({}).kind, MethodReply::Kind::notImplemented);
}

TEST(Codec, MalformedInputIsADecodeError) {
  // 100000 one-element lists around a null. The bytes are complete, so only a limit on depth can
  // refuse them; unbounded recursion could exhaust the stack instead.
  Bytes deep;
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(12);
    deep.push_back(1);
  }
  deep.push_back(0);
  // Huge counts must be checked against the bytes left. In the float64 case 0x1fffffff elements
  // would need 4294967288 bytes, while the message ends right after its padding, at offset 8.
  const Layout cases[] = {
      {"empty", {}, {}},
      {"truncated int32", {}, bytesOf({3, 1, 0})},
      {"truncated int64", {}, bytesOf({4, 1, 2, 3})},
      {"double without its padding", {}, bytesOf({6, 0, 0})},
      {"truncated string", {}, bytesOf({7, 5, 'a'})},
      {"string size beyond the input", {}, bytesOf({7, 255, 0xff, 0xff, 0xff, 0xff})},
      {"truncated size", {}, bytesOf({7, 254, 1})},
      {"list count beyond the input", {}, bytesOf({12, 255, 0xff, 0xff, 0xff, 0x7f, 0})},
      {"truncated int32 list", {}, bytesOf({9, 2, 0, 0, 1, 0, 0, 0})},
      {"float64 list count beyond the input", {}, bytesOf({11, 255, 0xff, 0xff, 0xff, 0x1f, 0, 0})},
      {"truncated map", {}, bytesOf({13, 2, 0, 0})},
      {"unknown type", {}, bytesOf({99})},
      {"unsupported type 5", {}, bytesOf({5, 1, '1'})},
      {"trailing bytes", {}, bytesOf({0, 0})},
      {"nested too deeply", {}, deep},
  };
  for (const auto& c : cases) {
    // Written out rather than as EXPECT_THROW because the exception's text is checked too.
    try {
      StandardMessageCodec::decode(c.bytes);
      ADD_FAILURE() << c.name << " decoded";
    } catch (const CodecError& e) {
      EXPECT_NE(std::string(e.what()).find("Malformed"), std::string::npos) << e.what();
    }
  }
}

TEST(Codec, EmptyTypedListsDecode) {
  // No element, so nothing is copied (an empty vector may have no storage at all).
  EXPECT_EQ(StandardMessageCodec::decode(bytesOf({8, 0})), EncodableValue(std::vector<uint8_t>{}));
  // A zero count doesn't remove the padding: type and count fill two bytes, so four-byte elements
  // need two more zeros and eight-byte ones six.
  EXPECT_EQ(StandardMessageCodec::decode(bytesOf({9, 0, 0, 0})), EncodableValue(std::vector<int32_t>{}));
  EXPECT_EQ(StandardMessageCodec::decode(bytesOf({10, 0, 0, 0, 0, 0, 0, 0})), EncodableValue(std::vector<int64_t>{}));
  EXPECT_EQ(StandardMessageCodec::decode(bytesOf({11, 0, 0, 0, 0, 0, 0, 0})), EncodableValue(std::vector<double>{}));
  EXPECT_EQ(StandardMessageCodec::decode(bytesOf({14, 0, 0, 0})), EncodableValue(std::vector<float>{}));
}

TEST(Codec, EveryTruncationOfAValidMessageIsRefused) {
  const Bytes full = StandardMethodCodec::encodeMethodCall({"livePlay", everyType()});
  for (size_t cut = 0; cut < full.size(); ++cut) {
    // The decoder gets just the first `cut` bytes. No shorter prefix may pass as a whole call, not
    // even one that ends between two values.
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall({full.data(), cut}), CodecError) << cut;
  }
  const Bytes reply = StandardMethodCodec::encodeErrorEnvelope("c", "m", everyType());
  // Starts at 1 because an empty reply decodes as not implemented. A cut after the code or message
  // is refused too: a missing value isn't taken as null.
  for (size_t cut = 1; cut < reply.size(); ++cut) {
    EXPECT_THROW(StandardMethodCodec::decodeEnvelope({reply.data(), cut}), CodecError) << cut;
  }
}

TEST(Codec, MalformedCallsAndEnvelopes) {
  // An int32 and then a null: both decode on their own, so only the type of the first is at fault.
  EXPECT_THROW(StandardMethodCodec::decodeMethodCall(bytesOf({3, 1, 0, 0, 0, 0})), CodecError)
      << "method name must be a string";
  EXPECT_THROW(StandardMethodCodec::decodeMethodCall(bytesOf({7, 1, 'm', 0, 0})), CodecError) << "trailing bytes";
  // The first byte is neither 0 nor 1.
  EXPECT_THROW(StandardMethodCodec::decodeEnvelope(bytesOf({2, 0})), CodecError);
  // Success is announced, but no value follows.
  EXPECT_THROW(StandardMethodCodec::decodeEnvelope(bytesOf({0})), CodecError);
  EXPECT_THROW(StandardMethodCodec::decodeEnvelope(bytesOf({1, 3, 1, 0, 0, 0, 0, 0})), CodecError)
      << "error code must be a string";
  EXPECT_THROW(StandardMethodCodec::decodeEnvelope(bytesOf({1, 7, 1, 'c', 1, 0})), CodecError)
      << "error message must be a string or null";
}

// Type decides before value, so int32 5 sorts below int64 1. Equal values must not be less than
// each other, or an ordered map couldn't recognise a key it already holds.
TEST(Codec, ValuesOrderByTypeThenValue) {
  EXPECT_LT(EncodableValue(), EncodableValue(false));
  EXPECT_LT(EncodableValue(int32_t(5)), EncodableValue(int64_t(1)));
  EXPECT_LT(EncodableValue("a"), EncodableValue("b"));
  EXPECT_FALSE(EncodableValue("a") < EncodableValue("a"));
  EXPECT_EQ(EncodableValue(int32_t(7)).toInt64(), 7);
  // Text isn't parsed as a number; the argument is the fallback returned instead.
  EXPECT_EQ(EncodableValue("7").toInt64(-1), -1);
  EXPECT_EQ(EncodableValue(EncodableList{EncodableValue("a\"b"), EncodableValue(int32_t(1))}).toDebugString(),
            "[\"a\\\"b\",1]");
}

}  // namespace
}  // namespace toolkit
