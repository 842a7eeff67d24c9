// page_share_h264_bench: the page-share encoder (packet mode, 15 fps, 2 Mbit/s) on FRAMES raw
// 1920 x 1080 RGBA frames of a moving test picture, for outputs of 1280 x 720 and 1920 x 1080:
// time per frame from SubmitFrame to its access unit (p50, p95, mean). Beside it, in the same run,
// the ffmpeg program encodes the same raw frames alone (libx264 ultrafast, zerolatency, the same
// scaling, one thread); its time per frame is its wall time over the frames, the process start
// included. Prints both and their ratio. Asserts nothing.
//   page_share_h264_bench [FRAMES (default 150)]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "page_share/page_share_h264_encoder.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// A picture that changes every frame (bars moving across a gradient), as a wall with live cells.
std::vector<uint8_t> Frame(int n) {
  std::vector<uint8_t> p(size_t(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* at = &p[(size_t(y) * kWidth + x) * 4];
      const bool bar = ((x + 8 * n) / 120) % 2 == 0;
      at[0] = uint8_t(bar ? 220 : x * 255 / kWidth);
      at[1] = uint8_t(y * 255 / kHeight);
      at[2] = uint8_t((x + y + 4 * n) & 0xFF);
      at[3] = 255;
    }
  return p;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Milliseconds per frame of our encoder: each frame is offered once the previous one came out.
std::vector<double> EncodeOurs(const std::vector<std::vector<uint8_t>>& frames, int width, int height) {
  std::mutex mutex;
  std::condition_variable cv;
  size_t delivered = 0;
  deck_player::PageShareH264Encoder encoder(
      "bench", width, height, 15, 2000000,
      [&](const std::string&, std::vector<uint8_t>, int64_t, bool, int, int) {
        std::lock_guard lock(mutex);
        ++delivered;
        cv.notify_all();
      },
      nullptr);
  std::vector<double> ms;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto start = Clock::now();
    encoder.SubmitFrame(frames[i].data(), kWidth, kHeight, kWidth * 4, int64_t(i) * 66666);
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return delivered > i; })) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

// Milliseconds per frame of ffmpeg alone on the same raw frames (wall time / frames).
double EncodeFfmpeg(const std::string& raw, size_t count, int width, int height) {
  char command[1024];
  snprintf(command, sizeof command,
           "ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s %dx%d -r 15 -i '%s' -vf scale=%d:%d:flags=fast_bilinear "
           "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline -b:v 2000000 "
           "-threads 1 -f null - </dev/null",
           kWidth, kHeight, raw.c_str(), width, height);
  const auto start = Clock::now();
  if (std::system(command) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / double(count);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 150;
  std::vector<std::vector<uint8_t>> frames;
  char folder[] = "/tmp/page_share_h264_bench.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string raw = std::string(folder) + "/frames.rgba";
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < count; ++i) {
      frames.push_back(Frame(i));
      out.write(reinterpret_cast<const char*>(frames.back().data()), std::streamsize(frames.back().size()));
    }
  }
  printf("%d raw frames of %dx%d RGBA\n", count, kWidth, kHeight);
  printf("%-10s %10s %10s %10s %14s %8s\n", "output", "ours p50", "ours p95", "ours mean", "ffmpeg alone", "ratio");
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    const std::vector<double> ours = EncodeOurs(frames, w, h);
    double mean = 0;
    for (double v : ours) mean += v;
    mean = ours.empty() ? 0 : mean / double(ours.size());
    const double reference = EncodeFfmpeg(raw, size_t(count), w, h);
    printf("%4dx%-5d %8.2fms %8.2fms %8.2fms %12.2fms %8.2f\n", w, h, Percentile(ours, 0.5), Percentile(ours, 0.95),
           mean, reference, reference > 0 ? mean / reference : 0.0);
  }
  std::remove(raw.c_str());
  std::remove(folder);
  return 0;
}
