// soak_bench --minutes M [--cameras N] [--session-minutes S] [--log FILE]
// Weeks of uptime in half an hour: the station over the real plugins, the fake cloud, the two
// rendezvous servers and camera_sim, in a network namespace of its own (run as root) on a virtual
// X server of its own, with N cameras (16 by default) on a 4 x 4 wall, while
// - every 30 s every camera's link drops (camera_sim ends) and comes back 5 s later,
// - every minute the wall switches layout (9 and 16 in turn) and turns a page,
// - every 5 minutes (--session-minutes) the user signs out and in again,
// - two cameras are on "Always record" throughout.
// Every 10 s it samples the station's resident memory, open files, threads, media devices (those of
// live clients; a device whose client is gone but which still waits for its last user is counted
// apart) and the device SDK's camera devices, and prints the growth of each per hour. The samples
// swing by tens of megabytes with the script (how many cameras are live, which layout, signed in or
// out), and a half hour holds only a few of its 5-minute cycles: a straight line through them all
// measures where the run stopped in the cycle as much as growth. So the growth compares samples
// taken at the same point of the cycle (least squares within each point, from the first sign-out
// on, after which the script repeats itself); the straight line over the samples after the first 3
// minutes is printed too. The sign-out gives back what a session took, so growth while signed in
// is measured apart: samples of one session that show the same wall at the same point of the
// minute. Then "Always record" is turned off and the recordings are looked for:
// every piece should be an MP4 in the Videos folder and no raw recording should be left. The last
// line:
//   soak: rss_mb_per_hour=X fds_per_hour=Y threads_per_hour=Z devices=N
// (devices: the most seen in a sample after the warm-up). --log keeps the plugins' log, each line
// with the seconds since the station started, and the allocator's own account (malloc_info) at the
// end of the warm-up and at the end. Goal: RSS under 5 MB an hour, files and threads flat, devices
// never more than the cameras. Asserts nothing; prints the figures.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "allocator.h"
#include "software_rasterizer.h"
#include "app/recordings/local_recorder.h"
#include "app/ui/theme.h"
#include "app/wall/wall_layouts.h"
#include "device/qel_device.h"
#include "live_station.h"
#include "numbered_cameras.h"
#include "threadkit/heap_trim.h"
#include "zsdk/camera_device/camera_device.h"
#include "x_server.h"

namespace {

using live_station::SimCamera;

constexpr int kSampleSeconds = 10;
constexpr int kWarmUpSeconds = 180;
constexpr int kLinkPeriod = 30, kLinkDown = 5;
constexpr int kWallPeriod = 60, kWallAt = 15;
constexpr int kSessionAt = 45;
int g_sessionPeriod = 300;  // --session-minutes

std::FILE* g_out = stdout;  // the figures; standard error carries the plugins' log

// The plugins' log, on standard error: kept in `keep` when given, else read and dropped (it would
// bury the figures); the bench's own "soak_bench:" lines still reach the terminal. Read in this
// process, not in the soak's child, so what a dying child writes last (an abort's reason) is kept.
// `catchLog` turns standard error into the pipe before the fork; `followLog` starts the reader after
// it, in this process only: a thread alive at the fork can hold a lock (the allocator's, a FILE's)
// that the child then waits on for good, as the sanitizer's allocator did.
struct LogPipe {
  int in = -1;
  int terminal = -1;
};

LogPipe catchLog() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  const int terminal = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dup2(ends[1], 2);
  close(ends[1]);
  return {ends[0], terminal};
}

// The future is ready once every writer has closed the pipe.
std::future<void> followLog(LogPipe pipe, std::FILE* keep) {
  if (pipe.in < 0) return {};
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread([in = pipe.in, keep, terminal = pipe.terminal, done = std::move(done),
               clock = QElapsedTimer()]() mutable {
    clock.start();
    std::string line;
    char buffer[4096];
    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;)
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          line += buffer[i];
          continue;
        }
        if (keep) std::fprintf(keep, "%9.3f %s\n", double(clock.nsecsElapsed() / 1000000) / 1000, line.c_str());
        if (terminal >= 0 && line.rfind("soak_bench:", 0) == 0) dprintf(terminal, "%s\n", line.c_str());
        line.clear();
      }
    if (keep) std::fflush(keep);
    done.set_value();
  }).detach();
  return ended;
}

long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  const size_t length = std::strlen(name);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, length, name) == 0) return std::atol(line.c_str() + length);
  return -1;
}
// Processor time of this process (the station) so far, in seconds.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The first figure of /proc/loadavg: the machine's load over the last minute.
std::string loadAverage() {
  std::string load;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

int openFiles() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n - 1;  // the directory's own
}

struct Sample {
  double t, rssMb, fds, threads, devices, goingDevices, heapUsedMb, heapFreeMb, cameraDevices;
  // Resident memory beyond the heap in use: the allocator's kept free pages, stacks, libraries.
  // The heap in use swings by tens of megabytes with the pictures in flight at the sample; this
  // does not, so it shows the allocator's own growth where the RSS is too noisy to.
  double beyondHeapMb;
  // What the wall showed: the session (sign-ins so far), layout and page; with the link's point
  // of its cycle they name a state of the script that recurs while signed in.
  int session, cells, page;
  double sinceSignIn;
};

// What the allocator holds: in use (heap and mapped blocks) and free but kept, over every arena.
// Resident memory that grows while the used part stays flat is the allocator keeping freed memory.
std::pair<double, double> heapMb() {
  const struct mallinfo2 m = mallinfo2();
  return {double(m.uordblks + m.hblkhd) / (1 << 20), double(m.fordblks) / (1 << 20)};
}

// Least-squares growth per hour of `value` over the samples from `from` seconds on.
double perHour(const std::vector<Sample>& samples, double Sample::*value, double from) {
  double n = 0, st = 0, sv = 0, stt = 0, stv = 0;
  for (const Sample& s : samples) {
    if (s.t < from) continue;
    n += 1, st += s.t, sv += s.*value, stt += s.t * s.t, stv += s.t * s.*value;
  }
  const double d = n * stt - st * st;
  return n < 2 || d == 0 ? 0 : (n * stv - st * sv) / d * 3600;
}

// Growth per hour of `value` between samples at the same point, `pointOf` naming each sample's
// point (none: left out): one slope fitted to every point at once, each point with a level of its
// own, so what the script does at each point cancels out. Nothing when no point was sampled twice.
template <typename PointOf>
std::optional<double> perHourAtPoints(const std::vector<Sample>& samples, double Sample::*value, PointOf pointOf) {
  struct Point {
    double n = 0, st = 0, sv = 0, stt = 0, stv = 0;
  };
  std::map<std::tuple<int, int, int, int>, Point> points;
  for (const Sample& s : samples) {
    const std::optional<std::tuple<int, int, int, int>> at = pointOf(s);
    if (!at) continue;
    Point& p = points[*at];
    p.n += 1, p.st += s.t, p.sv += s.*value, p.stt += s.t * s.t, p.stv += s.t * s.*value;
  }
  double stt = 0, stv = 0;  // over every point, about its own means
  for (const auto& [phase, p] : points) {
    stt += p.stt - p.st * p.st / p.n;
    stv += p.stv - p.st * p.sv / p.n;
  }
  if (stt <= 0) return std::nullopt;
  return stv / stt * 3600;
}

int countFiles(const QString& root, const QStringList& patterns) {
  int n = 0;
  for (QDirIterator it(root, patterns, QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next()) ++n;
  return n;
}

class Soak {
 public:
  Soak(live_station::World& world, engine_sims::SimProcess& camera, std::vector<SimCamera> cameras)
      : world_(world), camera_(camera), cameras_(std::move(cameras)) {}

  // The cameras not live, each with its engine phase, tries, retry delay and reason: after a
  // sign-in a wall that is slow to come back shows here what each camera is waiting on.
  QString notLive() const {
    QStringList out;
    const auto status = world_.app->video() ? world_.app->video()->status() : QMap<QString, TileStatus>();
    for (size_t i = 0; i < cameras_.size(); ++i) {
      const TileStatus s = status.value(cameras_[i].serial);
      if (s.state.isEmpty() || s.state == "live") continue;  // off the wall, or live
      out << QString("%1:%2/%3%4%5")
                 .arg(i + 1)
                 .arg(s.state.isEmpty() ? "-" : s.state)
                 .arg(s.attempt)
                 .arg(s.retryMs ? QString("/retry=%1ms").arg(*s.retryMs) : QString())
                 .arg(s.reason ? "/" + *s.reason : QString());
    }
    return out.join(' ');
  }

  int live() const {
    return int(std::count_if(cameras_.begin(), cameras_.end(),
                             [&](const SimCamera& c) { return world_.state(c.serial) == "live"; }));
  }

  // Signed in on the first page of a 4 x 4 wall with two cameras on "Always record": every
  // session starts the same, so the script repeats itself with the sign-out. The page matters
  // with more cameras than cells: a layout switch keeps the page that holds the first camera shown.
  bool settle() {
    WallController* wall = world_.app->controller();
    if (!wall || !live_station::waitUntil([&] { return !wall->loading(); }, 30000)) return false;
    nine_ = false;
    QCoro::connect(wall->chooseLayout(layoutById("16")), world_.window.get(), [] {});
    wall->goToPage(0);
    keepRecording(true);
    return true;
  }

  void keepRecording(bool on) {
    WallScreen* screen = world_.screen();
    LocalRecorder* recorder = screen ? screen->recorder() : nullptr;
    if (!recorder) return;
    for (const Camera& camera : world_.app->controller()->allCameras()) {
      const bool chosen = camera.serial() == cameras_[0].serial || camera.serial() == cameras_[1].serial;
      if (chosen && recorder->keeps(camera.serial()) != on)
        QCoro::connect(recorder->setKeep(camera, on), world_.window.get(), [] {});
    }
  }

  // One second of the script at `t` seconds.
  void step(int t) {
    if (t > 0 && t % kLinkPeriod == 0) camera_.kill();
    if (t > kLinkDown && t % kLinkPeriod == kLinkDown && !world_.startCameras(camera_, cameras_))
      std::fprintf(g_out, "t=%d camera_sim did not come back\n", t);
    if (t % kWallPeriod == kWallAt) turnWall();
    if (t % g_sessionPeriod == kSessionAt && t > kSessionAt) signOutAndIn(t);
  }

  void turnWall() {
    WallController* wall = world_.app->controller();
    if (!wall) return;
    nine_ = !nine_;
    QCoro::connect(wall->chooseLayout(layoutById(nine_ ? "9" : "16")), world_.window.get(), [] {});
    wall->goToPage((wall->page() + 1) % std::max(1, wall->pages()));
  }

  // Resident memory before the sign-out and once signed out (after the trim the sign-out asks
  // for); the wall's return is reported by `wallBack`.
  void signOutAndIn(int t) {
    QElapsedTimer clock;
    clock.start();
    const double before = double(statusField("VmRSS:")) / 1024;
    const uint64_t asked = threadkit::heapTrimsAsked();
    QCoro::connect(world_.session->signOut(), world_.window.get(), [] {});
    // Signed out, and the trim the sign-out asks for once the wall is let go finished.
    std::optional<uint64_t> doneWhenAsked;
    const auto trimmed = [&] {
      if (!doneWhenAsked && threadkit::heapTrimsAsked() > asked) doneWhenAsked = threadkit::heapTrimsDone();
      return doneWhenAsked && threadkit::heapTrimsDone() > *doneWhenAsked;
    };
    live_station::waitUntil([&] { return trimmed() && world_.app->content() == VavivizApp::Content::login; }, 30000);
    const bool out = world_.app->content() == VavivizApp::Content::login;
    std::fprintf(g_out, "t=%d sign-out: rss_mb before=%.1f signed_out=%.1f camera_devices=%d load %s\n", t, before,
                 double(statusField("VmRSS:")) / 1024, CameraDevice::liveCount(), loadAverage().c_str());
    if (!out || !world_.signIn() || !settle())
      std::fprintf(g_out, "t=%d the sign-out and sign-in did not complete\n", t);
    signedInAfterMs_ = clock.elapsed();
    signOutClock_ = clock;
    signedInAt_ = t;
    ++session_;
  }

  int session() const { return session_; }
  int signedInAt() const { return signedInAt_; }

  // Every camera in a cell of the wall shows live pictures. The video's status alone does not
  // say it: right after a sign-in it holds only the cameras already handed to the engine, and
  // those can all be live while the rest of the wall still waits for its turn.
  bool wallLive() const {
    WallController* wall = world_.app->controller();
    if (!wall || wall->loading()) return false;
    int cells = 0;
    for (const std::optional<Camera>& camera : wall->tiles())
      if (camera && (++cells, world_.state(camera->serial()) != "live")) return false;
    return cells > 0;
  }

  // Once every camera on the wall is live again after a sign-in: how long it took from the
  // sign-out, on the clock (the script's seconds catch up at once after a sign-out, which blocks
  // them for a few seconds), and the resident memory then.
  void wallBack(int t) {
    if (!signOutClock_ || !wallLive()) return;
    std::fprintf(g_out,
                 "t=%d the wall is live again, %.1f s after the sign-out (signed in again after %.1f s): rss_mb=%.1f "
                 "load %s\n",
                 t, double(signOutClock_->elapsed()) / 1000, double(signedInAfterMs_) / 1000,
                 double(statusField("VmRSS:")) / 1024, loadAverage().c_str());
    signOutClock_.reset();
  }

  // "Always record" off; true once every recording was saved.
  bool saveRecordings() {
    WallScreen* screen = world_.screen();
    LocalRecorder* recorder = screen ? screen->recorder() : nullptr;
    if (!recorder) return false;
    keepRecording(false);
    // Stopped, then converted: a stop collects its pieces only once the camera has stopped
    // recording, so the recorder can be idle while pieces still wait; saved once none is left.
    const QString root = world_.folders->root();
    return live_station::waitUntil(
        [&] {
          return !recorder->anyRecording() && recorder->busy().isEmpty() &&
                 std::none_of(cameras_.begin(), cameras_.end(),
                              [&](const SimCamera& c) { return recorder->saving(c.serial); }) &&
                 countFiles(root, {"*.zr"}) == 0;
        },
        600000);
  }

 private:
  live_station::World& world_;
  engine_sims::SimProcess& camera_;
  std::vector<SimCamera> cameras_;
  bool nine_ = false;
  std::optional<QElapsedTimer> signOutClock_;  // from the last sign-out until the wall is live again
  qint64 signedInAfterMs_ = 0;
  int signedInAt_ = 0, session_ = 0;
};

// The soak itself, in the child process main starts: the station, the simulators and the script.
int soak(int argc, char** argv, int minutes, int count, std::FILE* log) {
  if (!engine_sims::enterPrivateNetwork())
    return std::fprintf(stderr, "soak_bench: needs root (a network namespace)\n"), 2;

  QApplication app(argc, argv);
  ui::installTheme(&app);
  live_station::World world;
  engine_sims::SimProcess camera;
  const std::vector<SimCamera> cameras = live_station::numberedCameras(count);
  if (cameras.empty() || !world.startServers() || !world.prepare() || !world.startCameras(camera, cameras))
    return std::fprintf(g_out, "soak_bench: the simulators did not start\n"), 1;
  world.startPlugins();
  if (!world.startStation(live_station::seedWith(cameras), {1920, 1080}) || !world.signIn())
    return std::fprintf(g_out, "soak_bench: the station did not sign in\n"), 1;
  Soak soak(world, camera, cameras);
  if (!soak.settle()) return std::fprintf(g_out, "soak_bench: the wall did not load\n"), 1;
  live_station::waitUntil([&] { return soak.live() == count; }, 120000);
  std::fprintf(g_out, "soak: %d cameras, %d live, %d minutes (warm-up %d s), load %s\n", count, soak.live(), minutes,
               kWarmUpSeconds, loadAverage().c_str());

  std::vector<Sample> samples;
  QElapsedTimer clock;
  clock.start();
  const double cpuAtStart = cpuSeconds();
  for (int t = 0; t <= minutes * 60; ++t) {
    // Each second starts on time, however long the step before took.
    live_station::waitUntil([&] { return clock.elapsed() >= t * 1000LL; },
                            int(std::max<qint64>(0, t * 1000LL - clock.elapsed())));
    soak.step(t);
    soak.wallBack(t);
    if (t % kSampleSeconds) continue;
    const auto [used, kept] = heapMb();
    // A device whose client is gone is still made until its last user lets go: counted apart.
    const int64_t going = deck_player::QelDevice::RetiredCount();
    const double rss = double(statusField("VmRSS:")) / 1024;
    const Sample s{double(t),
                   rss,
                   double(openFiles()),
                   double(statusField("Threads:")),
                   double(deck_player::QelDevice::LiveCount() - going),
                   double(going),
                   used,
                   kept,
                   double(CameraDevice::liveCount()),
                   rss - used,
                   soak.session(),
                   world.app->controller() ? world.app->controller()->layout().cells() : 0,
                   world.app->controller() ? world.app->controller()->page() : 0,
                   double(t - soak.signedInAt())};
    samples.push_back(s);
    // The allocator's own account at the end of the warm-up and at the end, for the kept log.
    if (log && (t == kWarmUpSeconds || t == minutes * 60)) {
      std::fprintf(log, "malloc_info at t=%d\n", t);
      malloc_info(0, log);
    }
    std::fprintf(
        g_out,
        "t=%4d rss_mb=%7.1f anon_mb=%7.1f file_mb=%7.1f heap_used_mb=%7.1f heap_free_mb=%7.1f fds=%4.0f threads=%4.0f devices=%3.0f going=%.0f camera_devices=%.0f live=%d %s\n",
        t, s.rssMb, double(statusField("RssAnon:")) / 1024, double(statusField("RssFile:")) / 1024, s.heapUsedMb,
        s.heapFreeMb, s.fds, s.threads, s.devices, s.goingDevices, s.cameraDevices, soak.live(),
        world.app->content() == VavivizApp::Content::shell ? "signed in" : "signed out");
    if (const QString waiting = soak.notLive(); !waiting.isEmpty())
      std::fprintf(g_out, "       not live: %s\n", qPrintable(waiting));
  }

  const double cores = (cpuSeconds() - cpuAtStart) / std::max(1.0, double(clock.elapsed()) / 1000);
  const bool saved = soak.saveRecordings();
  const QString root = world.folders->root();
  std::fprintf(g_out, "recordings: %s, MP4 files %d, raw recordings left %d, unfinished files %d\n",
               saved ? "saved" : "NOT all saved within 10 minutes", countFiles(root, {"*.mp4"}),
               countFiles(root, {"*.zr"}), countFiles(root, {"*.part"}));
  double devices = 0, going = 0, cameraDevices = 0;
  for (const Sample& s : samples)
    if (s.t >= kWarmUpSeconds)
      devices = std::max(devices, s.devices), going = std::max(going, s.goingDevices),
      cameraDevices = std::max(cameraDevices, s.cameraDevices);
  std::fprintf(g_out, "devices of gone clients, most at a sample: %.0f\n", going);
  std::fprintf(g_out, "camera devices, most at a sample: %.0f\n", cameraDevices);
  std::fprintf(g_out, "station processor time over the script: %.3f cores\n", cores);
  std::fprintf(g_out,
               "straight line from t=%d: rss_mb_per_hour=%.1f heap used_mb_per_hour=%.1f free_mb_per_hour=%.1f "
               "fds_per_hour=%.1f threads_per_hour=%.1f\n",
               kWarmUpSeconds, perHour(samples, &Sample::rssMb, kWarmUpSeconds),
               perHour(samples, &Sample::heapUsedMb, kWarmUpSeconds),
               perHour(samples, &Sample::heapFreeMb, kWarmUpSeconds), perHour(samples, &Sample::fds, kWarmUpSeconds),
               perHour(samples, &Sample::threads, kWarmUpSeconds));
  // The same point of the cycle from the first sign-out on; a run too short for two cycles falls
  // back to the straight line.
  const int cycleFrom = g_sessionPeriod + kSessionAt;
  const bool cycled = minutes * 60 >= cycleFrom + 2 * g_sessionPeriod;
  auto growth = [&](double Sample::*value) {
    const std::optional<double> inPhase =
        cycled ? perHourAtPoints(samples, value,
                                 [&](const Sample& s) -> std::optional<std::tuple<int, int, int, int>> {
                                   if (s.t < cycleFrom) return std::nullopt;
                                   return std::tuple(int(s.t) % g_sessionPeriod, 0, 0, 0);
                                 })
               : std::nullopt;
    return inPhase ? *inPhase : perHour(samples, value, kWarmUpSeconds);
  };
  // The sign-out gives back what a session took, so the cycle above cannot see memory that grows
  // while signed in, the lot of a station left signed in for weeks. That growth compares samples
  // of one session that show the same wall (layout, page) at the same point of the link's and the
  // wall's minute. A session's first two minutes are left out: they show each layout for the
  // first time since the sign-in, which builds what that layout needs once.
  auto signedInGrowth = [&](double Sample::*value) {
    return perHourAtPoints(samples, value, [&](const Sample& s) -> std::optional<std::tuple<int, int, int, int>> {
      if (s.t < kWarmUpSeconds || s.sinceSignIn < 2 * kWallPeriod) return std::nullopt;
      return std::tuple(s.session, s.cells, s.page, int(s.t) % kWallPeriod);
    });
  };
  const std::optional<double> signedInRss = signedInGrowth(&Sample::rssMb);
  const std::optional<double> signedInHeap = signedInGrowth(&Sample::heapUsedMb);
  if (signedInRss && signedInHeap)
    std::fprintf(g_out, "while signed in: rss_mb_per_hour=%.1f (%.3f MB/s) heap used_mb_per_hour=%.1f (%.3f MB/s)\n",
                 *signedInRss, *signedInRss / 3600, *signedInHeap, *signedInHeap / 3600);
  if (!cycled)
    std::fprintf(g_out, "shorter than two cycles after the first sign-out: the figures below are the straight line\n");
  else
    std::fprintf(g_out, "same point of the %d s cycle, from t=%d:\n", g_sessionPeriod, cycleFrom);
  std::fprintf(g_out, "heap: used_mb_per_hour=%.1f free_mb_per_hour=%.1f; resident beyond it: mb_per_hour=%.1f\n",
               growth(&Sample::heapUsedMb), growth(&Sample::heapFreeMb), growth(&Sample::beyondHeapMb));
  // The last line keeps its fixed form: a run is read and compared by it.
  std::fprintf(g_out, "soak: rss_mb_per_hour=%.1f fds_per_hour=%.1f threads_per_hour=%.1f devices=%.0f\n",
               growth(&Sample::rssMb), growth(&Sample::fds), growth(&Sample::threads), devices);
  std::fflush(nullptr);
  world.stop();
  // The simulators end here; they also end by themselves should this process be killed.
  camera.kill();
  world.server2.terminate();
  world.server3.terminate();
  world.cloud.reset();
  _exit(0);  // the plugins' workers and libobs are not raced through static teardown
}

pid_t g_run = -1;

void forwardSignal(int signal) {
  if (g_run > 0) kill(g_run, signal);
}

}  // namespace

int main(int argc, char** argv) {
  host::tuneAllocator();  // as the station's own main
  host::tuneSoftwareRasterizer();
  int minutes = 30, count = 16;
  std::FILE* log = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--minutes"))
      minutes = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--log") && !(log = std::fopen(argv[++i], "we")))
      return std::perror(argv[i]), 2;
    else if (!std::strcmp(argv[i], "--session-minutes"))
      g_sessionPeriod = 60 * std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--cameras"))
      count = std::clamp(std::atoi(argv[++i]), 2, 64);
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const host_test::XServer server({"-screen", "0", "1920x1080x24"});
  if (!server.ok()) return std::fprintf(stderr, "soak_bench: Xvfb did not start\n"), 1;
  setenv("DISPLAY", server.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // The soak runs in a child that ends with _exit; this process ends the X server (and frees its
  // display number) once that child, and with it every connection to the server, is gone. A
  // server ended under the connected station makes Xlib end the station through exit(), whose
  // static teardown races the plugins' workers.
  std::fflush(nullptr);
  const LogPipe logPipe = catchLog();
  g_run = fork();
  if (g_run < 0) return std::perror("soak_bench: fork"), 1;
  if (g_run == 0) {
    if (logPipe.in >= 0) close(logPipe.in);
    if (logPipe.terminal >= 0) close(logPipe.terminal);
    const int code = soak(argc, argv, minutes, count, log);
    std::fflush(nullptr);
    _exit(code);
  }
  std::future<void> logEnded = followLog(logPipe, log);
  struct sigaction forwarding {};
  forwarding.sa_handler = forwardSignal;
  sigemptyset(&forwarding.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &forwarding, nullptr);
  int status = 0;
  while (waitpid(g_run, &status, 0) < 0 && errno == EINTR) {
  }
  // The child's last words; its simulators may hold the pipe a little longer.
  close(2);
  if (logEnded.valid()) logEnded.wait_for(std::chrono::seconds(2));
  if (log) std::fflush(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
