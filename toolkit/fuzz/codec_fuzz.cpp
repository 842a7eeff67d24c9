// Fuzz target of the channel codec: one input as a value, a method call and a reply envelope.
#include "toolkit/standard_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace toolkit;
  const std::span<const uint8_t> bytes(data, size);
  try {
    StandardMessageCodec::decode(bytes);
  } catch (const CodecError&) {
  }
  try {
    StandardMethodCodec::decodeMethodCall(bytes);
  } catch (const CodecError&) {
  }
  try {
    StandardMethodCodec::decodeEnvelope(bytes);
  } catch (const CodecError&) {
  }
  return 0;
}
