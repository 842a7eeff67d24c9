// deck_live_bench: N cameras (640x360) live on an 8x8 wall through the playback device, in this
// process with the compositor and a toolkit engine pulling the wall texture at 30 fps. Prints,
// asserts nothing. In the same run:
//   (a) station CPU over S seconds against `ffmpeg -threads 1` decoding the same stream
//       (camera_sim --make-clip) alone, times N (goal: at most 1.3x); frames composed and lagged;
//       (a) and (b) run twice, with the flat test picture and then with N other cameras showing
//       the natural one (a camera's picture and bitrate), each against FFmpeg decoding that
//       picture, with camera_sim's own CPU per natural camera beside FFmpeg's decode;
//   (b) glass to glass for camera 0: camera_sim's `video_frame` time to its number being readable
//       in the wall texture, p50/p95, beside FFmpeg's decode time of the same frames (goal: p50
//       under 100 ms);
//   (c) 20 SnapshotOriginalSize of a live 1280x720 tile, call to finished JPEG (goal: p50 under
//       200 ms);
//   (d) LivePlay to "LivePlayOK" for 16 devices started together (the device's share of the 3 s
//       from sign-in to 16 live tiles);
//   (e) with --record: station CPU with every camera recording (SwitchRecordLive) against the same
//       wall without recording, windows of S seconds taken off, on, off, on (ratio of the sums).
//
// Runs as root (a network namespace of its own) under an X display:
//   deck_live_bench [--cameras N] [--seconds S] [--fps N] [--canvas WxH (default 640x360)] [--record]
#include <QApplication>

#include <obs.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "compositor_textures.h"
#include "deck_harness.h"
#include "device/qel_device.h"
#include "engine_sims.h"
#include "p2p/p2p_config.h"
#include "p2p/qv_p2p/qv_cipher.h"
#include "scene/video_layout_manager.h"
#include "sim_signal.h"

namespace {

namespace fs = std::filesystem;
using deck_harness::Image;

const std::string kConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
const std::string kServerExe = TVV_BUILD_DIR "/p2p_server_sim";
const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
const char* const kPassword = "bench-pw";
std::FILE* g_out = stdout;

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

bool Run(std::vector<std::string> args) {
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
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string DeviceId(const sim::Deployment& deployment, unsigned number) {
  char first[16];
  std::snprintf(first, sizeof first, "TEST%08u", 50000000u + number);
  char code[6] = {};
  qv_did_code(deployment.km, deployment.key.app, first, code);
  return std::string("TEST-") + (first + 4) + "-" + code;
}

// (a) reference and (b) decode times: the same 640x360 stream as an Annex B clip, of the flat
// picture or of the natural one as `device` streams it.
struct Reference {
  double cpuPerStreamSecond = -1;
  std::vector<double> decodeMs;
};

Reference MakeReference(int seconds, int fps, const std::string& device = "") {
  Reference ref;
  const std::string clip = engine_sims::tempFile("deck_bench_clip") + ".h264";
  std::vector<std::string> args = {
      kCameraExe, "--make-clip",       clip,        "--video-codec",         "h264",    "--size", "640x360",
      "--fps",    std::to_string(fps), "--seconds", std::to_string(seconds), "--annexb"};
  if (!device.empty()) args.insert(args.end(), {"--picture", "natural", "--stamp", "--device-id", device});
  if (!Run(args)) return ref;
  const double before = CpuSeconds(RUSAGE_CHILDREN);
  if (Run({"ffmpeg", "-threads", "1", "-f", "h264", "-i", clip, "-f", "null", "-"}))
    ref.cpuPerStreamSecond = (CpuSeconds(RUSAGE_CHILDREN) - before) / seconds;
  // The decode time of each frame, one thread, as the station's sources decode.
  const std::vector<compositor_harness::AccessUnit> units = compositor_harness::ReadH264File(clip);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(ctx, codec, nullptr) >= 0) {
    for (const auto& unit : units) {
      std::vector<uint8_t> bytes = unit.bytes;
      bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      packet->data = bytes.data();
      packet->size = int(unit.bytes.size());
      const auto t0 = std::chrono::steady_clock::now();
      if (avcodec_send_packet(ctx, packet) >= 0)
        while (avcodec_receive_frame(ctx, frame) >= 0) {
        }
      ref.decodeMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  packet->data = nullptr;
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  fs::remove(clip);
  return ref;
}

struct Camera {
  std::string id;
  deck_harness::CameraLink link;
  std::shared_ptr<deck_player::QelDevice> device;
  std::unique_ptr<deck_harness::Front> front;
  deck_harness::EventLog events;
  int64_t askedMs = 0;
};

bool Open(Camera& c, int substream) {
  if (!c.link.ConnectEngine(c.id, kConfig, kPassword) || !c.link.RequestLive(substream)) return false;
  c.device = std::make_shared<deck_player::QelDevice>(c.link.Handle());
  c.device->UpdateDeviceInfo({{"id", c.id}});
  c.front = std::make_unique<deck_harness::Front>(c.device);
  return true;
}

void Start(Camera& c, int position) {
  c.askedMs = deck_harness::SteadyMs();
  c.front->LivePlay({position}, -1, c.events.Callback());
}

// Every connected camera live, then every tile past its first key frame.
void WaitAllLive(const std::vector<std::unique_ptr<Camera>>& cameras) {
  compositor_harness::PumpUntil(
      [&] {
        for (auto& c : cameras)
          if (c->device && !c->events.Count("LivePlayOK")) return false;
        return true;
      },
      20000);
  compositor_harness::PumpEvents(2000);
}

// (a) and (b) over one window of `seconds`, the UI pulling the wall at 30 fps.
struct Window {
  double cpu = 0;     // the station's
  double simCpu = 0;  // camera_sim's (every camera of the wall)
  uint64_t composed = 0, lagged = 0, pulls = 0;
  std::vector<double> glass;
};

Window Measure(deck_harness::Wall& wall, const Camera& first, const engine_sims::SimProcess& sims, int seconds,
               int fps) {
  Window w;
  const uint64_t totalBefore = obs_get_total_frames(), laggedBefore = obs_get_lagged_frames();
  const double cpu0 = CpuSeconds(RUSAGE_SELF), sim0 = sims.cpuSeconds();
  const int64_t fromMs = deck_harness::NowMs();
  std::map<int, int64_t> seen;  // picture number of cell 0 -> first time readable
  const int64_t until = deck_harness::SteadyMs() + int64_t(seconds) * 1000;
  int64_t next = deck_harness::SteadyMs();
  while (deck_harness::SteadyMs() < until) {
    const Image picture = wall.Pull();
    ++w.pulls;
    const Image cell = wall.Cell(picture, 0);
    const int number = deck_harness::ReadFrameNumber(cell);
    if (number >= 0 && !seen.count(number)) seen[number] = deck_harness::NowMs();
    next += 1000 / 30;
    compositor_harness::PumpUntil([&] { return deck_harness::SteadyMs() >= next; }, 1000);
  }
  w.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  w.simCpu = sims.cpuSeconds() - sim0;
  w.composed = obs_get_total_frames() - totalBefore;
  w.lagged = obs_get_lagged_frames() - laggedBefore;

  // camera_sim's send times of the first camera in the window; its picture number is the loop index.
  const int loop = 4 * fps;
  std::map<int, std::vector<int64_t>> sent;  // picture number -> send times
  for (const auto& line : sims.events("video_frame"))
    if (line.value("device", "") == first.id && line.value("tm", int64_t(0)) >= fromMs - 1000)
      sent[int(line.value("frame_no", 0) % loop)].push_back(line.value("tm", int64_t(0)));
  for (const auto& [number, at] : seen) {
    const auto it = sent.find(number);
    if (it == sent.end()) continue;
    int64_t best = -1;  // the latest send before it was seen
    for (int64_t t : it->second)
      if (t <= at) best = std::max(best, t);
    if (best >= 0) w.glass.push_back(double(at - best));
  }
  return w;
}

void PrintWindow(const char* picture, const Window& w, const Reference& reference, int opened, int seconds) {
  const double streamSeconds = double(seconds) * opened;
  const double perStream = streamSeconds > 0 ? w.cpu / streamSeconds : 0;
  std::fprintf(g_out, "%s picture, against ffmpeg decoding the same %s picture:\n", picture, picture);
  std::fprintf(g_out,
               "(a) station      %.2f cores = %.5f CPU s per stream-second\n"
               "    ffmpeg -threads 1 %.5f CPU s per stream-second, x%d = %.2f cores\n"
               "    ratio %.2fx (goal at most 1.3x); frames composed %llu, lagged %llu; wall pulls %llu\n",
               w.cpu / seconds, perStream, reference.cpuPerStreamSecond, opened, reference.cpuPerStreamSecond * opened,
               reference.cpuPerStreamSecond > 0 ? perStream / reference.cpuPerStreamSecond : 0.0,
               (unsigned long long)w.composed, (unsigned long long)w.lagged, (unsigned long long)w.pulls);
  std::fprintf(g_out,
               "(b) glass to glass (%zu frames): p50 %.0f ms, p95 %.0f ms (goal p50 under 100 ms); "
               "ffmpeg decode of a frame: p50 %.2f ms, p95 %.2f ms\n",
               w.glass.size(), Percentile(w.glass, 0.5), Percentile(w.glass, 0.95), Percentile(reference.decodeMs, 0.5),
               Percentile(reference.decodeMs, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  int cameras = 64, seconds = 30, fps = 30;
  bool record = false;
  std::string canvas = "640x360";  // software GL (Xvfb) cannot compose 1080p at 30 fps
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--record")) {
      record = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* value = argv[++i];
    if (!std::strcmp(argv[i - 1], "--canvas")) canvas = value;
    if (!std::strcmp(argv[i - 1], "--cameras")) cameras = std::clamp(std::atoi(value), 1, 64);
    if (!std::strcmp(argv[i - 1], "--seconds")) seconds = std::clamp(std::atoi(value), 1, 600);
    if (!std::strcmp(argv[i - 1], "--fps")) fps = std::clamp(std::atoi(value), 1, 60);
  }
  // Only the bench's lines on standard output; libobs's own go to standard error.
  std::fflush(stdout);
  g_out = fdopen(dup(1), "w");
  setvbuf(g_out, nullptr, _IOLBF, 0);
  if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 1);
  if (!engine_sims::enterPrivateNetwork()) {
    std::fprintf(stderr, "deck_live_bench: needs root (a network namespace of its own)\n");
    return 2;
  }
  sim::Deployment deployment;
  std::string error;
  if (!sim::loadDeployment(kConfig, deployment, error)) {
    std::fprintf(stderr, "deck_live_bench: %s\n", error.c_str());
    return 1;
  }
  p2p_config_load_text("direct_prefix = DSKT\nengine_prefixes = TEST\nfallback_user = admin\n");
  QApplication app(argc, argv);
  setenv("TVV_COMPOSITOR_CANVAS", canvas.c_str(), 1);
  deck_harness::Wall wall;
  if (!wall.Start(11, 64)) {
    std::fprintf(stderr, "deck_live_bench: the compositor did not start\n");
    return 1;
  }
  const Reference reference = MakeReference(seconds, fps);

  engine_sims::SimProcess server2, server3, sims, big, naturalSims;
  std::vector<std::unique_ptr<Camera>> wallCameras;
  std::vector<std::pair<std::string, std::string>> devices;
  for (int i = 0; i < cameras; ++i) {
    wallCameras.push_back(std::make_unique<Camera>());
    wallCameras.back()->id = DeviceId(deployment, unsigned(i));
    devices.emplace_back(wallCameras.back()->id, kPassword);
  }
  const std::string bigId = DeviceId(deployment, 999);
  if (!engine_sims::startServer(server2, kServerExe, kConfig, "127.0.0.2") ||
      !engine_sims::startServer(server3, kServerExe, kConfig, "127.0.0.3") ||
      !engine_sims::startCamera(sims, kCameraExe, kConfig, devices,
                                {"--video-size", "640x360", "--video-fps", std::to_string(fps)}) ||
      !engine_sims::startCamera(big, kCameraExe, kConfig, {{bigId, kPassword}},
                                {"--video-size", "1280x720", "--video-fps", std::to_string(fps)})) {
    std::fprintf(stderr, "deck_live_bench: the simulators did not start\n");
    return 1;
  }
  compositor_harness::PumpUntil([&] { return server2.events("register").size() >= size_t(cameras + 1); }, 20000);

  // (d) 16 cameras started together.
  const int together = std::min(cameras, 16);
  int opened = 0;
  for (int i = 0; i < cameras; ++i) opened += Open(*wallCameras[size_t(i)], 4) ? 1 : 0;
  for (int i = 0; i < together; ++i)
    if (wallCameras[size_t(i)]->device) Start(*wallCameras[size_t(i)], i);
  compositor_harness::PumpUntil(
      [&] {
        for (int i = 0; i < together; ++i)
          if (wallCameras[size_t(i)]->device && !wallCameras[size_t(i)]->events.Count("LivePlayOK")) return false;
        return true;
      },
      20000);
  std::vector<double> startMs;
  for (int i = 0; i < together; ++i) {
    const auto ok = wallCameras[size_t(i)]->events.Named("LivePlayOK");
    if (!ok.empty()) startMs.push_back(double(ok[0].steadyMs - wallCameras[size_t(i)]->askedMs));
  }
  for (int i = together; i < cameras; ++i)
    if (wallCameras[size_t(i)]->device) Start(*wallCameras[size_t(i)], i);
  WaitAllLive(wallCameras);

  // (a) and (b): the window, the UI pulling the wall at 30 fps.
  const Window flat = Measure(wall, *wallCameras[0], sims, seconds, fps);

  // (e) recording on against off, the wall pulled at 30 fps as above; recordings go to a user
  // folder of the bench's own, removed afterwards.
  double recordOffCpu = 0, recordOnCpu = 0;
  size_t recordFiles = 0;
  if (record) {
    const std::string config = engine_sims::tempFile("deck_bench_user") + ".d";
    fs::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    deck_player::VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "bench"}});
    auto window = [&] {
      const double before = CpuSeconds(RUSAGE_SELF);
      const int64_t end = deck_harness::SteadyMs() + int64_t(seconds) * 1000;
      int64_t tick = deck_harness::SteadyMs();
      while (deck_harness::SteadyMs() < end) {
        wall.Pull();
        tick += 1000 / 30;
        compositor_harness::PumpUntil([&] { return deck_harness::SteadyMs() >= tick; }, 1000);
      }
      return CpuSeconds(RUSAGE_SELF) - before;
    };
    auto switchAll = [&](int64_t on) {
      for (auto& c : wallCameras)
        if (c->device) c->device->SwitchRecordLive(on, 60);
      compositor_harness::PumpEvents(1500);  // files opened (or closed) at the next key frame
    };
    for (int round = 0; round < 2; ++round) {
      recordOffCpu += window();
      switchAll(1);
      recordOnCpu += window();
      switchAll(0);
    }
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(config, ec))
      if (entry.is_regular_file()) ++recordFiles;
    fs::remove_all(config, ec);
  }

  // (c) a 1280x720 tile at the last position, 20 snapshots at the stream's size.
  std::vector<double> snapshotMs;
  Camera bigCamera;
  bigCamera.id = bigId;
  const int bigPosition = std::min(cameras, 63);
  if (bigPosition < cameras && wallCameras[size_t(bigPosition)]->front)
    wallCameras[size_t(bigPosition)]->front->QuitLivePlay(-1, 0).wait();  // its tile is needed
  if (Open(bigCamera, 2)) {
    Start(bigCamera, bigPosition);
    bigCamera.events.WaitFor("LivePlayOK", 1, 20000);
    const std::string dir = engine_sims::tempFile("deck_bench_shots") + ".d";
    fs::create_directories(dir);
    for (int i = 0; i < 20; ++i) {
      const std::string path = dir + "/shot" + std::to_string(i) + ".jpg";
      const int64_t t0 = deck_harness::SteadyMs();
      if (!bigCamera.device->SnapshotOriginalSize(0, 0, path, 1.0)) continue;
      if (compositor_harness::PumpUntil([&] { return fs::exists(path); }, 5000))
        snapshotMs.push_back(double(deck_harness::SteadyMs() - t0));
    }
    fs::remove_all(dir);
  }

  // (a) and (b) again with the natural picture: the wall's cameras leave, as many natural ones
  // (a process of their own) take their tiles.
  for (auto& c : wallCameras)
    if (c->front) c->front->QuitLivePlay(-1, 0).wait();
  if (bigCamera.front) bigCamera.front->QuitLivePlay(-1, 0).wait();
  std::vector<std::unique_ptr<Camera>> naturalCameras;
  std::vector<std::pair<std::string, std::string>> naturalDevices;
  for (int i = 0; i < cameras; ++i) {
    naturalCameras.push_back(std::make_unique<Camera>());
    naturalCameras.back()->id = DeviceId(deployment, unsigned(500 + i));
    naturalDevices.emplace_back(naturalCameras.back()->id, kPassword);
  }
  const Reference naturalReference = MakeReference(seconds, fps, naturalCameras[0]->id);
  const size_t registered = server2.events("register").size();
  const double naturalStart = double(deck_harness::SteadyMs()) / 1000;
  int naturalOpened = 0;
  Window natural;
  double naturalSimLife = 0, naturalLifeSeconds = 0;
  if (engine_sims::startCamera(
          naturalSims, kCameraExe, kConfig, naturalDevices,
          {"--video-size", "640x360", "--video-fps", std::to_string(fps), "--picture", "natural", "--stamp"}) &&
      compositor_harness::PumpUntil([&] { return server2.events("register").size() >= registered + size_t(cameras); },
                                    20000)) {
    for (int i = 0; i < cameras; ++i) naturalOpened += Open(*naturalCameras[size_t(i)], 4) ? 1 : 0;
    for (int i = 0; i < cameras; ++i)
      if (naturalCameras[size_t(i)]->device) Start(*naturalCameras[size_t(i)], i);
    WaitAllLive(naturalCameras);
    natural = Measure(wall, *naturalCameras[0], naturalSims, seconds, fps);
    naturalSimLife = naturalSims.cpuSeconds();
    naturalLifeSeconds = double(deck_harness::SteadyMs()) / 1000 - naturalStart;
  } else {
    std::fprintf(g_out, "the natural cameras did not start\n");
  }

  std::fprintf(g_out, "cameras %d on an 8x8 wall (%d connected, %d natural), %d fps, %d s\n", cameras, opened,
               naturalOpened, fps, seconds);
  PrintWindow("flat", flat, reference, opened, seconds);
  PrintWindow("natural", natural, naturalReference, naturalOpened, seconds);
  // The simulator's own cost per camera, against FFmpeg decoding that camera's stream as long.
  if (naturalOpened > 0 && naturalReference.cpuPerStreamSecond > 0) {
    const double perCameraWindow = natural.simCpu / naturalOpened, perCameraLife = naturalSimLife / naturalOpened;
    std::fprintf(g_out,
                 "    camera_sim (natural) per camera: %.5f CPU s per stream-second in the window (%.3f of "
                 "ffmpeg's decode); %.2f CPU s over its %.0f s life, coding included (%.3f of ffmpeg decoding "
                 "as long)\n",
                 perCameraWindow / seconds, perCameraWindow / seconds / naturalReference.cpuPerStreamSecond,
                 perCameraLife, naturalLifeSeconds,
                 perCameraLife / (naturalReference.cpuPerStreamSecond * naturalLifeSeconds));
  }
  std::fprintf(g_out,
               "(c) original-size snapshot of 1280x720 (%zu of 20): p50 %.0f ms, max %.0f ms (goal p50 under 200 ms)\n",
               snapshotMs.size(), Percentile(snapshotMs, 0.5), Percentile(snapshotMs, 1.0));
  std::fprintf(g_out, "(d) LivePlay to LivePlayOK, %d together (%zu came): p50 %.0f ms, max %.0f ms\n", together,
               startMs.size(), Percentile(startMs, 0.5), Percentile(startMs, 1.0));
  if (record)
    std::fprintf(g_out, "(e) recording all %d: %.2f cores on, %.2f cores off, ratio %.2fx (%zu files written)\n",
                 opened, recordOnCpu / (2.0 * seconds), recordOffCpu / (2.0 * seconds),
                 recordOffCpu > 0 ? recordOnCpu / recordOffCpu : 0.0, recordFiles);
  std::fflush(g_out);
  // Stop every camera through the front, then leave without static destructors (libobs threads).
  for (auto& c : naturalCameras)
    if (c->front) c->front->QuitLivePlay(-1, 0).wait();
  // The simulators go first: leaving without destructors would leave them running.
  for (engine_sims::SimProcess* sim : {&sims, &big, &naturalSims, &server2, &server3}) sim->kill();
  compositor_harness::ExitNow(0);
}
