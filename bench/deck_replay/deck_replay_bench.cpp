// deck_replay_bench: a 1920x1080 25 fps H.264 recording (camera_sim --make-clip, key frames every
// 2 s) replayed from camera_sim's memory card at speed 1 through the playback device: download on
// channel 4, record cache, read loop, the compositor in this process. Prints, asserts nothing.
// Everything below runs twice, with the flat test picture and with the natural one (a camera's
// picture and bitrate), each against FFmpeg decoding that same picture. In the same run:
//   (a) station CPU from RecordPlay to "RecordFilePlayEnd_" against `ffmpeg -re` decoding the same
//       stream alone, taken in turns, R runs each; the ratio of the medians (and of the best), the
//       station's CPU split by thread kind (under Xvfb the software rasterizer stands in for the
//       GPU), and the station's CPU with nothing playing over the same length, for reference;
//   (b) RecordPlay of the cached recording from second 31 (one past a key frame; the middle of a
//       shorter clip) to the first shown picture, against FFmpeg's libraries opening the same
//       stream (as MP4), seeking and decoding to that second.
//
// Runs as root (a network namespace of its own) under an X display:
//   deck_replay_bench [--seconds S (default 60)] [--runs R (default 3)] [--size WxH (default 1920x1080)]
#include <QApplication>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "compositor_harness.h"
#include "compositor_textures.h"
#include "deck_harness.h"
#include "device/qel_device.h"
#include "engine_sims.h"
#include "scene/video_layout_manager.h"

namespace {

namespace fs = std::filesystem;

const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
const std::string kServerExe = TVV_BUILD_DIR "/p2p_server_sim";
const std::string kConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
const char* const kCameraId = "TEST-12345678-ASFNP";
const char* const kPassword = "pw-Live1";
constexpr int kWait = 60000;
std::FILE* g_out = stdout;

double CpuSeconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return CpuSeconds(u);
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// CPU seconds of this process's threads by kind: the software rasterizer's workers ("llvmpipe-N",
// the stand-in for a GPU), the compositor's graphics thread, and the sum of all of them (threads
// that ended are counted only in the process total).
struct ThreadCpu {
  double raster = 0, graphics = 0, all = 0;
};

ThreadCpu ThreadsNow() {
  ThreadCpu out;
  const double tick = double(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15: utime, stime
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    const double seconds = (utime + stime) / tick;
    out.all += seconds;
    if (name.rfind("llvmpipe", 0) == 0)
      out.raster += seconds;
    else if (name.rfind("libobs: graphic", 0) == 0)
      out.graphics += seconds;
  }
  return out;
}

// Starts `args` with its output dropped; the pid, or -1.
pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for `pid`; its CPU seconds (negative when it failed).
double Reap(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return CpuSeconds(u);
}

// Caches keep attributes ("user." values) that tmpfs may refuse: the folder is under the build tree.
std::string DiskTempDir() {
  const std::string base = std::string(TVV_BUILD_DIR) + "/tmp";
  fs::create_directories(base);
  std::string pattern = base + "/deck_replay_bench.XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

// FFmpeg's libraries: open the file, seek to the key frame at or before `second`, decode up to the
// first picture at `second`. Milliseconds, or -1.
double FfmpegSeekMs(const std::string& path, int second, int* decoded) {
  const double start = Now();
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1;
  double result = -1;
  const AVCodec* codec = nullptr;
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  *decoded = 0;
  const int index = avformat_find_stream_info(format, nullptr) < 0
                        ? -1
                        : av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index >= 0 && (ctx = avcodec_alloc_context3(codec)) &&
      avcodec_parameters_to_context(ctx, format->streams[index]->codecpar) >= 0 &&
      avcodec_open2(ctx, codec, nullptr) >= 0) {
    const AVRational base = format->streams[index]->time_base;
    const int64_t target = av_rescale_q(int64_t(second) * AV_TIME_BASE, AV_TIME_BASE_Q, base);
    bool done = av_seek_frame(format, index, target, AVSEEK_FLAG_BACKWARD) < 0;
    while (!done && av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == index && avcodec_send_packet(ctx, packet) >= 0)
        while (!done && avcodec_receive_frame(ctx, frame) >= 0) {
          ++*decoded;
          if (frame->best_effort_timestamp >= target) {
            result = (Now() - start) * 1000;
            done = true;
          }
        }
      av_packet_unref(packet);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
  return result;
}

// The device's lifecycle changes with their times.
struct Lifecycles {
  struct Change {
    uint64_t op;
    int lifecycle;
    double at;
  };
  std::mutex mutex;
  std::vector<Change> changes;

  double FirstAt(uint64_t op, int lifecycle) {
    std::lock_guard lock(mutex);
    for (const Change& c : changes)
      if (c.op == op && c.lifecycle == lifecycle) return c.at;
    return -1;
  }
};

struct Station {
  engine_sims::SimProcess server2, server3, camera;
  deck_harness::CameraLink link;
  std::shared_ptr<deck_player::QelDevice> device;
  std::unique_ptr<deck_harness::Front> front;
  deck_harness::EventLog events;
  Lifecycles lifecycles;

  // Runs `work` on the front's worker (where the plugin runs device calls) and waits for it.
  template <typename F>
  auto OnFront(F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto done = task.get_future();
    front->Post([&task] { task(); });
    compositor_harness::PumpUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                  kWait);
    return done.get();
  }

  int Play(int type, int64_t size, int second, const std::string& file, uint64_t op) {
    return OnFront(
        [&] { return device->RecordPlay(type, size, type == 0 ? 1 : 0, second, file, events.Callback(), op); });
  }

  void Quit(uint64_t op) {
    OnFront([&] {
      device->QuitRecordPlay(-1, false, op);
      return 0;
    });
  }

  // The camera's `card` command, sent again until it reached the station's connection.
  bool Card(const std::string& clip) {
    const std::string line = std::string("card ") + kCameraId + " " + clip;
    for (int attempt = 0; attempt < 200; ++attempt) {
      const size_t before = camera.events("command").size();
      if (!camera.command(line) ||
          !compositor_harness::PumpUntil([&] { return camera.events("command").size() > before; }, kWait))
        return false;
      if (camera.events("command").back().value("streams", -1) > 0) return true;
      compositor_harness::PumpUntil([] { return false; }, 50);
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, runs = 3;
  std::string size = "1920x1080";
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::clamp(std::atoi(argv[++i]), 4, 600);
    else if (!std::strcmp(argv[i], "--runs"))
      runs = std::clamp(std::atoi(argv[++i]), 1, 20);
    else if (!std::strcmp(argv[i], "--size"))
      size = argv[++i];
  }
  // Only the bench's lines on standard output.
  std::fflush(stdout);
  g_out = fdopen(dup(1), "w");
  setvbuf(g_out, nullptr, _IOLBF, 0);
  if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 1);

  const std::string folder = DiskTempDir();
  if (folder.empty()) {
    std::fprintf(stderr, "deck_replay_bench: no temporary folder\n");
    return 1;
  }
  // The same options give the same stream: once as a recording, once as Annex B for FFmpeg; for
  // each picture, the flat test picture and the natural one (tinted as the camera would).
  struct Clips {
    std::string picture, clip, annexB, mp4;
    int64_t clipSize = 0;
  };
  std::vector<Clips> pictures;
  for (const std::string picture : {"flat", "natural"}) {
    Clips c{picture, folder + "/" + picture + ".zr", folder + "/" + picture + ".h264", folder + "/" + picture + ".mp4"};
    std::vector<std::string> options = {"--video-codec", "h264", "--size",    size,
                                        "--fps",         "25",   "--seconds", std::to_string(seconds),
                                        "--picture",     picture};
    if (picture == "natural") options.insert(options.end(), {"--stamp", "--device-id", kCameraId});
    auto clipArgs = [&](const std::string& out) {
      std::vector<std::string> args = {kCameraExe, "--make-clip", out};
      args.insert(args.end(), options.begin(), options.end());
      return args;
    };
    std::vector<std::string> annexArgs = clipArgs(c.annexB);
    annexArgs.push_back("--annexb");
    const pid_t makeClip = Spawn(clipArgs(c.clip)), makeAnnexB = Spawn(annexArgs);
    const bool made =
        Reap(makeClip) >= 0 && Reap(makeAnnexB) >= 0 &&
        Reap(Spawn({"ffmpeg", "-loglevel", "error", "-framerate", "25", "-i", c.annexB, "-c", "copy", c.mp4})) >= 0;
    if (!made) {
      std::fprintf(stderr, "deck_replay_bench: the %s clips were not made\n", picture.c_str());
      fs::remove_all(folder);
      return 1;
    }
    c.clipSize = int64_t(fs::file_size(c.clip));
    pictures.push_back(c);
  }
  const int seekSecond = seconds > 34 ? 31 : (seconds / 2) | 1;

  if (!engine_sims::enterPrivateNetwork()) {
    std::fprintf(stderr, "deck_replay_bench: needs root (a network namespace of its own)\n");
    fs::remove_all(folder);
    return 2;
  }
  fs::create_directories(folder + "/config");
  setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  QApplication app(argc, argv);
  compositor_harness::InstallLogCapture();
  deck_harness::Wall wall;
  if (!wall.Start(1)) {
    std::fprintf(stderr, "deck_replay_bench: the compositor did not start\n");
    fs::remove_all(folder);
    return 1;
  }
  Station st;
  if (!engine_sims::startServer(st.server2, kServerExe, kConfig, "127.0.0.2") ||
      !engine_sims::startServer(st.server3, kServerExe, kConfig, "127.0.0.3") ||
      !engine_sims::startCamera(st.camera, kCameraExe, kConfig, {{kCameraId, kPassword}}) ||
      !compositor_harness::PumpUntil(
          [&] { return !st.server2.events("register").empty() && !st.server3.events("register").empty(); }, kWait) ||
      !st.link.ConnectEngine(kCameraId, kConfig, kPassword)) {
    std::fprintf(stderr, "deck_replay_bench: the camera was not reached: %s\n", st.link.error().c_str());
    fs::remove_all(folder);
    return 1;
  }
  deck_player::VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "bench"}});
  const std::string user = deck_player::VideoLayoutManager::GetInstance()->UserFolder();
  st.device = std::make_shared<deck_player::QelDevice>(st.link.Handle());
  st.device->UpdateDeviceInfo({{"id", kCameraId}});
  st.device->SetPlaybackStateObserver([&st](const deck_player::PlaybackStateSnapshot& s) {
    std::lock_guard lock(st.lifecycles.mutex);
    st.lifecycles.changes.push_back({s.operationId, s.lifecycle, Now()});
  });
  st.front = std::make_unique<deck_harness::Front>(st.device);
  auto cachePath = [&](const std::string& file) {
    return user + "/RecordPlayVideos/" + kCameraId + "/" + file.substr(0, 8) + "/" + file + ".zr";
  };

  // The station with nothing playing, over the length of one replay.
  const ThreadCpu idle0 = ThreadsNow();
  const double idleCpu0 = SelfCpu(), idleAt = Now();
  compositor_harness::PumpUntil([&] { return Now() - idleAt >= seconds; }, (seconds + 1) * 1000);
  const double idleSpan = Now() - idleAt;
  const double idleCores = (SelfCpu() - idleCpu0) / idleSpan;
  const ThreadCpu idle1 = ThreadsNow();
  const double idleRaster = (idle1.raster - idle0.raster) / idleSpan;
  const double idleGraphics = (idle1.graphics - idle0.graphics) / idleSpan;

  std::fprintf(g_out, "deck_replay: %s 25 fps H.264, %d s, card replay at speed 1, %d runs\n", size.c_str(), seconds,
               runs);
  std::fprintf(g_out, "  station with nothing playing: %.2f cores (software rasterizer %.2f, graphics thread %.2f)\n",
               idleCores, idleRaster, idleGraphics);
  uint64_t op = 100;
  for (size_t p = 0; p < pictures.size(); ++p) {
    const std::string& clip = pictures[p].clip;
    const std::string& mp4 = pictures[p].mp4;
    const int64_t clipSize = pictures[p].clipSize;
    // (a) in turns: ffmpeg alone, then the station's replay of a file not cached yet.
    std::vector<double> refCpu, refWall, stationCpu, stationWall, okMs, rasterCpu, graphicsCpu, restCpu;
    const std::string day = "2024010" + std::to_string(2 + p);
    const std::string first = day + "_120000.avi";
    for (int run = 0; run < runs; ++run) {
      const double refAt = Now();
      const double ref =
          Reap(Spawn({"ffmpeg", "-loglevel", "error", "-re", "-i", mp4, "-map", "0:v", "-f", "null", "-"}));
      if (ref >= 0) {
        refCpu.push_back(ref);
        refWall.push_back(Now() - refAt);
      }

      char file[32];
      std::snprintf(file, sizeof file, "%s_12%02d00.avi", day.c_str(), run);
      st.events.Clear();
      ++op;
      const ThreadCpu threads0 = ThreadsNow();
      const double cpu0 = SelfCpu(), at = Now();
      const int result = st.Play(0, clipSize, 0, file, op);
      const bool sent = result == 0 && st.Card(clip);
      const bool shown = sent && st.events.WaitFor("RecordPlayOK", 1, kWait);
      const bool ended =
          shown && st.events.WaitFor(std::string("RecordFilePlayEnd_") + file, 1, kWait + seconds * 3000);
      const double cpu = SelfCpu() - cpu0, wall_ = Now() - at;
      const ThreadCpu threads1 = ThreadsNow();
      if (!ended) {
        std::fprintf(g_out, "run %d: the replay did not end (RecordPlay %d, card sent %d, shown %d)\n", run, result,
                     sent, shown);
      } else {
        stationCpu.push_back(cpu);
        rasterCpu.push_back(threads1.raster - threads0.raster);
        graphicsCpu.push_back(threads1.graphics - threads0.graphics);
        restCpu.push_back(cpu - rasterCpu.back() - graphicsCpu.back());
        stationWall.push_back(wall_);
        okMs.push_back(double(st.events.Named("RecordPlayOK").front().steadyMs) - at * 1000);
      }
      std::fprintf(g_out, "run %d: ffmpeg %.2f s CPU over %.2f s; station %.2f s CPU over %.2f s\n", run, ref,
                   refWall.empty() ? 0.0 : refWall.back(), cpu, wall_);
      st.Quit(op);
      if (run > 0) fs::remove(cachePath(file));  // the first stays for the seeks
    }

    // (b) the cached first file from second seekSecond, and FFmpeg's seek in turns.
    std::vector<double> seekMs, ffmpegSeekMs;
    int shownNumber = -1, ffmpegDecoded = 0;
    if (fs::exists(cachePath(first))) {
      for (int run = 0; run < runs; ++run) {
        const double ms = FfmpegSeekMs(mp4, seekSecond, &ffmpegDecoded);
        if (ms >= 0) ffmpegSeekMs.push_back(ms);

        ++op;
        st.events.Clear();
        const double at = Now();
        const int result = st.Play(2, 0, seekSecond, first, op);
        if (result == 0 && compositor_harness::PumpUntil(
                               [&] { return st.lifecycles.FirstAt(op, deck_player::kLifecyclePlaying) > 0; }, kWait)) {
          seekMs.push_back((st.lifecycles.FirstAt(op, deck_player::kLifecyclePlaying) - at) * 1000);
          compositor_harness::PumpUntil(
              [&] {
                // Black (the loading picture) reads as 0 until the first picture is presented.
                shownNumber = deck_harness::ReadFrameNumber(deck_harness::SlotPixels(*st.device, 1, 0));
                return shownNumber > 0;
              },
              5000);
        } else {
          std::fprintf(g_out, "seek %d: no picture shown (RecordPlay %d)\n", run, result);
        }
        st.Quit(op);
      }
    } else {
      std::fprintf(g_out, "the first replay left no cache: no seeks\n");
    }

    std::fprintf(g_out, "%s picture (%.2f Mbit/s), each against FFmpeg decoding the same picture:\n",
                 pictures[p].picture.c_str(), double(clipSize) * 8 / seconds / 1e6);
    std::fprintf(g_out, "(a) station: median %.2f s CPU (best %.2f) over %.2f s; call to RecordPlayOK %.0f ms\n",
                 Median(stationCpu), Least(stationCpu), Median(stationWall), Median(okMs));
    std::fprintf(g_out, "    ffmpeg -re, same stream: median %.2f s CPU (best %.2f) over %.2f s\n", Median(refCpu),
                 Least(refCpu), Median(refWall));
    std::fprintf(g_out,
                 "    medians of its parts: software rasterizer %.2f s, graphics thread %.2f s, the rest "
                 "(decode, device, P2P, UI) %.2f s\n",
                 Median(rasterCpu), Median(graphicsCpu), Median(restCpu));
    const double idleShare = idleCores * Median(stationWall);
    std::fprintf(g_out, "    CPU ratio station / ffmpeg: %.2f (best to best %.2f); less the idle station: %.2f\n",
                 Median(refCpu) > 0 ? Median(stationCpu) / Median(refCpu) : 0.0,
                 Least(refCpu) > 0 ? Least(stationCpu) / Least(refCpu) : 0.0,
                 Median(refCpu) > 0 ? (Median(stationCpu) - idleShare) / Median(refCpu) : 0.0);
    std::fprintf(g_out,
                 "(b) cached replay from second %d to the first shown picture: median %.0f ms (best %.0f), "
                 "picture %d\n",
                 seekSecond, Median(seekMs), Least(seekMs), shownNumber);
    std::fprintf(g_out,
                 "    FFmpeg open, seek and decode to second %d: median %.0f ms (best %.0f), %d pictures decoded\n",
                 seekSecond, Median(ffmpegSeekMs), Least(ffmpegSeekMs), ffmpegDecoded);
    std::fprintf(g_out, "    ratio %.2f\n", Median(ffmpegSeekMs) > 0 ? Median(seekMs) / Median(ffmpegSeekMs) : 0.0);
    std::fflush(g_out);
  }

  st.front.reset();
  st.device.reset();
  st.link.Close();
  // No destructors run past ExitNow: the simulators and their logs go first.
  for (engine_sims::SimProcess* sim : {&st.camera, &st.server2, &st.server3}) {
    sim->terminate();
    std::remove(sim->logPath().c_str());
  }
  fs::remove_all(folder);
  compositor_harness::ExitNow(0);
}
