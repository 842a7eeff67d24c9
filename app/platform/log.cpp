/*
 * Flushes after every line, so the last one is out before an abort.
 */
#include "app/platform/log.h"

#include <cstdio>

void _log(const QString& text) {
  const QByteArray line = QByteArrayLiteral("[station] ") + text.toUtf8() + '\n';
  std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
  std::fflush(stderr);
}
