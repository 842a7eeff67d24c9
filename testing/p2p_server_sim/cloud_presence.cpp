#include "cloud_presence.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

namespace sim {

CloudPresence::CloudPresence(int port, std::string server)
    : port_(port), server_(std::move(server)), thread_([this] { run(); }) {}

CloudPresence::~CloudPresence() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

int CloudPresence::portOf(const std::string &origin) {
  const std::string head = "http://127.0.0.1:";
  if (origin.rfind(head, 0) != 0) return 0;
  const std::string rest = origin.substr(head.size());
  char *end = nullptr;
  const long port = std::strtol(rest.c_str(), &end, 10);
  if (end == rest.c_str() || (*end != '\0' && *end != '/') || port <= 0 || port > 65535) return 0;
  return int(port);
}

void CloudPresence::report(const std::string &serial, bool online, int64_t registeredAtMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[serial] = Report{online, registeredAtMs};
  }
  wake_.notify_all();
}

void CloudPresence::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (pending_.empty()) {
      wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      continue;
    }
    std::map<std::string, Report> batch;
    batch.swap(pending_);
    lock.unlock();
    std::map<std::string, Report> failed;
    for (const auto &[serial, report] : batch)
      if (!post(serial, report)) failed.emplace(serial, report);
    lock.lock();
    // A newer report of the same camera replaces the one that failed.
    for (const auto &[serial, report] : failed) pending_.emplace(serial, report);
    if (!failed.empty()) wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
  }
}

bool CloudPresence::post(const std::string &serial, const Report &report) const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
  if (ok) {
    const std::string body = nlohmann::json{
        {"serial", serial},
        {"online", report.online},
        {"server", server_},
        {"seen",
         report.registeredAtMs}}.dump();
    const std::string request =
        "POST /__control/presence HTTP/1.0\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  }
  std::string reply;
  char buf[512];
  ssize_t n = 0;
  while (ok && (n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
  close(fd);
  // A camera the cloud does not hold (404) is no failure: there is nothing to send again.
  return ok && (reply.rfind("HTTP/1.1 200", 0) == 0 || reply.rfind("HTTP/1.0 200", 0) == 0 ||
                reply.rfind("HTTP/1.1 404", 0) == 0 || reply.rfind("HTTP/1.0 404", 0) == 0);
}

}  // namespace sim
