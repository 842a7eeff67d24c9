/*
 * Writes the toolkit's warnings, unquoted, to its own Qt logging category.
 */
#include "log.h"

Q_LOGGING_CATEGORY(lcToolkit, "toolkit")

namespace toolkit::detail {

void logWarning(const std::string& text) {
  qCWarning(lcToolkit).noquote() << "toolkit:" << QString::fromStdString(text);
}

}  // namespace toolkit::detail
