// The signed-in station at rest, each beside the login screen in the same run: the wall over
// cameras whose pictures do not change (camera_sim --still; the flat picture, then the natural
// one of a camera), the wall hidden behind the Activity
// page, and the station signed out again after such a wall. Each is a fresh station process (this
// program again, the station in process over the real plugins) in a network namespace of its own
// with the rendezvous servers and camera_sim; its CPU is read from /proc while it rests.
#include "wall_scenes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/theme.h"
#include "live_station.h"
#include "numbered_cameras.h"
#include "x_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using live_station::SimCamera;

// Percent of one core `pid` used over `seconds`.
double measure(pid_t pid, int seconds) {
  const double before = cpuSeconds(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return 100.0 * (cpuSeconds(pid) - before) / wall;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Child {
  pid_t pid = -1;
  std::string out;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!out.empty()) std::remove(out.c_str());
  }
};

// This program again as a station in `scene`; true once it says it is at rest there.
bool startScene(Child& child, const char* self, const std::string& scene, int cameras, int width, int height) {
  child.out = engine_sims::tempFile("station_idle_scene");
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string count = std::to_string(cameras);
  child.pid = fork();
  if (child.pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execl(self, self, "--scene", scene.c_str(), "--cameras", count.c_str(), "--size", size.c_str(), "--out",
          child.out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(180);
  while (Clock::now() < deadline) {
    const std::string said = readFile(child.out);
    if (said.rfind("ready", 0) == 0) return true;
    if (said.rfind("failed", 0) == 0 || waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
      std::fprintf(stderr, "station_idle_bench: the %s station stopped: %s\n", scene.c_str(), said.c_str());
      child.pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::fprintf(stderr, "station_idle_bench: the %s station did not come to rest\n", scene.c_str());
  return false;
}

// A fresh station in `scene`, measured at rest; -1 when it did not get there.
double sceneCpu(const char* self, const std::string& scene, int cameras, int width, int height, int seconds) {
  Child child;
  if (!startScene(child, self, scene, cameras, width, height)) return -1;
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the scene's own start settles
  return measure(child.pid, seconds);
}

}  // namespace

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int runWallScene(const std::string& scene, int count, int width, int height, const std::string& out) {
  int argc = 1;
  char name[] = "station_idle_bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ui::installTheme(&app);
  const auto say = [&](const std::string& what) {
    std::ofstream(out) << what << "\n";
    return what == "ready" ? 0 : 1;
  };
  const std::vector<SimCamera> cameras = live_station::numberedCameras(count);
  live_station::World world;
  if (!world.prepare()) return say("failed: the engine's settings");
  world.startPlugins();
  if (!world.startStation(live_station::seedWith(cameras), {width, height})) return say("failed: no station");
  if (!live_station::waitUntil([&] { return world.app->content() == VavivizApp::Content::login; }, 20000))
    return say("failed: no login screen");
  if (scene != "login") {
    if (!world.signIn()) return say("failed: no sign-in");
    if (!live_station::waitUntil([&] { return world.allLive(cameras); }, 120000)) return say("failed: not all live");
    if (scene == "hidden") {
      world.screen()->_go(VavivizView::activity);
      if (!live_station::waitUntil([&] { return world.screen()->view() == VavivizView::activity; }, 20000))
        return say("failed: no Activity page");
    } else if (scene == "signed-out") {
      QCoro::connect(world.session->signOut(), world.window.get(), [] {});
      if (!live_station::waitUntil([&] { return world.app->content() == VavivizApp::Content::login; }, 60000))
        return say("failed: no sign-out");
    }
  }
  say("ready");
  app.exec();
  return 0;
}

int runWallScenes(const char* self, int cameras, int width, int height, int seconds, const std::string& scenes) {
  if (!engine_sims::enterPrivateNetwork()) {
    std::printf("wall at rest: skipped (needs root for a network namespace of its own)\n");
    return 0;
  }
  const host_test::XServer server({"-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24"});
  if (!server.ok()) return std::fprintf(stderr, "station_idle_bench: Xvfb did not start\n"), 1;
  setenv("DISPLAY", server.display().c_str(), 1);
  live_station::World world;
  const std::vector<SimCamera> all = live_station::numberedCameras(cameras);
  engine_sims::SimProcess camera;
  std::vector<std::pair<std::string, std::string>> devices;
  for (const SimCamera& c : all) devices.emplace_back(c.serial.toStdString(), c.password.toStdString());
  if (!world.startServers() ||
      !engine_sims::startCamera(camera, TVV_BUILD_DIR "/camera_sim", live_station::kDeployment, devices,
                                {"--still", "--video-size", "1280x720", "--video-fps", "15"}) ||
      !QTest::qWaitFor([&] { return world.server2.events("register").size() >= all.size(); }, 20000)) {
    std::fprintf(stderr, "station_idle_bench: the simulators did not start\n");
    return 1;
  }
  std::printf("%dx%d, %d still cameras at 1280x720 15 fps, CPU over %d s (goal: each under 5 %% of one core)\n", width,
              height, cameras, seconds);
  std::fflush(stdout);
  int rc = 0;
  bool still = false;
  std::istringstream names(scenes);
  for (std::string scene; std::getline(names, scene, ',');) {
    if (scene != "still" && scene != "hidden" && scene != "signed-out") {
      std::fprintf(stderr, "station_idle_bench: no wall scene '%s' (still, hidden, signed-out)\n", scene.c_str());
      rc = 1;
      continue;
    }
    // The login screen first, a fresh station each: the reference of the same moment.
    const double login = sceneCpu(self, "login", cameras, width, height, seconds);
    const double rest = sceneCpu(self, scene, cameras, width, height, seconds);
    still = still || scene == "still";
    const char* what = scene == "still"    ? "the wall, flat pictures unchanged"
                       : scene == "hidden" ? "the wall behind the Activity page"
                                           : "after sign-out";
    std::printf("  %-34s %6.1f %% of one core   login screen %6.1f %%   ratio %.1f\n", what, rest, login,
                login > 0.05 ? rest / login : 0.0);
    std::fflush(stdout);
    if (rest < 0 || rest >= 5) rc = 1;
  }
  camera.kill();
  // The wall again over the same cameras showing the natural picture (a camera's), still too.
  if (still) {
    const size_t registered = world.server2.events("register").size();
    if (!engine_sims::startCamera(
            camera, TVV_BUILD_DIR "/camera_sim", live_station::kDeployment, devices,
            {"--still", "--picture", "natural", "--stamp", "--video-size", "1280x720", "--video-fps", "15"}) ||
        !QTest::qWaitFor([&] { return world.server2.events("register").size() >= registered + all.size(); }, 20000)) {
      std::fprintf(stderr, "station_idle_bench: the natural cameras did not start\n");
      return 1;
    }
    const double login = sceneCpu(self, "login", cameras, width, height, seconds);
    const double rest = sceneCpu(self, "still", cameras, width, height, seconds);
    std::printf("  %-34s %6.1f %% of one core   login screen %6.1f %%   ratio %.1f\n",
                "the wall, natural pictures unchanged", rest, login, login > 0.05 ? rest / login : 0.0);
    std::fflush(stdout);
    if (rest < 0 || rest >= 5) rc = 1;
    camera.kill();
  }
  return rc;
}
