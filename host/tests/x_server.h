#pragma once
// A virtual X server of a test's own, on a display number no other X server holds.
//
// `Xvfb -displayfd` alone picks the first number whose socket is free in the caller's network
// namespace and takes no lock file, so a server started in another namespace (or by another run)
// could get the same number and replace /tmp/.X11-unix/X<n> under the clients that reach the
// display through that file. Here the number is claimed first through the lock file, as X servers
// and xvfb-run do, and the server is started on exactly that number; -displayfd only reports when
// it is ready.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace host_test {

class XServer {
 public:
  // `arguments` go to Xvfb after the display number (screens, for example).
  explicit XServer(const std::vector<std::string>& arguments,
                   std::chrono::milliseconds startTimeout = std::chrono::seconds(30)) {
    int serversEnded = 0;
    for (int number = kFirstNumber; number < kFirstNumber + kNumbersTried; ++number) {
      if (!claim(number)) continue;
      switch (start(number, arguments, startTimeout)) {
        case Start::ready:
          number_ = number;
          return;
        case Start::taken:  // a server without a lock file listens there
          release(number);
          if (++serversEnded == kServersEndedAtMost) return;  // rather a server that cannot start
          continue;
        case Start::failed:
          release(number);
          return;
      }
    }
  }
  ~XServer() {
    if (number_ < 0) return;
    kill(pid_, SIGTERM);  // SIGTERM: the server removes its sockets
    waitpid(pid_, nullptr, 0);
    release(number_);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return number_ >= 0; }
  // As in $DISPLAY: ":<n>".
  std::string display() const { return ":" + std::to_string(number_); }

 private:
  // Above xvfb-run's first choice (99), which the suite's own server usually holds.
  static constexpr int kFirstNumber = 100;
  static constexpr int kNumbersTried = 400;
  static constexpr int kServersEndedAtMost = 8;
  enum class Start { ready, taken, failed };

  static std::string lockPath(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

  // Creates the lock file atomically (a private file linked into place) holding this process's
  // id, the format X servers read ("%10d\n"). An existing lock, even a stale one, is left alone.
  static bool claim(int number) {
    const std::string lock = lockPath(number);
    const std::string mine = lock + "." + std::to_string(getpid());
    const int fd = open(mine.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
    if (fd < 0) return false;
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    const bool written = write(fd, text, 11) == 11;
    close(fd);
    const bool linked = written && link(mine.c_str(), lock.c_str()) == 0;
    unlink(mine.c_str());
    return linked;
  }
  static void release(int number) { unlink(lockPath(number).c_str()); }

  Start start(int number, const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return Start::failed;
    std::vector<std::string> store{"Xvfb",    ":" + std::to_string(number), "-displayfd", "3", "-nolisten", "tcp",
                                   "-noreset"};
    store.insert(store.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (rc != 0) {
      close(ready[0]);
      return Start::failed;
    }
    // The server writes its number when it accepts clients; it ends without a word when the
    // number's socket is taken.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{ready[0], POLLIN, 0};
      const int polled = poll(&p, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) break;
      char c = 0;
      const ssize_t n = read(ready[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    close(ready[0]);
    if (line == std::to_string(number)) return Start::ready;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Ended by itself: the number is in use by a server that took no lock. Still running after
    // the deadline: the server cannot start here at all.
    return WIFEXITED(status) ? Start::taken : Start::failed;
  }

  int number_ = -1;
  pid_t pid_ = -1;
};

}  // namespace host_test
