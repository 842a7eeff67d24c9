#pragma once
// The engine's only source of time: a monotonic millisecond clock with one-shot timers. Tests
// put a fake clock with the same interface in its place.
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>

class QElapsedTimer;

// The handle of one scheduled timer. After `cancel` the callback never runs; cancelling a timer
// that already fired does nothing. Dropping the handle does not cancel the timer.
class Cancelable {
 public:
  virtual ~Cancelable() = default;
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual qint64 nowMs() const = 0;
  virtual std::unique_ptr<Cancelable> schedule(std::chrono::milliseconds duration, std::function<void()> callback) = 0;
};

// Time of the event loop: a stopwatch started when the clock is built, and single-shot timers
// that call back on the loop of the thread that scheduled them.
class SystemClock : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  qint64 nowMs() const override;
  std::unique_ptr<Cancelable> schedule(std::chrono::milliseconds duration, std::function<void()> callback) override;

 private:
  std::unique_ptr<QElapsedTimer> _stopwatch;
};
