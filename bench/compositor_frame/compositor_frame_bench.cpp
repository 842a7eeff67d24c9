// Prints, for 1, 4, 16 and 64 fed tiles on a 1920 x 1080 canvas, the render pass duration of the
// wall's page texture (median and p95), the read-back part of it, and the frames libobs lagged.
// Asserts nothing. Needs an X display: xvfb-run build/compositor_frame_bench [SECONDS]
#include <obs.h>
#include <util/base.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "compositor_textures.h"
#include "scene/scene_renderer.h"
#include "scene/video_layout_manager.h"

namespace h = compositor_harness;
using Clock = std::chrono::steady_clock;

namespace {

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  QApplication app(argc, argv);
  base_set_log_handler([](int, const char*, va_list, void*) {}, nullptr);
  setenv("TVV_COMPOSITOR_CANVAS", "1920x1080", 0);
  h::Fixture fixture = h::MakeFixture();
  auto* m = deck_player::VideoLayoutManager::GetInstance();
  if (!m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {64, 1, 1})) {
    fprintf(stderr, "compositor_frame_bench: no compositor\n");
    h::ExitNow(1);
  }
  h::StartTextureEngine();
  auto units = h::EncodeSplitH264(320, 180, 60);
  printf("%6s %12s %12s %16s %8s\n", "tiles", "pass med ms", "pass p95 ms", "readback med ms",
         "lagged");
  const int layouts[] = {0, 1, 7, 11};
  const int counts[] = {1, 4, 16, 64};
  for (int i = 0; i < 4; ++i) {
    const int tiles = counts[i];
    m->SetLayoutType(0, layouts[i]);
    const int64_t id = m->RenderRegisterScene2(0, layouts[i], 0, 0);
    auto renderer = m->RendererOf(id);
    if (!renderer) continue;
    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    for (int t = 0; t < tiles; ++t) {
      obs_source* source = h::FeedPosition(0, t, 9000 + t, 0, {});
      feeders.emplace_back([&, source] {
        const auto start = Clock::now();
        for (size_t n = 0; !stop; ++n) {
          std::this_thread::sleep_until(start + std::chrono::microseconds(33333 * n));
          h::SubmitAccessUnit(source, units[n % units.size()]);
        }
      });
    }
    const uint32_t laggedBefore = obs_get_lagged_frames();
    std::vector<int64_t> pass, readback;
    uint64_t seen = renderer->publishedFrames();
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      h::PumpEvents(5);  // the view copies frames as a wall would
      h::TextureFrame(id);
      const uint64_t now = renderer->publishedFrames();
      if (now != seen) {
        seen = now;
        pass.push_back(renderer->lastPassNs());
        readback.push_back(renderer->lastReadbackNs());
      }
    }
    stop = true;
    for (auto& f : feeders) f.join();
    printf("%6d %12.2f %12.2f %16.2f %8u\n", tiles, Percentile(pass, 0.5), Percentile(pass, 0.95),
           Percentile(readback, 0.5), obs_get_lagged_frames() - laggedBefore);
    fflush(stdout);
    m->RenderRegisterScene2(0, layouts[i], 0, 0);
  }
  h::ExitNow(0);
}
