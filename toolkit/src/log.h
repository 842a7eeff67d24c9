#pragma once
// The toolkit's diagnostics: one warning line on Qt's message handler ("toolkit: ..."), so tests
// and hosts can capture them with qInstallMessageHandler.
#include <QLoggingCategory>
#include <string>

Q_DECLARE_LOGGING_CATEGORY(lcToolkit)

namespace toolkit::detail {

void logWarning(const std::string& text);

}  // namespace toolkit::detail
