// deck_media_file_bench: an MP4 with four 1280x720 30 fps H.264 tracks (made with FFmpeg's
// libraries) played by path at speed 1 through the playback device, with the compositor in this
// process. Prints, asserts nothing. In the same run:
//   (a) station CPU from the call to the end of the file against `ffmpeg` decoding the same four
//       streams alone at their own pace (-re), as a ratio;
//   (b) the call to the first "RecordPlayOK" (the device's share of opening a file).
//
// Under an X display: deck_media_file_bench [--seconds S (default 10)]
#include <QApplication>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "compositor_harness.h"
#include "deck_harness.h"
#include "device/qel_device.h"
#include "scene/tests/media_file_clips.h"
#include "scene/video_layout_manager.h"

namespace {

namespace fs = std::filesystem;

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[++i]));
  QApplication app(argc, argv);
  compositor_harness::InstallLogCapture();

  char pattern[] = "/tmp/deck_media_file_bench.XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  const std::string path = (folder / "four.mp4").string();
  media_files::Spec spec;
  spec.width = 1280;
  spec.height = 720;
  spec.fps = 30;
  spec.frames = 30 * seconds;
  spec.videos = {{{255, 0, 0}, {0, 0, 255}},
                 {{0, 255, 0}, {255, 255, 0}},
                 {{0, 0, 255}, {255, 0, 255}},
                 {{255, 255, 255}, {0, 0, 0}}};
  spec.audioChannels = 2;
  if (const std::string error = media_files::Make(path, spec); !error.empty()) {
    std::fprintf(stderr, "cannot make the clip: %s\n", error.c_str());
    return 1;
  }

  // (a) reference: ffmpeg decoding the four streams alone, at their own pace.
  const double refStart = CpuSeconds(RUSAGE_CHILDREN);
  const std::string command = "ffmpeg -loglevel error -re -i " + path + " -map 0:v -f null - ";
  const double refWallStart = Now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "ffmpeg failed\n");
  const double refCpu = CpuSeconds(RUSAGE_CHILDREN) - refStart;
  const double refWall = Now() - refWallStart;

  deck_harness::Wall wall;
  if (!wall.Start(1, 64, 16)) {
    std::fprintf(stderr, "the compositor did not start\n");
    return 1;
  }
  deck_player::VideoLayoutManager::GetInstance()->SetCurrentMode(1);
  auto device = std::make_shared<deck_player::QelDevice>(9);
  device->UpdateDeviceInfo({{"id", "BENCH-FILE"}});
  deck_harness::EventLog events;

  const double cpuStart = CpuSeconds(RUSAGE_SELF);
  const double callAt = Now();
  const int result = device->PlayFileByPath(path, true, -1, events.Callback(), 1);
  events.WaitFor("RecordPlayOK", 1, 30000);
  const double firstPicture = Now() - callAt;
  events.WaitFor("RecordFilePlayEnd_" + path, 1, 30000 + seconds * 4000);
  const double wall_ = Now() - callAt;
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpuStart;
  device->QuitRecordPlay(-1, false, 1);

  std::printf("deck_media_file: 4 x 1280x720 30 fps H.264, %d s, result %d\n", seconds, result);
  std::printf("  station: %.2f s CPU over %.2f s (%zu pictures announced, %zu ends)\n", cpu, wall_,
              events.Count("RecordPlayOK"), events.Count("RecordFilePlayEnd_" + path));
  std::printf("  ffmpeg -re, same streams: %.2f s CPU over %.2f s\n", refCpu, refWall);
  std::printf("  CPU ratio station / ffmpeg: %.2f\n", refCpu > 0 ? cpu / refCpu : 0.0);
  std::printf("  call to first RecordPlayOK: %.0f ms\n", firstPicture * 1000);
  fs::remove_all(folder);
  compositor_harness::ExitNow(0);
}
