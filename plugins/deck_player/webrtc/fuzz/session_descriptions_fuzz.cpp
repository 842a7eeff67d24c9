// A session description a remote peer sends: checked line by line, then parsed and written out
// again by GStreamer's SDP library. Whatever the text, a refusal says why and an accepted one
// comes back as text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libwebrtc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sdp(reinterpret_cast<const char*>(data), size);
  libwebrtc::SdpParseError error;
  const auto description = libwebrtc::RTCSessionDescription::Create("offer", sdp, &error);
  if (!description && error.description.empty()) std::abort();
  if (description && description->sdp().empty()) std::abort();
  return 0;
}
