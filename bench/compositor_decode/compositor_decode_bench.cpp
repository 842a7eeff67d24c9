// Prints, for 1, 4 and 16 tiles, the CPU seconds per wall second that feeding "ppcs_source"
// tiles 720p H.264 at 30 fps costs the compositor process (idle compositor subtracted), next to
// the CPU of as many `ffmpeg` processes decoding the same stream in real time on their own.
// Asserts nothing. Needs an X display: xvfb-run build/compositor_decode_bench [SECONDS]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <util/base.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "compositor_harness.h"
#include "scene/video_layout_manager.h"

// Compares the CPU cost of video tiles inside this process with that of separate ffmpeg processes.
// main has ffmpeg write a short test stream, starts the compositor and takes its idle CPU rate.
// For each tile count, Feed pushes the stream from one thread per tile, and then as many ffmpeg
// children decode it. Both costs are differences of getrusage totals, so the phases run one after
// the other.
extern char** environ;

namespace h = compositor_harness;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system time so far. RUSAGE_SELF covers all threads of the process, the feeding ones
// included; RUSAGE_CHILDREN covers only children that have ended and been waited for, so it is
// read after the waitpid calls.
double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

bool Run(const std::vector<std::string>& args) {
  pid_t pid = Spawn(args);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Feeds `positions` tiles at 30 fps for `seconds`, looping the stream (key frame first).
void Feed(int tiles, const std::vector<h::AccessUnit>& units, double seconds) {
  std::vector<obs_source*> sources;
  for (int i = 0; i < tiles; ++i) sources.push_back(h::FeedPosition(0, i, 7000 + i, 0, {}));
  std::vector<std::thread> threads;
  for (obs_source* source : sources) {
    threads.emplace_back([&, source] {
      const auto start = Clock::now();
      const auto end = start + std::chrono::duration<double>(seconds);
      for (size_t n = 0;; ++n) {
        // Each due time is counted from start, so lateness does not add up: after a late unit the
        // next ones go out without a sleep until the thread has caught up. For 5 s the last n is
        // 150, due at 4.99995 s, which makes 151 units.
        const auto due = start + std::chrono::microseconds(33333 * n);
        if (due >= end) break;
        std::this_thread::sleep_until(due);
        h::SubmitAccessUnit(source, units[n % units.size()]);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  base_set_log_handler([](int, const char*, va_list, void*) {}, nullptr);
  h::UseSmallCanvas("1280x720");
  h::Fixture fixture = h::MakeFixture();
  const std::string stream = fixture.root + "/bench_720p.h264";
  if (!Run({"ffmpeg",   "-loglevel",
            "error",    "-y",
            "-f",       "lavfi",
            "-i",       "testsrc2=s=1280x720:r=30:d=4",
            "-c:v",     "libx264",
            "-preset",  "ultrafast",
            "-g",       "60",
            "-pix_fmt", "yuv420p",
            "-bsf:v",   "h264_mp4toannexb",
            "-f",       "h264",
            stream})) {
    fprintf(stderr, "compositor_decode_bench: ffmpeg could not make the stream\n");
    h::ExitNow(1);
  }
  auto units = h::ReadH264File(stream);
  auto* m = deck_player::VideoLayoutManager::GetInstance();
  if (units.empty() || !m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {64, 1, 1})) {
    fprintf(stderr, "compositor_decode_bench: no stream or no compositor\n");
    h::ExitNow(1);
  }
  m->SetLayoutType(0, 7);  // 16 cells

  // Taken after the layout is set and before a tile is fed, so the idle rate belongs to the same
  // 16 cells as the fed runs.
  double before = CpuSeconds(RUSAGE_SELF);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double idle = (CpuSeconds(RUSAGE_SELF) - before) / seconds;
  printf("compositor idle: %.3f CPU s/s (canvas 1280x720, 16 cells)\n", idle);
  printf("%6s %14s %14s %8s\n", "tiles", "tiles CPU s/s", "ffmpeg CPU s/s", "ratio");
  for (int tiles : {1, 4, 16}) {
    before = CpuSeconds(RUSAGE_SELF);
    Feed(tiles, units, seconds);
    // For example, 6.0 CPU seconds over 5 s with an idle rate of 0.2 give 6.0 / 5 - 0.2 = 1.0.
    const double ours = (CpuSeconds(RUSAGE_SELF) - before) / seconds - idle;

    // This total already holds the ffmpeg that made the stream and the earlier rounds; the
    // difference leaves them out.
    before = CpuSeconds(RUSAGE_CHILDREN);
    std::vector<pid_t> children;
    // -re holds each child to the stream's pace instead of full decoding speed, -stream_loop -1
    // repeats the stream until -t ends the run, and the null output drops the pictures.
    for (int i = 0; i < tiles; ++i)
      children.push_back(Spawn({"ffmpeg", "-loglevel", "error", "-threads", "1", "-re", "-stream_loop", "-1", "-t",
                                std::to_string(seconds), "-f", "h264", "-i", stream, "-f", "null", "-"}));
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    const double reference = (CpuSeconds(RUSAGE_CHILDREN) - before) / seconds;
    printf("%6d %14.3f %14.3f %8.2f\n", tiles, ours, reference, reference > 0 ? ours / reference : 0);
  }
  h::ExitNow(0);
}
