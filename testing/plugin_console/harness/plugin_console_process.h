#pragma once
// Starts testing/plugin_console as a child process for a test: lines go in as JSON objects, every
// output line is collected, and a test waits for the one it needs.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

class PluginConsoleProcess {
 public:
  using Json = nlohmann::json;

  PluginConsoleProcess() = default;
  PluginConsoleProcess(const PluginConsoleProcess &) = delete;
  PluginConsoleProcess &operator=(const PluginConsoleProcess &) = delete;
  ~PluginConsoleProcess() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // `program`: path of plugin_console; `args` its options; `env` entries "NAME=value" that are
  // added to (or replace those of) this process's environment.
  bool start(const std::string &program, std::vector<std::string> args = {}, const std::vector<std::string> &env = {}) {
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (auto &extra : env)
        replaced = replaced || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
      if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    args.insert(args.begin(), program);
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Close-on-exec: another child started later must not hold this console's pipe ends, or
    // the console would never see the end of its input (the dup2 below clears it for 0 and 1).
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
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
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
    signal(SIGPIPE, SIG_IGN);  // a console that died must fail the test, not end it
    reader_ = std::thread([this, fd = out[0]] { readLines(fd); });
    return true;
  }

  void send(const Json &line) {
    std::string text = line.dump() + "\n";
    const char *at = text.data();
    size_t left = text.size();
    while (input_ >= 0 && left > 0) {
      ssize_t n = write(input_, at, left);
      if (n <= 0) return;
      at += n;
      left -= size_t(n);
    }
  }

  // A method call; answers the id used.
  int call(const std::string &channel, const std::string &method, const Json &args) {
    int id = ++lastId_;
    send({{"id", id}, {"channel", channel}, {"method", method}, {"args", args}});
    return id;
  }

  // A native call of the P2P units' exports; answers the id used (the reply comes at once).
  int native(const std::string &name, const Json &args) {
    int id = ++lastId_;
    send({{"id", id}, {"native", name}, {"args", args}});
    return id;
  }

  // The first output line (seen so far or arriving within the time-out) that `match` accepts.
  std::optional<Json> waitFor(const std::function<bool(const Json &)> &match, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (auto &line : lines_)
        if (match(line)) {
          found = line;
          return true;
        }
      return ended_;
    });
    return found;
  }

  // The reply to call `id` (null when none came).
  Json reply(int id, int timeoutMs = 10000) {
    auto line = waitFor([id](const Json &l) { return l.value("id", Json()) == Json(id); }, timeoutMs);
    return line ? *line : Json();
  }

  // The data of the first event on `channel` that `match` accepts (null when none came).
  Json event(const std::string &channel, const std::function<bool(const Json &)> &match, int timeoutMs = 10000) {
    auto line = waitFor(
        [&](const Json &l) { return l.value("event", "") == channel && l.contains("data") && match(l["data"]); },
        timeoutMs);
    return line ? (*line)["data"] : Json();
  }

  std::vector<Json> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Ends the input; answers the exit code once the console has lingered and left (-1 when its
  // output did not end within the time-out, or it ended by a signal).
  int finish(int timeoutMs = 20000) {
    closeInput();
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ended = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_; });
    lock.unlock();
    if (pid_ <= 0 || !ended) return -1;
    // Its output has ended: the console is on its way out.
    int status = 0;
    pid_t done = waitpid(pid_, &status, 0);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends the console at once with SIGKILL (a crash, as its peers see it) and reaps it.
  void kill() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  void closeInput() {
    if (input_ >= 0) {
      close(input_);
      input_ = -1;
    }
  }

  void readLines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, size_t(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        Json line = Json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line.is_discarded() ? Json{{"unparsed", true}} : line);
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
  int lastId_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  bool ended_ = false;
};
