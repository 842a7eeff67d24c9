/*
 * Encodes values, method calls and reply envelopes as bytes and decodes them again. A value is a
 * type byte followed by its payload, and lists and maps write their elements the same way. The
 * method codec strings such values together: a call is the name and the arguments, a reply a kind
 * byte and its values. Reader advances the caller's position, so the next value starts where the
 * last one ended, and the top-level decoders refuse leftover bytes. Malformed input ends in a
 * CodecError.
 */
#include "toolkit/standard_codec.h"

#include <cstring>
#include <limits>

namespace toolkit {
namespace {

// These numbers are the bytes on the wire, so renumbering one makes existing peers misread it. A
// byte not listed, such as 5, is refused by the reader.
enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Deeper nesting than any real message; it keeps hostile input from exhausting the stack.
constexpr int kMaxDepth = 256;

// Little-endian host assumed (x86-64, ARM64): numbers are copied as they lie in memory.
template <typename T>
void writeRaw(Bytes& out, T value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// A size takes 1, 3 or 5 bytes: up to 253 it is the byte itself, 254 announces 16 bits and 255
// announces 32. So 300 becomes 254, 44, 1 and 70000 becomes 255, 112, 17, 1, 0.
void writeSize(Bytes& out, size_t size) {
  if (size < 254) {
    out.push_back(static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    out.push_back(254);
    writeRaw(out, static_cast<uint16_t>(size));
  } else {
    if (size > std::numeric_limits<uint32_t>::max()) {
      throw CodecError("value too large for the message codec");
    }
    out.push_back(255);
    writeRaw(out, static_cast<uint32_t>(size));
  }
}

// Alignment counts from the start of the message.
void writeAlignment(Bytes& out, size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(0);
}

// The size counts elements, not bytes, and the padding goes between size and elements, even when
// there are none. Two int32 at the start of a message: type at byte 0, size at 1, zeros at 2 and
// 3, elements from 4 to 11.
template <typename T>
void writeArray(Bytes& out, const std::vector<T>& values, size_t alignment) {
  writeSize(out, values.size());
  if (alignment > 1) writeAlignment(out, alignment);
  const auto* p = reinterpret_cast<const uint8_t*>(values.data());
  out.insert(out.end(), p, p + values.size() * sizeof(T));
}

class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, size_t& pos) : bytes_(bytes), pos_(pos) {}

  EncodableValue readValue(int depth) {
    // The outermost value has depth 0, so a value may sit inside 256 lists or maps; one level more
    // fails before its type byte is read.
    if (depth > kMaxDepth) fail("values nested too deeply");
    const uint8_t type = readByte("a type byte");
    switch (type) {
      case kNull:
        return EncodableValue();
      case kTrue:
        return EncodableValue(true);
      case kFalse:
        return EncodableValue(false);
      case kInt32:
        return EncodableValue(read<int32_t>("a 32-bit integer"));
      case kInt64:
        return EncodableValue(read<int64_t>("a 64-bit integer"));
      // The double is padded but the 64-bit integer above is not. writeValue does the same, and
      // the two must stay alike.
      case kFloat64:
        align(8);
        return EncodableValue(read<double>("a double"));
      case kString: {
        const size_t size = readSize();
        need(size, "a string");
        std::string text(reinterpret_cast<const char*>(bytes_.data() + pos_), size);
        pos_ += size;
        return EncodableValue(std::move(text));
      }
      case kUint8List:
        return EncodableValue(readArray<uint8_t>(1, "a byte list"));
      case kInt32List:
        return EncodableValue(readArray<int32_t>(4, "a 32-bit integer list"));
      case kInt64List:
        return EncodableValue(readArray<int64_t>(8, "a 64-bit integer list"));
      case kFloat64List:
        return EncodableValue(readArray<double>(8, "a double list"));
      case kFloat32List:
        return EncodableValue(readArray<float>(4, "a float list"));
      case kList: {
        const size_t count = readSize();
        // Every element takes at least one byte: a count beyond the rest is corrupt.
        need(count, "a list");
        EncodableList list;
        list.reserve(count);
        for (size_t i = 0; i < count; ++i) list.push_back(readValue(depth + 1));
        return EncodableValue(std::move(list));
      }
      case kMap: {
        const size_t count = readSize();
        // An entry takes at least two bytes, one each for key and value: with 7 bytes left a count
        // of 3 may go on and 4 is refused.
        if (count > remaining() / 2) fail("truncated map");
        EncodableMap map;
        for (size_t i = 0; i < count; ++i) {
          EncodableValue key = readValue(depth + 1);
          EncodableValue value = readValue(depth + 1);
          // When a key comes twice, the value read last stays.
          map.insert_or_assign(std::move(key), std::move(value));
        }
        return EncodableValue(std::move(map));
      }
      default:
        fail("unknown value type " + std::to_string(type));
    }
  }

 private:
  // The position named is where reading stands, which for an unknown type is the byte after the
  // type byte.
  [[noreturn]] void fail(const std::string& what) {
    throw CodecError("Malformed message at byte " + std::to_string(pos_) + ": " + what + ".");
  }
  // Zero also when the caller's position lies beyond the bytes, where the subtraction would wrap
  // to a huge number.
  size_t remaining() const { return pos_ <= bytes_.size() ? bytes_.size() - pos_ : 0; }
  void need(size_t size, const char* what) {
    if (size > remaining()) fail(std::string("truncated ") + what);
  }
  uint8_t readByte(const char* what) {
    need(1, what);
    return bytes_[pos_++];
  }
  template <typename T>
  T read(const char* what) {
    need(sizeof(T), what);
    T value;
    // Copied rather than read through a cast pointer, since the position may be unaligned: an
    // int32 whose type byte is at 0 starts at 1.
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  // Reverses writeSize, but takes a longer form of a small number too: 254, 5, 0 reads as 5.
  size_t readSize() {
    const uint8_t first = readByte("a size");
    if (first < 254) return first;
    if (first == 254) return read<uint16_t>("a size");
    return read<uint32_t>("a size");
  }
  // Moves to the next multiple without looking at the padding's content: from 10 with alignment 8,
  // mod is 2 and 6 bytes are skipped, to 16.
  void align(size_t alignment) {
    const size_t mod = pos_ % alignment;
    if (mod != 0) {
      need(alignment - mod, "alignment padding");
      pos_ += alignment - mod;
    }
  }
  template <typename T>
  std::vector<T> readArray(size_t alignment, const char* what) {
    const size_t count = readSize();
    if (alignment > 1) align(alignment);
    // Divides because count * sizeof(T) could overflow a 32-bit size_t. It must come before the
    // vector is made, so that a corrupt count cannot ask for far more memory than the message
    // holds.
    if (count > remaining() / sizeof(T)) fail(std::string("truncated ") + what);
    std::vector<T> values(count);
    // An empty vector's data() may be null, which memcpy must never get.
    if (count > 0) std::memcpy(values.data(), bytes_.data() + pos_, count * sizeof(T));
    pos_ += count * sizeof(T);
    return values;
  }

  std::span<const uint8_t> bytes_;
  size_t& pos_;
};

// Reader checks the rest before each advance, so pos is at most bytes.size() here and the
// difference cannot wrap.
void expectEnd(std::span<const uint8_t> bytes, size_t pos, const char* what) {
  if (pos != bytes.size()) {
    throw CodecError(std::string("Malformed ") + what + ": " + std::to_string(bytes.size() - pos) +
                     " unexpected bytes after byte " + std::to_string(pos) + ".");
  }
}

}  // namespace

// Appends to out, whose first byte must be the start of the message for the padding to come out
// right. The chain has no final else: an alternative added to EncodableVariant without a branch
// here would write nothing, and the reader would take the following bytes for it.
void StandardMessageCodec::writeValue(Bytes& out, const EncodableValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.push_back(kNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(v ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          out.push_back(kInt32);
          writeRaw(out, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.push_back(kInt64);
          writeRaw(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back(kFloat64);
          // At the start of a message the type byte is at 0, seven zeros follow and the number
          // fills bytes 8 to 15.
          writeAlignment(out, 8);
          writeRaw(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.push_back(kString);
          writeSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          out.push_back(kUint8List);
          writeArray(out, v, 1);
        } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
          out.push_back(kInt32List);
          writeArray(out, v, 4);
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          out.push_back(kInt64List);
          writeArray(out, v, 8);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          out.push_back(kFloat64List);
          writeArray(out, v, 8);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          out.push_back(kFloat32List);
          writeArray(out, v, 4);
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          out.push_back(kList);
          writeSize(out, v.size());
          for (const auto& item : v) writeValue(out, item);
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          out.push_back(kMap);
          writeSize(out, v.size());
          for (const auto& [key, item] : v) {
            writeValue(out, key);
            writeValue(out, item);
          }
        }
      },
      static_cast<const EncodableVariant&>(value));
}

EncodableValue StandardMessageCodec::readValue(std::span<const uint8_t> bytes, size_t& pos) {
  return Reader(bytes, pos).readValue(0);
}

Bytes StandardMessageCodec::encode(const EncodableValue& value) {
  Bytes out;
  writeValue(out, value);
  return out;
}

EncodableValue StandardMessageCodec::decode(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  EncodableValue value = readValue(bytes, pos);
  expectEnd(bytes, pos, "message");
  return value;
}

// Both values share one buffer, so the name's length shifts the padding of the arguments. With the
// name "go" (4 bytes encoded) a double has its type at 4, zeros at 5 to 7 and its number at 8.
Bytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  Bytes out;
  StandardMessageCodec::writeValue(out, EncodableValue(call.method));
  StandardMessageCodec::writeValue(out, call.arguments);
  return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  EncodableValue name = StandardMessageCodec::readValue(bytes, pos);
  auto* method = name.getIf<std::string>();
  if (!method) throw CodecError("Malformed method call: the method name is not a string.");
  MethodCall call;
  call.method = std::move(*method);
  call.arguments = StandardMessageCodec::readValue(bytes, pos);
  expectEnd(bytes, pos, "method call");
  return call;
}

Bytes StandardMethodCodec::encodeSuccessEnvelope(const EncodableValue& value) {
  // The braces make one byte of value 0, the success kind; parentheses would make an empty vector.
  // This byte counts for the alignment of the value behind it.
  Bytes out{0};
  StandardMessageCodec::writeValue(out, value);
  return out;
}

Bytes StandardMethodCodec::encodeErrorEnvelope(const std::string& code, const std::string& message,
                                               const EncodableValue& details) {
  Bytes out{1};
  StandardMessageCodec::writeValue(out, EncodableValue(code));
  // An empty message travels as null, which decodeEnvelope accepts and then leaves errorMessage
  // unset.
  StandardMessageCodec::writeValue(out, message.empty() ? EncodableValue() : EncodableValue(message));
  StandardMessageCodec::writeValue(out, details);
  return out;
}

MethodReply StandardMethodCodec::decodeEnvelope(std::span<const uint8_t> bytes) {
  MethodReply reply;
  if (bytes.empty()) {
    reply.kind = MethodReply::Kind::notImplemented;
    return reply;
  }
  // Reading starts at 1 in the whole span rather than at 0 in a shortened one, so that alignment
  // counts the kind byte as it did when writing.
  size_t pos = 1;
  if (bytes[0] == 0) {
    reply.kind = MethodReply::Kind::success;
    reply.value = StandardMessageCodec::readValue(bytes, pos);
  } else if (bytes[0] == 1) {
    reply.kind = MethodReply::Kind::error;
    EncodableValue code = StandardMessageCodec::readValue(bytes, pos);
    EncodableValue message = StandardMessageCodec::readValue(bytes, pos);
    if (!code.is<std::string>()) throw CodecError("Malformed error envelope: the code is not a string.");
    if (!message.isNull() && !message.is<std::string>()) {
      throw CodecError("Malformed error envelope: the message is not a string.");
    }
    reply.errorCode = *code.getIf<std::string>();
    if (message.is<std::string>()) reply.errorMessage = *message.getIf<std::string>();
    reply.errorDetails = StandardMessageCodec::readValue(bytes, pos);
  } else {
    throw CodecError("Malformed reply: unknown envelope kind " + std::to_string(bytes[0]) + ".");
  }
  expectEnd(bytes, pos, "reply");
  return reply;
}

}  // namespace toolkit
