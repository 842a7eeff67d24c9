#pragma once
// Driving coroutines and waits from a test on the UI thread's event loop.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

// Runs the event loop until `task` is done (or `timeoutMs` passes); the value, or nothing.
template <typename T>
std::optional<T> runTask(QCoro::Task<T> task, int timeoutMs = 120000) {
  std::optional<T> value;
  bool done = false;
  QEventLoop loop;
  [](QCoro::Task<T> task, std::optional<T> &value, bool &done, QEventLoop &loop) -> QCoro::Task<> {
    value = co_await task;
    done = true;
    loop.quit();
  }(std::move(task), value, done, loop);
  if (!done) {
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return value;
}

inline bool runTask(QCoro::Task<> task, int timeoutMs = 120000) {
  return runTask(
             [](QCoro::Task<> task) -> QCoro::Task<bool> {
               co_await task;
               co_return true;
             }(std::move(task)),
             timeoutMs)
      .value_or(false);
}

// Runs the event loop until `condition` holds (checked every 10 ms) or `timeoutMs` passes.
template <typename F>
bool waitUntil(F condition, int timeoutMs = 30000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Runs the event loop for `ms` (for "nothing more happens" checks after an awaited event).
inline void spinFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}
