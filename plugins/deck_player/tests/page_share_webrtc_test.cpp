// The page-share publisher over the real WebRTC library (webrtcbin) against webrtc_peer, a separate
// process, on loopback: signalling both ways, frames and listening audio reaching the peer, a
// renegotiation started by the peer, and silence after Stop. Frames come from a feed of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libwebrtc.h"
#include "page_share_publisher.h"
#include "webrtc_peer_process.h"

namespace deck_player {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 720;

// The four quarters of the shared page, in RGB, and their I420 values (BT.709 limited range, as an
// HD picture is read).
struct Quarter {
  int x, y;
  int r, g, b;
};
const Quarter kQuarters[] = {
    {320, 180, 200, 40, 40}, {960, 180, 40, 200, 40}, {320, 540, 40, 40, 200}, {960, 540, 220, 220, 60}};

std::vector<uint8_t> QuarteredFrame() {
  std::vector<uint8_t> i420(size_t(kWidth) * kHeight * 3 / 2);
  uint8_t* y = i420.data();
  uint8_t* u = y + kWidth * kHeight;
  uint8_t* v = u + (kWidth / 2) * (kHeight / 2);
  auto quarterAt = [](int x, int yy) { return (yy >= kHeight / 2 ? 2 : 0) + (x >= kWidth / 2 ? 1 : 0); };
  for (int row = 0; row < kHeight; ++row)
    for (int col = 0; col < kWidth; ++col) {
      const Quarter& q = kQuarters[quarterAt(col, row)];
      y[row * kWidth + col] = uint8_t(16 + (47 * q.r + 157 * q.g + 16 * q.b + 128) / 256);
    }
  for (int row = 0; row < kHeight / 2; ++row)
    for (int col = 0; col < kWidth / 2; ++col) {
      const Quarter& q = kQuarters[quarterAt(col * 2, row * 2)];
      u[row * (kWidth / 2) + col] = uint8_t(128 + (-26 * q.r - 87 * q.g + 112 * q.b + 128) / 256);
      v[row * (kWidth / 2) + col] = uint8_t(128 + (112 * q.r - 102 * q.g - 10 * q.b + 128) / 256);
    }
  return i420;
}

// A frame source that paces the page at its rate on a thread of its own, as the compositor does.
class PacedFeed {
 public:
  ~PacedFeed() { Stop(); }
  PageShareFrameFeed feed() {
    PageShareFrameFeed f;
    f.start = [this](int64_t, const std::string& session, int, int, int fps, PageShareI420FrameCallback cb) {
      starts.fetch_add(1);
      running_ = true;
      thread_ = std::thread([this, session, fps, cb] {
        const std::vector<uint8_t> frame = QuarteredFrame();
        auto due = Clock::now();
        while (running_) {
          cb(session, frame, 0, kWidth, kHeight);
          due += std::chrono::milliseconds(1000 / fps);
          std::this_thread::sleep_until(due);
        }
      });
      return true;
    };
    f.stop = [this](int64_t, const std::string&) { Stop(); };
    return f;
  }
  void Stop() {
    running_ = false;
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  std::atomic<int> starts{0};

 private:
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// The publisher's events, as the plugin would post them.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<PageShareNativeWebRtcEvent> list;
  std::function<void(const PageShareNativeWebRtcEvent&)> onEvent;

  void Add(PageShareNativeWebRtcEvent event) {
    if (onEvent) onEvent(event);
    std::lock_guard lock(mutex);
    list.push_back(std::move(event));
    cv.notify_all();
  }
  // The first event from `from` on that `match` accepts; its index lands in `at`.
  bool WaitFor(const std::function<bool(const PageShareNativeWebRtcEvent&)>& match, size_t from = 0,
               PageShareNativeWebRtcEvent* found = nullptr, size_t* at = nullptr, int timeoutMs = 30000) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = from; i < list.size(); ++i)
        if (match(list[i])) {
          if (found) *found = list[i];
          if (at) *at = i;
          return true;
        }
      return false;
    });
  }
  size_t Size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
};

auto OfType(const std::string& type) {
  return [type](const PageShareNativeWebRtcEvent& e) { return e.type == type; };
}

// Polls the peer's statistics until `done` holds (the peer announces no frame on its own).
bool PeerReaches(WebRtcPeerProcess& peer, const Json& at, const std::function<bool(const Json&)>& done,
                 Json* last = nullptr, int timeoutMs = 30000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    Json stats = peer.stats(at);
    if (last) *last = stats;
    if (!stats.is_null() && done(stats)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(PageShareOverWebRtc, OfferAnswerFramesListeningRenegotiationAndStop) {
  setenv("TVV_WEBRTC_LOOPBACK_ICE", "1", 1);
  ASSERT_TRUE(libwebrtc::LibWebRTC::Initialize());
  auto factory = libwebrtc::LibWebRTC::CreateRTCPeerConnectionFactory();
  ASSERT_TRUE(factory && factory->Initialize());

  WebRtcPeerProcess peer;
  ASSERT_TRUE(peer.start(TVV_BUILD_DIR "/webrtc_peer", {"--tone", "440"}));
  Events events;
  // Our candidates go to the peer as they come.
  events.onEvent = [&peer](const PageShareNativeWebRtcEvent& e) {
    if (e.type == "candidate")
      peer.send({{"type", "candidate"},
                 {"candidate", e.candidate},
                 {"sdpMid", e.sdpMid},
                 {"sdpMLineIndex", e.sdpMLineIndex}});
  };
  PacedFeed feed;
  auto publisher = std::make_shared<PageShareNativeWebRtcPublisher>(
      factory, "p1", 7, kWidth, kHeight, 15, 2000000,
      [&events](PageShareNativeWebRtcEvent e) { events.Add(std::move(e)); }, feed.feed());
  ASSERT_TRUE(publisher->Start());

  PageShareNativeWebRtcEvent offer;
  ASSERT_TRUE(events.WaitFor(OfType("offer"), 0, &offer));
  EXPECT_NE(offer.sdp.find("VP8"), std::string::npos);
  EXPECT_NE(offer.sdp.find("OPUS"), std::string::npos);
  EXPECT_EQ(offer.sdp.substr(offer.sdp.size() - 2), "\r\n");
  peer.send({{"type", "offer"}, {"sdp", offer.sdp}});
  auto answer = peer.waitFor([](const Json& l) { return l.value("type", "") == "answer"; });
  ASSERT_TRUE(answer);
  // The peer's candidates known so far go in before the answer: they wait for it.
  size_t seen = 0;
  auto forwardCandidates = [&] {
    auto lines = peer.lines();
    for (; seen < lines.size(); ++seen) {
      if (lines[seen].value("type", "") != "candidate") continue;
      EXPECT_TRUE(publisher->AddRemoteCandidate(lines[seen]["candidate"], lines[seen]["sdpMid"],
                                                lines[seen]["sdpMLineIndex"].get<int>()));
    }
  };
  forwardCandidates();
  std::string sdp = (*answer)["sdp"];
  while (!sdp.empty() && (sdp.back() == '\n' || sdp.back() == '\r')) sdp.pop_back();  // no final line break
  ASSERT_TRUE(publisher->ApplyRemoteAnswer(sdp));
  ASSERT_TRUE(events.WaitFor(OfType("answerApplied")));

  // Candidates keep crossing until the connection is up.
  const auto connected = [](const PageShareNativeWebRtcEvent& e) {
    return e.type == "connectionState" && e.state == "connected";
  };
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (!events.WaitFor(connected, 0, nullptr, nullptr, 100) && Clock::now() < end) forwardCandidates();
  ASSERT_TRUE(events.WaitFor(connected, 0, nullptr, nullptr, 0)) << "no connection";
  EXPECT_TRUE(events.WaitFor(
      [](const auto& e) { return e.type == "iceState" && (e.state == "connected" || e.state == "completed"); }));

  // The page arrives at its size, each quarter in its colour.
  Json at = Json::array();
  for (const Quarter& q : kQuarters) at.push_back({q.x, q.y});
  Json stats;
  const bool framesCame = PeerReaches(
      peer, at, [](const Json& s) { return s["frames"].get<int>() >= 10 && s["pixels"][0].is_array(); }, &stats);
  ASSERT_TRUE(framesCame) << stats.dump();
  EXPECT_EQ(stats["connection"], "connected");
  EXPECT_EQ(stats["width"], kWidth);
  EXPECT_EQ(stats["height"], kHeight);
  for (size_t i = 0; i < std::size(kQuarters); ++i) {
    SCOPED_TRACE(i);
    const Json& p = stats["pixels"][i];
    EXPECT_NEAR(p[0].get<int>(), kQuarters[i].r, 25);
    EXPECT_NEAR(p[1].get<int>(), kQuarters[i].g, 25);
    EXPECT_NEAR(p[2].get<int>(), kQuarters[i].b, 25);
  }
  EXPECT_EQ(feed.starts.load(), 1);
  EXPECT_GE(publisher->submittedFrames(), 10u);

  // A camera's live audio (1 kHz at 8 kHz, in 40 ms records) reaches the peer.
  std::atomic<bool> talking{true};
  std::thread camera([&] {
    std::vector<int16_t> record(320);
    size_t n = 0;
    auto due = Clock::now();
    while (talking) {
      for (auto& s : record) s = int16_t(8000 * std::sin(2 * M_PI * 1000.0 * double(n++) / 8000.0));
      publisher->PushListeningAudio(record.data(), int(record.size()), 8000, 1);
      due += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(due);
    }
  });
  const bool heard = PeerReaches(
      peer, Json::array(), [](const Json& s) { return std::abs(s["audioPeakHz"].get<int>() - 1000) <= 20; }, &stats);
  talking = false;
  camera.join();
  EXPECT_TRUE(heard) << stats.dump();

  // The peer renegotiates: its offer is answered, and the page keeps coming.
  const size_t before = peer.count();
  peer.send({{"type", "renegotiate"}});
  auto peerOffer = peer.waitFor([](const Json& l) { return l.value("type", "") == "offer"; }, 20000, before);
  ASSERT_TRUE(peerOffer) << peer.lines().back().dump();
  ASSERT_TRUE(publisher->ApplyRemoteOffer((*peerOffer)["sdp"]));
  PageShareNativeWebRtcEvent renegotiated;
  ASSERT_TRUE(events.WaitFor(OfType("renegotiationAnswer"), 0, &renegotiated)) << [&] {
    std::string errors;
    for (const auto& e : events.list)
      if (e.type == "error") errors += e.error + "; ";
    return errors;
  }();
  peer.send({{"type", "answer"}, {"sdp", renegotiated.sdp}});
  const int framesBefore = peer.stats()["frames"].get<int>();
  EXPECT_TRUE(
      PeerReaches(peer, Json::array(), [&](const Json& s) { return s["frames"].get<int>() > framesBefore + 15; }));

  // Nothing of ours counts as an error along the way.
  for (const auto& e : events.list) EXPECT_NE(e.type, "error") << e.error;

  // After Stop (and a second Stop) nothing more is reported.
  publisher->Stop();
  publisher->Stop();
  const size_t afterStop = events.Size();
  // Stop returns with the pipeline stopped: a round trip to the peer later, still nothing.
  EXPECT_FALSE(peer.stats().is_null());
  EXPECT_EQ(events.Size(), afterStop);
  EXPECT_FALSE(publisher->AddRemoteCandidate("candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0", 0));
}

}  // namespace
}  // namespace deck_player
