#pragma once
// JSON-lines log of what the simulated camera received and answered; tests assert on it.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

class SimLog {
 public:
  SimLog() = default;
  ~SimLog();  // what is still buffered is written
  SimLog(const SimLog &) = delete;
  SimLog &operator=(const SimLog &) = delete;

  bool open(const std::string &path);
  // One line, written and flushed at once (with every line buffered before it).
  void write(nlohmann::json entry);
  // One line of a steady stream (a line per picture): stamped now, written with the next flush,
  // at most kSoonMs later. Order among all lines is kept.
  void writeSoon(nlohmann::json entry);

  static constexpr int kSoonMs = 50;

 private:
  std::string line(nlohmann::json &entry) const;
  void flushLoop();

  std::mutex mutex_;
  std::FILE *file_ = nullptr;
  // A thread of its own flushes buffered lines: one write per batch instead of one per picture.
  std::condition_variable buffered_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread flusher_;
};
