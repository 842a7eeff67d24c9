#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <coroutine>
#include <memory>

// Awaits the next emission of a signal, whatever its arguments, or the sender's end. QCoro's own
// signal awaiter binds every argument, and a private signal's tag arrives there as a null
// reference (undefined behaviour); the sender's end would leave it suspended for good.
// Resumes from the event loop, never from inside the emission.
template <typename Sender, typename Signal>
class NextSignal {
 public:
  NextSignal(Sender* sender, Signal signal) : sender_(sender), signal_(signal) {}

  bool await_ready() const noexcept { return !sender_; }
  void await_suspend(std::coroutine_handle<> waiting) {
    // The wait's own state: the awaiter may be copied before it suspends.
    auto wait = std::make_shared<Wait>();
    wait->waiting = waiting;
    auto resume = [wait] {
      QObject::disconnect(wait->emitted);
      QObject::disconnect(wait->ended);
      QTimer::singleShot(0, QCoreApplication::instance(), [waiting = wait->waiting] { waiting.resume(); });
    };
    wait->emitted = QObject::connect(sender_, signal_, sender_, resume);
    wait->ended = QObject::connect(sender_, &QObject::destroyed, QCoreApplication::instance(), resume);
  }
  void await_resume() const noexcept {}

 private:
  struct Wait {
    std::coroutine_handle<> waiting;
    QMetaObject::Connection emitted;
    QMetaObject::Connection ended;
  };

  QPointer<Sender> sender_;
  Signal signal_;
};
