/*
 * Measures time with a stopwatch and runs callbacks from single-shot Qt timers, which need a
 * running event loop in the scheduling thread.
 */
#include "core/clock.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

namespace {

class _TimerCancelable : public Cancelable {
 public:
  explicit _TimerCancelable(QTimer *timer) : _timer(timer) {}
  void cancel() override {
    if (_timer) {
      _timer->stop();
      _timer->deleteLater();
    }
  }

 private:
  // Becomes null once the timer is deleted, so a late cancel touches nothing.
  QPointer<QTimer> _timer;
};

}  // namespace

SystemClock::SystemClock() : _stopwatch(std::make_unique<QElapsedTimer>()) { _stopwatch->start(); }

SystemClock::~SystemClock() = default;

qint64 SystemClock::nowMs() const { return _stopwatch->elapsed(); }

std::unique_ptr<Cancelable> SystemClock::schedule(std::chrono::milliseconds duration, std::function<void()> callback) {
  auto *timer = new QTimer;  // deletes itself once fired or cancelled
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, callback = std::move(callback)] {
    // The deletion waits for the event loop, so the timer still exists while the callback runs and
    // is freed even if it throws.
    timer->deleteLater();
    callback();
  });
  timer->start(duration);
  return std::make_unique<_TimerCancelable>(timer);
}
