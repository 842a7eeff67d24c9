/*
 * Turns stray exceptions and Qt's messages into log lines. A spawned task runs inside runGuarded,
 * which logs whatever escapes it. awaitWithin spawns too, but through runAndPoke, which drops the
 * errors, sets a shared flag and fires the awaited timer, so one wake-up serves both the task's
 * end and the limit.
 */
#include "app/platform/guard.h"

#include <cxxabi.h>

#include <QCoro/QCoroTimer>
#include <QTimer>
#include <QtGlobal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/platform/log.h"

QString currentExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return QStringLiteral("unknown");
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free; when demangling fails, the raw
  // name is used.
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

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) {
    // Plain console printing is dropped; a category of the station's own that the logging rules
    // switched on is its debug log.
    const char* category = context.category ? context.category : "";
    if (std::strncmp(category, "station.", 8) == 0)
      _log(QStringLiteral("debug ") + QLatin1String(category) + QStringLiteral(": ") + message);
    return;
  }
  _log(QStringLiteral("framework error: ") + message.section('\n', 0, 0));
}

QCoro::Task<> runAndPoke(QCoro::Task<> task, std::shared_ptr<QTimer> timer, std::shared_ptr<bool> finished) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
  *finished = true;
  timer->start(0);
}

}  // namespace

QCoro::Task<bool> awaitWithin(QCoro::Task<> task, std::chrono::milliseconds limit) {
  auto timer = std::make_shared<QTimer>();
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  auto finished = std::make_shared<bool>(false);
  // The limit does not cancel the task: it runs on, and its copies of the two pointers keep the
  // timer and flag alive.
  spawn(runAndPoke(std::move(task), timer, finished));
  // A task that ended without suspending has already set the flag; starting the timer again would
  // wait out the whole limit.
  if (*finished) co_return true;
  timer->start(limit);
  // The timer's own awaiter: awaiting its private signal binds a null reference in QCoro's slot.
  co_await timer.get();
  co_return *finished;
}

void spawn(QCoro::Task<> task) { runGuarded(std::move(task)); }

void installErrorGuard() {
  qInstallMessageHandler(messageHandler);
  std::set_terminate([] {
    // std::terminate can also be called with no exception in flight, and then there is nothing to
    // name.
    if (std::current_exception()) logUncaught();
    std::abort();
  });
}
