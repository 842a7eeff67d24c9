// The connection-record file: one stream per process and an optional line template.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "format_conversions.h"
#include "zr_log/zr_log.h"

namespace {

constexpr size_t kTemplateSize = 2048;
constexpr size_t kRecordSize = 4096;

// Opened once, never closed: the run time flushes and closes it at exit.
std::atomic<FILE*> g_file{nullptr};
std::mutex g_openMutex;

std::mutex g_templateMutex;
char g_template[kTemplateSize];  // guarded by g_templateMutex

}  // namespace

extern "C" {

void zr_p2p_set_file2(const char* path, const char* jsonContent) {
  if (jsonContent) {
    std::lock_guard<std::mutex> lock(g_templateMutex);
    snprintf(g_template, sizeof g_template, "%s", jsonContent);
  }
  if (!path) return;
  std::lock_guard<std::mutex> lock(g_openMutex);
  if (g_file.load()) return;
  FILE* file = fopen(path, "wb");
  if (!file) return;
  flockfile(file);
  if (ftruncate(fileno(file), 0) != 0) {
    // "wb" has emptied it already; nothing more to do.
  }
  funlockfile(file);
  g_file.store(file);
}

void zr_p2p_set_file(void) {}

void zr_p2p_reset(void) {
  FILE* file = g_file.load();
  if (!file) return;
  flockfile(file);
  fflush(file);
  if (ftruncate(fileno(file), 0) == 0) {
    // Start again at the beginning, or the next record would follow a hole of zero bytes.
    rewind(file);
  }
  funlockfile(file);
}

void zr_p2p_fileFlash(void) {
  if (FILE* file = g_file.load()) fflush(file);
}

void zr_printf_p2p(int level, const char* tag, const char* file, int line, const char* function, const char* format,
                   ...) {
  FILE* out = g_file.load();
  if (!out) return;

  char chosen[kTemplateSize];
  {
    std::lock_guard<std::mutex> lock(g_templateMutex);
    memcpy(chosen, g_template, sizeof chosen);
  }
  const char* use = zr_log::templateFitsFormat(chosen, format) ? chosen : (format ? format : "");

  char record[kRecordSize];
  record[0] = '\0';
  va_list args;
  va_start(args, format);
  int n = vsnprintf(record, sizeof record, use, args);
  va_end(args);
  size_t length = (n < 0 || static_cast<size_t>(n) >= sizeof record) ? strlen(record) : static_cast<size_t>(n);
  if (length == 0) return;
  fwrite(record, 1, length, out);  // one locked write: records of concurrent callers never mix
}

}  // extern "C"
