#pragma once
// The one implementation of IMainThreadRunner: work reaches the UI thread through the toolkit
// view's queue; delayed and repeating timers are kept on a thread of the runner's own, which
// posts each due callback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "threadkit/main_thread_runner.h"

namespace toolkit {
class View;
}

class MainThreadRunner : public IMainThreadRunner {
 public:
  // Construct on the UI thread: that thread becomes the runner's UI thread.
  MainThreadRunner();
  ~MainThreadRunner() override;
  MainThreadRunner(const MainThreadRunner&) = delete;
  MainThreadRunner& operator=(const MainThreadRunner&) = delete;

  // The view whose queue carries posted work (set right after construction). The view outlives
  // its engine and refuses posts once the engine has gone.
  void setView(toolkit::View* view);

  void post(std::function<void()> fn) override;
  bool isMainThread() override;
  int postDelayed(std::function<void()> fn, int ms) override;
  int postRepeating(std::function<void()> fn, int ms) override;
  bool cancelTimer(int id) override;
  void cancelAllTimers() override;

  int addTimer(std::function<void()> fn, int ms, bool repeat);

 private:
  using Clock = std::chrono::steady_clock;
  struct TimerEntry {
    std::function<void()> callback;
    Clock::time_point due;
    int intervalMs;
    bool repeat;
  };

  void timerLoop();

  std::thread::id uiThreadId;
  std::atomic<bool> running{true};
  std::mutex timerMutex;
  std::condition_variable timerCv;
  std::unordered_map<int, TimerEntry> timers;  // guarded by timerMutex
  int nextTimerId = 1;                         // guarded by timerMutex
  std::thread timerThread;
  std::atomic<toolkit::View*> viewWindow{nullptr};
};
