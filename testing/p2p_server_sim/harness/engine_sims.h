#pragma once
// Tests and benchmarks of the own engine: a private network namespace per process, and the
// simulated rendezvous servers and engine cameras as child processes.
#include "camera_sim_process.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace engine_sims {

// Moves this process into a network namespace of its own with only loopback up, so that the
// fixed engine ports (65200 on 127.0.0.2, the LAN ports) never meet another test's. False when
// the kernel refuses (no privileges). Only the first call moves: a namespace is a thread's, so a
// second one would strand the threads earlier cases left running (P2P workers) in the first.
inline bool enterPrivateNetwork() {
  static const bool entered = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
  }();
  return entered;
}

inline std::string tempFile(const char *stem) {
  std::string pattern = std::string("/tmp/") + stem + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return {};
  close(fd);
  return name.data();
}

// One child process that announces itself with a first stdout line.
class SimProcess {
 public:
  SimProcess() = default;
  SimProcess(const SimProcess &) = delete;
  SimProcess &operator=(const SimProcess &) = delete;
  ~SimProcess() {
    kill();
    if (!logPath_.empty()) std::remove(logPath_.c_str());
  }

  // Starts `args` (program first); true once the first line begins with `expect` (a minute at most).
  bool start(std::vector<std::string> args, const std::string &expect) {
    std::string line;
    // The pipe stays open so that the child's later lines never fail to be written.
    return spawnAnnounced(std::move(args), pid_, line, &stdout_, &stdin_) && line.rfind(expect, 0) == 0;
  }

  // SIGTERM and wait (the process says goodbye to its peers first).
  void terminate() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    closeOut();
  }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    closeOut();
  }
  void pause() { ::kill(pid_, SIGSTOP); }
  // One line on the process's standard input (camera_sim's test commands).
  bool command(const std::string &line) const { return writeCommand(stdin_, line); }
  void resume() { ::kill(pid_, SIGCONT); }

  // CPU seconds the process has used so far (user and system, from /proc); -1 when not running.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = stat.rfind(')');
    if (pid_ <= 0 || at == std::string::npos) return -1;
    std::istringstream fields(stat.substr(at + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i)  // state .. cmajflt
      fields >> skip;
    long long user = 0, system = 0;
    fields >> user >> system;
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
  }

  pid_t pid() const { return pid_; }
  void setLog(std::string path) { logPath_ = std::move(path); }
  const std::string &logPath() const { return logPath_; }

  std::vector<nlohmann::json> events(const std::string &event) const {
    std::vector<nlohmann::json> found;
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.value("event", "") == event) found.push_back(entry);
    }
    return found;
  }

 private:
  void closeOut() {
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stdin_ = -1;
  std::string logPath_;
};

// p2p_server_sim on `address` with its own log, then `extra` options.
inline bool startServer(SimProcess &p, const std::string &exe, const std::string &config, const std::string &address,
                        const std::vector<std::string> &extra = {}) {
  p.setLog(tempFile("p2p_server_sim_log"));
  std::vector<std::string> args = {exe, "--engine-config", config, "--address", address, "--log", p.logPath()};
  args.insert(args.end(), extra.begin(), extra.end());
  return p.start(std::move(args), "listening server " + address);
}

// camera_sim's engine form with one device per (id, password) pair, then `extra` options.
inline bool startCamera(SimProcess &p, const std::string &exe, const std::string &config,
                        const std::vector<std::pair<std::string, std::string>> &devices,
                        std::vector<std::string> extra = {}) {
  p.setLog(tempFile("camera_sim_engine_log"));
  std::vector<std::string> args = {exe, "--engine-config", config, "--log", p.logPath()};
  for (auto &[id, password] : devices) {
    args.insert(args.end(), {"--id", id, "--password", password});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return !devices.empty() && p.start(args, "listening engine " + devices.front().first);
}

}  // namespace engine_sims
