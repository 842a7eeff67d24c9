// Prints, for 1, 4, 16 and 64 fed tiles on a 1920 x 1080 canvas, the render pass duration of the
// wall's page texture (median and p95), the read-back part of it, and the frames libobs lagged.
// Then, with camera-size pictures (1280 x 720, 15 a second) on 4 and 16 tiles and switching
// between the two every second, the CPU per second of the whole process (decoding and picture
// conversion on the feeding threads included) and of the software rasteriser's threads.
// With --start: the compositor's start-up as the station meets it, step by step, in a fresh
// process per run (libobs starts once per process), medians of the runs.
// Asserts nothing. Needs an X display:
//   xvfb-run build/compositor_frame_bench [SECONDS]
//   xvfb-run build/compositor_frame_bench --start [RUNS]
#include <dirent.h>
#include <obs.h>
#include <unistd.h>
#include <util/base.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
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

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time (ms) from a /proc stat line: user plus system.
double StatCpuMs(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long long user = 0, system = 0;
  if (sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
    return 0;
  return double(user + system) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

struct Cpu {
  double processMs = 0;
  double rasteriserMs = 0;  // Mesa llvmpipe's threads
};
Cpu ReadCpu() {
  Cpu cpu;
  cpu.processMs = StatCpuMs("/proc/self/stat");
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* e = tasks ? readdir(tasks) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    if (name.rfind("llvmpipe", 0) == 0) cpu.rasteriserMs += StatCpuMs(dir + "/stat");
  }
  if (tasks) closedir(tasks);
  return cpu;
}

// 16 positions fed camera-size pictures at 15 a second, only those the wall shows (as the device
// engine streams only shown cameras), on 4 tiles, 16 tiles, and switching between them.
void CameraPictures(deck_player::VideoLayoutManager* m, double seconds) {
  const auto units = h::EncodeSplitH264(1280, 720, 30);
  if (units.empty()) return;
  printf("camera pictures, 1280 x 720 at 15 a second\n  %-24s %12s %9s %13s %16s %17s\n", "", "pass med ms", "passes/s",
         "process ms/s", "rasteriser ms/s", "rasteriser/pass");
  struct Row {
    const char* name;
    int first, second;  // layouts, switched every second
  };
  const Row rows[] = {{"4 tiles", 1, 1}, {"16 tiles", 7, 7}, {"4 <-> 16 each second", 1, 7}};
  std::vector<obs_source*> sources;
  for (int t = 0; t < 16; ++t) sources.push_back(h::FeedPosition(0, t, 9100 + t, 0, {}));
  for (const Row& row : rows) {
    std::atomic<int> shown{0};
    int64_t id = -1;
    auto show = [&](int layout) {
      m->SetLayoutType(0, layout);
      id = m->RenderRegisterScene2(0, layout, 0, 0);
      shown = layout == 7 ? 16 : 4;
    };
    show(row.first);
    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    for (int t = 0; t < 16; ++t) {
      feeders.emplace_back([&, t] {
        const auto start = Clock::now();
        for (size_t n = 0; !stop; ++n) {
          std::this_thread::sleep_until(start + std::chrono::microseconds(66667 * n));
          if (sources[size_t(t)] && t < shown) h::SubmitAccessUnit(sources[size_t(t)], units[n % units.size()]);
        }
      });
    }
    h::PumpEvents(1000);  // every decoder past its key frame
    std::vector<int64_t> pass;
    uint64_t seen = 0;
    int64_t shownId = -1;
    const Cpu before = ReadCpu();
    const auto begin = Clock::now();
    auto nextSwitch = begin + std::chrono::seconds(1);
    bool onFirst = true;
    while (Clock::now() < begin + std::chrono::duration<double>(seconds)) {
      if (row.first != row.second && Clock::now() >= nextSwitch) {
        onFirst = !onFirst;
        show(onFirst ? row.first : row.second);
        nextSwitch += std::chrono::seconds(1);
      }
      auto renderer = m->RendererOf(id);
      if (id != shownId && renderer) seen = renderer->publishedFrames();
      shownId = id;
      h::PumpEvents(5);
      h::TextureFrame(id);
      if (renderer && renderer->publishedFrames() != seen) {
        seen = renderer->publishedFrames();
        pass.push_back(renderer->lastPassNs());
      }
    }
    const Cpu after = ReadCpu();
    const double elapsedS = Ms(Clock::now() - begin) / 1000.0;
    stop = true;
    for (auto& f : feeders) f.join();
    // A faster pass makes more passes a second: the rasteriser's CPU per pass compares runs.
    const double rasteriserMs = after.rasteriserMs - before.rasteriserMs;
    printf("  %-24s %12.2f %9.1f %13.0f %16.0f %14.1f ms\n", row.name, Percentile(pass, 0.5),
           double(pass.size()) / elapsedS, (after.processMs - before.processMs) / elapsedS, rasteriserMs / elapsedS,
           pass.empty() ? 0.0 : rasteriserMs / double(pass.size()));
    fflush(stdout);
  }
}

// When libobs logged its first line containing each marker: the start-up's own landmarks.
struct Landmarks {
  static constexpr const char* kMarkers[] = {"Initializing OpenGL", "video settings reset", "load-modules",
                                             "OBS module load failures"};
  std::mutex mutex;
  Clock::time_point at[std::size(kMarkers)] = {};
} landmarks;

void Landmark(int, const char* format, va_list args, void*) {
  char line[256];
  vsnprintf(line, sizeof(line), format, args);
  const auto now = Clock::now();
  std::lock_guard lock(landmarks.mutex);
  for (size_t i = 0; i < std::size(Landmarks::kMarkers); ++i)
    if (landmarks.at[i] == Clock::time_point{} && strstr(line, Landmarks::kMarkers[i])) landmarks.at[i] = now;
}

// The cells of layout 7 (4 x 4) that show the split picture's red half.
int RedCells(deck_player::SceneRenderer& renderer) {
  int width = 0, height = 0, red = 0;
  const auto* rgba = static_cast<const uint8_t*>(renderer.ProvidePixels(&width, &height));
  for (int c = 0; rgba && c < 16; ++c) {
    const int x = (c % 4) * width / 4 + width / 16, y = (c / 4) * height / 4 + height / 8;
    const uint8_t* p = rgba + (size_t(y) * width + x) * 4;
    red += p[0] > 150 && p[1] < 90 && p[2] < 90;
  }
  renderer.ReleaseLent();
  return red;
}

const char* const kStartFigures[] = {"library started", "graphics device", "video mix",     "modules",
                                     "scenes, sources", "InitializeOBS",   "setLayoutType", "renderRegisterScene2",
                                     "first wall mark", "first pass",      "first picture", "all 16 pictures"};

// One start-up in this process, as the station meets it: "initialOBS" with its capacities, the
// wall's layout (16 cells) and its texture, then a camera's first key frame at each of 16
// positions. Writes the figures (ms) of kStartFigures, -1 for those not reached.
int StartChild(const char* out) {
  base_set_log_handler(Landmark, nullptr);
  setenv("TVV_COMPOSITOR_CANVAS", "1920x1080", 0);
  h::Fixture fixture = h::MakeFixture();
  auto* m = deck_player::VideoLayoutManager::GetInstance();
  std::vector<double> f(std::size(kStartFigures), -1);
  const auto t0 = Clock::now();
  const bool started = m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {64, 1, 1});
  const auto t1 = Clock::now();
  if (started) {
    {
      std::lock_guard lock(landmarks.mutex);
      Clock::time_point previous = t0;
      for (size_t i = 0; i < std::size(Landmarks::kMarkers); ++i) {
        if (landmarks.at[i] == Clock::time_point{}) continue;
        f[i] = Ms(landmarks.at[i] - previous);
        previous = landmarks.at[i];
      }
      f[4] = Ms(t1 - previous);
    }
    f[5] = Ms(t1 - t0);
    h::StartTextureEngine();
    m->SetCurrentMode(0);
    const auto t2 = Clock::now();
    m->SetLayoutType(0, 7);
    const auto t3 = Clock::now();
    const int64_t id = m->RenderRegisterScene2(0, 7, 0, 0);
    const auto t4 = Clock::now();
    f[6] = Ms(t3 - t2);
    f[7] = Ms(t4 - t3);
    auto renderer = m->RendererOf(id);
    if (renderer && h::PumpUntil([&] { return renderer->publishedFrames() > 0; }, 30000)) {
      f[8] = Ms(Clock::now() - t4);
      f[9] = double(renderer->lastPassNs()) / 1e6;
      const auto units = h::EncodeSplitH264(320, 180, 1);
      std::vector<obs_source*> sources;
      for (int t = 0; t < 16; ++t) sources.push_back(h::FeedPosition(0, t, 9000 + t, 0, {}));
      h::PumpEvents(200);  // the bindings' placeholders are shown
      // Decoding is synchronous: each picture is decoded when its block is handed over.
      for (obs_source* source : sources)
        if (source) h::SubmitAccessUnit(source, units[0], 0);
      const auto decoded = Clock::now();
      uint64_t seen = renderer->publishedFrames();
      h::PumpUntil(
          [&] {
            if (renderer->publishedFrames() == seen) return false;
            seen = renderer->publishedFrames();
            const int red = RedCells(*renderer);
            if (red > 0 && f[10] < 0) f[10] = Ms(Clock::now() - decoded);
            if (red == 16) f[11] = Ms(Clock::now() - decoded);
            return red == 16;
          },
          10000);
    }
  }
  std::ofstream file(out);
  for (double v : f) file << v << "\n";
  file.close();
  std::error_code ec;
  std::filesystem::remove_all(fixture.root, ec);
  h::ExitNow(started ? 0 : 1);
}

int Start(const char* self, int runs) {
  std::vector<std::vector<double>> figures(std::size(kStartFigures));
  const std::string out = std::filesystem::temp_directory_path() / ("compositor_start_" + std::to_string(getpid()));
  for (int r = 0; r < runs; ++r) {
    const std::string command = std::string(self) + " --start-child " + out + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      printf("run %d: the compositor did not start\n", r + 1);
      continue;
    }
    std::ifstream in(out);
    double v;
    for (size_t i = 0; i < figures.size() && in >> v; ++i)
      if (v >= 0) figures[i].push_back(v);
  }
  std::remove(out.c_str());
  printf("compositor start-up, %d runs (fresh process each), ms: median (min-max)\n", runs);
  for (size_t i = 0; i < figures.size(); ++i) {
    std::vector<double>& v = figures[i];
    std::sort(v.begin(), v.end());
    if (v.empty()) {
      printf("  %-22s -\n", kStartFigures[i]);
      continue;
    }
    printf("  %-22s %8.1f (%.1f-%.1f)\n", kStartFigures[i], v[v.size() / 2], v.front(), v.back());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && !strcmp(argv[1], "--start-child")) {
    QApplication app(argc, argv);
    return StartChild(argv[2]);
  }
  if (argc > 1 && !strcmp(argv[1], "--start")) return Start(argv[0], argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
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
  printf("%6s %12s %12s %16s %8s\n", "tiles", "pass med ms", "pass p95 ms", "readback med ms", "lagged");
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
  CameraPictures(m, seconds);
  h::ExitNow(0);
}
