#pragma once
// Starts testing/camera_sim as a child process for a test and stops it again. The camera listens
// on a free loopback port; its JSON-lines log lands in a temporary file.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

// Starts `args` (program first) with its standard output on a pipe and reads the first line it
// prints (a minute at most). The pipe's read end is closed, or handed over in `keepOut` (the
// child's later writes then never fail). With `keepIn` the child's standard input is a pipe whose
// write end is handed over there. False when the program could not be started.
inline bool spawnAnnounced(std::vector<std::string> args, pid_t &pid, std::string &line, int *keepOut = nullptr,
                           int *keepIn = nullptr) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  int in[2] = {-1, -1};
  if (keepIn && pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (keepIn) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (keepIn) close(in[0]);
  if (rc != 0) {
    close(out[0]);
    if (keepIn) close(in[1]);
    pid = -1;
    return false;
  }
  if (keepIn) *keepIn = in[1];
  // The first line, or the end of the child's output: a busy machine may take seconds just to
  // start it, so the limit only ends a child that hangs.
  line.clear();
  char c;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) != 1 || read(out[0], &c, 1) != 1) break;
    line.push_back(c);
  }
  if (keepOut)
    *keepOut = out[0];
  else
    close(out[0]);
  return true;
}

inline bool writeCommand(int fd, std::string line) {
  if (fd < 0) return false;
  signal(SIGPIPE, SIG_IGN);  // a camera that is gone must not take the test with it
  line += "\n";
  return write(fd, line.data(), line.size()) == ssize_t(line.size());
}

class CameraSimProcess {
 public:
  CameraSimProcess() = default;
  CameraSimProcess(const CameraSimProcess &) = delete;
  CameraSimProcess &operator=(const CameraSimProcess &) = delete;
  ~CameraSimProcess() {
    kill();
    if (!logPath_.empty()) std::remove(logPath_.c_str());
  }

  // `program`: path of the camera_sim executable. Extra arguments follow the port, password and
  // log options. False when it did not announce its port within 10 s.
  bool start(const std::string &program, const std::string &password, std::vector<std::string> extra = {}) {
    if (!logPath_.empty()) std::remove(logPath_.c_str());
    char logTemplate[] = "/tmp/camera_sim_log.XXXXXX";
    int logFd = mkstemp(logTemplate);
    if (logFd < 0) return false;
    close(logFd);
    logPath_ = logTemplate;
    std::vector<std::string> args = {program, "--direct-port", "0", "--password", password, "--log", logPath_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string line;
    if (!spawnAnnounced(args, pid_, line, nullptr, &stdin_)) return false;
    const std::string prefix = "listening direct 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return false;
    port_ = uint16_t(std::atoi(line.c_str() + prefix.size()));
    return port_ != 0;
  }

  uint16_t port() const { return port_; }
  const std::string &logPath() const { return logPath_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // One line on the camera's standard input (its test commands: "inject ID CHANNEL HEX",
  // "hold ID CHANNEL MS"). False when it could not be written.
  bool command(const std::string &line) const { return writeCommand(stdin_, line); }

  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_discarded()) lines.push_back(entry);
    }
    return lines;
  }

  // Log entries whose "event" is `event`.
  std::vector<nlohmann::json> events(const std::string &event) const {
    std::vector<nlohmann::json> found;
    for (auto &entry : log())
      if (entry.value("event", "") == event) found.push_back(entry);
    return found;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
  std::string logPath_;
};
