/*
 * Collects serials in a set under one mutex and drains it on a worker thread, which posts each one
 * to the cloud with the lock released. Serials whose post failed are merged back into the set for
 * another try, so one that is already waiting is not queued twice.
 */
#include "card_notice.h"

#include "cloud_post.h"

#include <nlohmann/json.hpp>

#include <chrono>

CardNotice::CardNotice(int cloudPort) : port_(cloudPort), thread_([this] { run(); }) {}

CardNotice::~CardNotice() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CardNotice::erased(const std::string &serial) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.insert(serial);
  }
  wake_.notify_all();
}

void CardNotice::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (pending_.empty()) {
      wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      continue;
    }
    std::set<std::string> batch;
    batch.swap(pending_);
    lock.unlock();
    std::set<std::string> failed;
    for (const std::string &serial : batch) {
      const int status = sim::postToCloud(port_, "/__control/cards/erase", nlohmann::json{{"serial", serial}}.dump());
      // A camera whose card the cloud does not relay (404) has nothing more to tell.
      if (status != 200 && status != 404) failed.insert(serial);
    }
    lock.lock();
    pending_.insert(failed.begin(), failed.end());
    // New serials do not cut this one-second pause short; only stop_ does. Notices still pending
    // at shutdown are dropped.
    if (!failed.empty()) wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
  }
}
