// scene_share_bench: a 1920 x 1080 wall shared from this process (the compositor's producer) to a
// consumer process (the manager's consumer, its texture copied at every mark as a view would):
// frames delivered per second, delivery latency from the producer's post to the consumer's mark
// (p50, p95; the frame's own wall-clock time against the mark's), and the CPU of both processes.
// Beside it, in the same run, the reference: the bare pipe transport carrying prebuilt frames of
// the same size at the same 20 a second between two processes, measured the same way. Prints
// both and their ratios. Asserts nothing. Needs an X display:
//   xvfb-run -a build/scene_share_bench [SECONDS (default 5)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/base.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compositor_textures.h"
#include "scene/ipc/ipc_transport.h"
#include "scene/scene_share_wire.h"
#include "scene/video_layout_manager.h"
#include "toolkit/texture_registrar.h"

namespace h = compositor_harness;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

double CpuSeconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return CpuSeconds(u);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// What a consumer measured, one line on stdout: frames, p50 ms, p95 ms, cpu seconds.
struct Measured {
  double frames = 0, p50 = 0, p95 = 0, cpu = 0;
};
void PrintMeasured(const std::vector<double>& latencies, double cpu) {
  printf("RESULT %zu %.3f %.3f %.3f\n", latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.95), cpu);
  fflush(stdout);
}

// A registrar standing in for the view: every mark is answered by copying the texture at once.
struct CopyingRegistrar : toolkit::TextureRegistrar {
  std::mutex mutex;
  std::map<int64_t, toolkit::TextureVariant*> textures;
  int64_t next = 5000;
  std::function<void()> onMark;
  int64_t registerTexture(toolkit::TextureVariant* texture) override {
    if (!std::holds_alternative<toolkit::PixelBufferTexture>(*texture)) return -1;
    std::lock_guard lock(mutex);
    textures[next] = texture;
    return next++;
  }
  bool markTextureFrameAvailable(int64_t id) override {
    toolkit::TextureVariant* texture;
    {
      std::lock_guard lock(mutex);
      auto it = textures.find(id);
      if (it == textures.end()) return false;
      texture = it->second;
    }
    if (onMark) onMark();
    // The view copies the frame and lets it go, as the engine does after its upload.
    const toolkit::PixelBuffer* copy = std::get<toolkit::PixelBufferTexture>(*texture).copyPixelBuffer(1920, 1080);
    if (copy && copy->release) copy->release(copy->releaseContext);
    return true;
  }
  bool unregisterTexture(int64_t id, std::function<void()> completion) override {
    {
      std::lock_guard lock(mutex);
      textures.erase(id);
    }
    if (completion) completion();
    return true;
  }
};

uint64_t NowMs() { return deck_player::share::WallClockMs(); }

// Consumer role: the manager's consumer against `pipe`, for `seconds`.
int RunConsumer(const std::string& pipe, int64_t sceneId, double seconds) {
  base_set_log_handler([](int, const char*, va_list, void*) {}, nullptr);
  auto* m = deck_player::VideoLayoutManager::GetInstance();
  CopyingRegistrar registrar;
  std::vector<double> latencies;
  std::mutex mutex;
  bool measuring = false;
  registrar.onMark = [&] {
    const auto [number, timeMs] = m->ConsumerLatestFrame();
    std::lock_guard lock(mutex);
    if (measuring && timeMs) latencies.push_back(double(NowMs() - timeMs));
  };
  m->SetTextureRegistrar(&registrar);
  const std::string json = "{\"pipName\":\"" + pipe + "\",\"fromSceneTextureId\":" + std::to_string(sceneId) + "}";
  if (!m->CreateIpcClient(json, [](const std::string&) {})) return 2;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up: the first frames and the texture
  const double cpu0 = SelfCpu();
  {
    std::lock_guard lock(mutex);
    measuring = true;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::lock_guard lock(mutex);
  measuring = false;
  PrintMeasured(latencies, SelfCpu() - cpu0);
  _exit(0);
}

// Reference producer role: prebuilt 1920 x 1080 CPU frames, 20 a second, over the bare transport.
int RunRawProducer(const std::string& pipe, double seconds) {
  base_set_log_handler([](int, const char*, va_list, void*) {}, nullptr);
  auto server = ipc::CreateServer(pipe);
  std::mutex mutex;
  std::vector<std::shared_ptr<ipc::IpcSession>> sessions;
  server->SetOnSession([&](std::shared_ptr<ipc::IpcSession> s) {
    std::lock_guard lock(mutex);
    sessions.push_back(s);
  });
  server->Start();
  std::vector<uint8_t> pixels(size_t(1920) * 1080 * 4, 0x40);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds + 2);
  const double cpu0 = SelfCpu();
  for (uint64_t n = 1; Clock::now() < end; ++n) {
    std::vector<uint8_t> payload;
    deck_player::share::BuildCpuFrame(pixels.data(), 1920, 1080, n, NowMs(), &payload);
    std::vector<std::shared_ptr<ipc::IpcSession>> copy;
    {
      std::lock_guard lock(mutex);
      copy = sessions;
    }
    for (auto& s : copy) s->SendBinary(payload, s->GetInfo().sessionId);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  printf("RESULT %.3f\n", SelfCpu() - cpu0);
  fflush(stdout);
  _exit(0);
}

// Reference consumer role: the bare transport, each frame copied once.
int RunRawConsumer(const std::string& pipe, double seconds) {
  base_set_log_handler([](int, const char*, va_list, void*) {}, nullptr);
  std::shared_ptr<ipc::IpcSession> session;
  for (int i = 0; i < 100 && !session; ++i) {
    session = ipc::CreateClient(pipe)->Connect(10000);
    if (!session) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!session) return 2;
  std::mutex mutex;
  std::vector<double> latencies;
  bool measuring = false;
  std::vector<uint8_t> copy;
  session->SetOnPacket([&](const ipc::SessionInfo&, const ipc::Packet& p) {
    deck_player::share::CpuFrame f;
    if (!deck_player::share::ReadCpuFrame(p.payload, &f)) return;
    copy.resize(size_t(f.width) * f.height * 4);
    deck_player::share::CopyTightRows(f, copy.data());
    std::lock_guard lock(mutex);
    if (measuring) latencies.push_back(double(NowMs() - f.timeMs));
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = SelfCpu();
  {
    std::lock_guard lock(mutex);
    measuring = true;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::lock_guard lock(mutex);
  PrintMeasured(latencies, SelfCpu() - cpu0);
  _exit(0);
}

// Runs this program in a role; Finish answers its "RESULT" line (the pipe classes print lines of
// their own on stdout too).
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};
Child Spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};  // the other roles keep none of its ends
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> all{"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  child.out = fdopen(fds[0], "r");
  return child;
}
std::string Finish(Child& child) {
  char line[512] = {};
  std::string result;
  while (child.out && fgets(line, sizeof line, child.out))
    if (strncmp(line, "RESULT ", 7) == 0 && result.empty())
      result = line + 7;
    else
      fputs(line, stderr);  // the child's own lines, for a person reading along
  if (child.out) fclose(child.out);
  if (child.pid > 0) waitpid(child.pid, nullptr, 0);
  return result;
}
Measured Parse(const std::string& line) {
  Measured m;
  sscanf(line.c_str(), "%lf %lf %lf %lf", &m.frames, &m.p50, &m.p95, &m.cpu);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && strcmp(argv[1], "--consumer") == 0) return RunConsumer(argv[2], atoll(argv[3]), atof(argv[4]));
  if (argc >= 4 && strcmp(argv[1], "--raw-producer") == 0) return RunRawProducer(argv[2], atof(argv[3]));
  if (argc >= 4 && strcmp(argv[1], "--raw-consumer") == 0) return RunRawConsumer(argv[2], atof(argv[3]));
  const double seconds = argc > 1 ? std::max(1.0, atof(argv[1])) : 5.0;
  const std::string secondsText = std::to_string(seconds);

  // The reference first: two processes of the bare transport.
  const std::string rawPipe = "scene-share-bench-raw-" + std::to_string(getpid());
  Child rawProducer = Spawn({"--raw-producer", rawPipe, secondsText});
  Child rawConsumer = Spawn({"--raw-consumer", rawPipe, secondsText});
  const Measured raw = Parse(Finish(rawConsumer));
  double rawProducerCpu = 0;
  sscanf(Finish(rawProducer).c_str(), "%lf", &rawProducerCpu);

  // Ours: this process renders and serves the wall, a consumer process shows it.
  QApplication app(argc, argv);
  base_set_log_handler([](int, const char*, va_list, void*) {}, nullptr);
  setenv("TVV_COMPOSITOR_CANVAS", "1920x1080", 1);
  h::Fixture fixture = h::MakeFixture();
  auto* m = deck_player::VideoLayoutManager::GetInstance();
  if (!m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {64, 1, 1})) {
    fprintf(stderr, "scene_share_bench: no compositor\n");
    h::ExitNow(1);
  }
  h::StartTextureEngine();
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 2);
  const std::string pipe = "scene-share-bench-" + std::to_string(getpid());
  m->CreateIpcServer(pipe, [](const std::string&) {});
  h::PumpEvents(300);
  const double cpu0 = SelfCpu();
  Child consumer = Spawn({"--consumer", pipe, std::to_string(id), secondsText});
  // The view of this process copies frames as a wall would, meanwhile.
  std::atomic<bool> done{false};
  std::string line;
  std::thread waiter([&] {
    line = Finish(consumer);
    done = true;
  });
  while (!done) {
    h::PumpEvents(20);
    h::TextureFrame(id);
  }
  waiter.join();
  const double producerCpu = SelfCpu() - cpu0;  // warm-up second included, as for the reference
  const Measured ours = Parse(line);

  printf("1920x1080 CPU frames over %.1f s       %12s %12s %8s\n", seconds, "scene share", "bare pipe", "ratio");
  auto row = [](const char* what, double a, double b) {
    printf("%-38s %12.2f %12.2f %8.2f\n", what, a, b, b > 0 ? a / b : 0.0);
  };
  row("frames delivered per second", ours.frames / seconds, raw.frames / seconds);
  row("latency post to mark p50 (ms)", ours.p50, raw.p50);
  row("latency post to mark p95 (ms)", ours.p95, raw.p95);
  row("consumer CPU (% of a core)", 100 * ours.cpu / seconds, 100 * raw.cpu / seconds);
  row("producer CPU (% of a core, renders too)", 100 * producerCpu / (seconds + 1),
      100 * rawProducerCpu / (seconds + 2));
  h::ExitNow(0);
}
