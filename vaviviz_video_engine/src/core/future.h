#pragma once
// A result that several coroutines can await: the engine's device chains, tails and time limits
// need a completion that is awaited by more than one waiter, which QCoro::Task is not.
// Single-threaded: resolve and await on the same event loop. Waiters resume inside `resolve` or
// `fail`, in the order they started to wait.
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

template <typename T = void>
class Future;

template <typename T = void>
class Promise {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct State {
    std::optional<Value> value;
    std::exception_ptr failure;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;
  };

 public:
  Promise() : _state(std::make_shared<State>()) {}

  Future<T> future() const { return Future<T>(_state); }
  bool done() const { return _state->done; }

  // Later calls after the first resolve or fail do nothing.
  template <typename... V>
  void resolve(V &&...value) {
    if (_state->done) return;
    _state->value.emplace(std::forward<V>(value)...);
    _finish();
  }
  void fail(std::exception_ptr failure) {
    if (_state->done) return;
    _state->failure = std::move(failure);
    _finish();
  }

 private:
  friend class Future<T>;

  void _finish() {
    _state->done = true;
    auto waiters = std::exchange(_state->waiters, {});
    auto keep = _state;  // a waiter may drop the last other reference
    for (auto waiter : waiters) waiter.resume();
  }

  std::shared_ptr<State> _state;
};

template <typename T>
class Future {
  using State = typename Promise<T>::State;

 public:
  // An already completed future.
  static Future completed() {
    Promise<T> promise;
    if constexpr (std::is_void_v<T>) promise.resolve();
    return promise.future();
  }

  bool done() const { return _state->done; }
  bool sameAs(const Future &other) const { return _state == other._state; }

  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const noexcept { return state->done; }
      void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
      T await_resume() const {
        if (state->failure) std::rethrow_exception(state->failure);
        if constexpr (!std::is_void_v<T>) return *state->value;
      }
    };
    return Awaiter{_state};
  }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<State> state) : _state(std::move(state)) {}

  std::shared_ptr<State> _state;
};
