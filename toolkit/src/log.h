#pragma once
// The toolkit's diagnostics: one warning line on Qt's message handler ("toolkit: ..."), so tests
// and hosts can capture them with qInstallMessageHandler.
#include <QLoggingCategory>
#include <exception>
#include <new>
#include <string>

Q_DECLARE_LOGGING_CATEGORY(lcToolkit)

namespace toolkit::detail {

void logWarning(const std::string& text);

// The text of an error reply for an exception: what it says, or that memory ran out.
inline std::string describeError(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "Out of memory while handling the message.";
  return e.what();
}

}  // namespace toolkit::detail
