/*
 * Prints log lines on standard error, holding back repeats. Errors skip the gate; warnings and
 * information lines pass through one gate shared by all callers, hence its mutex.
 */
#include "stderr_log.h"

#include <chrono>
#include <cstdio>

#include "plugin_log.h"

namespace deck_player {

// With the default 10000 ms, a line shown at 20000 and repeated at 23000 and 26000 is next printed
// at 32000 with " (2 more like it in the last 12 s)". A left-out line does not restart the quiet
// time.
std::optional<std::string> RepeatGate::pass(const void* site, int64_t nowMs) {
  std::lock_guard lock(mutex_);
  auto [it, first] = sites_.try_emplace(site);
  Site& s = it->second;
  if (!first && nowMs - s.shownMs < quietMs_) {
    ++s.left;
    return std::nullopt;
  }
  std::string suffix;
  if (s.left > 0)
    suffix = " (" + std::to_string(s.left) + " more like it in the last " + std::to_string((nowMs - s.shownMs) / 1000) +
             " s)";
  s.shownMs = nowMs;
  s.left = 0;
  return suffix;
}

void StandardErrorLog(int level, const char* format, va_list args, void*) {
  if (level > LOG_INFO) return;
  static RepeatGate gate;
  std::string suffix;
  if (level > LOG_ERROR) {
    // The format is the call site: the same line with other values is still the same line.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::optional<std::string> passed = gate.pass(format, now);
    if (!passed) return;
    suffix = std::move(*passed);
  }
  // Longer text is cut to 8191 characters; the suffix is printed separately and survives.
  char text[8192];
  std::vsnprintf(text, sizeof(text), format, args);
  const char* word = level <= LOG_ERROR ? "error" : level <= LOG_WARNING ? "warning" : "info";
  std::fprintf(stderr, "%s: %s%s\n", word, text, suffix.c_str());
}

}  // namespace deck_player
