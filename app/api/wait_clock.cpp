/*
 * Scales waits by a factor and reports time in unscaled units: at 0.1, a wait of 1000 ms takes 100
 * real ms, which nowMs counts as 1000.
 */
#include "app/api/wait_clock.h"

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <cmath>

// Falling back to 1 keeps nowMs from dividing by zero.
WaitClock::WaitClock(double scale) : _scale(scale > 0 ? scale : 1.0) { _started.start(); }

qint64 WaitClock::nowMs() const {
  return static_cast<qint64>(std::llround(static_cast<double>(_started.elapsed()) / _scale));
}

QCoro::Task<> WaitClock::wait(std::chrono::milliseconds duration) { co_await QCoro::sleepFor(real(duration)); }

std::chrono::milliseconds WaitClock::real(std::chrono::milliseconds duration) const {
  // A duration that rounds to zero still waits 1 ms.
  return std::chrono::milliseconds(std::max<qint64>(1, std::llround(static_cast<double>(duration.count()) * _scale)));
}

WaitClock &WaitClock::standard() {
  static WaitClock clock;
  return clock;
}
