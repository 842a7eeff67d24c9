// live_source_bench: N cameras streaming 640x360 H.264 at 30 fps plus G.711 into N pull-mode live
// sources in this process, a reader thread each. In the same run:
//   (a) CPU per stream-second of the sources (this process while only they run),
//   (b) the same streams read by plain client_read loops,
//   (c) `ffmpeg -threads 1` decoding the same picture stream alone (the reference; x N for the wall),
// the time from "livestream.cgi" to the first key frame delivered for 16 cameras at once, and the
// send-to-delivery latency of video (camera_sim's `video_frame` lines against delivery times).
// One row over the own engine (N devices in one camera_sim), one over the direct socket.
//
// Runs as root in a network namespace of its own (only loopback).
//   live_source_bench [--streams N] [--seconds S] [--fps N]
#include "app_source.h"

#include "client/client_connect.h"
#include "client/client_io.h"
#include "client/peer_client.h"
#include "engine_sims.h"
#include "p2p/p2p_config.h"
#include "p2p/qv_p2p/qv_config.h"
#include "sim_signal.h"

#include <fcntl.h>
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
std::FILE *g_out = stdout;

const std::string kConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
const std::string kServerExe = TVV_BUILD_DIR "/p2p_server_sim";
const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
const char *const kPassword = "bench-pw";

// With RUSAGE_SELF this covers all threads of the process; with RUSAGE_CHILDREN it covers only
// children that have ended and been waited for.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Uses the system clock, not the steady one, because the values are compared with times logged by
// another process.
int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Picks the nearest actual sample without interpolating. For 16 values, p 0.5 gives index 8 (7.5 +
// 0.5), p 0.95 gives 14 and p 1.0 gives the last, 15. An empty set yields 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// The reply may come in pieces, so the text is collected until "result=" shows up or 5 s have
// passed; a timeout counts as a refusal.
bool loginAccepted(PeerClient *client) {
  std::string text;
  char buffer[1024];
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(5) && text.find("result=") == std::string::npos) {
    int got = 0;
    client_read(client, 0, buffer, sizeof buffer, 200, &got);
    // The buffer is not treated as a terminated string: just the bytes reported are appended, and
    // a negative count adds nothing.
    text.append(buffer, size_t(std::max(got, 0)));
  }
  return text.find("result=0;") != std::string::npos;
}

// Reader threads keep a reference to their Stream, so the vector holding them must not grow or
// shrink while they run. The client stays null unless connect and login both succeeded, and runRow
// uses that to count failures.
struct Stream {
  std::string device;
  PeerClient *client = nullptr;
  // The client pointer as an integer, in the form the source takes as its argument.
  uint64_t handle = 0;
  app_source *source = nullptr;
  std::thread reader;
  int64_t askedMs = 0;                                  // wall ms when livestream.cgi went out
  int64_t firstKeyMs = -1;                              // wall ms of the first key frame delivered
  std::vector<std::pair<uint32_t, int64_t>> delivered;  // video frame_no, wall ms
  uint64_t frames = 0, bytes = 0;
};

// streamSeconds is the measured length of the sources' window times the number of live streams;
// print divides both CPU figures by it.
struct Row {
  const char *name;
  double sourcesCpu = 0, plainCpu = 0, streamSeconds = 0;
  std::vector<double> firstKey, latency;
  int streams = 0, failed = 0;
};

// Connects and logs in every stream's client, all at once.
void connectAll(std::vector<Stream> &streams, const std::string &param) {
  // Each thread works on its own Stream and only reads the shared param, so no lock is needed; the
  // joins make the results visible to the caller.
  std::vector<std::thread> threads;
  for (auto &s : streams)
    threads.emplace_back([&s, &param] {
      PeerClient *c = client_create(s.device.c_str(), nullptr);
      if (!c) return;
      // The tests run in order and stop at the first failure. A client that got this far but
      // failed is released here, because s.client is never set for it and no later step would find
      // it.
      if (client_connect(c, 126, param.c_str(), 0, nullptr) != CONNECT_STATUS_ONLINE ||
          !client_login(c, "admin&userId=0", kPassword) || !loginAccepted(c)) {
        client_disconnect(c);
        client_release_for_traffic(c);
        return;
      }
      s.client = c;
      s.handle = uint64_t(reinterpret_cast<uintptr_t>(c));
    });
  for (auto &t : threads) t.join();
}

void startSource(Stream &s, std::atomic<bool> &run) {
  // The source takes an array of pointers to its arguments, here a single one, the address of the
  // handle.
  void *args[] = {&s.handle};
  s.source = app_source_create(APP_SOURCE_KIND_LIVE, args, 1, nullptr);
  app_source_start_live(s.source);
  // The request time is taken after the source is created and started, so that set-up does not
  // count towards the first key frame.
  s.askedMs = wallMs();
  client_write_cgi(s.client, "livestream.cgi?streamid=10&substream=4&", 5000);
  client_write_cgi(s.client, "audiostream.cgi?streamid=7&", 5000);
  // The thread refers to s and run, so both must outlive it; runRow joins it before either goes
  // away.
  s.reader = std::thread([&s, &run] {
    // Both frames are reused for every read and freed once, after the loop.
    app_source_frame v = {}, a = {};
    while (run) {
      // A negative result ends the thread, zero means no picture this time, and a positive one is
      // added up as the size in bytes.
      int64_t r = app_source_video_read_live(s.source, &v);
      if (r < 0) break;
      if (r > 0) {
        int64_t now = wallMs();
        // Whichever video frame arrives first sets this; its type is not checked, so the figure
        // counts on a stream starting with a key frame.
        if (s.firstKeyMs < 0) s.firstKeyMs = now;
        s.delivered.emplace_back(v.head.frame_no, now);
        ++s.frames;
        s.bytes += uint64_t(r);
      }
      // Audio is read in the same loop so that both media are consumed; its result is not used,
      // and only video is counted.
      app_source_voice_read_live(s.source, &a);
    }
    app_source_frame_free(&v);
    app_source_frame_free(&a);
  });
}

// Sends-to-delivery of every video frame, from the camera's `video_frame` lines. Over the direct
// socket every connection streams the same device id: the closest earlier send of that frame
// number counts.
std::vector<double> latencies(const std::string &cameraLog, const std::vector<Stream> &streams, int64_t fromMs) {
  // Keyed by device and frame number, with a list of send times, because connections sharing one
  // device id can send the same number more than once.
  std::map<std::pair<std::string, uint32_t>, std::vector<int64_t>> sent;
  std::ifstream in(cameraLog);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"video_frame\"") == std::string::npos) continue;
    // Exceptions are off, so a line that is not valid JSON, such as one still being written, comes
    // back as discarded and is skipped.
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_discarded()) sent[{e.value("device", ""), e.value("frame_no", 0u)}].push_back(e.value("tm", int64_t(0)));
  }
  std::vector<double> out;
  for (auto &s : streams) {
    for (auto &[frameNo, at] : s.delivered) {
      auto it = sent.find({s.device, frameNo});
      // Frames delivered before the measured window, or without a logged send, are left out.
      if (at < fromMs || it == sent.end()) continue;
      // Takes the latest send that is not after the delivery. With sends at 1000, 1040 and 1100
      // and a delivery at 1050, 1040 wins and the latency is 10 ms.
      int64_t best = -1;
      for (int64_t t : it->second)
        if (t <= at && (best < 0 || t > best)) best = t;
      if (best >= 0) out.push_back(double(at - best));
    }
  }
  return out;
}

// Measures the sources first and then plain reads over the same connections, so both figures come
// from the same clients and streams. It closes the clients at the end, so a set of streams serves
// one row.
Row runRow(const char *name, std::vector<Stream> &streams, const std::string &param, const std::string &cameraLog,
           int seconds, int firstKeyCount) {
  Row row;
  row.name = name;
  connectAll(streams, param);
  // Pointers into the caller's vector, which keeps its size for the whole row.
  std::vector<Stream *> live;
  for (auto &s : streams) {
    if (s.client)
      live.push_back(&s);
    else
      ++row.failed;
  }
  row.streams = int(live.size());
  std::atomic<bool> run{true};
  // 16 cameras at once: from the request to the first key frame.
  size_t first = std::min(live.size(), size_t(firstKeyCount));
  for (size_t i = 0; i < first; ++i) startSource(*live[i], run);
  // Waits up to about 10 s. A stream still without a frame does not stop the row; it is just
  // missing from the firstKey samples.
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (size_t k = 0; k < first; ++k) all = all && live[k]->firstKeyMs >= 0;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (size_t k = 0; k < first; ++k)
    if (live[k]->firstKeyMs >= 0) row.firstKey.push_back(double(live[k]->firstKeyMs - live[k]->askedMs));
  // The remaining streams start only now, so their load does not disturb the first key frame
  // times.
  for (size_t i = first; i < live.size(); ++i) startSource(*live[i], run);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // every stream past its first key frame
  // The latency window, the CPU baseline and the clock all start together after the warm-up, so
  // start-up costs stay out of the figures.
  int64_t fromMs = wallMs();
  double cpu0 = cpuSeconds(RUSAGE_SELF);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  row.sourcesCpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  // The real elapsed time is used, not the nominal one: 64 streams over 10.0 s make 640
  // stream-seconds.
  row.streamSeconds = std::chrono::duration<double>(Clock::now() - t0).count() * double(live.size());
  // The CPU figure is already taken, so winding down does not count. The joins must come before
  // latencies reads the delivered lists and before the sources are destroyed, as the readers use
  // both.
  run = false;
  for (Stream *s : live)
    if (s->reader.joinable()) s->reader.join();
  row.latency = latencies(cameraLog, streams, fromMs);
  for (Stream *s : live) {
    app_source_destroy(s->source);
    s->source = nullptr;
  }
  // (b) the same streams read by plain client_read loops.
  std::atomic<bool> plain{true};
  std::vector<std::thread> readers;
  for (Stream *s : live)
    readers.emplace_back([s, &plain] {
      // Every reader has its own buffer and throws the bytes away, so this shows the cost of
      // fetching the data without the sources' work on it.
      std::vector<char> buffer(64 * 1024);
      while (plain) {
        for (int channel : {1, 2}) {
          int got = 0;
          client_read(s->client, channel, buffer.data(), int(buffer.size()), 20, &got);
        }
      }
    });
  // One second for the new readers to settle before the CPU baseline is taken.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpu1 = cpuSeconds(RUSAGE_SELF);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  row.plainCpu = cpuSeconds(RUSAGE_SELF) - cpu1;
  // Readers must have ended before their clients are disconnected and released below.
  plain = false;
  for (auto &t : readers) t.join();
  for (Stream *s : live) {
    client_disconnect(s->client);
    client_release_for_traffic(s->client);
    s->client = nullptr;
  }
  return row;
}

// (c): CPU seconds of `ffmpeg -threads 1` decoding `seconds` of the stream, per stream-second.
double ffmpegReference(int seconds, int fps) {
  std::string clip = engine_sims::tempFile("bench_clip") + ".h264";
  std::string fpsText = std::to_string(fps), secondsText = std::to_string(seconds);
  // Takes the arguments by value so that data() gives writable strings, which live until the child
  // has been waited for.
  auto run = [](std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The argument list is built before the fork, so the child only has to redirect its output and
    // exec. If the exec fails it leaves with 127, which run reports as a failure.
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    // Waiting also adds the child's CPU time to RUSAGE_CHILDREN, which the measurement below
    // depends on.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  if (!run({kCameraExe, "--make-clip", clip, "--video-codec", "h264", "--size", "640x360", "--fps", fpsText,
            "--seconds", secondsText, "--annexb"}))
    return -1;
  // The baseline is read after the clip was made, so camera_sim's encoding work drops out of the
  // difference.
  double before = cpuSeconds(RUSAGE_CHILDREN);
  bool ok = run({"ffmpeg", "-threads", "1", "-f", "h264", "-i", clip, "-f", "null", "-"});
  double used = cpuSeconds(RUSAGE_CHILDREN) - before;
  std::remove(clip.c_str());
  // 1.5 CPU s for a 10 s clip gives 0.15 per stream-second. A failure gives -1, for which print
  // shows the ratios as 0.
  return ok ? used / seconds : -1;
}

void print(const Row &row, double reference) {
  // 3.2 CPU s over 640 stream-seconds is 0.005. With no live stream the divisor is 0 and the
  // result is set to 0.
  double perStream = row.streamSeconds > 0 ? row.sourcesCpu / row.streamSeconds : 0;
  // The plain phase sleeps for the same number of seconds with the same streams, so it shares the
  // divisor of the sources' window.
  double plainPer = row.streamSeconds > 0 ? row.plainCpu / row.streamSeconds : 0;
  std::fprintf(g_out, "%s: %d streams (%d failed to connect)\n", row.name, row.streams, row.failed);
  std::fprintf(g_out, "  (a) sources      %.5f CPU s per stream-second = %.3fx (c)\n", perStream,
               reference > 0 ? perStream / reference : 0);
  std::fprintf(g_out, "  (b) plain reads  %.5f CPU s per stream-second = %.3fx (c)\n", plainPer,
               reference > 0 ? plainPer / reference : 0);
  std::fprintf(g_out, "  first key frame, %zu at once: p50 %.0f ms, max %.0f ms\n", row.firstKey.size(),
               percentile(row.firstKey, 0.5), percentile(row.firstKey, 1.0));
  std::fprintf(g_out, "  send to delivery (%zu frames): p50 %.0f ms, p95 %.0f ms\n", row.latency.size(),
               percentile(row.latency, 0.5), percentile(row.latency, 0.95));
}

}  // namespace

int main(int argc, char **argv) {
  int streamCount = 64, seconds = 10, fps = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--streams")) streamCount = std::clamp(std::atoi(argv[i + 1]), 1, 64);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::clamp(std::atoi(argv[i + 1]), 1, 600);
    if (!std::strcmp(argv[i], "--fps")) fps = std::clamp(std::atoi(argv[i + 1]), 1, 60);
  }
  // Flush first, then duplicate the original output for g_out, and only then silence descriptor 1;
  // in another order the figures would be lost as well.
  std::fflush(stdout);
  g_out = fdopen(dup(1), "w");
  setvbuf(g_out, nullptr, _IOLBF, 0);
  if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 1);
  if (!engine_sims::enterPrivateNetwork()) {
    std::fprintf(stderr, "live_source_bench: needs root (a network namespace of its own)\n");
    return 2;
  }
  sim::Deployment deployment;
  qv::EngineConfig cfg;
  std::string error;
  if (!sim::loadDeployment(kConfig, deployment, error) || !qv::loadConfig(kConfig, cfg, error)) {
    std::fprintf(stderr, "live_source_bench: %s\n", error.c_str());
    return 1;
  }
  setenv(qv::kConfigEnv, kConfig.c_str(), 1);
  p2p_config_load_text("direct_prefix = DSKT\nengine_prefixes = TEST\nfallback_user = admin\n");
  // Runs before any simulator of the rows is started, so ffmpeg does not share the machine with
  // the streams.
  double reference = ffmpegReference(seconds, fps);
  std::fprintf(g_out, "(c) ffmpeg -threads 1: %.5f CPU s per stream-second; x%d = %.2f cores\n", reference, streamCount,
               reference * streamCount);
  std::string fpsText = std::to_string(fps);
  std::vector<std::string> media = {"--video-fps", fpsText, "--video-size", "640x360"};
  {
    // The block bounds the lifetime of the servers and the camera, so they do not run on into the
    // direct socket row.
    engine_sims::SimProcess server2, server3, camera;
    std::vector<Stream> streams(static_cast<size_t>(streamCount));
    std::vector<std::pair<std::string, std::string>> devices;
    for (int i = 0; i < streamCount; ++i) {
      // At most 64 streams are added to 40000000, so the number keeps its eight digits, every
      // device gets its own id, and the text fits the buffer.
      char first[16];
      std::snprintf(first, sizeof first, "TEST%08u", 40000000u + unsigned(i));
      char code[6] = {};
      qv_did_code(deployment.km, deployment.key.app, first, code);
      streams[size_t(i)].device = std::string("TEST-") + (first + 4) + "-" + code;
      devices.emplace_back(streams[size_t(i)].device, kPassword);
    }
    if (!engine_sims::startServer(server2, kServerExe, kConfig, "127.0.0.2") ||
        !engine_sims::startServer(server3, kServerExe, kConfig, "127.0.0.3") ||
        !engine_sims::startCamera(camera, kCameraExe, kConfig, devices, media))
      return 1;
    // Waits about 5 s at most for one registration per device and then goes on regardless; a
    // device that can't be reached shows up in the failed count.
    for (int i = 0; i < 500 && server2.events("register").size() < size_t(streamCount); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    print(runRow("own engine", streams, cfg.engineInitString, camera.logPath(), seconds, 16), reference);
  }
  {
    CameraSimProcess camera;
    if (!camera.start(kCameraExe, kPassword, media)) return 1;
    std::vector<Stream> streams(static_cast<size_t>(streamCount));
    for (auto &s : streams) s.device = "DSKT-00000001-SIMUL";
    // The camera's address takes the place of the engine's init string as the connect parameter;
    // the rest of the row runs the same code.
    print(runRow("direct socket", streams, camera.address(), camera.logPath(), seconds, 16), reference);
  }
  return 0;
}
