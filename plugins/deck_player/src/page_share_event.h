#pragma once
// One signalling event of a WebRTC page share, as its publisher reports it.
#include <cstdint>
#include <string>

namespace deck_player {

struct PageShareNativeWebRtcEvent {
  std::string type;
  std::string sessionId;
  std::string sdp;
  std::string candidate;
  std::string sdpMid;
  std::string state;
  std::string error;
  int32_t sdpMLineIndex = 0;
};

}  // namespace deck_player
