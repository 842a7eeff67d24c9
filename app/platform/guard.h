#pragma once
// The error guard: no exception crosses Qt's event loop. Anything that escapes an application
// callback or coroutine is logged as "uncaught <TypeName>" (never its message) and dropped.
#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <exception>
#include <utility>

// The type name of the exception being handled now ("unknown" outside a handler).
QString currentExceptionTypeName();
void logUncaught();

// Runs `task` to its end without anyone waiting for it.
void spawn(QCoro::Task<> task);

// Waits for `task` at most `limit`; true when it ended in time (its errors are dropped).
QCoro::Task<bool> awaitWithin(QCoro::Task<> task, std::chrono::milliseconds limit);

// Calls `f` inside the guard.
template <class F>
void guarded(F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
    logUncaught();
  }
}

// Installs the process-wide parts: Qt's warnings become "framework error: <first line>", other
// console printing is dropped (debug lines of the station's own "station.*" categories, when the
// logging rules switch them on, become "debug <category>: <text>"); an exception that reaches
// std::terminate is logged first.
void installErrorGuard();
