#pragma once
// Tells the fake cloud which cameras are registered here, as a real deployment's cloud learns
// it from its rendezvous servers: POST "/__control/presence" {"serial", "online", "server"}.
// Reports go out from a thread of their own, so the server's loop never waits on the cloud; the
// latest report of a camera wins, and one that could not be delivered is sent again.
#include <condition_variable>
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

  // The port of a loopback origin, or 0 when `origin` is not one.
  static int portOf(const std::string &origin);

  void report(const std::string &serial, bool online);

 private:
  void run();
  bool post(const std::string &serial, bool online) const;

  const int port_;
  const std::string server_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, bool> pending_;  // serial -> online, latest report
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace sim
