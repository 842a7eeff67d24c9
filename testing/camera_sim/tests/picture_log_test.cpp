// camera_sim's log of a live stream: every picture the camera sends has its `video_frame` line, in
// the order sent, and the lines reach the file while the stream runs (they are written in batches,
// not one write per picture, yet never held back until the camera ends).
#include "camera_sim_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
constexpr uint8_t kStartCode[4] = {0xFF, 0x14, 0x35, 0xFF};

uint32_t le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

// The app's end of the direct socket: sends one CGI request, then cuts the frame records out of
// what arrives on channel 1.
class DirectApp {
 public:
  ~DirectApp() {
    if (sock_ >= 0) close(sock_);
  }

  bool connectTo(uint16_t port) {
    sock_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  }

  bool request(const std::string &cgi) {
    std::string command = {
        char(0x01), char(0x0A), char(0x37), char(0x60), char(cgi.size() & 0xFF), char(cgi.size() >> 8), 0, 0};
    command += cgi;
    std::string packet(reinterpret_cast<const char *>(kStartCode), 4);
    packet += {char(0), char(command.size() & 0xFF), char(command.size() >> 8)};
    packet += command;
    return send(sock_, packet.data(), packet.size(), MSG_NOSIGNAL) == ssize_t(packet.size());
  }

  // Reads what has come (waiting up to 50 ms for something); the frame numbers of whole
  // records so far.
  const std::vector<uint32_t> &receive() {
    pollfd p{sock_, POLLIN, 0};
    char buf[65536];
    if (poll(&p, 1, 50) == 1)
      for (ssize_t n; (n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) stream_.append(buf, size_t(n));
    // Direct packets: start code, channel, 16-bit length, payload.
    while (stream_.size() >= 7) {
      const size_t len = uint8_t(stream_[5]) | size_t(uint8_t(stream_[6])) << 8;
      if (stream_.size() < 7 + len) break;
      if (stream_[4] == 1) records_.append(stream_, 7, len);
      stream_.erase(0, 7 + len);
    }
    // Records: a 32-byte header (start code, frame number at 12, length at 16), then the unit.
    while (records_.size() >= 32 && records_.size() >= 32 + le32(records_, 16)) {
      if (le32(records_, 0) == 0xA815AA55u && (records_[4] == 0 || records_[4] == 1))
        frames_.push_back(le32(records_, 12));
      records_.erase(0, 32 + le32(records_, 16));
    }
    return frames_;
  }

 private:
  int sock_ = -1;
  std::string stream_, records_;
  std::vector<uint32_t> frames_;
};

std::vector<uint32_t> loggedFrames(const CameraSimProcess &camera) {
  std::vector<uint32_t> numbers;
  for (const auto &line : camera.events("video_frame")) numbers.push_back(line.value("frame_no", 0u));
  return numbers;
}

TEST(PictureLog, EveryPictureSentIsLoggedInOrderWhileTheStreamRuns) {
  CameraSimProcess camera;
  ASSERT_TRUE(camera.start(kCameraExe, "pw", {"--video-fps", "25"}));
  DirectApp app;
  ASSERT_TRUE(app.connectTo(camera.port()));
  ASSERT_TRUE(app.request("livestream.cgi?streamid=10&substream=4&loginuse=admin&loginpas=pw&"));

  // Two seconds of pictures received, then a line for each of them in the log while the camera
  // streams on (the app keeps reading; pictures that come meanwhile are not waited for).
  std::vector<uint32_t> received, logged;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received.size() < 50 && std::chrono::steady_clock::now() < deadline) received = app.receive();
  ASSERT_GE(received.size(), 50u);
  while (std::chrono::steady_clock::now() < deadline) {
    app.receive();
    logged = loggedFrames(camera);
    if (logged.size() >= received.size()) break;
  }
  ASSERT_GE(logged.size(), received.size()) << "picture lines held back while the camera streams";
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i], uint32_t(i));
    EXPECT_EQ(logged[i], uint32_t(i)) << "the log's pictures are not the ones sent, in order";
  }
}

}  // namespace
