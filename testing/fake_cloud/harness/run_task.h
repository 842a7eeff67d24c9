/*
 * Lets plain blocking test code run a coroutine. runTask starts a wrapper that awaits the task,
 * stores the value or exception in runTask's locals, sets done and quits the loop. spin runs that
 * loop until the quit or the time limit, after which runTask hands over the outcome.
 */
#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <optional>
#include <stdexcept>

// Runs a coroutine to its end in a nested event loop, for tests: answers its value or rethrows
// its exception. A task still running after `limitMs` fails with std::runtime_error.
namespace run_task_detail {

template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T> *result, std::exception_ptr *error, bool *done,
                      QEventLoop *loop) {
  try {
    // Built in place inside the optional, so T needs no default constructor.
    result->emplace(co_await std::move(task));
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
  loop->quit();
}

inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::exception_ptr *error, bool *done, QEventLoop *loop) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
  loop->quit();
}

inline void spin(bool &done, QEventLoop &loop, int limitMs) {
  // A task that never suspended has already called quit, which does nothing before exec. Without
  // this check the loop would run until the limit.
  if (done) return;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  limit.start(limitMs);
  loop.exec();
  // The timer and the wrapper both quit the loop; done tells which it was.
  if (!done) throw std::runtime_error("the task did not finish in time");
}

}  // namespace run_task_detail

template <typename T>
T runTask(QCoro::Task<T> task, int limitMs = 30000) {
  QEventLoop loop;
  bool done = false;
  std::optional<T> result;
  std::exception_ptr error;
  auto runner = run_task_detail::capture(std::move(task), &result, &error, &done, &loop);
  run_task_detail::spin(done, loop, limitMs);
  if (error) std::rethrow_exception(error);
  // Reached only when done is set without an error, so the optional holds a value.
  return std::move(*result);
}

inline void runTask(QCoro::Task<> task, int limitMs = 30000) {
  QEventLoop loop;
  bool done = false;
  std::exception_ptr error;
  auto runner = run_task_detail::captureVoid(std::move(task), &error, &done, &loop);
  run_task_detail::spin(done, loop, limitMs);
  if (error) std::rethrow_exception(error);
}
