/*
 * Logs exceptions that would otherwise escape a detached coroutine or end the process, and
 * forwards framework messages to the same log. spawn() contains a failure so the application
 * carries on, while the terminate handler logs and then aborts.
 */
#include "app/shell/guard.h"

#include <cxxabi.h>

#include <QtGlobal>
#include <cstdlib>
#include <memory>

#include "app/platform/log.h"

QString currentExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return QStringLiteral("unknown");
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so it is released with free. On failure the mangled
  // name is logged instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return QString::fromUtf8(status == 0 && name ? name.get() : type->name());
}

void logUncaught() { _log(QStringLiteral("uncaught ") + currentExceptionTypeName()); }

namespace {

QCoro::Task<> runGuarded(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    logUncaught();
  }
}

void messageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  _log(QStringLiteral("framework error: ") + message.section('\n', 0, 0));
}

}  // namespace

void spawn(QCoro::Task<> task) { runGuarded(std::move(task)); }

void installErrorGuard() {
  qInstallMessageHandler(messageHandler);
  std::set_terminate([] {
    // Terminate can also run with no exception in flight, which leaves no type to log.
    if (std::current_exception()) logUncaught();
    std::abort();
  });
}
