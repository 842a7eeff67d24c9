// Splits a packed two-sensor recording (1280x1440, the upper half sensor 0, the lower half sensor 1;
// camera_sim --make-clip, 60 s at 15 fps by default) with RepackDualSensorFrames, and has `ffmpeg`
// do the same work on the same H.264 stream in the same run: one decode, two 1280x720 crops and two
// libx264 ultrafast/zerolatency encodes, one thread each as the repack uses. Each is measured in a
// child process of its own (wall time and CPU time from its rusage), the two alternating, best of
// RUNS; prints the times and their ratios. Asserts nothing.
//   build/dual_sensor_bench [SECONDS] [RUNS]
//   build/dual_sensor_bench --repack SOURCE TARGET   (the measured child)
#include "device/dual_sensor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";

// Both fields stay at -1 unless the child ran and exited with status 0, so a negative wall marks a
// failed run. Best and the final check in main rely on that.
struct Run {
  double wall = -1;
  double cpu = -1;
};

// Runs a program with its output thrown away; its wall time and CPU time.
Run Measure(const std::vector<std::string>& args) {
  // These pointers borrow the strings in args, which outlive the call, and the list must end with
  // a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The redirections apply to the child alone, so the parent can go on printing its own results.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so the wall time includes process start-up for both
  // contenders alike.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // A name without a slash is looked up in PATH, which is how "ffmpeg" is found; the other two
  // programs are given as paths.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Run run;
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  // wait4 returns the usage of this one child, where getrusage(RUSAGE_CHILDREN) would add up all
  // children waited for so far. Death by a signal or a non-zero exit status leaves the run at -1.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // User and system time are summed: 3 s + 1 s and 250000 us + 500000 us give 4.75 s.
  run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

// Each field takes its own minimum, so the wall and CPU time may come from different runs: {4.0,
// 3.9} and {4.2, 3.7} give {4.0, 3.7}. A failed or still empty side gives way to the other, which
// lets main start from a default Run.
Run Best(const Run& a, const Run& b) {
  if (a.wall < 0) return b;
  if (b.wall < 0) return a;
  return Run{std::min(a.wall, b.wall), std::min(a.cpu, b.cpu)};
}

}  // namespace

int main(int argc, char** argv) {
  // The exit status is what Measure sees of this mode. The error text shows only when the mode is
  // started by hand, since Measure sends the child's stderr to /dev/null.
  if (argc == 4 && !std::strcmp(argv[1], "--repack")) {
    std::string error;
    if (deck_player::RepackDualSensorFrames(argv[2], argv[3], error)) return 0;
    std::fprintf(stderr, "dual_sensor_bench: %s\n", error.c_str());
    return 1;
  }
  // atoi gives 0 for text that is not a number, and the clamp then turns that into 1 rather than
  // the default.
  const int seconds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 3600) : 60;
  const int runs = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 20) : 2;
  // The process id keeps the directories of benches running side by side apart.
  const fs::path dir = fs::temp_directory_path() / ("dual_sensor_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string packed = (dir / "packed.zr").string(), stream = (dir / "packed.h264").string();
  // The empty third entry is the slot for the output path, which make fills in its own copy.
  const std::vector<std::string> clip = {
      kCameraExe, "--make-clip", "",          "--video-codec",        "h264", "--size", "1280x1440",
      "--fps",    "15",          "--seconds", std::to_string(seconds)};
  auto make = [&](const std::string& out, bool annexb) {
    std::vector<std::string> args = clip;
    args[2] = out;
    if (annexb) args.push_back("--annexb");
    return Measure(args).wall >= 0;
  };
  // The packed file feeds the repack and the Annex B stream feeds ffmpeg's raw h264 reader; apart
  // from the path and --annexb, both are made with the same arguments.
  if (!make(packed, false) || !make(stream, true)) {
    std::fprintf(stderr, "dual_sensor_bench: camera_sim could not make the clips\n");
    fs::remove_all(dir);
    return 1;
  }
  // The resolved link names this very binary whatever argv[0] or the working directory was, so the
  // child runs the same build.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string split = (dir / "split.zr").string();
  // The -threads before -i limits the decoder, and the one after each -map limits that output's
  // encoder. -y is needed from the second run on, when the outputs already exist and -nostdin
  // rules out a prompt.
  const std::vector<std::string> ffmpeg = {"ffmpeg",
                                           "-y",
                                           "-nostdin",
                                           "-threads",
                                           "1",
                                           "-f",
                                           "h264",
                                           "-i",
                                           stream,
                                           "-filter_threads",
                                           "1",
                                           "-filter_complex",
                                           "[0:v]split[a][b];[a]crop=1280:720:0:0[top];[b]crop=1280:720:0:720[bottom]",
                                           "-map",
                                           "[top]",
                                           "-c:v",
                                           "libx264",
                                           "-preset",
                                           "ultrafast",
                                           "-tune",
                                           "zerolatency",
                                           "-threads",
                                           "1",
                                           "-f",
                                           "h264",
                                           (dir / "top.h264").string(),
                                           "-map",
                                           "[bottom]",
                                           "-c:v",
                                           "libx264",
                                           "-preset",
                                           "ultrafast",
                                           "-tune",
                                           "zerolatency",
                                           "-threads",
                                           "1",
                                           "-f",
                                           "h264",
                                           (dir / "bottom.h264").string()};
  Run repack, reference;
  for (int i = 0; i < runs; ++i) {
    repack = Best(repack, Measure({self, "--repack", packed, split}));
    reference = Best(reference, Measure(ffmpeg));
  }
  const bool ok = repack.wall > 0 && reference.wall > 0;
  std::printf("packed 1280x1440, %d s at 15 fps (%ju bytes), best of %d\n", seconds, uintmax_t(fs::file_size(packed)),
              runs);
  // After a failed repack the split file may be missing, and this form of file_size would throw,
  // so existence is tested first.
  std::printf("RepackDualSensorFrames  wall %.2f s  CPU %.2f s  (split file %ju bytes)\n", repack.wall, repack.cpu,
              uintmax_t(fs::exists(split) ? fs::file_size(split) : 0));
  std::printf("ffmpeg -threads 1       wall %.2f s  CPU %.2f s\n", reference.wall, reference.cpu);
  if (ok)
    std::printf("ratio  wall %.2fx  CPU %.2fx\n", repack.wall / reference.wall, repack.cpu / reference.cpu);
  else
    std::printf("a run failed: no ratio\n");
  // The directory goes only after the sizes have been printed, as they are read from the files in
  // it.
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
