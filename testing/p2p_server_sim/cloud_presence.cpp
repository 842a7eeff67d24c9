/*
 * Delivers camera states to the cloud from one worker thread. report() stores a state in pending_
 * under the mutex and wakes run(), which takes the whole map and posts it with the mutex released.
 */
#include "cloud_presence.h"

#include "cloud_post.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace sim {

// thread_ is the last member declared, so the mutex, the map and stop_ exist before run() uses
// them.
CloudPresence::CloudPresence(int port, std::string server)
    : port_(port), server_(std::move(server)), thread_([this] { run(); }) {}

CloudPresence::~CloudPresence() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once this is set the loop ends after its current batch; reports still pending are dropped.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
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
    // Swapping empties pending_, so reports arriving during the posts collect there separately.
    batch.swap(pending_);
    lock.unlock();
    std::map<std::string, Report> failed;
    for (const auto &[serial, report] : batch)
      if (!post(serial, report)) failed.emplace(serial, report);
    lock.lock();
    // A newer report of the same camera replaces the one that failed.
    for (const auto &[serial, report] : failed) pending_.emplace(serial, report);
    // Waits a second before the retry; only stop_ cuts this short, not a new report.
    if (!failed.empty()) wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
  }
}

bool CloudPresence::post(const std::string &serial, const Report &report) const {
  const std::string body = nlohmann::json{
      {"serial", serial},
      {"online", report.online},
      {"server", server_},
      {"seen",
       report.registeredAtMs}}.dump();
  const int status = postToCloud(port_, "/__control/presence", body);
  // A camera the cloud does not hold (404) is no failure: there is nothing to send again.
  return status == 200 || status == 404;
}

}  // namespace sim
