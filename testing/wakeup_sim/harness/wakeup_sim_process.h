#pragma once
// Starts testing/wakeup_sim as a child process for a test and stops it again: both masters and
// their nodes on free loopback ports, the JSON-lines log in a temporary file.
#include "camera_sim_process.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

class WakeupSimProcess {
 public:
  WakeupSimProcess() = default;
  WakeupSimProcess(const WakeupSimProcess &) = delete;
  WakeupSimProcess &operator=(const WakeupSimProcess &) = delete;
  ~WakeupSimProcess() {
    kill();
    if (!logPath_.empty()) std::remove(logPath_.c_str());
  }

  // `extra`: --device DID=STATE, --no-node DID. False when it did not announce its ports.
  bool start(const std::string &program, const std::string &accessKey, const std::string &signingKey,
             std::vector<std::string> extra = {}) {
    char logTemplate[] = "/tmp/wakeup_sim_log.XXXXXX";
    int logFd = mkstemp(logTemplate);
    if (logFd < 0) return false;
    close(logFd);
    logPath_ = logTemplate;
    std::vector<std::string> args = {program,   "--wifi-port",   "0",        "--mobile-port", "0",     "--access-key",
                                     accessKey, "--signing-key", signingKey, "--log",         logPath_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string line;
    if (!spawnAnnounced(args, pid_, line, &stdout_, &stdin_)) return false;
    std::istringstream in(line);
    std::string listening, wakeup;
    in >> listening >> wakeup >> wifiPort >> mobilePort >> wifiNodePort >> mobileNodePort;
    return listening == "listening" && wakeup == "wakeup" && wifiPort && mobilePort && wifiNodePort && mobileNodePort;
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    for (int *fd : {&stdin_, &stdout_})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
  }

  // "push wifi|mobile DID EVENT", "drop", "send SERVER HEX".
  bool command(const std::string &line) const { return writeCommand(stdin_, line); }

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
  // The `message` lines of one server ("wifi_master", "mobile_master", "wifi_node",
  // "mobile_node") whose message event is `messageEvent` (any when empty).
  std::vector<nlohmann::json> messages(const std::string &server, const std::string &messageEvent = {}) const {
    std::vector<nlohmann::json> found;
    for (auto &m : events("message"))
      if (m.value("server", "") == server && (messageEvent.empty() || m.value("message_event", "") == messageEvent))
        found.push_back(m);
    return found;
  }

  const std::string &logPath() const { return logPath_; }
  int wifiPort = 0;
  int mobilePort = 0;
  int wifiNodePort = 0;
  int mobileNodePort = 0;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string logPath_;
};
