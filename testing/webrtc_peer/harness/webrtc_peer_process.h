#pragma once
// Starts testing/webrtc_peer as a child process for a test: JSON lines go in, every line it
// prints is collected, and a test waits for the one it needs. Stopped (and reaped) on destruction.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

class WebRtcPeerProcess {
 public:
  using Json = nlohmann::json;

  WebRtcPeerProcess() = default;
  WebRtcPeerProcess(const WebRtcPeerProcess &) = delete;
  WebRtcPeerProcess &operator=(const WebRtcPeerProcess &) = delete;
  ~WebRtcPeerProcess() { stop(); }

  // `program`: path of webrtc_peer; `args` its options. True once it printed "ready webrtc_peer".
  bool start(const std::string &program, std::vector<std::string> args = {}) {
    args.insert(args.begin(), program);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Close-on-exec: other children of the test must not hold the peer's pipes open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      pid_ = -1;
      return false;
    }
    input_ = in[1];
    signal(SIGPIPE, SIG_IGN);
    reader_ = std::thread([this, fd = out[0]] { readLines(fd); });
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ready_ || ended_; }) && ready_;
  }

  void send(const Json &line) {
    const std::string text = line.dump() + "\n";
    const char *at = text.data();
    size_t left = text.size();
    while (input_ >= 0 && left > 0) {
      const ssize_t n = write(input_, at, left);
      if (n <= 0) return;
      at += n;
      left -= size_t(n);
    }
  }

  // The first line from index `from` on (seen or arriving within the time-out) that `match`
  // accepts; its index lands in `index` when given.
  std::optional<Json> waitFor(const std::function<bool(const Json &)> &match, int timeoutMs = 20000, size_t from = 0,
                              size_t *index = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (match(lines_[i])) {
          found = lines_[i];
          if (index) *index = i;
          return true;
        }
      return ended_;
    });
    return found;
  }

  // Asks for its statistics and waits for the answer.
  Json stats(const Json &at = Json::array()) {
    size_t from = count();
    send({{"type", "stats"}, {"at", at}});
    auto line = waitFor([](const Json &l) { return l.value("type", "") == "stats"; }, 20000, from);
    return line ? *line : Json();
  }

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  std::vector<Json> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Asks it to quit, then makes sure it is gone.
  void stop() {
    if (input_ >= 0) {
      send({{"type", "quit"}});
      close(input_);
      input_ = -1;
    }
    if (pid_ > 0) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
      }
      if (!ended_) ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  void readLines(int fd) {
    std::string pending;
    char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, size_t(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string text = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::lock_guard<std::mutex> lock(mutex_);
        if (text == "ready webrtc_peer") {
          ready_ = true;
        } else {
          Json line = Json::parse(text, nullptr, false);
          if (!line.is_discarded()) lines_.push_back(std::move(line));
        }
        cv_.notify_all();
      }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  bool ready_ = false;
  bool ended_ = false;
};
