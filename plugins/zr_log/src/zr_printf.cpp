// The log core: module registry, threshold, line layout, FILE-line callback, hex dump.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include <string>

#include "line_output.h"
#include "local_clock.h"
#include "zr_log/zr_log.h"

struct ZrLogModule {
  char plugin[96];
  char module[96];
  int allowed;
  int enabled;
  ZrLogModule* next;
};

namespace {

constexpr size_t kTimeSize = 32;
constexpr size_t kLineSize = 4096;

// Records are never freed: callers keep the pointers for the life of the process. Function-local
// statics are built on first use, exactly once.
std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}
ZrLogModule* g_modules = nullptr;  // newest first, guarded by registryMutex()

std::atomic<int> g_threshold{0};

// The callback and its context are replaced as one pair: a reader never sees the new function
// with the old context.
struct FileCallback {
  void* context = nullptr;
  ZrLogFileCallback callback = nullptr;
};
std::mutex g_callbackMutex;
FileCallback g_fileCallback;

FileCallback currentFileCallback() {
  std::lock_guard<std::mutex> lock(g_callbackMutex);
  return g_fileCallback;
}

// Replaced as one pair too, under its own lock.
struct Writer {
  void* context = nullptr;
  ZrLogWriter write = nullptr;
};
std::mutex g_writerMutex;
Writer g_writer;

Writer currentWriter() {
  std::lock_guard<std::mutex> lock(g_writerMutex);
  return g_writer;
}

const char* levelName(int level) {
  switch (level) {
    case 0:
      return " INFO";
    case 1:
      return "DEBUG";
    case 2:
      return " WARN";
    case 3:
      return "ERROR";
    case 4:
      return " FILE";
    default:
      return "UNKWN";
  }
}

void copyName(char (&to)[96], const char* from) { snprintf(to, sizeof to, "%s", from); }

// Caller holds registryMutex().
ZrLogModule* findLocked(const char* plugin, const char* module) {
  for (ZrLogModule* m = g_modules; m; m = m->next) {
    if (strcmp(m->plugin, plugin) == 0 && strcmp(m->module, module) == 0) return m;
  }
  return nullptr;
}

ZrLogModule* findOrMakeLocked(const char* plugin, const char* module, int allowed) {
  if (!plugin) plugin = "unknown";
  if (!module) module = "unknown";
  if (ZrLogModule* found = findLocked(plugin, module)) return found;
  auto* made = static_cast<ZrLogModule*>(calloc(1, sizeof(ZrLogModule)));
  if (!made) return nullptr;
  copyName(made->plugin, plugin);
  copyName(made->module, module);
  made->allowed = allowed != 0;
  made->enabled = 1;
  made->next = g_modules;
  g_modules = made;
  return made;
}

}  // namespace

namespace zr_log {

void writeText(const char* text) {
  const Writer writer = currentWriter();
  if (writer.write) {
    writer.write(writer.context, text);
    return;
  }
  // One write and a flush: lines of different threads do not interleave within a line.
  fputs(text, stdout);
  fflush(stdout);
}

}  // namespace zr_log

extern "C" {

ZrLogModule* zr_log_register_module(const char* plugin, const char* module, int allowed) {
  std::lock_guard<std::mutex> lock(registryMutex());
  return findOrMakeLocked(plugin, module, allowed);
}

ZrLogModule* zr_log_get_module(const char* plugin, const char* module) {
  return zr_log_register_module(plugin, module, 1);
}

int zr_log_is_module_enabled(const char* plugin, const char* module) {
  std::lock_guard<std::mutex> lock(registryMutex());
  ZrLogModule* m = findOrMakeLocked(plugin, module, 1);
  return m && m->allowed && m->enabled ? 1 : 0;
}

int zr_log_set_module_enabled(const char* plugin, const char* module, int enabled) {
  std::lock_guard<std::mutex> lock(registryMutex());
  ZrLogModule* m = findOrMakeLocked(plugin, module, 1);
  if (!m) return -2;
  if (!m->allowed) {
    m->enabled = 0;
    return 0;
  }
  m->enabled = enabled != 0;
  return m->enabled;
}

void zr_print_set_level(int level) { g_threshold.store(level, std::memory_order_relaxed); }

void zr_print_set_file(void* context, ZrLogFileCallback callback) {
  std::lock_guard<std::mutex> lock(g_callbackMutex);
  g_fileCallback = FileCallback{context, callback};
}

void zr_print_set_writer(void* context, ZrLogWriter writer) {
  std::lock_guard<std::mutex> lock(g_writerMutex);
  g_writer = Writer{context, writer};
}

void zr_print_time(char* buffer, int size) {
  if (!buffer || size <= 0) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const struct tm local = zr_log::localCivil(now.tv_sec);
  snprintf(buffer, static_cast<size_t>(size), "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(now.tv_nsec / 1000000));
}

void zr_log_printf_args(ZrLogModule* module, int level, const char* tag, const char* file, int line,
                        const char* function, const char* format, va_list args) {
  if (module) {
    std::lock_guard<std::mutex> lock(registryMutex());
    if (!module->allowed || !module->enabled) return;
  }
  const bool toStdout = level >= g_threshold.load(std::memory_order_relaxed);
  FileCallback sink;
  if (level == ZR_LOG_LEVEL_FILE) sink = currentFileCallback();
  if (!toStdout && !sink.callback) return;

  char stamp[kTimeSize];
  zr_print_time(stamp, sizeof stamp);
  if (!file) file = "unknown";
  if (!function) function = "unknown";
  if (!tag) tag = "unknown";

  // The caller's message is formatted on its own and enters the line through "%s", so a "%" in
  // a plugin name, tag, file or function prints as itself.
  char message[kLineSize];
  message[0] = '\0';
  if (format) vsnprintf(message, sizeof message, format, args);

  char text[kLineSize];
  if (module) {
    snprintf(text, sizeof text, "%s [%s] [plugin=%s] [%s:%d] %s :[%s] %s\n", stamp, levelName(level), module->plugin,
             file, line, function, tag, message);
  } else {
    snprintf(text, sizeof text, "%s [%s] [%s:%d] %s :[%s] %s\n", stamp, levelName(level), file, line, function, tag,
             message);
  }

  if (level == ZR_LOG_LEVEL_FILE && sink.callback && sink.context) sink.callback(sink.context, text);
  if (toStdout) zr_log::writeText(text);
}

void zr_log_printf(ZrLogModule* module, int level, const char* tag, const char* file, int line, const char* function,
                   const char* format, ...) {
  va_list args;
  va_start(args, format);
  zr_log_printf_args(module, level, tag, file, line, function, format, args);
  va_end(args);
}

void zr_printf_args(int level, const char* tag, const char* file, int line, const char* function, const char* format,
                    va_list args) {
  zr_log_printf_args(nullptr, level, tag, file, line, function, format, args);
}

void zr_printf(int level, const char* tag, const char* file, int line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zr_log_printf_args(nullptr, level, tag, file, line, function, format, args);
  va_end(args);
}

void zr_print_hex(const char* tag, const unsigned char* data, size_t length) {
  if (!data || length == 0) return;
  char stamp[kTimeSize];
  zr_print_time(stamp, sizeof stamp);
  if (!tag) tag = "";
  // One dump is one block of text: lines of other threads do not cut into it.
  std::string dump;
  char piece[kLineSize];
  for (size_t i = 0; i < length; ++i) {
    if (i % 16 == 0) {
      if (i != 0) dump += '\n';
      snprintf(piece, sizeof piece, "%s [ INFO] [%s:%d] %s :[%s] ", stamp, "zr_printf", 277, "zr_print_hex", tag);
      dump += piece;
    }
    snprintf(piece, sizeof piece, "0x%02X ", data[i]);
    dump += piece;
  }
  dump += '\n';
  zr_log::writeText(dump.c_str());
}

}  // extern "C"
