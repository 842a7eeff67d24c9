// The compositor's optional log file: once configured, every libobs log line (ours and the
// library's) is also appended there with a time stamp, the level and the tag "[Player]".
#include <sys/time.h>
#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "video_layout_manager.h"

namespace deck_player {
namespace {

// The mutex guards all fields. `previous` is the handler that was installed before ours and still
// receives every line.
struct LogFileState {
  std::mutex mutex;
  log_handler_t previous = nullptr;
  void* previousParam = nullptr;
  bool installed = false;
  FILE* file = nullptr;
};

LogFileState& FileState() {
  // Never deleted, so a line logged while the process exits still finds a live mutex.
  static LogFileState* state = new LogFileState;  // lives as long as the process
  return *state;
}

const char* LevelWord(int level) {
  switch (level) {
    case LOG_ERROR:
      return "ERROR";
    case LOG_WARNING:
      return "WARNING";
    case LOG_DEBUG:
      return "DEBUG";
    default:
      return "INFO";
  }
}

std::string TimeStamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char text[48];
  size_t n = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  // Microseconds cut to milliseconds: 45678 gives ".045".
  snprintf(text + n, sizeof(text) - n, ".%03d", int(tv.tv_usec / 1000));
  return text;
}

bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte; 0 refuses it. C0 and C1 could only start overlong forms,
    // and bytes above F4 lie beyond the Unicode range. E6 97 A5 passes as one character of 3
    // bytes.
    const size_t n = c < 0x80                          ? 1
                     : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 2
                     : (c & 0xF0) == 0xE0              ? 3
                     : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 4
                                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

void Handler(int level, const char* format, va_list args, void* param) {
  auto* state = static_cast<LogFileState*>(param);
  log_handler_t previous;
  void* previousParam;
  {
    // Only the pointers are copied under the lock. The previous handler runs without it, so it may
    // log in turn without deadlock.
    std::lock_guard lock(state->mutex);
    previous = state->previous;
    previousParam = state->previousParam;
  }
  // A va_list is spent once read: the previous handler gets a copy of its own.
  if (previous && previous != Handler) {
    va_list copy;
    va_copy(copy, args);
    previous(level, format, copy, previousParam);
    va_end(copy);
  }
  char message[16384];
  message[0] = '\0';
  // A longer message is cut to 16383 bytes.
  if (format) vsnprintf(message, sizeof(message), format, args);
  // Held through write and flush, so lines do not mix and ConfigureLogFile cannot close the file
  // midway.
  std::lock_guard lock(state->mutex);
  if (!state->file) return;
  fprintf(state->file, "%s [%s] [Player] %s\n", TimeStamp().c_str(), LevelWord(level), message);
  fflush(state->file);
}

}  // namespace

// Creates missing parent directories, opens the file for appending and switches logging to it. It
// may be called again to change files; every failure returns before the state is touched, so a
// former file stays in use.
bool VideoLayoutManager::ConfigureLogFile(const std::string& path) {
  if (path.empty() || !ValidUtf8(path)) return false;
  const size_t cut = path.find_last_of("/\\");
  if (cut != std::string::npos) {
    std::string parent = path.substr(0, cut);
    while (!parent.empty() && (parent.back() == '/' || parent.back() == '\\')) parent.pop_back();
    // Empty for a file directly under the root, such as "/a.log", where there is nothing to
    // create.
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return false;
    }
  }
  FILE* file = fopen(path.c_str(), "a");
  if (!file) return false;
  LogFileState& state = FileState();
  std::lock_guard lock(state.mutex);
  // Hooked in once only: a second pass would store Handler as its own predecessor and lose the
  // real one.
  if (!state.installed) {
    base_get_log_handler(&state.previous, &state.previousParam);
    base_set_log_handler(Handler, &state);
    state.installed = true;
  }
  if (state.file) fclose(state.file);
  state.file = file;
  fprintf(file, "%s [INFO] [Player] 原生播放器日志文件已启用: %s\n", TimeStamp().c_str(), path.c_str());
  fflush(file);
  return true;
}

}  // namespace deck_player
