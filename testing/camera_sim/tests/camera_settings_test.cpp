// camera_sim acts on what the station sets: its live picture turns, goes grey at night and shows
// its time as told (the frames of the stream, decoded), and a restart keeps it away for as long
// as --restart-seconds says before it answers again.
#include "camera_sim_process.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
const std::string kLogin = "loginuse=admin&loginpas=pw&";
constexpr uint8_t kStartCode[4] = {0xFF, 0x14, 0x35, 0xFF};
constexpr int kFps = 15, kLoop = 4 * kFps;

uint32_t le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  uint8_t at(int x, int row) const { return y[size_t(row) * size_t(width) + size_t(x)]; }
};

// The app's end of the direct socket: CGI requests out, replies and decoded pictures in.
class DirectApp {
 public:
  DirectApp() {
    decoder_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    decoder_->thread_count = 1;
    avcodec_open2(decoder_, nullptr, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~DirectApp() {
    if (sock_ >= 0) close(sock_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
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
        char(0x01), char(0x0A), char(0x12), char(0x60), char(cgi.size() & 0xFF), char(cgi.size() >> 8), 0, 0};
    command += cgi;
    std::string packet(reinterpret_cast<const char *>(kStartCode), 4);
    packet += {char(0), char(command.size() & 0xFF), char(command.size() >> 8)};
    packet += command;
    return send(sock_, packet.data(), packet.size(), MSG_NOSIGNAL) == ssize_t(packet.size());
  }

  // Reads what has come within `ms`; false once the camera closed the connection.
  bool receive(int ms = 50) {
    pollfd p{sock_, POLLIN, 0};
    char buf[65536];
    if (poll(&p, 1, ms) == 1) {
      ssize_t n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
      for (; n > 0; n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT)) stream_.append(buf, size_t(n));
    }
    while (stream_.size() >= 7) {
      const size_t len = uint8_t(stream_[5]) | size_t(uint8_t(stream_[6])) << 8;
      if (stream_.size() < 7 + len) break;
      if (stream_[4] == 0) replies_.append(stream_, 7, len);
      if (stream_[4] == 1) records_.append(stream_, 7, len);
      stream_.erase(0, 7 + len);
    }
    // Replies: a 22-byte header with the text's length at 2.
    while (replies_.size() >= 22 && replies_.size() >= 22 + le32(replies_, 2)) {
      ++replies;
      replies_.erase(0, 22 + le32(replies_, 2));
    }
    while (records_.size() >= 32 && records_.size() >= 32 + le32(records_, 16)) {
      if (le32(records_, 0) == 0xA815AA55u && (records_[4] == 0 || records_[4] == 1))
        decode(le32(records_, 12), records_.substr(32, le32(records_, 16)));
      records_.erase(0, 32 + le32(records_, 16));
    }
    return true;
  }

  // Sends the request and reads until its reply came; false when none did within 10 s.
  bool ask(const std::string &cgi) {
    const int before = replies;
    if (!request(cgi)) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (replies == before && Clock::now() < deadline)
      if (!receive()) return false;
    return replies > before;
  }

  int replies = 0;
  int last = -1;                       // the number of the latest picture
  std::map<uint32_t, Picture> frames;  // by number: the loop's first picture and those asked for
  std::function<bool(uint32_t)> keep = [](uint32_t number) { return number % kLoop == 0; };

 private:
  void decode(uint32_t number, const std::string &unit) {
    std::vector<uint8_t> padded(unit.begin(), unit.end());
    padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded.data();
    packet_->size = int(unit.size());
    avcodec_send_packet(decoder_, packet_);
    packet_->data = nullptr;
    packet_->size = 0;
    while (avcodec_receive_frame(decoder_, frame_) >= 0) {
      last = int(number);
      if (!keep(number)) continue;
      Picture p;
      p.width = frame_->width;
      p.height = frame_->height;
      for (int row = 0; row < p.height; ++row)
        p.y.insert(p.y.end(), frame_->data[0] + row * frame_->linesize[0],
                   frame_->data[0] + row * frame_->linesize[0] + p.width);
      for (int row = 0; row < p.height / 2; ++row) {
        p.u.insert(p.u.end(), frame_->data[1] + row * frame_->linesize[1],
                   frame_->data[1] + row * frame_->linesize[1] + p.width / 2);
        p.v.insert(p.v.end(), frame_->data[2] + row * frame_->linesize[2],
                   frame_->data[2] + row * frame_->linesize[2] + p.width / 2);
      }
      frames[number] = std::move(p);
    }
  }

  int sock_ = -1;
  std::string stream_, replies_, records_;
  AVCodecContext *decoder_ = nullptr;
  AVPacket *packet_ = nullptr;
  AVFrame *frame_ = nullptr;
};

// The mean luma difference of `got` from `want` seen through `map` (where `got`'s pixel x, y
// comes from in `want`), over the columns [x0, x1) and rows [y0, y1).
double lumaDifference(const Picture &want, const Picture &got, int x0, int y0, int x1, int y1,
                      const std::function<std::pair<int, int>(int, int)> &map) {
  double sum = 0;
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++n) {
      const auto [fx, fy] = map(x, y);
      sum += std::abs(int(got.at(x, y)) - int(want.at(fx, fy)));
    }
  return n ? sum / n : 0;
}

// How closely the lumas of two pictures go together (1: the same shapes, whatever the brightness).
double lumaCorrelation(const Picture &a, const Picture &b) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  const double n = double(a.y.size());
  for (size_t i = 0; i < a.y.size(); ++i) {
    sa += a.y[i];
    sb += b.y[i];
    saa += double(a.y[i]) * a.y[i];
    sbb += double(b.y[i]) * b.y[i];
    sab += double(a.y[i]) * b.y[i];
  }
  return (sab / n - sa / n * sb / n) / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
}

// How far the chroma strays from grey, on average.
double colourfulness(const Picture &p) {
  double sum = 0;
  for (size_t i = 0; i < p.u.size(); ++i) sum += std::abs(p.u[i] - 128) + std::abs(p.v[i] - 128);
  return sum / double(2 * p.u.size());
}

TEST(CameraSettings, LivePictureFollowsWhatTheStationSets) {
  CameraSimProcess camera;
  ASSERT_TRUE(camera.start(kCameraExe, "pw", {"--picture", "natural", "--video-fps", std::to_string(kFps)}));
  DirectApp app;
  ASSERT_TRUE(app.connectTo(camera.port()));
  // The reference: as mounted, colours, no time; the loop's first picture.
  ASSERT_TRUE(app.ask("set_misc.cgi?osdenable=0&" + kLogin));
  ASSERT_TRUE(app.request("livestream.cgi?streamid=10&substream=4&" + kLogin));
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!app.frames.count(0) && Clock::now() < deadline) ASSERT_TRUE(app.receive());
  ASSERT_TRUE(app.frames.count(0)) << "no first picture";
  const Picture plain = app.frames[0];
  const int W = plain.width, H = plain.height;
  ASSERT_GT(colourfulness(plain), 4) << "the reference has no colours to lose";

  using Map = std::function<std::pair<int, int>(int, int)>;
  const Map same = [](int x, int y) { return std::pair{x, y}; };
  const Map mirrored = [W](int x, int y) { return std::pair{W - 1 - x, y}; };
  const Map upsideDown = [H](int x, int y) { return std::pair{x, H - 1 - y}; };
  const Map both = [W, H](int x, int y) { return std::pair{W - 1 - x, H - 1 - y}; };
  const struct {
    const char *name;
    std::vector<std::string> cgis;
    Map map;     // where the picture's pixels come from in the reference
    bool grey;   // no colour at all, and the brightness of infrared light
    bool clock;  // the time in the top left corner
  } cases[] = {
      {"mirrored", {"camera_control.cgi?param=5&value=1&"}, mirrored, false, false},
      {"upside down", {"camera_control.cgi?param=5&value=2&"}, upsideDown, false, false},
      {"upside down, mirrored", {"camera_control.cgi?param=5&value=3&"}, both, false, false},
      {"infrared", {"camera_control.cgi?param=5&value=0&", "camera_control.cgi?param=14&value=2&"}, same, true, false},
      {"automatic night: daylight colours", {"camera_control.cgi?param=14&value=1&"}, same, false, false},
      {"time shown", {"set_misc.cgi?osdenable=1&"}, same, false, true},
      {"time hidden", {"set_misc.cgi?osdenable=0&"}, same, false, false},
  };
  // The clock's corner, and the picture below its band.
  const int cornerW = W * 3 / 10, cornerH = H / 12, band = H / 8;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &cgi : c.cgis) ASSERT_TRUE(app.ask(cgi + kLogin));
    // The next picture at the reference's place in the loop that was sent after the reply.
    const uint32_t at = uint32_t(app.last / kLoop + 1) * kLoop;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!app.frames.count(at) && Clock::now() < until) ASSERT_TRUE(app.receive());
    ASSERT_TRUE(app.frames.count(at)) << "no picture " << at;
    const Picture &got = app.frames[at];
    ASSERT_EQ(got.width, W);
    const double below = lumaDifference(plain, got, 0, band, W, H, c.map);
    const double corner = lumaDifference(plain, got, 0, 0, cornerW, cornerH, c.map);
    if (c.grey) {
      EXPECT_GT(lumaCorrelation(plain, got), 0.8) << "not the same scene";
      EXPECT_GT(below, 3.5) << "as bright as under visible light";
    } else {
      EXPECT_LT(below, 3.5) << "not the reference seen that way";
    }
    if (c.clock) {
      EXPECT_GT(corner, 12) << "no time in the corner";
    } else if (!c.grey) {
      EXPECT_LT(corner, 3.5) << "the corner changed";
    }
    if (c.map(0, 0) != std::pair{0, 0}) {
      EXPECT_GT(lumaDifference(plain, got, 0, band, W, H, same), 8) << "the picture did not turn";
    }
    if (c.grey) {
      EXPECT_LT(colourfulness(got), 1);
    } else {
      EXPECT_NEAR(colourfulness(got), colourfulness(plain), 1);
    }
  }
}

// A restart (reboot.cgi) takes the camera away once the reply is out: while it restarts a
// connection gets no answer, and it answers again after the time it was given.
TEST(CameraSettings, RestartKeepsTheCameraAwayForItsTime) {
  for (const int seconds : {0, 3}) {
    SCOPED_TRACE(seconds);
    CameraSimProcess camera;
    ASSERT_TRUE(camera.start(kCameraExe, "pw", {"--restart-seconds", std::to_string(seconds)}));
    Clock::time_point replied;
    {
      DirectApp app;
      ASSERT_TRUE(app.connectTo(camera.port()));
      ASSERT_TRUE(app.ask("reboot.cgi?" + kLogin));
      replied = Clock::now();
      const auto deadline = replied + std::chrono::seconds(20);
      while (Clock::now() < deadline && app.receive()) {
      }
      ASSERT_LT(Clock::now(), deadline) << "the connection stayed up through the restart";
    }
    bool refused = false;
    Clock::time_point back;
    for (const auto deadline = replied + std::chrono::seconds(seconds + 30); Clock::now() < deadline;) {
      DirectApp app;
      if (app.connectTo(camera.port()) && app.ask("get_status.cgi?" + kLogin)) {
        back = Clock::now();
        break;
      }
      refused = true;
      usleep(100 * 1000);
    }
    ASSERT_NE(back, Clock::time_point()) << "the camera did not come back";
    // The links go down a second after the reply; the time away counts from there.
    EXPECT_GE(back - replied, std::chrono::milliseconds(seconds * 1000 + 800)) << "back too early";
    if (seconds > 0) {
      EXPECT_TRUE(refused) << "never away";
    }
    EXPECT_EQ(camera.events("reboot").size(), 1u);
  }
}

}  // namespace
