/*
 * Appends JSON lines to a file through a stdio buffer, flushed by the caller for urgent lines or
 * by a background thread for steady ones. Both paths stamp and format before taking the mutex,
 * which then guards the file, the pending mark and the stop mark. A failed or missing open leaves
 * the file null, so lines are dropped.
 */
#include "sim_log.h"

#include <pthread.h>

#include <chrono>

SimLog::~SimLog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  buffered_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) std::fflush(file_);
}

bool SimLog::open(const std::string &path) {
  file_ = std::fopen(path.c_str(), "ab");
  if (file_ == nullptr) return false;
  setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
  flusher_ = std::thread(&SimLog::flushLoop, this);
  return true;
}

std::string SimLog::line(nlohmann::json &entry) const {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  entry["tm"] = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // Invalid UTF-8 is replaced; the strict handler would throw here.
  return entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void SimLog::write(nlohmann::json entry) {
  const std::string text = line(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
  pending_ = false;
}

void SimLog::writeSoon(nlohmann::json entry) {
  const std::string text = line(entry);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), file_);
    wake = !pending_;
    pending_ = true;
  }
  // Only the first line of a batch wakes the flusher; later ones find it already gathering.
  if (wake) buffered_.notify_one();
}

void SimLog::flushLoop() {
  pthread_setname_np(pthread_self(), "sim-log");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    buffered_.wait(lock, [this] { return pending_ || stopping_; });
    // Lines gather for a while: the flush writes them in one go.
    buffered_.wait_for(lock, std::chrono::milliseconds(kSoonMs), [this] { return stopping_; });
    // A write during the gathering may have flushed already and cleared the mark.
    if (pending_) std::fflush(file_);
    pending_ = false;
  }
}
