#pragma once
// The media plugin's lines on standard error. A log file keeps every line; a terminal gets at most
// one warning or information line per call site every ten seconds (a camera's sound under load
// would print one a second), and the next line printed from that site says how many like it were
// left out. Errors are always printed.
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace deck_player {

class RepeatGate {
 public:
  explicit RepeatGate(int64_t quietMs = 10000) : quietMs_(quietMs) {}
  // None when the line of `site` is left out; else what follows it: "" or, after lines were left
  // out, " (N more like it in the last S s)".
  std::optional<std::string> pass(const void* site, int64_t nowMs);

 private:
  struct Site {
    int64_t shownMs = 0;
    int64_t left = 0;
  };
  const int64_t quietMs_;
  std::mutex mutex_;
  std::unordered_map<const void*, Site> sites_;
};

// The compositing library's log handler that prints on standard error through one RepeatGate.
void StandardErrorLog(int level, const char* format, va_list args, void*);

}  // namespace deck_player
