#include "native_log.h"

#include <QLoggingCategory>
#include <cstring>

#include "zr_log/zr_log.h"

namespace host {
namespace {

// Debug lines are off unless the rules switch them on.
Q_LOGGING_CATEGORY(nativeLog, "station.native", QtInfoMsg)

void writeNativeText(void*, const char* text) {
  if (!nativeLog().isDebugEnabled()) return;
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == '\n') --length;
  qCDebug(nativeLog, "%.*s", static_cast<int>(length), text);
}

}  // namespace

void routeNativeLog() { zr_print_set_writer(nullptr, writeNativeText); }

}  // namespace host
