#pragma once
// Tells the fake cloud which cameras are registered here, as a real deployment's cloud learns
// it from its rendezvous servers: POST "/__control/presence" {"serial", "online", "server",
// "seen": the wall-clock milliseconds of the camera's latest registration here}.
// Reports go out from a thread of their own, so the server's loop never waits on the cloud; the
// latest report of a camera wins, and one that could not be delivered is sent again.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class CloudPresence {
 public:
  // `port`: the fake cloud's on 127.0.0.1; `server` names this rendezvous server.
  CloudPresence(int port, std::string server);
  ~CloudPresence();
  CloudPresence(const CloudPresence &) = delete;
  CloudPresence &operator=(const CloudPresence &) = delete;

  // `registeredAtMs`: when the camera last registered here, in Unix milliseconds.
  void report(const std::string &serial, bool online, int64_t registeredAtMs);

 private:
  struct Report {
    bool online;
    int64_t registeredAtMs;
  };
  void run();
  bool post(const std::string &serial, const Report &report) const;

  const int port_;
  const std::string server_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Report> pending_;  // serial -> latest report
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace sim
