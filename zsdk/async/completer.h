#pragma once
// A one-shot completion on the UI thread's event loop: completed once, awaited by any number of
// coroutines. Waiters resume from the event loop, never inside complete(), so a completer can be
// completed from the middle of other work without re-entering it. Code that itself runs straight
// from the event loop (a channel's reply, a timer) uses completeNow() instead: its waiters resume
// inside the call, a pass through a busy event queue sooner.
#include <QTimer>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace zsdk {

template <typename T>
class Completer {
  struct State {
    std::optional<T> value;
    std::vector<std::function<void(const T &)>> then;
  };

 public:
  Completer() : state_(std::make_shared<State>()) {}

  bool isCompleted() const { return state_->value.has_value(); }

  // False (and nothing happens) when it was completed before.
  bool complete(T value) { return _settle(std::move(value), false); }

  // Like complete(), but the waiters run inside this call. Only for code called straight from the
  // event loop, with nothing of a waiter's state on its stack.
  bool completeNow(T value) { return _settle(std::move(value), true); }

  // Calls `callback` from the event loop once the value is there.
  void then(std::function<void(const T &)> callback) {
    if (state_->value) {
      QTimer::singleShot(0, [state = state_, callback = std::move(callback)] { callback(*state->value); });
      return;
    }
    state_->then.push_back(std::move(callback));
  }

  struct Awaiter {
    Completer completer;
    std::optional<T> result;
    // A value that is there already is taken without waiting.
    bool await_ready() const noexcept { return completer.isCompleted(); }
    void await_suspend(std::coroutine_handle<> handle) {
      completer.then([this, handle](const T &value) {
        result = value;
        handle.resume();
      });
    }
    T await_resume() { return result ? std::move(*result) : *completer.state_->value; }
  };
  Awaiter operator co_await() const { return Awaiter{*this, std::nullopt}; }

 private:
  bool _settle(T value, bool now) {
    if (state_->value) return false;
    const std::shared_ptr<State> state = state_;  // a waiter may destroy this completer
    state->value = std::move(value);
    auto callbacks = std::move(state->then);
    state->then.clear();
    for (auto &callback : callbacks) {
      if (now)
        callback(*state->value);
      else
        QTimer::singleShot(0, [state, callback = std::move(callback)] { callback(*state->value); });
    }
    return true;
  }

  std::shared_ptr<State> state_;
};

// The value, or nothing when `timeoutMs` passes first. The completer is left as it is.
template <typename T>
QCoro::Task<std::optional<T>> waitFor(Completer<T> completer, int timeoutMs) {
  Completer<std::optional<T>> race;
  // Both run from the event loop: the waiter goes on at once.
  completer.then([race](const T &value) mutable { race.completeNow(value); });
  // Precise: a coarse timer may fire up to 5 % early, and these are fixed time-outs.
  QTimer::singleShot(timeoutMs, Qt::PreciseTimer, [race]() mutable { race.completeNow(std::nullopt); });
  co_return co_await race;
}

// Resumes from the event loop after `ms` milliseconds.
inline QCoro::Task<> delayMs(int ms) {
  Completer<bool> done;
  QTimer::singleShot(ms, Qt::PreciseTimer, [done]() mutable { done.completeNow(true); });
  co_await done;
}

}  // namespace zsdk
