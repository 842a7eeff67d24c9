// 16 record channels of a 640x360 30 fps clip, each fed by its own producer thread at its real
// pace through one replay render session into the compositor (1280x720 canvas at 30 fps, the
// record wall in 4x4 cells). Prints presents per channel per second against frames submitted,
// the submit latency (RenderFrame) on the producer threads, and the process CPU against
// `ffmpeg -threads 1` decoding the same 16 streams in real time on their own, in the same run.
// Asserts nothing. Needs an X display: xvfb-run build/replay_render_bench [SECONDS]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <util/base.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "compositor_harness.h"
#include "replay_clip.h"
#include "replay_hooks_double.h"
#include "scene/video_layout_manager.h"

extern char** environ;

namespace h = compositor_harness;
using Clock = std::chrono::steady_clock;
using deck_player::replay_double::ReplayHooksDouble;

namespace {

constexpr int kChannels = 16;
constexpr int kRecord = 1;

// Adds user and system time. With RUSAGE_SELF this covers every thread of the process, so
// producers and compositor count together. With RUSAGE_CHILDREN it covers just the children that
// have ended and been waited for.
double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Looks the program up on PATH and returns without waiting; -1 means it did not start. The
// argument pointers borrow from `args`, which outlives the call, and the list must end in a null
// pointer.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// True only for a normal exit with status 0; a failed start or death by a signal gives false.
bool Run(const std::vector<std::string>& args) {
  const pid_t pid = Spawn(args);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sorts its own copy and takes the element at p times the count, capped at the last one. With 4816
// samples, p = 0.95 picks index 4575. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  // Drops the libobs log so that it does not mix with the printed figures.
  base_set_log_handler([](int, const char*, va_list, void*) {}, nullptr);
  h::UseSmallCanvas("1280x720");
  h::Fixture fixture = h::MakeFixture();
  char folder[] = "/tmp/replay-render-bench.XXXXXX";
  if (!mkdtemp(folder)) {
    fprintf(stderr, "replay_render_bench: no temporary folder\n");
    h::ExitNow(1);
  }

  // The clip twice, as long as the run (a raw stream cannot loop in ffmpeg): as camera records for
  // the session, as the raw stream for ffmpeg.
  const std::string length = std::to_string(int(seconds) + 1);
  // Truncating and adding one makes the clip outlast the run: 10 s asks for 11 s, 2.5 s for 3 s.
  auto clip = deck_player::replay_double::MakeClip("h264", "640x360", int(seconds) + 1, 30);
  const std::string stream = std::string(folder) + "/clip.h264";
  if (!clip || clip->frames.empty() ||
      !Run({TVV_BUILD_DIR "/camera_sim", "--make-clip", stream, "--video-codec", "h264", "--size", "640x360", "--fps",
            "30", "--seconds", length, "--annexb"})) {
    fprintf(stderr, "replay_render_bench: camera_sim could not make the clip\n");
    h::ExitNow(1);
  }
  auto* m = deck_player::VideoLayoutManager::GetInstance();
  if (!m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {16, 16, 16})) {
    fprintf(stderr, "replay_render_bench: no compositor\n");
    h::ExitNow(1);
  }
  m->SetCurrentMode(kRecord);
  m->SetLayoutType(kRecord, 7);  // 16 cells

  // The idle share is measured with the compositor and its layout up but before the session
  // exists, over half the run's length, so that it can be subtracted from the loaded figure later.
  double before = CpuSeconds(RUSAGE_SELF);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
  const double idle = (CpuSeconds(RUSAGE_SELF) - before) / (seconds / 2);

  ReplayHooksDouble hooks(9100);
  hooks.SetGeneration(kRecord, 1);
  hooks.SetOperationId(kRecord, 1);
  for (int c = 0; c < kChannels; ++c) hooks.SetPosition(kRecord, c, c);
  auto session = hooks.MakeSession();

  // Sized before the threads start: each producer writes only the slots of its own channel, so no
  // lock is needed, and the totals are read after the joins.
  std::vector<std::vector<double>> latencies(kChannels);
  std::vector<int> submitted(kChannels, 0), refused(kChannels, 0);
  before = CpuSeconds(RUSAGE_SELF);
  // These counters run on from the compositor's start, so the run's share is the difference from
  // here.
  const uint32_t framesBefore = obs_get_total_frames(), laggedBefore = obs_get_lagged_frames();
  const auto start = Clock::now();
  std::vector<std::thread> producers;
  for (int c = 0; c < kChannels; ++c) {
    // `c` is copied because the loop goes on changing it; everything else is shared by reference
    // and outlives the joins.
    producers.emplace_back([&, c] {
      const auto end = start + std::chrono::duration<double>(seconds);
      for (size_t n = 0;; ++n) {
        // Due times count from the common start, not from the previous frame, so a slow submit
        // does not shift the later ones; a late producer submits at once until it has caught up.
        // In a 10 s run the last frame is n = 300, due at 9.9999 s, which makes 301 per channel.
        const auto due = start + std::chrono::microseconds(33333 * n);
        if (due >= end) break;
        std::this_thread::sleep_until(due);
        const auto* frame = (*clip)[n % clip->frames.size()];
        const auto t0 = Clock::now();
        // The latency is the time until this call returns, and refused frames count in both the
        // latencies and `submitted`.
        const bool ok = session->RenderFrame(frame, c, kRecord, true);
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ++submitted[c];
        if (!ok) ++refused[c];
      }
    });
  }
  for (auto& t : producers) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double ours = (CpuSeconds(RUSAGE_SELF) - before) / wall;
  const uint32_t composed = obs_get_total_frames() - framesBefore;
  const uint32_t lagged = obs_get_lagged_frames() - laggedBefore;

  // The range check on the channel also guards the index into `presents`.
  std::vector<int> presents(kChannels, 0);
  for (const auto& p : hooks.Presents())
    if (p.mode == kRecord && p.channel >= 0 && p.channel < kChannels) ++presents[p.channel];
  std::vector<double> all;
  int totalSubmitted = 0, totalRefused = 0, totalPresents = 0;
  for (int c = 0; c < kChannels; ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    totalSubmitted += submitted[c];
    totalRefused += refused[c];
    totalPresents += presents[c];
  }
  const int minPresents = *std::min_element(presents.begin(), presents.end());

  // Children already waited for, such as the clip maker, are in this total, hence the baseline.
  before = CpuSeconds(RUSAGE_CHILDREN);
  std::vector<pid_t> children;
  // All are started before any is waited for, so they decode side by side; -re holds each to the
  // stream's own pace and the null output discards the pictures.
  for (int c = 0; c < kChannels; ++c)
    children.push_back(Spawn({"ffmpeg", "-loglevel", "error", "-threads", "1", "-re", "-t", std::to_string(seconds),
                              "-f", "h264", "-i", stream, "-f", "null", "-"}));
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    // A pid of -1 must not reach waitpid, which would then wait for any child and take another
    // one's status.
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  // Read after the wait loop, since a child's CPU time is added only once it has been waited for.
  const double reference = (CpuSeconds(RUSAGE_CHILDREN) - before) / seconds;

  printf("replay_render_bench: %d channels, 640x360 30 fps, canvas 1280x720 at 30 fps, %.1f s\n", kChannels, wall);
  printf("submitted per channel: %.2f frames/s (refused %d of %d)\n", double(totalSubmitted) / kChannels / wall,
         totalRefused, totalSubmitted);
  printf(
      "presented per channel: %.2f frames/s (lowest channel %.2f); compositor frames %u, lagged %u"
      " (at most 8 presents a composed frame)\n",
      double(totalPresents) / kChannels / wall, double(minPresents) / wall, composed, lagged);
  printf("submit latency: p50 %.2f ms, p95 %.2f ms\n", Percentile(all, 0.5), Percentile(all, 0.95));
  printf("CPU: process %.3f s/s (compositor idle %.3f), ffmpeg -threads 1 x%d %.3f s/s%s\n", ours, idle, kChannels,
         reference, failed ? " (some ffmpeg runs failed)" : "");
  // With the process at 1.5 s/s, idle at 0.3 and ffmpeg at 1.0, this prints 1.20 and 1.50. A
  // reference of zero prints 0.00 instead of dividing.
  printf("ratio (process - idle) / ffmpeg: %.2f  process / ffmpeg: %.2f  (goal <= 1.3)\n",
         reference > 0 ? (ours - idle) / reference : 0.0, reference > 0 ? ours / reference : 0.0);
  session.reset();
  std::filesystem::remove_all(folder);
  h::ExitNow(0);
}
