#pragma once
// The standard message codec in its binary form, and the method codec on top of it.
// Decoding never reads past the input: malformed bytes throw CodecError with a sentence.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit/encodable_value.h"

namespace toolkit {

class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Bytes = std::vector<uint8_t>;

class StandardMessageCodec {
 public:
  static Bytes encode(const EncodableValue& value);
  // The whole input must be one value.
  static EncodableValue decode(std::span<const uint8_t> bytes);
  // Appends one value / reads one value at `pos`, advancing it.
  static void writeValue(Bytes& out, const EncodableValue& value);
  static EncodableValue readValue(std::span<const uint8_t> bytes, size_t& pos);
};

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

// The outcome of a method call as it travels back: success, error, or not implemented
// (an empty reply).
struct MethodReply {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  EncodableValue value;  // success
  std::string errorCode;
  std::string errorMessage;
  EncodableValue errorDetails;
};

class StandardMethodCodec {
 public:
  // [name, arguments]
  static Bytes encodeMethodCall(const MethodCall& call);
  static MethodCall decodeMethodCall(std::span<const uint8_t> bytes);
  // 0 + value
  static Bytes encodeSuccessEnvelope(const EncodableValue& value);
  // 1 + code + message + details
  static Bytes encodeErrorEnvelope(const std::string& code, const std::string& message, const EncodableValue& details);
  // An empty reply means not implemented.
  static MethodReply decodeEnvelope(std::span<const uint8_t> bytes);
};

}  // namespace toolkit
