// station_idle_bench: how much of one CPU core the real station (tarnwick_vaviviz with
// data/app.so) uses while it only shows the login screen, at 1280x720 and 1920x1080, and, in the
// same run, while it sits signed in with nothing to do, and after its session ended (signed out
// again), with its resident memory then beside the login screen's. Each size gets a virtual X
// server of its own and the fake cloud on loopback. Goals: the login screen under 10 % of one
// core; after sign-out under 5 %, and memory within 20 % of the login screen's. Then, as root
// (a network namespace of its own), the wall at rest over still cameras (wall_scenes.cpp).
//   station_idle_bench [--seconds N] [--cameras N] [--size WxH] [--cycles N] [--smaps DIR]
//                      [--walls still,hidden,signed-out]
// --size alone measures only the login screen and sign-out at that size; --walls measures only the
// named wall scenes (each beside the login screen), at --size. --cycles signs in and out N times
// (each sign-out's memory beside the first's). --smaps keeps the station's /proc/PID/smaps at the
// login screen, signed in and after sign-out (DIR/<point>[-cycle]-WxH.smaps), to see which
// mappings grew.
#include <dirent.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "fake_cloud_process.h"
#include "station_folders.h"
#include "wall_scenes.h"
#include "x_display.h"
#include "x_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Resident memory of a process in MB.
double rssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return -1;
}

// Where the resident memory is: the process's own (anonymous) pages and the mapped files' (code
// and data of the libraries, clean pages the system can drop).
std::string residentParts(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  double anon = -1, file = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RssAnon:", 0) == 0) anon = std::atof(line.c_str() + 8) / 1024;
    if (line.rfind("RssFile:", 0) == 0) file = std::atof(line.c_str() + 8) / 1024;
  }
  char text[64];
  std::snprintf(text, sizeof text, "anon %.1f, files %.1f", anon, file);
  return text;
}

// Percent of one core over `seconds` of wall time.
double measure(pid_t pid, int seconds) {
  const double before = cpuSeconds(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return 100.0 * (cpuSeconds(pid) - before) / wall;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Asks for the account's cameras with a token: a signed-in wall makes them, the login screen not.
int cameraAsks(const FakeCloudProcess& cloud) {
  int count = 0;
  for (const QJsonValue& r : cloud.requests("GET", "/v2/devices"))
    if (r.toObject()["headers"].toObject()["authorization"].toString().startsWith("Bearer ")) ++count;
  return count;
}

// Resident kB of each mapped file of a process, its anonymous mappings together as "[anon]".
std::map<std::string, long> residentByMapping(pid_t pid) {
  std::map<std::string, long> kb;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string name = "[anon]";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      kb[name] += std::atol(line.c_str() + 4);
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [path]": the path is the sixth field.
      std::istringstream fields(line);
      std::string skip, path;
      for (int i = 0; i < 5; ++i) fields >> skip;
      std::getline(fields >> std::ws, path);
      name = path.empty() ? "[anon]" : path;
    }
  }
  return kb;
}

// The mappings that grew most from `before` to `after`, "name +MB" each.
std::string grownMost(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
  std::vector<std::pair<long, std::string>> grown;
  for (const auto& [name, kb] : after) {
    const auto it = before.find(name);
    const long was = it == before.end() ? 0 : it->second;
    if (kb - was >= 512) grown.emplace_back(kb - was, name.substr(name.rfind('/') + 1));
  }
  std::sort(grown.rbegin(), grown.rend());
  std::string text;
  for (size_t i = 0; i < grown.size() && i < 8; ++i) {
    char part[160];
    std::snprintf(part, sizeof part, "%s%s +%.1f", i ? ", " : "", grown[i].second.c_str(), grown[i].first / 1024.0);
    text += part;
  }
  return text.empty() ? "none over 0.5 MB" : text;
}

// The station's threads by name, and how many allocator heaps other than the main one it has:
// a thread's first allocation takes a free arena, or makes one (a 64 MB-aligned reservation) when
// every arena belongs to a living thread, so heaps that grow from cycle to cycle point at threads
// that outlive a cycle.
std::map<std::string, int> threadNames(pid_t pid) {
  std::map<std::string, int> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + entry->d_name + "/comm");
      std::string name;
      if (std::getline(in, name)) ++names[name];
    }
    closedir(dir);
  }
  return names;
}

int arenaHeaps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  int heaps = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long start = 0;
    char perms[8] = {};
    int pathAt = 0;
    if (std::sscanf(line.c_str(), "%lx-%*x %7s %*s %*s %*s %n", &start, perms, &pathAt) < 2) continue;
    const bool anonymous = pathAt <= 0 || size_t(pathAt) >= line.size();
    if (anonymous && perms[0] == 'r' && perms[1] == 'w' && start % (64ul << 20) == 0) ++heaps;
  }
  return heaps;
}

// The threads there are more of than at `before`, "name +n" each.
std::string threadsGained(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  std::string text;
  for (const auto& [name, count] : after) {
    const auto it = before.find(name);
    const int was = it == before.end() ? 0 : it->second;
    if (count > was) text += (text.empty() ? "" : ", ") + name + " +" + std::to_string(count - was);
  }
  return text.empty() ? "none" : text;
}

int threadCount(const std::map<std::string, int>& names) {
  int count = 0;
  for (const auto& [name, n] : names) count += n;
  return count;
}

// A copy of the station's mappings and their resident sizes, when asked for.
void keepSmaps(pid_t pid, const std::string& folder, const std::string& point, const std::string& size) {
  if (folder.empty()) return;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::ofstream out(folder + "/" + point + "-" + size + ".smaps");
  out << in.rdbuf();
}

// How often the compositor's log (the station's standard error) has said `words` so far.
int logCount(host_test::ChildProcess& station, const std::string& words) {
  while (station.readLine(200ms)) {
  }  // takes in what the station wrote meanwhile
  int count = 0;
  for (size_t at = station.errors().find(words); at != std::string::npos;
       at = station.errors().find(words, at + words.size()))
    ++count;
  return count;
}

int runSize(int width, int height, int seconds, int cycles, const std::string& smaps) {
  ScopedStationFolders folders;
  FakeCloudProcess cloud(QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "secret"}}}},
      {"sites", QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Head office"}}}},
      {"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"serial", "TWK0001"}, {"name", "Gate"}, {"site", "s1"}}}},
  });
  const host_test::XServer server({"-screen", "0", "1920x1080x24"});
  if (!server.ok()) return std::fprintf(stderr, "station_idle_bench: Xvfb did not start\n"), 1;
  const std::string display = server.display();
  int rc = 0;
  {
    host_test::XDisplay x(display.c_str());
    host_test::ChildProcess station(
        TVV_BUILD_DIR "/tarnwick_vaviviz", {},
        {"DISPLAY=" + display, "QT_QPA_PLATFORM", "TWK_VAVIVIZ_API_ORIGIN=" + cloud.origin().toStdString()});
    const auto window = x.waitForViewableWindow(station.pid(), 30s);
    if (!window) {
      std::fprintf(stderr, "station_idle_bench: no window\n%s", station.errors().c_str());
      rc = 1;
    } else {
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      const std::string place = "DISPLAY=" + display + " xdotool windowmove " + std::to_string(window->id) +
                                " 0 0 windowsize " + std::to_string(window->id) + " " + std::to_string(width) + " " +
                                std::to_string(height);
      if (std::system(place.c_str()) != 0) rc = 1;
      eventually([&] { return !cloud.requests("GET", "/v2/auth/vaviviz/session").isEmpty(); }, 20s);
      std::this_thread::sleep_for(2s);  // let the start-up work settle before measuring
      const double login = measure(station.pid(), seconds);
      const double loginMb = rssMb(station.pid());
      const std::string loginParts = residentParts(station.pid());
      keepSmaps(station.pid(), smaps, "login", size);
      const std::map<std::string, long> loginMappings = residentByMapping(station.pid());
      const std::map<std::string, int> loginThreads = threadNames(station.pid());
      const int loginHeaps = arenaHeaps(station.pid());
      // Each cycle signs in and lets the session end (its tokens refused): the station signs out
      // and shows the login screen again. A later cycle's memory beside the first's shows whether
      // sign-ins leave something behind each time.
      const auto qrAsks = [&] { return cloud.requests("GET", "/v2/auth/vaviviz/session").size(); };
      double firstOutMb = -1;
      for (int cycle = 1; cycle <= cycles; ++cycle) {
        const std::string label = cycles > 1 ? size + " #" + std::to_string(cycle) : size;
        const std::string numbered = cycle > 1 ? "-" + std::to_string(cycle) : "";
        const int before = cameraAsks(cloud);
        cloud.approveQr("op@example.test");
        double shell = -1;
        if (eventually([&] { return cameraAsks(cloud) > before; }, 30s)) {
          std::this_thread::sleep_for(3s);
          shell = measure(station.pid(), seconds);
          keepSmaps(station.pid(), smaps, "signed-in" + numbered, size);
        }
        std::printf("%-10s login screen %6.1f %% of one core   signed in, idle %6.1f %%   ratio %.1f\n", label.c_str(),
                    login, shell, shell > 0.05 ? login / shell : 0.0);
        const auto asked = qrAsks();
        cloud.tokens(QJsonObject{{"email", "op@example.test"}, {"expireAccess", true}, {"revokeRefresh", true}});
        double out = -1, outMb = -1;
        std::string outParts = "?", grown = "?", gained = "?";
        int outThreads = -1, outHeaps = -1;
        if (shell >= 0 && eventually([&] { return qrAsks() > asked; }, 60s)) {
          std::this_thread::sleep_for(5s);  // the wall's release
          out = measure(station.pid(), seconds);
          outMb = rssMb(station.pid());
          outParts = residentParts(station.pid());
          keepSmaps(station.pid(), smaps, "signed-out" + numbered, size);
          grown = grownMost(loginMappings, residentByMapping(station.pid()));
          const std::map<std::string, int> threads = threadNames(station.pid());
          outThreads = threadCount(threads);
          gained = threadsGained(loginThreads, threads);
          outHeaps = arenaHeaps(station.pid());
        }
        if (cycle == 1) firstOutMb = outMb;
        const double memoryRatio = loginMb > 0 && outMb > 0 ? outMb / loginMb : 0.0;
        std::printf(
            "%-10s login screen %6.1f MB   after sign-out %6.1f %% of one core, %6.1f MB   memory ratio %.2f"
            " (goal: under 1.20)\n"
            "%-10s   resident parts: login screen %s; after sign-out %s (MB)\n"
            "%-10s   grown most since the login screen (MB): %s\n",
            label.c_str(), loginMb, out, outMb, memoryRatio, label.c_str(), loginParts.c_str(), outParts.c_str(),
            label.c_str(), grown.c_str());
        std::printf("%-10s   threads: login screen %d, after sign-out %d (more: %s); allocator heaps %d -> %d\n",
                    label.c_str(), threadCount(loginThreads), outThreads, gained.c_str(), loginHeaps, outHeaps);
        std::printf("%-10s   the compositor released its scenes %d times, kept them %d times\n", label.c_str(),
                    logCount(station, "Compositor released its scenes"), logCount(station, "Scenes kept"));
        if (cycle > 1 && outMb > 0 && firstOutMb > 0)
          std::printf("%-10s   after this sign-out %+.1f MB beside the first's\n", label.c_str(), outMb - firstOutMb);
        std::fflush(stdout);
        if (memoryRatio <= 0 || memoryRatio >= 1.2) rc = 1;
        if (out < 0) break;
      }
      if (login >= 10) rc = 1;
    }
    kill(station.pid(), SIGTERM);
    station.waitForExit(10s);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20, cameras = 4, width = 1920, height = 1080, cycles = 1;
  bool sized = false;
  std::string scene, out, walls, smaps;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds")
      seconds = std::atoi(argv[i + 1]);
    else if (arg == "--cameras")
      cameras = std::max(1, std::min(64, std::atoi(argv[i + 1])));
    else if (arg == "--scene")
      scene = argv[i + 1];
    else if (arg == "--out")
      out = argv[i + 1];
    else if (arg == "--size")
      sized = std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2;
    else if (arg == "--cycles")
      cycles = std::max(1, std::atoi(argv[i + 1]));
    else if (arg == "--smaps")
      smaps = argv[i + 1];
    else if (arg == "--walls")
      walls = argv[i + 1];
  }
  if (!scene.empty()) {
    const int code = runWallScene(scene, cameras, width, height, out);
    std::fflush(nullptr);
    _exit(code);  // the plugins' workers and libobs are not raced through static teardown
  }
  QCoreApplication app(argc, argv);
  if (!walls.empty()) return runWallScenes(argv[0], cameras, width, height, seconds, walls);
  std::printf("CPU of the station over %d s (goal: login screen under 10 %% of one core)\n", seconds);
  if (sized) return runSize(width, height, seconds, cycles, smaps);
  int rc = 0;
  rc |= runSize(1280, 720, seconds, cycles, smaps);
  rc |= runSize(1920, 1080, seconds, cycles, smaps);
  rc |= runWallScenes(argv[0], cameras, 1920, 1080, seconds, "still,hidden,signed-out");
  return rc;
}
