#pragma once

#include <QCoro/QCoroTask>
#include <QElapsedTimer>

#include <chrono>

// The time that long waits of the recordings clients and savers run on (polls, retries, time-outs
// without progress): real time stretched by a factor, or a test's own clock.
class WaitClock {
 public:
  explicit WaitClock(double scale = 1.0);
  virtual ~WaitClock() = default;

  // Milliseconds of this clock since it was made; never goes back.
  virtual qint64 nowMs() const;
  // Waits `duration` of this clock.
  virtual QCoro::Task<> wait(std::chrono::milliseconds duration);
  // A time-out of a single request, as it is really applied.
  virtual std::chrono::milliseconds real(std::chrono::milliseconds duration) const;

  // Real time, unscaled.
  static WaitClock &standard();

 private:
  double _scale;
  QElapsedTimer _started;
};
