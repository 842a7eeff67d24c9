#pragma once
// Reading and writing a linked session's channels in tests, as the client units do.
#include <string>
#include <vector>

#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/tests/session_fixture.h"

namespace qvtest {

inline int linkKind(int session) {
  qv_session_info info{};
  return QVP2P_Check(session, &info) == 0 ? info.link_kind : -1;
}

// Reads exactly n bytes of a channel (or fails after the time-out).
inline std::string readExactly(int session, int channel, size_t n, int timeoutMs = 10000) {
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t end = qv_now_ms() + uint64_t(timeoutMs);
  while (out.size() < n && qv_now_ms() < end) {
    int len = int(std::min(buf.size(), n - out.size()));
    int rc = QVP2P_Read(session, channel, buf.data(), &len, 200);
    if (rc != 0 && rc != QV_ERR_TIMEOUT) break;
    out.append(reinterpret_cast<const char*>(buf.data()), size_t(len));
  }
  return out;
}

// A reply on channel 0: the 8-byte command frame (magic, number, 16-bit length) and its text.
inline bool readReply(int session, uint16_t& number, std::string& text) {
  std::string head = readExactly(session, 0, 8, 5000);
  if (head.size() != 8 || uint8_t(head[0]) != 0x01 || uint8_t(head[1]) != 0x0A) return false;
  number = uint16_t(uint8_t(head[2]) | uint8_t(head[3]) << 8);
  size_t len = size_t(uint8_t(head[4]) | uint8_t(head[5]) << 8);
  text = readExactly(session, 0, len, 5000);
  return text.size() == len;
}

inline int writeText(int session, const std::string& text) {
  std::string bytes = cgiRequest(text);
  return QVP2P_Write(session, 0, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
}

// A status request with the camera's credentials on channel 0, answered 0x6001 "result=0;".
// Callers wrap it in ASSERT_NO_FATAL_FAILURE.
inline void statusRequestAnswered(int session) {
  std::string login = "GET /get_status.cgi?loginuse=admin&loginpas=" + std::string(kPassword) + "&";
  ASSERT_GT(writeText(session, login), 0);
  uint16_t number = 0;
  std::string text;
  ASSERT_TRUE(readReply(session, number, text));
  EXPECT_EQ(number, 0x6001);
  EXPECT_NE(text.find("result=0;"), std::string::npos);
}

}  // namespace qvtest
