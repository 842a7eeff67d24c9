// station_live_bench [--runs N] [--cameras N] [--minute-ms MS] [--list-ms MS] [--hd-cameras N]
//                    [--hd-seconds S]
// The station over the real plugins, the fake cloud and camera_sim, in a network namespace of its
// own (run as root, on an X display: the compositor needs one). Two figures, each beside a
// reference measured in the same run:
// - sign-in to every tile live: from the login screen's submit to the last camera "live", in a
//   fresh station process per run (the compositor starts with the first sign-in), beside the P2P
//   connect of as many cameras at once through the P2P units (a fresh process per run too);
//   medians of N runs and their ratio (goal: under 3 s);
// - the longest UI-thread event dispatch during a scripted minute of wall use with every tile
//   live (page turns, layout switches, zooming in and out), in wall-clock and in thread CPU time
//   with the event that took it, beside the same minute over an engine that takes every command
//   at once and plays nothing (goal: 16 ms at most).
// --list-ms lists the minute's dispatches over that CPU time (16 ms by default) with the step
// before each and what they painted.
// The demo world (camera_sim, the rendezvous servers, the fake cloud) runs elsewhere in real use;
// here it shares the machine. The minute prints the cores and CPU time of the station and of the
// world apart, and the wall frames the UI thread took per second. --world-cpus LIST keeps the
// world on those cores (default: the cores the bench was given, shared with the station).
// TVV_BENCH_SPIKES=DIR (off by default) writes DIR/live.windows and DIR/quiet.windows: the UI
// thread's id and every dispatch over 8 ms wall-clock with its CLOCK_MONOTONIC start and end, CPU
// time, page faults and what it was. With TVV_BENCH_PERF="perf record options" as well, each
// minute runs under `perf record -k CLOCK_MONOTONIC --tid <UI thread>` into DIR/live.perf.data
// (perf kept on --world-cpus); bench/station_live/spike_samples.py lists the samples inside the
// windows.
// A third figure: the station's CPU with --hd-cameras cameras (4 by default, 0: none) live at
// 1280x720 15 fps, over --hd-seconds (20), beside `ffmpeg -threads 1` decoding the same streams
// (camera_sim --make-clip of that size and rate) in the same run (goal: at most 2x); once with
// the flat test picture and once with as many other cameras showing the natural one (a camera's
// picture and bitrate), each against FFmpeg decoding that picture.
// Asserts nothing; prints the figures.
#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMetaEnum>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "allocator.h"
#include "software_rasterizer.h"
#include "app/ui/theme.h"
#include "app/wall/account_menu.h"
#include "app/wall/camera_rail.h"
#include "app/wall/digital_zoom.h"
#include "app/wall/layout_menu.h"
#include "app/wall/top_bar.h"
#include "app/wall/wall_layouts.h"
#include "client/client_connect.h"
#include "client/peer_client.h"
#include "live_station.h"
#include "numbered_cameras.h"
#include "stand_ins.h"
#include "toolkit/app_host.h"
#include "toolkit/texture_widget.h"

namespace {

using Clock = std::chrono::steady_clock;
using live_station::SimCamera;

std::FILE* g_out = stdout;  // the figures; the plugins' own prints go to /dev/null
double g_listMs = 16;       // dispatches over this CPU time are listed with what they painted

// The scripted minute's last step and when it was taken, for the slow dispatches' list.
std::string g_step = "start";
std::string g_kind = "start";  // the step without its details
Clock::time_point g_stepAt = Clock::now();
bool g_stepRan = false;  // set by a step as it runs: its dispatch is the step's own

// TVV_BENCH_SPIKES: the minute's UI dispatches over 8 ms wall-clock into a file, with their
// CLOCK_MONOTONIC stamps (the steady clock's here) to line up with perf's samples.
struct SpikeLog {
  std::string dir;
  std::FILE* windows = nullptr;
  pid_t perf = -1;
};
SpikeLog g_spikes;
long long monotonicNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The demo world: every other process in this bench's own network namespace but the bench itself
// (the cameras, the servers, the cloud).
std::string g_worldCpus;  // --world-cpus: the cores the world is kept on (empty: shared)

std::string netNamespace(const std::string& pid) {
  char link[64] = {};
  const ssize_t n = readlink(("/proc/" + pid + "/ns/net").c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, size_t(n)) : std::string();
}
std::string processName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  in >> name;
  return name;
}
std::vector<pid_t> worldPids() {
  std::vector<pid_t> out;
  const std::string own = netNamespace("self");
  const pid_t self = getpid();
  const std::string bench = processName(self);
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = pid_t(std::atoi(e->d_name));
    if (pid <= 0 || pid == self || netNamespace(e->d_name) != own) continue;
    // Not the bench's own processes, nor the shells between them.
    const std::string name = processName(pid);
    if (name != bench && name != "sh") out.push_back(pid);
  }
  closedir(proc);
  return out;
}
// CPU time (ms) of `pid`, all its threads.
double processCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (std::istringstream rest(line.substr(close + 2)); rest >> field;) fields.push_back(field);
  if (fields.size() < 13) return 0;
  return double(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) * 1000.0 /
         double(sysconf(_SC_CLK_TCK));
}
std::string threadCpus(const std::string& status) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Cpus_allowed_list:", 0) == 0) {
      const size_t at = line.find_first_not_of(" \t", 18);
      return at == std::string::npos ? std::string() : line.substr(at);
    }
  return "?";
}
// The ids of `pid`'s threads.
std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> tids;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(dir))
      if (const pid_t tid = pid_t(std::atoi(e->d_name)); tid > 0) tids.push_back(tid);
    closedir(dir);
  }
  return tids;
}
// The cores `pid`'s threads may run on, each distinct list once (threads can differ).
std::string cpusOf(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  std::string out;
  for (pid_t tid : threadsOf(pid)) {
    const std::string cpus = threadCpus(tasks + std::to_string(tid) + "/status");
    if (cpus != "?" && (" " + out + " ").find(" " + cpus + " ") == std::string::npos)
      out += (out.empty() ? "" : " ") + cpus;
  }
  return out.empty() ? threadCpus("/proc/" + std::to_string(pid) + "/status") : out;
}
// Parses "4-7" or "0,2-3" into a cpu set; false when it names no core.
bool parseCpus(const std::string& list, cpu_set_t& set) {
  CPU_ZERO(&set);
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    const size_t dash = part.find('-');
    const int first = std::atoi(part.c_str()),
              last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    for (int c = first; c <= last && c >= 0 && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  return CPU_COUNT(&set) > 0;
}
// With --world-cpus, the world's processes move to those cores (the station stays where it is).
// Affinity is a thread's own: every thread that runs already moves, later ones inherit it.
void placeWorld() {
  cpu_set_t set;
  if (g_worldCpus.empty() || !parseCpus(g_worldCpus, set)) return;
  for (pid_t pid : worldPids())
    for (pid_t tid : threadsOf(pid)) sched_setaffinity(tid, sizeof set, &set);
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The calling thread's time runnable but waiting for a core (the scheduler's run delay) and its
// context switches: voluntary ones are waits (a lock, a reply, I/O), involuntary ones preemptions.
struct Sched {
  double runDelayMs = 0;
  long voluntary = 0, involuntary = 0;
  long faults = 0;  // page faults, minor and major: fresh memory costs ~11 us a page here
};
Sched schedNow() {
  static const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);  // the UI thread's
  Sched s;
  char buf[96];
  const ssize_t n = fd >= 0 ? pread(fd, buf, sizeof buf - 1, 0) : -1;
  if (n > 0) {
    buf[n] = 0;
    unsigned long long run = 0, wait = 0;
    if (std::sscanf(buf, "%llu %llu", &run, &wait) == 2) s.runDelayMs = double(wait) / 1e6;
  }
  rusage u{};
  if (getrusage(RUSAGE_THREAD, &u) == 0) {
    s.voluntary = u.ru_nvcsw;
    s.involuntary = u.ru_nivcsw;
    s.faults = u.ru_minflt + u.ru_majflt;
  }
  return s;
}

QString eventName(int type) {
  const char* key = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
  return key ? QString::fromLatin1(key) : QString("event %1").arg(type);
}

// The longest top-level event dispatch on the UI thread while measuring: in wall-clock time (what
// the user waits; a loaded machine adds its own delays) and in the thread's CPU time, with the
// event and its receiver.
class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    // Other threads dispatch here too (an object's children events, their own loops): only the
    // UI thread is measured, and only it touches the counters.
    if (std::this_thread::get_id() != uiThread_) return QApplication::notify(receiver, event);
    if (measuring && depth_ > 0 && event->type() == QEvent::Paint) {
      // Each widget's own paint, its children's excluded (they are painted after it returns). A
      // repaint of the wall holds a hundred paints or more: their accounting builds no strings and
      // reads no CPU clock (a system call, several microseconds here; twice a paint it added about
      // a millisecond to such a repaint). A paint's CPU time is its wall-clock time, scaled down by
      // the dispatch's share of CPU where the dispatch was off its core (see _settle).
      const auto began = Clock::now();
      ++depth_;
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      // The C++ class: most of the wall's own widgets have no meta-object of their own.
      painted_.push_back({{typeid(*receiver).name(), receiver->objectName()},
                          std::chrono::duration<double, std::milli>(Clock::now() - began).count()});
      return handled;
    }
    if (!measuring || depth_ > 0) {
      ++depth_;
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      return handled;
    }
    ++depth_;
    inDispatch_.clear();
    painted_.clear();
    const int type = event->type();
    const QByteArray name = receiver->metaObject()->className();
    // Which widget a polish was for (rare events: its names are taken before it may go).
    polished_.clear();
    if (type == QEvent::Polish || type == QEvent::PolishRequest)
      for (QObject* o = receiver; o && polished_.size() < 160; o = o->parent())
        polished_ += std::string(polished_.empty() ? " (" : " in ") + o->metaObject()->className() +
                     (o->objectName().isEmpty() ? "" : "#" + o->objectName().toStdString());
    const Sched sched = schedNow();
    const auto start = Clock::now();
    const double cpu = threadCpuMs();
    g_stepRan = false;
    const bool handled = QApplication::notify(receiver, event);
    const auto end = Clock::now();
    const double wallMs = std::chrono::duration<double, std::milli>(end - start).count();
    const double cpuMs = threadCpuMs() - cpu;
    const Sched after = schedNow();
    const long faults = after.faults - sched.faults;
    faultsTotal += faults;
    // Wall time not on a core is either runnable-waiting (starved) or blocked (sleeping on
    // something: a lock, a reply, I/O).
    _settle(cpuMs, wallMs);
    const double starvedMs = std::min(wallMs - cpuMs, after.runDelayMs - sched.runDelayMs);
    const double blockedMs = std::max(0.0, wallMs - cpuMs - starvedMs);
    if (wallMs > 16) {
      const long voluntary = after.voluntary - sched.voluntary, involuntary = after.involuntary - sched.involuntary;
      offCpu.add(wallMs, cpuMs, starvedMs, blockedMs, voluntary, involuntary);
      const std::string what = QString("%1 to %2").arg(eventName(type)).arg(QString::fromLatin1(name)).toStdString();
      offCpuBy[what].add(wallMs, cpuMs, starvedMs, blockedMs, voluntary, involuntary);
      char line[288];
      std::snprintf(
          line, sizeof line,
          "    %6.1f ms wall = %5.1f CPU + %5.1f runnable + %5.1f blocked (%ld/%ld switches, %ld faults)  %s, %.0f ms after %s\n",
          wallMs, cpuMs, starvedMs, blockedMs, voluntary, involuntary, faults, what.c_str(),
          std::chrono::duration<double, std::milli>(start - g_stepAt).count(), g_step.c_str());
      slowWall.emplace_back(wallMs, line);
    }
    if (wallMs > longestMs) {
      longestMs = wallMs;
      longestWhat = QString("%1 to %2").arg(eventName(type)).arg(QString::fromLatin1(name)).toStdString();
    }
    cpuTotalMs += cpuMs;
    if (wallMs > 16) ++over16;
    if (cpuMs > 16) {
      ++cpuOver16;
      Cost& cost = slow[QString("%1 to %2").arg(eventName(type)).arg(QString::fromLatin1(name)).toStdString()];
      cost.totalMs += cpuMs;
      cost.longestMs = std::max(cost.longestMs, cpuMs);
      ++cost.count;
    }
    if (cpuMs > g_listMs && slowest.size() < 40) slowest.push_back(describe(type, name, cpuMs, wallMs, faults, start));
    if (faults > mostFaults) {
      mostFaults = faults;
      mostFaultsLine = describe(type, name, cpuMs, wallMs, faults, start);
    }
    if (g_spikes.windows && wallMs > 8)
      std::fprintf(g_spikes.windows, "%lld %lld %.2f %.2f %ld %s to %s, %.0f ms after %s\n", monotonicNs(start),
                   monotonicNs(end), wallMs, cpuMs, faults, eventName(type).toStdString().c_str(), name.constData(),
                   std::chrono::duration<double, std::milli>(start - g_stepAt).count(), g_step.c_str());
    // Each step's own dispatch, and the longest of those after it until the next step.
    if (g_stepRan) {
      stepCpu[g_kind].push_back(cpuMs);
      if (g_kind == "layout switch" || g_kind == "menu toggle") {
        char one[64];
        std::snprintf(one, sizeof one, " %s %.1f", g_step.c_str() + g_kind.size() + 4, cpuMs);
        switches[g_kind] += one;
      }
      afterCpu[g_kind].push_back(0);
    } else if (auto it = afterCpu.find(g_kind); it != afterCpu.end() && !it->second.empty()) {
      it->second.back() = std::max(it->second.back(), cpuMs);
    }
    // The longest dispatch after each kind of step, with what it painted.
    if (auto& [ms, line] = longestByStep[g_kind]; cpuMs > ms) {
      ms = cpuMs;
      line = describe(type, name, cpuMs, wallMs, faults, start);
    }
    if (cpuMs > longestCpuMs) {
      longestCpuMs = cpuMs;
      longestCpuWhat = QString("%1 to %2").arg(eventName(type)).arg(QString::fromLatin1(name)).toStdString();
    }
    --depth_;
    return handled;
  }
  bool measuring = false;
  const std::thread::id uiThread_ = std::this_thread::get_id();
  // Dispatches over 16 ms wall-clock: where their time went.
  struct OffCpu {
    double wallMs = 0, cpuMs = 0, starvedMs = 0, blockedMs = 0;
    long voluntary = 0, involuntary = 0;
    int count = 0;
    void add(double wall, double cpu, double starved, double blocked, long vol, long invol) {
      wallMs += wall;
      cpuMs += cpu;
      starvedMs += starved;
      blockedMs += blocked;
      voluntary += vol;
      involuntary += invol;
      ++count;
    }
  };
  OffCpu offCpu;
  std::map<std::string, OffCpu> offCpuBy;                // by event and receiver
  std::vector<std::pair<double, std::string>> slowWall;  // each of them, wall ms and a line
  std::string offCpuReport() const {
    std::string out;
    char line[320];
    std::snprintf(line, sizeof line,
                  "  dispatches over 16 ms wall: %.0f ms wall = %.0f CPU + %.0f runnable, waiting for a core + %.0f "
                  "blocked; %ld voluntary / %ld involuntary switches\n",
                  offCpu.wallMs, offCpu.cpuMs, offCpu.starvedMs, offCpu.blockedMs, offCpu.voluntary,
                  offCpu.involuntary);
    out += line;
    std::vector<std::pair<std::string, OffCpu>> by(offCpuBy.begin(), offCpuBy.end());
    std::sort(by.begin(), by.end(), [](const auto& a, const auto& b) { return a.second.wallMs > b.second.wallMs; });
    for (size_t i = 0; i < by.size() && i < 6; ++i) {
      const OffCpu& o = by[i].second;
      std::snprintf(line, sizeof line, "    %-34s %4d: %7.0f wall = %6.0f CPU + %6.0f runnable + %6.0f blocked ms\n",
                    by[i].first.c_str(), o.count, o.wallMs, o.cpuMs, o.starvedMs, o.blockedMs);
      out += line;
    }
    std::vector<std::pair<double, std::string>> sorted = slowWall;
    std::sort(sorted.rbegin(), sorted.rend());
    out += "  the longest of them:\n";
    for (size_t i = 0; i < sorted.size() && i < 8; ++i) out += sorted[i].second;
    return out;
  }
  double longestMs = 0, longestCpuMs = 0;
  std::string longestWhat, longestCpuWhat;
  double cpuTotalMs = 0;                 // the UI thread's CPU time in top-level dispatches
  long faultsTotal = 0, mostFaults = 0;  // the UI thread's page faults in them; most in one
  std::string mostFaultsLine;
  int over16 = 0, cpuOver16 = 0;  // dispatches longer than 16 ms, in wall-clock and in CPU time
  struct Cost {
    double totalMs = 0, longestMs = 0;
    int count = 0;
    double wallMs = 0;  // paints only
  };
  // Paint CPU by widget class and name.
  std::map<std::string, Cost> paints() const {
    std::map<std::string, Cost> out;
    for (const auto& [key, cost] : paints_) out[label(key)] = cost;
    return out;
  }
  std::map<std::string, Cost> slow;  // dispatches over 16 ms CPU by event and receiver
  std::vector<std::string> slowest;  // the first of them, one a line
  std::map<std::string, std::pair<double, std::string>> longestByStep;  // by kind of step: CPU ms, line
  // By kind of step: the CPU ms of each step's own dispatch, and of the longest dispatch after it.
  std::map<std::string, std::vector<double>> stepCpu, afterCpu;
  std::map<std::string, std::string> switches;  // each layout switch's or menu toggle's own dispatch: what, CPU ms
  std::string stepReport() const {
    std::string out = "  each step's own dispatch and the longest after it, CPU ms (median / most):\n";
    for (const auto& [kind, own] : stepCpu) {
      std::vector<double> sorted = own, after = afterCpu.at(kind);
      std::sort(sorted.begin(), sorted.end());
      std::sort(after.begin(), after.end());
      char line[200];
      std::snprintf(line, sizeof line, "    %-16s %3zu x  own %5.1f / %5.1f   after %5.1f / %5.1f\n", kind.c_str(),
                    sorted.size(), sorted[sorted.size() / 2], sorted.back(), after[after.size() / 2], after.back());
      out += line;
    }
    for (const auto& [kind, list] : switches) out += "    each " + kind + ", to and CPU ms:" + list + "\n";
    return out;
  }

  // The costliest entries of `costs`, one a line, for the figures' file; then any other whose
  // longest is over `longestOver` ms or that waited (wall-clock beyond CPU) over `waitedOver` ms.
  static std::string top(const std::map<std::string, Cost>& costs, size_t n, double longestOver = -1,
                         double waitedOver = -1) {
    std::vector<std::pair<std::string, Cost>> sorted(costs.begin(), costs.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.totalMs > b.second.totalMs; });
    std::string out;
    char line[256];
    for (size_t i = 0; i < sorted.size(); ++i) {
      const Cost& c = sorted[i].second;
      const bool slow = longestOver >= 0 && c.longestMs > longestOver;
      const bool waited = waitedOver >= 0 && c.wallMs - c.totalMs > waitedOver;
      if (i >= n && !slow && !waited) continue;
      const int at = std::snprintf(line, sizeof line, "    %-40s %8.1f ms in %5d, longest %6.1f ms",
                                   sorted[i].first.c_str(), c.totalMs, c.count, c.longestMs);
      if (c.wallMs > 0 && at > 0 && at < int(sizeof line))
        std::snprintf(line + at, sizeof line - at, " (%.1f ms wall)", c.wallMs);
      out += std::string(line) + "\n";
    }
    return out;
  }

 private:
  using PaintKey = std::pair<const char*, QString>;  // mangled class name (one string per class), object name
  static std::string label(const PaintKey& key) {
    int status = 0;
    char* plain = abi::__cxa_demangle(key.first, nullptr, nullptr, &status);
    const std::string name = status == 0 && plain ? plain : key.first;
    std::free(plain);
    return key.second.isEmpty() ? name : name + "#" + key.second.toStdString();
  }
  // One dispatch as a line: its CPU and wall time, the step it followed, what it painted.
  std::string describe(int type, const QByteArray& receiver, double cpuMs, double wallMs, long faults,
                       Clock::time_point start) const {
    std::vector<std::pair<double, std::string>> painted;
    for (const auto& [widget, ms] : inDispatch_) painted.emplace_back(ms, label(widget));
    std::sort(painted.rbegin(), painted.rend());
    char line[768];
    int at = std::snprintf(line, sizeof line, "    %6.1f ms CPU %6.1f ms wall %4ld faults  %s to %s, %.0f ms after %s",
                           cpuMs, wallMs, faults, eventName(type).toStdString().c_str(), receiver.constData(),
                           std::chrono::duration<double, std::milli>(start - g_stepAt).count(), g_step.c_str());
    double paintMs = 0;
    for (const auto& p : painted) paintMs += p.first;
    if (!polished_.empty()) at += std::snprintf(line + at, sizeof line - at, "%s)", polished_.c_str());
    at += std::snprintf(line + at, sizeof line - at, "; %.1f ms in %d paints", paintMs, paintsInDispatch_);
    for (size_t i = 0; i < painted.size() && i < 5 && at < int(sizeof line) - 1; ++i)
      at += std::snprintf(line + at, sizeof line - at, "%s %s %.1f", i ? "," : ":", painted[i].second.c_str(),
                          painted[i].first);
    return std::string(line) + "\n";
  }
  // The dispatch's paints into the figures. Wall-clock and CPU time are the same while the thread
  // stays on its core; a dispatch that waited for a core or blocked shares its CPU time out over
  // its paints by their wall-clock time.
  void _settle(double cpuMs, double wallMs) {
    const double share = wallMs > 0 ? std::min(1.0, cpuMs / wallMs) : 1.0;
    for (const auto& [key, ms] : painted_) {
      Cost& cost = paints_[key];
      const double cpu = ms * share;
      cost.wallMs += ms;
      inDispatch_[key] += cpu;
      cost.totalMs += cpu;
      cost.longestMs = std::max(cost.longestMs, cpu);
      ++cost.count;
    }
    paintsInDispatch_ = int(painted_.size());
  }
  int depth_ = 0;
  std::map<PaintKey, Cost> paints_;
  std::map<PaintKey, double> inDispatch_;  // paint CPU by widget within the present dispatch
  int paintsInDispatch_ = 0;
  std::vector<std::pair<PaintKey, double>> painted_;  // the present dispatch's paints: widget, wall ms
  std::string polished_;  // the polished widget and its parents, while a polish is dispatched
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<SimCamera> benchCameras(int count) { return live_station::numberedCameras(count); }

// Child: every camera connected at once through the P2P units; milliseconds until the last.
int connectAll(int count, const char* out) {
  const std::vector<SimCamera> cameras = benchCameras(count);
  const std::string init = live_station::engineInitString();
  std::vector<int> states(cameras.size(), 0);
  std::vector<PeerClient*> clients(cameras.size(), nullptr);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cameras.size(); ++i)
    threads.emplace_back([&, i] {
      clients[i] = client_create(cameras[i].serial.toStdString().c_str(), nullptr);
      if (clients[i]) states[i] = client_connect(clients[i], 126, init.c_str(), 0, nullptr);
    });
  for (auto& t : threads) t.join();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const bool all = std::all_of(states.begin(), states.end(), [](int s) { return s == 3; });
  for (PeerClient* c : clients)
    if (c) {
      client_disconnect(c);
      client_release_for_traffic(c);
    }
  std::ofstream(out) << (all ? ms : -1.0) << "\n";
  return 0;
}

// The wall frames the UI thread is told of (the compositor's marks of the wall texture, merged
// while the UI thread is busy): each is a picture the wall can show.
class WallFrames {
 public:
  explicit WallFrames(toolkit::TextureSource* source) : source_(source) {}
  ~WallFrames() {
    if (subscription_ >= 0) source_->unsubscribe(subscription_);
  }
  // Follows the wall's texture, which a layout switch may replace.
  void follow(QWidget* window) {
    auto* wall = window ? window->findChild<toolkit::TextureWidget*>("wallTexture") : nullptr;
    const int64_t id = wall ? wall->textureId() : -1;
    if (!source_ || id == textureId_) return;
    if (subscription_ >= 0) source_->unsubscribe(subscription_);
    subscription_ = id > 0 ? source_->subscribe(id, [this] { ++count; }) : -1;
    textureId_ = id;
  }
  long count = 0;

 private:
  toolkit::TextureSource* source_;
  int64_t textureId_ = -1;
  int subscription_ = -1;
};

// CPU time of the station's process and of the world's processes over the minute.
struct CpuSplit {
  double stationMs = 0, worldMs = 0;
  double uiRunnableMs = 0;  // the UI thread's time ready but waiting for a core, all the minute
  long uiPreempted = 0;     // and how often it lost its core
  std::map<std::string, double> worldByName;
  std::string stationCpus, worldCpus;
};
// With TVV_BENCH_SPIKES, the windows' file of this minute (`name`: live or quiet) and, with
// TVV_BENCH_PERF, perf recording the UI thread (this one) until stopSpikes.
void startSpikes(const char* name) {
  const char* dir = std::getenv("TVV_BENCH_SPIKES");
  if (!dir || !*dir) return;
  g_spikes.dir = dir;
  mkdir(dir, 0755);
  const std::string base = g_spikes.dir + "/" + name;
  g_spikes.windows = std::fopen((base + ".windows").c_str(), "w");
  if (!g_spikes.windows) return;
  const pid_t tid = pid_t(syscall(SYS_gettid));
  std::fprintf(g_spikes.windows, "# ui tid %d; start_ns end_ns wall_ms cpu_ms faults what\n", int(tid));
  const char* options = std::getenv("TVV_BENCH_PERF");
  if (!options || !*options) return;
  const std::string data = base + ".perf.data";
  // Kept off the station's cores where the world has its own.
  std::vector<std::string> args;
  if (!g_worldCpus.empty()) args = {"taskset", "-c", g_worldCpus};
  for (const char* word : {"perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "--tid"}) args.push_back(word);
  args.push_back(std::to_string(tid));
  args.push_back("-o");
  args.push_back(data);
  std::istringstream words(options);
  for (std::string word; words >> word;) args.push_back(word);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Spawned, not forked: a fork would leave every page of the station copy-on-write, and each
  // first write after it a page fault of the UI thread's own.
  if (posix_spawnp(&g_spikes.perf, argv[0], nullptr, nullptr, argv.data(), environ) != 0) g_spikes.perf = -1;
  // perf writes its header once it is attached.
  for (int i = 0; i < 100 && g_spikes.perf > 0; ++i) {
    struct stat st {};
    if (stat(data.c_str(), &st) == 0 && st.st_size > 0) break;
    QTest::qWait(50);
  }
  QTest::qWait(200);
}
void stopSpikes() {
  if (g_spikes.perf > 0) {
    kill(g_spikes.perf, SIGINT);
    int status = 0;
    waitpid(g_spikes.perf, &status, 0);
    g_spikes.perf = -1;
  }
  if (g_spikes.windows) std::fclose(g_spikes.windows);
  g_spikes.windows = nullptr;
}

double ownCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Scripted wall use for `minuteMs`: every 250 ms the next of page turns, layout switches,
// zooming a tile in and out, opening and closing the layout and account menus, and typing into
// the camera rail's search box.
void scriptedMinute(live_station::World& world, int minuteMs, WallFrames& frames) {
  WallController* wall = world.app->controller();
  DigitalZoom* zoom = world.screen() ? world.screen()->zoom() : nullptr;
  const QStringList layouts = {"9", "4", "16", "6", "16"};
  QElapsedTimer clock;
  clock.start();
  int step = 0;
  while (clock.elapsed() < minuteMs) {
    frames.follow(world.window.get());
    const auto cameras = wall->cameras();
    _TopBar* bar = world.screen() ? world.screen()->topBar() : nullptr;
    _Rail* rail = world.screen() ? world.screen()->cameraRail() : nullptr;
    static const char* const kSteps[] = {"layout switch", "page turn",  "zoom in",     "layout switch",
                                         "zoom in",       "zoom reset", "menu toggle", "search typing"};
    g_step = g_kind = kSteps[step % 8];
    g_stepAt = Clock::now();
    // Delivered as an event, as a click or key would be: the step's own work counts as a dispatch.
    QMetaObject::invokeMethod(
        wall,
        [=] {
          g_stepRan = true;
          switch (step % 8) {
            case 0:
            case 3:
              g_step += " to " + layouts[(step / 3) % layouts.size()].toStdString();
              QCoro::connect(wall->chooseLayout(layoutById(layouts[(step / 3) % layouts.size()])), wall, [] {});
              break;
            case 1:
              wall->goToPage((wall->page() + 1) % std::max(1, wall->pages()));
              break;
            case 2:
              if (zoom && !cameras.isEmpty()) zoom->zoomAt(cameras[step % cameras.size()].serial(), 1.25);
              break;
            case 4:
              if (zoom && !cameras.isEmpty()) zoom->zoomAt(cameras[(step - 2) % cameras.size()].serial(), 1.25);
              break;
            case 5:
              if (zoom)
                for (const auto& c : cameras) zoom->reset(c.serial());
              break;
            case 6:
              g_step += (step / 8) % 2 ? " to account" : " to layout";
              if (bar) ((step / 8) % 2 ? static_cast<void>(bar->accountMenu()->toggle()) : bar->layoutMenu()->toggle());
              break;
            case 7:
              if (rail)
                rail->search()->setText(rail->search()->text().size() < 3 ? rail->search()->text() + "a" : QString());
              break;
          }
        },
        Qt::QueuedConnection);
    ++step;
    QTest::qWait(250);
  }
}

// Child: a fresh station signs in; milliseconds from the submit to every tile live, then (when
// `minuteMs` > 0) the longest dispatch of the scripted minute. `quiet`: over the stand-in engine,
// the reference of the minute.
int station(TimedApplication& app, int count, int minuteMs, bool quiet, const char* out) {
  ui::installTheme(&app);
  const std::vector<SimCamera> cameras = benchCameras(count);
  // Why a run stopped, in its output (kept by the parent when a run fails).
  const auto stop = [](const char* why) {
    std::fprintf(stderr, "station_live_bench: %s\n", why);
    return 1;
  };
  live_station::World world;
  if (!world.prepare()) return stop("the engine's settings could not be read from the servers");
  world.startPlugins();
  if (!world.startStation(live_station::seedWith(cameras), {1600, 900}, quiet ? standin::quietEngine() : EngineMaker()))
    return stop("the station did not start against the cloud");
  placeWorld();  // the cloud has started
  if (!QTest::qWaitFor([&] { return world.app->content() == VavivizApp::Content::login; }, 20000))
    return stop("the login screen did not show");
  // Submitted once the login screen is on screen and settled, as a user would.
  if (!QTest::qWaitForWindowExposed(world.window.get())) return stop("the window was not exposed");
  QTest::qWait(500);
  const auto start = Clock::now();
  if (!world.signIn()) return stop("the sign-in did not reach the wall");
  double firstLive = -1;
  const auto anyLive = [&] {
    for (const SimCamera& c : cameras)
      if (world.state(c.serial) == "live") return true;
    return false;
  };
  const bool live = quiet ? live_station::waitUntil([&] { return !world.app->controller()->loading(); }, 30000)
                          : live_station::waitUntil(
                                [&] {
                                  if (firstLive < 0 && anyLive())
                                    firstLive = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                                  return world.allLive(cameras);
                                },
                                120000);
  if (!live) {
    for (const SimCamera& c : cameras)
      if (world.state(c.serial) != "live")
        std::fprintf(stderr, "station_live_bench: %s not live: \"%s\"\n", qPrintable(c.serial),
                     qPrintable(world.state(c.serial)));
    return stop(quiet ? "the wall did not finish loading" : "not every tile was live within 120 s");
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  WallFrames frames(world.engine->textures());
  CpuSplit split;
  QElapsedTimer minute;
  if (live && minuteMs > 0) {
    const std::vector<pid_t> others = worldPids();
    std::vector<double> before;
    for (pid_t pid : others) before.push_back(processCpuMs(pid));
    const double own = ownCpuMs();
    startSpikes(quiet ? "quiet" : "live");
    const Sched uiBefore = schedNow();
    minute.start();
    app.measuring = true;
    scriptedMinute(world, minuteMs, frames);
    app.measuring = false;
    stopSpikes();
    const Sched uiAfter = schedNow();
    split.uiRunnableMs = uiAfter.runDelayMs - uiBefore.runDelayMs;
    split.uiPreempted = uiAfter.involuntary - uiBefore.involuntary;
    split.stationMs = ownCpuMs() - own;
    split.stationCpus = cpusOf(getpid());
    for (size_t i = 0; i < others.size(); ++i) {
      const double ms = processCpuMs(others[i]) - before[i];
      split.worldMs += std::max(0.0, ms);
      split.worldByName[processName(others[i])] += std::max(0.0, ms);
      const std::string cpus = cpusOf(others[i]);
      if (split.worldCpus.find(cpus) == std::string::npos)
        split.worldCpus += (split.worldCpus.empty() ? "" : " ") + cpus;
    }
  }
  const double seconds = minute.isValid() ? double(minute.elapsed()) / 1e3 : 0;
  std::ofstream(out) << ms << " " << app.longestMs << " " << app.longestCpuMs << " " << firstLive << " "
                     << (minuteMs > 0 ? app.cpuTotalMs * 1000 / minuteMs : 0) << " " << app.over16 << " "
                     << app.cpuOver16 << " " << (seconds > 0 ? double(frames.count) / seconds : 0) << "\n";
  std::ofstream(std::string(out) + ".what") << app.longestWhat << "\n" << app.longestCpuWhat << "\n";
  std::string where;
  if (seconds > 0) {
    char line[256];
    std::snprintf(
        line, sizeof line, "  CPU per second of wall use: station %.0f ms (cores %s), world %.0f ms (cores %s):",
        split.stationMs / seconds, split.stationCpus.c_str(), split.worldMs / seconds, split.worldCpus.c_str());
    where = line;
    for (const auto& [name, ms] : split.worldByName) {
      std::snprintf(line, sizeof line, " %s %.0f", name.c_str(), ms / seconds);
      where += line;
    }
    std::snprintf(line, sizeof line,
                  "\n  wall frames taken by the UI thread: %.1f a second\n"
                  "  UI thread waiting for a core: %.1f ms a second, preempted %.1f times a second\n"
                  "  UI thread page faults in dispatches: %.0f a second\n",
                  double(frames.count) / seconds, split.uiRunnableMs / seconds, double(split.uiPreempted) / seconds,
                  double(app.faultsTotal) / seconds);
    where += line;
  }
  if (minuteMs > 0)
    std::ofstream(std::string(out) + ".costs") << where
                                               << "  paint CPU by widget class (and any other with a paint over 5 ms or"
                                                  " 20 ms of waiting):\n"
                                               << TimedApplication::top(app.paints(), 10, 5, 20)
                                               << "  dispatches over 16 ms CPU:\n"
                                               << TimedApplication::top(app.slow, 6) << "  the first dispatches over "
                                               << g_listMs << " ms CPU:\n"
                                               <<
        [&] {
          std::string all;
          for (const auto& line : app.slowest) all += line;
          return all;
        }() << "  the longest after each kind of step:\n"
                                               <<
        [&] {
          std::string all;
          for (const auto& [kind, longest] : app.longestByStep) all += longest.second;
          return all;
        }() << "  the dispatch with the most page faults:\n"
                                               << app.mostFaultsLine << app.stepReport() << app.offCpuReport();
  return 0;
}

// Child: a fresh station signs in to `cameras`; once every tile is live and settled, the station's
// CPU (cores) over `seconds`.
int liveCpu(TimedApplication& app, const std::vector<SimCamera>& cameras, int seconds, const char* out) {
  ui::installTheme(&app);
  live_station::World world;
  if (!world.prepare()) return 1;
  world.startPlugins();
  if (!world.startStation(live_station::seedWith(cameras), {1600, 900})) return 1;
  if (!world.signIn()) return 1;
  if (!live_station::waitUntil([&] { return world.allLive(cameras); }, 120000)) return 1;
  QTest::qWait(3000);
  const double before = ownCpuMs();
  QElapsedTimer clock;
  clock.start();
  QTest::qWait(seconds * 1000);
  std::ofstream(out) << (ownCpuMs() - before) / double(clock.elapsed()) << "\n";
  return 0;
}

// `ffmpeg -threads 1` decoding a camera_sim clip of `size` at `fps`, of the flat picture or of the
// natural one as `device` streams it: CPU seconds per second of stream; -1 when it could not run.
double ffmpegDecodeCpu(const std::string& size, int fps, int seconds, const std::string& device = "") {
  const std::string clip = engine_sims::tempFile("station_live_clip") + ".h264";
  const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
  double cpu = -1;
  const std::string picture = device.empty() ? "" : " --picture natural --stamp --device-id " + device;
  if (run(std::string(TVV_BUILD_DIR "/camera_sim --make-clip ") + clip + " --video-codec h264 --size " + size +
          " --fps " + std::to_string(fps) + " --seconds " + std::to_string(seconds) + " --annexb" + picture)) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    if (run("ffmpeg -threads 1 -f h264 -i " + clip + " -f null -")) {
      getrusage(RUSAGE_CHILDREN, &after);
      const auto seconds_ = [](const rusage& u) {
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
      };
      cpu = (seconds_(after) - seconds_(before)) / seconds;
    }
  }
  std::remove(clip.c_str());
  return cpu;
}

// Runs this program again with `args`; its figures from the file it wrote.
// `costs`: the minute's paint and slow-dispatch breakdown, as printed lines.
std::vector<double> child(const char* self, const std::string& args, std::vector<std::string>* what = nullptr,
                          std::string* costs = nullptr) {
  const std::string file = engine_sims::tempFile("station_live_bench");
  // The child's own prints are kept only when it fails, so a failed run says why.
  const std::string log = file + ".log";
  const std::string command = std::string(self) + " " + args + " --out " + file + " >" + log + " 2>&1";
  std::vector<double> figures;
  const int status = std::system(command.c_str());
  if (status != 0) {
    std::fprintf(g_out, "a run failed (%s %d):%s; its output: %s\n", WIFSIGNALED(status) ? "signal" : "exit",
                 WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), args.c_str(), log.c_str());
  } else {
    std::remove(log.c_str());
    std::ifstream in(file);
    double v;
    while (in >> v) figures.push_back(v);
    if (what) {
      std::ifstream names(file + ".what");
      std::string line;
      while (std::getline(names, line)) what->push_back(line);
    }
    if (costs) {
      std::ifstream lines(file + ".costs");
      costs->assign(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>());
    }
  }
  std::remove(file.c_str());
  std::remove((file + ".what").c_str());
  std::remove((file + ".costs").c_str());
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  host::tuneAllocator();  // as the station's own main
  host::tuneSoftwareRasterizer();
  int runs = 5, cameras = 16, minuteMs = 60000, hdCameras = 4, hdSeconds = 20, first = 0;
  std::string mode, out;
  for (int i = 1; i < argc; ++i) {
    const bool value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--runs") && value)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--cameras") && value)
      cameras = std::clamp(std::atoi(argv[++i]), 1, 64);
    else if (!std::strcmp(argv[i], "--minute-ms") && value)
      minuteMs = std::max(0, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--out") && value)
      out = argv[++i];
    else if (!std::strcmp(argv[i], "--list-ms") && value)
      g_listMs = std::max(0.0, std::atof(argv[++i]));
    else if (!std::strcmp(argv[i], "--world-cpus") && value)
      g_worldCpus = argv[++i];
    else if (!std::strcmp(argv[i], "--hd-cameras") && value)
      hdCameras = std::clamp(std::atoi(argv[++i]), 0, 16);
    else if (!std::strcmp(argv[i], "--hd-seconds") && value)
      hdSeconds = std::clamp(std::atoi(argv[++i]), 1, 600);
    else if (!std::strcmp(argv[i], "--first") && value)
      first = std::clamp(std::atoi(argv[++i]), 0, 128);
    else if (!std::strcmp(argv[i], "--connect") || !std::strcmp(argv[i], "--station") ||
             !std::strcmp(argv[i], "--quiet") || !std::strcmp(argv[i], "--cpu"))
      mode = argv[i];
  }
  if (mode == "--connect") return connectAll(cameras, out.c_str());
  if (mode == "--cpu") {
    TimedApplication app(argc, argv);
    std::vector<SimCamera> hd = benchCameras(first + cameras);
    hd.erase(hd.begin(), hd.begin() + std::min<size_t>(hd.size(), size_t(first)));
    const int code = liveCpu(app, hd, hdSeconds, out.c_str());
    std::fflush(nullptr);
    _exit(code);
  }
  if (!mode.empty()) {
    TimedApplication app(argc, argv);
    const int code = station(app, cameras, minuteMs, mode == "--quiet", out.c_str());
    std::fflush(nullptr);
    _exit(code);  // the plugins' workers and libobs are not raced through static teardown
  }

  std::fflush(stdout);
  g_out = fdopen(dup(1), "w");
  setvbuf(g_out, nullptr, _IOLBF, 0);
  if (!engine_sims::enterPrivateNetwork()) {
    std::fprintf(stderr, "station_live_bench: needs root (a network namespace of its own)\n");
    return 2;
  }
  // The servers and the cameras live through every run; each run is a process of its own.
  live_station::World world;
  const std::vector<SimCamera> all = benchCameras(cameras);
  engine_sims::SimProcess camera;
  if (all.empty() || !world.startServers() || !world.prepare() || !world.startCameras(camera, all)) {
    std::fprintf(stderr, "station_live_bench: the simulators did not start\n");
    return 1;
  }
  std::string n = " --cameras " + std::to_string(cameras) + " --list-ms " + std::to_string(g_listMs);
  if (!g_worldCpus.empty()) n += " --world-cpus " + g_worldCpus;
  placeWorld();
  std::fprintf(g_out, "station cores %s, world (cameras, servers, cloud) cores %s\n", cpusOf(getpid()).c_str(),
               g_worldCpus.empty() ? "the same" : g_worldCpus.c_str());
  std::vector<double> signIn, connect;
  // Each side counts on its own: a reference connect that failed does not discard the station's run.
  int failed = 0, connectFailed = 0;
  for (int r = 0; r < runs; ++r) {
    const auto reference = child(argv[0], "--connect" + n);
    const auto measured = child(argv[0], "--station" + n + " --minute-ms 0");
    const bool referenceOk = !reference.empty() && reference[0] >= 0;
    const bool measuredOk = !measured.empty() && measured[0] >= 0;
    if (referenceOk)
      connect.push_back(reference[0]);
    else
      ++connectFailed;
    if (measuredOk)
      signIn.push_back(measured[0]);
    else
      ++failed;
    std::fprintf(g_out, "run %d: sign-in to %d live %.0f ms (first live %.0f ms), %d P2P connects at once %.0f ms\n",
                 r + 1, cameras, measuredOk ? measured[0] : -1, measured.size() > 3 ? measured[3] : -1, cameras,
                 referenceOk ? reference[0] : -1);
  }
  std::fprintf(g_out, "sign-in to %d live tiles: median %.0f ms (goal < 3000 ms) over %zu runs, %d failed\n", cameras,
               median(signIn), signIn.size(), failed);
  std::fprintf(g_out, "P2P connect of %d cameras at once: median %.0f ms over %zu runs, %d failed\n", cameras,
               median(connect), connect.size(), connectFailed);
  if (!connect.empty() && median(connect) > 0)
    std::fprintf(g_out, "ratio sign-in / connect: %.2f\n", median(signIn) / median(connect));

  if (minuteMs > 0) {
    std::vector<std::string> liveWhat, quietWhat;
    std::string liveCosts, quietCosts;
    const auto live =
        child(argv[0], "--station" + n + " --minute-ms " + std::to_string(minuteMs), &liveWhat, &liveCosts);
    const auto quiet =
        child(argv[0], "--quiet" + n + " --minute-ms " + std::to_string(minuteMs), &quietWhat, &quietCosts);
    const auto at = [](const std::vector<double>& v, size_t i) { return v.size() > i ? v[i] : -1.0; };
    const auto said = [](const std::vector<std::string>& v, size_t i) {
      return v.size() > i ? v[i] : std::string("?");
    };
    std::fprintf(g_out, "longest UI-thread dispatch in %d s of wall use (goal <= 16 ms):\n", minuteMs / 1000);
    std::fprintf(g_out, "  %d live tiles: %.1f ms wall (%s), %.1f ms CPU (%s)\n", cameras, at(live, 1),
                 said(liveWhat, 0).c_str(), at(live, 2), said(liveWhat, 1).c_str());
    std::fprintf(g_out, "  without video: %.1f ms wall (%s), %.1f ms CPU (%s)\n", at(quiet, 1),
                 said(quietWhat, 0).c_str(), at(quiet, 2), said(quietWhat, 1).c_str());
    std::fprintf(g_out, "  UI-thread CPU per second of wall use: %.0f ms live, %.0f ms without video\n", at(live, 4),
                 at(quiet, 4));
    std::fprintf(g_out, "  dispatches over 16 ms (wall / CPU): %.0f / %.0f live, %.0f / %.0f without video\n",
                 at(live, 5), at(live, 6), at(quiet, 5), at(quiet, 6));
    std::fprintf(g_out, "  wall frames taken by the UI thread: %.1f a second live\n", at(live, 7));
    std::fprintf(g_out, "  live tiles, where the UI thread's time went:\n%s", liveCosts.c_str());
    std::fprintf(g_out, "  without video:\n%s", quietCosts.c_str());
    if (at(live, 1) > 0 && at(quiet, 1) > 0)
      std::fprintf(g_out, "  ratio live / without video: %.2f wall, %.2f CPU\n", at(live, 1) / at(quiet, 1),
                   at(quiet, 2) > 0 ? at(live, 2) / at(quiet, 2) : 0.0);
  }

  // Cameras of their own (numbered after the others) streaming 1280x720 at 15 fps: the flat
  // picture, then as many others the natural one, each beside FFmpeg decoding that picture.
  for (const bool natural : {false, true}) {
    if (hdCameras <= 0) break;
    const int first = cameras + (natural ? hdCameras : 0);
    const char* picture = natural ? "natural" : "flat";
    std::vector<SimCamera> hd = benchCameras(first + hdCameras);
    hd.erase(hd.begin(), hd.begin() + first);
    engine_sims::SimProcess hdProcess;
    std::vector<std::pair<std::string, std::string>> devices;
    for (const SimCamera& c : hd) devices.emplace_back(c.serial.toStdString(), c.password.toStdString());
    std::vector<std::string> options = {"--video-size", "1280x720", "--video-fps", "15"};
    if (natural) options.insert(options.end(), {"--picture", "natural", "--stamp"});
    const size_t registered = world.server2.events("register").size();
    if (!engine_sims::startCamera(hdProcess, TVV_BUILD_DIR "/camera_sim", live_station::kDeployment, devices,
                                  options) ||
        !QTest::qWaitFor([&] { return world.server2.events("register").size() >= registered + hd.size(); }, 20000)) {
      std::fprintf(g_out, "%d cameras at 1280x720 (%s picture): the simulator did not start\n", hdCameras, picture);
      continue;
    }
    const auto station = child(argv[0], "--cpu --first " + std::to_string(first) + " --cameras " +
                                            std::to_string(hdCameras) + " --hd-seconds " + std::to_string(hdSeconds));
    const double perStream = ffmpegDecodeCpu("1280x720", 15, hdSeconds, natural ? devices.front().first : "");
    const double reference = perStream * hdCameras;
    const double own = station.empty() ? -1 : station[0];
    std::fprintf(g_out,
                 "%d cameras live at 1280x720 15 fps, %s picture: station %.3f cores, ffmpeg -threads 1 decoding "
                 "the same %s streams %.3f cores (%.4f a stream); ratio %.2f (goal <= 2)\n",
                 hdCameras, picture, own, picture, reference, perStream,
                 reference > 0 && own >= 0 ? own / reference : 0.0);
  }
  return 0;
}
