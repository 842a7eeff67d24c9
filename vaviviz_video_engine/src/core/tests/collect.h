/*
 * Starts a task at once and shares its State between the coroutine and the returned handle. The
 * task may finish inside collect or later, when the test moves the clock or the adapter, so poll
 * done before looking at the result.
 */
#pragma once
// Runs a task without an event loop and keeps its outcome for the test to look at later.
#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

template <typename T>
class Collected {
 public:
  struct State {
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr failure;
  };
  explicit Collected(std::shared_ptr<State> state) : _state(std::move(state)) {}
  bool done() const { return _state->done; }
  bool failed() const { return bool(_state->failure); }
  std::exception_ptr failure() const { return _state->failure; }
  // Reads through the optional: valid only once done is true and failed is false.
  const auto &value() const { return *_state->value; }

 private:
  std::shared_ptr<State> _state;
};

// Takes state by value so a suspended coroutine still owns it.
template <typename T>
QCoro::Task<> _collectInto(QCoro::Task<T> task, std::shared_ptr<typename Collected<T>::State> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
    } else {
      state->value = co_await task;
    }
  } catch (...) {
    state->failure = std::current_exception();
  }
  state->done = true;
}

template <typename T>
Collected<T> collect(QCoro::Task<T> task) {
  auto state = std::make_shared<typename Collected<T>::State>();
  _collectInto<T>(std::move(task), state);
  return Collected<T>(state);
}
