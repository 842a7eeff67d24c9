#pragma once
// Running native work on the UI thread. Channels, method results and event sinks may be touched
// only there. One runner is installed per process (by the main-thread-runner plugin, registered
// first); the two functions at the end are what plugins call.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

class IMainThreadRunner {
 public:
  virtual ~IMainThreadRunner();
  // Runs `fn` at once on the UI thread, else later on the UI thread, exactly once.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool isMainThread() = 0;
  // Timers: `fn` is posted to the UI thread when due. Ids start at 1 and are never reused.
  virtual int postDelayed(std::function<void()> fn, int ms) = 0;
  virtual int postRepeating(std::function<void()> fn, int ms) = 0;
  // False for an id that is not (or no longer) armed. A callback already posted still runs.
  virtual bool cancelTimer(int id) = 0;
  virtual void cancelAllTimers() = 0;

  // The installed runner, or null.
  static IMainThreadRunner* instance();
  // Installs `runner` (owned from now on) and destroys the one installed before, if any.
  static void setInstance(std::unique_ptr<IMainThreadRunner> runner);

  IMainThreadRunner(const IMainThreadRunner&) = default;
  IMainThreadRunner& operator=(const IMainThreadRunner&) = default;

 protected:
  IMainThreadRunner() = default;
};

// Runs `fn` on the UI thread and returns when it has run, rethrowing what it threw; inline when
// called on the UI thread. Throws std::runtime_error("No main thread runner available") without
// a runner, and std::future_error (broken promise) when the UI thread could not take the work.
template <typename F>
void runOnMainThreadSync(F&& fn) {
  IMainThreadRunner* runner = IMainThreadRunner::instance();
  if (!runner) throw std::runtime_error("No main thread runner available");
  if (runner->isMainThread()) {
    fn();
    return;
  }
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> done = promise->get_future();
  runner->post([promise, work = std::function<void()>(std::forward<F>(fn))] {
    try {
      work();
      promise->set_value();
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  done.get();
}

// Posts `fn` to the UI thread and returns at once; dropped when no runner is installed.
inline void runOnMainThread(std::function<void()> fn) {
  if (IMainThreadRunner* runner = IMainThreadRunner::instance()) runner->post(std::move(fn));
}
