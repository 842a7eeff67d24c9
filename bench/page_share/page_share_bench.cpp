// page_share_bench: the WebRTC page share on loopback, against webrtc_peer.
//   latency: the shared page turns from one colour to another; time from the frame that first
//            carries the new colour to the peer's first decoded frame showing it (p50, p95 over
//            the changes);
//   CPU:     the publisher's process CPU while it shares 1280x720 at 15 fps, beside
//            gst-launch-1.0 encoding the same raw frames with vp8enc alone at the same rate, in the
//            same run; prints both and their ratio. Asserts nothing.
//
// The frames come from a paced feed of the bench (the compositor's page is not involved).
// Runs as root (a network namespace of its own):
//   page_share_bench [--changes N (default 20)] [--seconds S (default 10)]
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libwebrtc.h"
#include "page_share_publisher.h"
#include "webrtc_peer_process.h"

extern char** environ;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using deck_player::PageShareNativeWebRtcEvent;
using deck_player::PageShareNativeWebRtcPublisher;

constexpr int kWidth = 1280, kHeight = 720, kFps = 15;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

double CpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A page of one grey level with a band moving over its upper half, so the encoder has real work.
std::vector<uint8_t> Frame(uint8_t luma, int frameNumber) {
  std::vector<uint8_t> i420(size_t(kWidth) * kHeight * 3 / 2, 128);
  std::fill(i420.begin(), i420.begin() + kWidth * kHeight, luma);
  const int band = (frameNumber * 8) % (kHeight / 2);
  for (int row = band; row < band + 40; ++row)
    for (int col = 0; col < kWidth; ++col) i420[size_t(row) * kWidth + col] = uint8_t((col * 7 + frameNumber) & 0xFF);
  return i420;
}

// The paced page: a colour level that the bench changes, stamped when the first frame carries it.
struct Feed {
  std::atomic<int> luma{40};
  std::atomic<bool> running{false};
  std::mutex mutex;
  Clock::time_point changedAt;
  int shownLuma = -1;
  std::thread thread;

  deck_player::PageShareFrameFeed make() {
    deck_player::PageShareFrameFeed feed;
    feed.start = [this](int64_t, const std::string& session, int, int, int fps,
                        deck_player::PageShareI420FrameCallback cb) {
      running = true;
      thread = std::thread([this, session, fps, cb] {
        auto due = Clock::now();
        for (int n = 0; running; ++n) {
          const int level = luma.load();
          {
            std::lock_guard lock(mutex);
            if (level != shownLuma) {
              shownLuma = level;
              changedAt = Clock::now();
            }
          }
          cb(session, Frame(uint8_t(level), n), 0, kWidth, kHeight);
          due += std::chrono::milliseconds(1000 / fps);
          std::this_thread::sleep_until(due);
        }
      });
      return true;
    };
    feed.stop = [this](int64_t, const std::string&) { stop(); };
    return feed;
  }
  void stop() {
    running = false;
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
};

bool EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int changes = 20, seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--changes")) changes = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
  }
  if (!EnterPrivateNetwork()) {
    std::fprintf(stderr, "page_share_bench: needs root for a network namespace of its own\n");
    return 1;
  }
  setenv("TVV_WEBRTC_LOOPBACK_ICE", "1", 1);
  if (!libwebrtc::LibWebRTC::Initialize()) return 1;
  auto factory = libwebrtc::LibWebRTC::CreateRTCPeerConnectionFactory();
  WebRtcPeerProcess peer;
  if (!factory || !peer.start(TVV_BUILD_DIR "/webrtc_peer")) return 1;

  std::mutex eventsMutex;
  std::vector<PageShareNativeWebRtcEvent> events;
  Feed feed;
  auto publisher = std::make_shared<PageShareNativeWebRtcPublisher>(
      factory, "bench", 1, kWidth, kHeight, kFps, 2000000,
      [&](PageShareNativeWebRtcEvent e) {
        if (e.type == "candidate")
          peer.send({{"type", "candidate"},
                     {"candidate", e.candidate},
                     {"sdpMid", e.sdpMid},
                     {"sdpMLineIndex", e.sdpMLineIndex}});
        std::lock_guard lock(eventsMutex);
        events.push_back(std::move(e));
      },
      feed.make());
  auto find = [&](const std::string& type, const std::string& state = "") -> std::optional<PageShareNativeWebRtcEvent> {
    std::lock_guard lock(eventsMutex);
    for (const auto& e : events)
      if (e.type == type && (state.empty() || e.state == state)) return e;
    return std::nullopt;
  };
  auto waitUntil = [](const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };

  if (!publisher->Start() || !waitUntil([&] { return find("offer").has_value(); }, 20000)) return 1;
  peer.send({{"type", "offer"}, {"sdp", find("offer")->sdp}});
  auto answer = peer.waitFor([](const Json& l) { return l.value("type", "") == "answer"; });
  if (!answer) return 1;
  publisher->ApplyRemoteAnswer((*answer)["sdp"]);
  size_t seen = 0;
  const bool connected = waitUntil(
      [&] {
        const auto lines = peer.lines();
        for (; seen < lines.size(); ++seen)
          if (lines[seen].value("type", "") == "candidate")
            publisher->AddRemoteCandidate(lines[seen]["candidate"], lines[seen]["sdpMid"],
                                          lines[seen]["sdpMLineIndex"].get<int>());
        return find("connectionState", "connected").has_value();
      },
      30000);
  if (!connected) {
    std::fprintf(stderr, "page_share_bench: no connection\n");
    return 1;
  }
  waitUntil([&] { return peer.stats()["frames"].get<int>() > 15; }, 20000);

  // Latency: the page alternates between two levels; the peer is asked until its frame shows it.
  std::vector<double> latencies;
  const Json centre = Json::array({Json::array({kWidth / 2, kHeight * 3 / 4})});
  for (int i = 0; i < changes; ++i) {
    const int level = i % 2 ? 40 : 210;
    feed.luma = level;
    Clock::time_point shownAt;
    const bool arrived = waitUntil(
        [&] {
          const Json stats = peer.stats(centre);
          const Json& p = stats["pixels"][0];
          if (!p.is_array()) return false;
          const int seenLevel = (p[0].get<int>() + p[1].get<int>() + p[2].get<int>()) / 3;
          if (std::abs(seenLevel - (level - 16) * 255 / 219) > 30) return false;
          shownAt = Clock::now();
          return true;
        },
        10000);
    if (!arrived) continue;
    std::lock_guard lock(feed.mutex);
    latencies.push_back(Ms(shownAt - feed.changedAt));
  }
  std::printf("latency: %zu/%d changes, p50 %.1f ms, p95 %.1f ms (colour change to the peer's decoded frame)\n",
              latencies.size(), changes, Percentile(latencies, 0.5), Percentile(latencies, 0.95));

  // CPU of this process while it shares (the feed, the publisher, GStreamer's threads).
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  getrusage(RUSAGE_SELF, &after);
  const double shareCores =
      (CpuSeconds(after) - CpuSeconds(before)) / std::chrono::duration<double>(Clock::now() - start).count();
  publisher->Stop();
  peer.stop();

  // Reference: the same raw frames through vp8enc alone, paced at the same rate.
  const std::string raw = "/tmp/page_share_bench_" + std::to_string(getpid()) + ".i420";
  {
    std::ofstream out(raw, std::ios::binary);
    for (int n = 0; n < kFps * seconds; ++n) {
      const auto frame = Frame(uint8_t(n / kFps % 2 ? 40 : 210), n);
      out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
    }
  }
  const std::string pipeline = "filesrc location=" + raw +
                               " ! rawvideoparse width=1280 height=720 format=i420 "
                               "framerate=15/1 ! identity sync=true ! vp8enc deadline=1 target-bitrate=2000000 "
                               "error-resilient=1 keyframe-max-dist=60 cpu-used=8 threads=2 ! fakesink";
  std::vector<std::string> args{"gst-launch-1.0", "-q"};
  for (size_t at = 0, end; at < pipeline.size(); at = end + 1) {
    end = pipeline.find(' ', at);
    if (end == std::string::npos) end = pipeline.size();
    if (end > at) args.push_back(pipeline.substr(at, end - at));
  }
  std::vector<char*> argv2;
  for (auto& a : args) argv2.push_back(a.data());
  argv2.push_back(nullptr);
  pid_t pid = -1;
  const auto referenceStart = Clock::now();
  if (posix_spawnp(&pid, "gst-launch-1.0", nullptr, nullptr, argv2.data(), environ) != 0) return 1;
  int status = 0;
  rusage child{};
  wait4(pid, &status, 0, &child);
  const double referenceCores =
      CpuSeconds(child) / std::chrono::duration<double>(Clock::now() - referenceStart).count();
  std::remove(raw.c_str());
  std::printf("cpu: publisher %.2f cores, vp8enc alone %.2f cores, ratio %.2f (1280x720 at %d fps, %d s)\n", shareCores,
              referenceCores, referenceCores > 0 ? shareCores / referenceCores : 0.0, kFps, seconds);
  return 0;
}
