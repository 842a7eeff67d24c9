#pragma once
// Starts a program with raw argument bytes and reads its standard output and error, with
// deadlines instead of sleeps. Its standard input is a pipe from here that stays open until
// closeInput() or the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace host_test {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // `environment` entries override (NAME=value) or remove (NAME) variables of this process.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      const auto eq = entry.find('=');
      env[entry.substr(0, eq)] = entry;
    }
    for (const auto& entry : environment) {
      const auto eq = entry.find('=');
      if (eq == std::string::npos) {
        env.erase(entry);
      } else {
        env[entry.substr(0, eq)] = entry;
      }
    }
    std::vector<std::string> envStore;
    for (auto& [name, entry] : env) envStore.push_back(entry);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    input_ = in[1];
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + program);
    }
  }

  ~ChildProcess() {
    if (pid_ > 0 && !exitCode_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    closeInput();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  // Ends the child's standard input.
  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return buffers_[0]; }
  const std::string& errors() const { return buffers_[1]; }

  // The next line of standard output, or nothing when none came in time.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto newline = buffers_[0].find('\n', consumed_);
      if (newline != std::string::npos) {
        std::string line = buffers_[0].substr(consumed_, newline - consumed_);
        consumed_ = newline + 1;
        return line;
      }
      if (!pump(deadline)) return std::nullopt;
    }
  }

  // The exit code (128 + signal when killed), or nothing when it did not end in time.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (fds_[0] >= 0 || fds_[1] >= 0) {
      if (!pump(deadline)) return std::nullopt;
    }
    // Both pipes are closed: the process is ending.
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitCode_;
  }

 private:
  // Reads what is there; false when the deadline passed or both pipes are closed.
  bool pump(Clock::time_point deadline) {
    pollfd polls[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] >= 0) {
        polls[count] = {fds_[i], POLLIN, 0};
        which[count++] = i;
      }
    }
    if (count == 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (poll(polls, count, static_cast<int>(left)) <= 0) return Clock::now() < deadline;
    for (int k = 0; k < count; ++k) {
      if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      const ssize_t n = read(fds_[which[k]], chunk, sizeof chunk);
      if (n > 0) {
        buffers_[which[k]].append(chunk, static_cast<size_t>(n));
      } else {
        close(fds_[which[k]]);
        fds_[which[k]] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int fds_[2] = {-1, -1};
  std::string buffers_[2];
  size_t consumed_ = 0;
  std::optional<int> exitCode_;
};

}  // namespace host_test
