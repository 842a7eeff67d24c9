// Session descriptions: the text is checked line by line (GStreamer's own parser accepts nearly
// anything), then parsed and re-serialised by GStreamer's SDP library.
#include <gst/sdp/sdp.h>

#include <string>
#include <string_view>

#include "libwebrtc.h"

namespace libwebrtc {
namespace {

// The match is exact and case-sensitive, so "Offer" is refused.
bool KnownType(const std::string& type) { return type == "offer" || type == "answer" || type == "pranswer"; }

// A null error is allowed: the reason is then dropped, and the caller still signals failure
// through its own false or null return.
void Fail(SdpParseError* error, std::string line, std::string description) {
  if (!error) return;
  error->line = std::move(line);
  error->description = std::move(description);
}

// Each line "<letter>=<value>", the first one "v=", and the origin and session name present.
bool CheckLines(const std::string& sdp, SdpParseError* error) {
  bool origin = false, name = false;
  size_t at = 0;
  int index = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    // Tolerates one blank line at the very end: for "v=0\n\n" the second pass starts at 4, finds
    // an empty line and moves on to 5, the size. A blank line with text after it goes to the next
    // check and fails there.
    if (line.empty() && at >= sdp.size()) break;  // the final line break
    // The length test has to come first because line[1] is read right after it. An empty value, as
    // in "s=", passes.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      Fail(error, line, "Invalid SDP line.");
      return false;
    }
    if (index == 0 && line[0] != 'v') {
      Fail(error, line, "Expect line: v=");
      return false;
    }
    origin = origin || line[0] == 'o';
    name = name || line[0] == 's';
    ++index;
  }
  // Reached with an empty text or a lone line break, where no line was counted.
  if (index == 0) {
    Fail(error, "", "Expect line: v=");
    return false;
  }
  // If both are missing, the origin is the one reported.
  if (!origin || !name) {
    Fail(error, "", origin ? "Expect line: s=" : "Expect line: o=");
    return false;
  }
  return true;
}

}  // namespace

scoped_refptr<RTCSessionDescription> RTCSessionDescription::Create(const std::string& type, const std::string& sdp,
                                                                   SdpParseError* error) {
  if (!KnownType(type)) {
    Fail(error, "", "Unknown session description type: " + type);
    return nullptr;
  }
  if (!CheckLines(sdp, error)) return nullptr;
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) {
    // A failed parse can still leave an allocated message behind.
    if (message) gst_sdp_message_free(message);
    Fail(error, "", "The session description does not parse.");
    return nullptr;
  }
  // The text is an allocation of its own, so the message can be freed before it is used.
  gchar* text = gst_sdp_message_as_text(message);
  gst_sdp_message_free(message);
  if (!text) {
    Fail(error, "", "The session description does not parse.");
    return nullptr;
  }
  auto description = std::make_shared<RTCSessionDescription>(type, text);
  g_free(text);
  return description;
}

scoped_refptr<RTCMediaConstraints> RTCMediaConstraints::Create() { return std::make_shared<RTCMediaConstraints>(); }

void RTCMediaConstraints::AddMandatoryConstraint(const std::string& key, const std::string& value) {
  // Replacing the value in place keeps one entry per key.
  for (auto& [k, v] : mandatory_)
    if (k == key) {
      v = value;
      return;
    }
  mandatory_.emplace_back(key, value);
}

std::string RTCMediaConstraints::Mandatory(const std::string& key) const {
  // A missing key and a key stored with an empty value look the same to the caller.
  for (const auto& [k, v] : mandatory_)
    if (k == key) return v;
  return {};
}

scoped_refptr<RTCVideoFrame> RTCVideoFrame::Create(int width, int height, const uint8_t* y, int strideY,
                                                   const uint8_t* u, int strideU, const uint8_t* v, int strideV) {
  // Even sizes make the halved chroma planes exact, with no rounding.
  if (width <= 0 || height <= 0 || (width & 1) || (height & 1) || !y || !u || !v) return nullptr;
  const int halfW = width / 2, halfH = height / 2;
  if (strideY < width || strideU < halfW || strideV < halfW) return nullptr;
  // The planes are packed without row padding, Y then U then V: a 4x2 frame takes 8 + 2 * (2 * 1)
  // = 12 bytes.
  std::vector<uint8_t> data(size_t(width) * height + 2 * size_t(halfW) * halfH);
  uint8_t* out = data.data();
  for (int row = 0; row < height; ++row, out += width) std::copy_n(y + size_t(row) * strideY, width, out);
  for (int row = 0; row < halfH; ++row, out += halfW) std::copy_n(u + size_t(row) * strideU, halfW, out);
  for (int row = 0; row < halfH; ++row, out += halfW) std::copy_n(v + size_t(row) * strideV, halfW, out);
  return std::make_shared<RTCVideoFrame>(width, height, std::move(data));
}

}  // namespace libwebrtc
