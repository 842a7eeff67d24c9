/*
 * Time here is a number that advance() raises, so code that waits on timers can be tested without
 * real waiting. schedule() stores a timer and returns a handle that shares one cancelled flag with
 * it. advance() drops the flagged timers, then fires the due ones one by one.
 */
#pragma once
// A clock that moves only when a test advances it; due timers fire in time order, each at its
// own time.
#include "core/clock.h"

#include <algorithm>
#include <memory>
#include <vector>

class FakeClock : public Clock {
  struct Timer {
    qint64 dueMs;
    int order;
    std::function<void()> callback;
    std::shared_ptr<bool> cancelled;
  };
  class Handle : public Cancelable {
   public:
    explicit Handle(std::shared_ptr<bool> cancelled) : _cancelled(std::move(cancelled)) {}
    void cancel() override { *_cancelled = true; }

   private:
    std::shared_ptr<bool> _cancelled;
  };

 public:
  qint64 nowMs() const override { return _now; }

  std::unique_ptr<Cancelable> schedule(std::chrono::milliseconds duration, std::function<void()> callback) override {
    auto cancelled = std::make_shared<bool>(false);
    _timers.push_back({_now + duration.count(), _order++, std::move(callback), cancelled});
    return std::make_unique<Handle>(cancelled);
  }

  void advance(std::chrono::milliseconds by) {
    const qint64 target = _now + by.count();
    for (;;) {
      // Runs again on each pass, because a callback may cancel timers that are still waiting.
      std::erase_if(_timers, [](const Timer &t) { return *t.cancelled; });
      auto next = std::min_element(_timers.begin(), _timers.end(), [](const Timer &a, const Timer &b) {
        return a.dueMs != b.dueMs ? a.dueMs < b.dueMs : a.order < b.order;
      });
      if (next == _timers.end() || next->dueMs > target) break;
      // The timer leaves the list before its callback runs, since the callback may call schedule()
      // and make the vector reallocate.
      Timer timer = std::move(*next);
      _timers.erase(next);
      // At 0 with a timer due at 10, advance(20) runs its callback at 10; if that schedules
      // another for 10 ms, the new one is due at 20 and still fires in this call.
      _now = timer.dueMs;
      *timer.cancelled = true;  // fired: a later cancel does nothing
      timer.callback();
    }
    _now = target;
  }

  int pendingTimers() {
    std::erase_if(_timers, [](const Timer &t) { return *t.cancelled; });
    return int(_timers.size());
  }

 private:
  qint64 _now = 0;
  int _order = 0;
  std::vector<Timer> _timers;
};
