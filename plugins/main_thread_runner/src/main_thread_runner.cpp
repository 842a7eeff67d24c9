/*
 * Runs work on the thread that constructed the runner, either inline or through the view's queue,
 * and keeps timers in a map that a second thread scans. That thread collects the due callbacks
 * under timerMutex and hands them to post after releasing it. Adding a timer wakes the scan, so
 * that it can sleep until the nearest deadline.
 */
#include "main_thread_runner.h"

#include <cstdio>
#include <vector>

#include "toolkit/plugin_registrar.h"

MainThreadRunner::MainThreadRunner()
    : uiThreadId(std::this_thread::get_id()), timerThread(&MainThreadRunner::timerLoop, this) {}

MainThreadRunner::~MainThreadRunner() {
  {
    std::lock_guard<std::mutex> lock(timerMutex);
    timers.clear();
  }
  {
    std::lock_guard<std::mutex> lock(timerMutex);
    // Changed under the mutex although it is atomic: otherwise the notify could fall between the
    // loop's check and its wait, and the join would last until the deadline.
    running = false;
    timerCv.notify_one();
  }
  if (timerThread.get_id() == std::this_thread::get_id()) {
    timerThread.detach();
  } else if (timerThread.joinable()) {
    timerThread.join();
  }
}

void MainThreadRunner::setView(toolkit::View* view) { viewWindow = view; }

void MainThreadRunner::post(std::function<void()> fn) {
  if (isMainThread()) {
    fn();
    return;
  }
  // Loaded once, so the null test and the call see the same pointer.
  toolkit::View* view = viewWindow.load();
  if (!view || !view->post(std::move(fn))) {
    fputs("Run on main thread faild for windows \n", stdout);
    fflush(stdout);
  }
}

bool MainThreadRunner::isMainThread() { return std::this_thread::get_id() == uiThreadId; }

int MainThreadRunner::postDelayed(std::function<void()> fn, int ms) { return addTimer(std::move(fn), ms, false); }

int MainThreadRunner::postRepeating(std::function<void()> fn, int ms) { return addTimer(std::move(fn), ms, true); }

int MainThreadRunner::addTimer(std::function<void()> fn, int ms, bool repeat) {
  std::lock_guard<std::mutex> lock(timerMutex);
  const int id = nextTimerId++;
  timers[id] = TimerEntry{std::move(fn), Clock::now() + std::chrono::milliseconds(ms), ms, repeat};
  // The new timer may be due sooner than the deadline the loop is sleeping towards.
  timerCv.notify_one();
  return id;
}

bool MainThreadRunner::cancelTimer(int id) {
  std::lock_guard<std::mutex> lock(timerMutex);
  // False means the id is unknown or its one-shot has already been collected; a callback already
  // collected still gets posted.
  return timers.erase(id) > 0;
}

void MainThreadRunner::cancelAllTimers() {
  std::lock_guard<std::mutex> lock(timerMutex);
  timers.clear();
}

void MainThreadRunner::timerLoop() {
  while (running) {
    std::vector<std::function<void()>> due;
    {
      std::unique_lock<std::mutex> lock(timerMutex);
      const auto now = Clock::now();
      auto deadline = now + std::chrono::hours(1);
      for (auto it = timers.begin(); it != timers.end();) {
        TimerEntry& entry = it->second;
        if (now < entry.due) {
          deadline = std::min(deadline, entry.due);
          ++it;
          continue;
        }
        due.push_back(entry.callback);
        if (entry.repeat) {
          // Counted from this scan, not from the old due time: a 30 ms timer due at 30 but seen at
          // 34 is next due at 64, so late ticks do not pile up.
          entry.due = now + std::chrono::milliseconds(entry.intervalMs);
          deadline = std::min(deadline, entry.due);
          ++it;
        } else {
          it = timers.erase(it);
        }
      }
      if (due.empty() && running) timerCv.wait_until(lock, deadline);
    }
    // Never run here: every callback goes to the UI thread.
    for (auto& callback : due) post(std::move(callback));
  }
}
