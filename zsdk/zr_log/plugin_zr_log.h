#pragma once
// The plugin-aware log facade of the media bridge: decides per plugin name whether to log, and
// stamps the line like the device SDK's facade. Its write hook writes nothing in this station,
// so it leaves no output unless a hook is installed (tests).
#include "zsdk/zr_log/log_where.h"

#include <QString>

#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zr_log_context {
// The plugin name of the code running on this thread ("" outside any registration).
const std::string &current();
// Sets it and answers the one it replaces.
std::string exchange(std::string name);
}  // namespace zr_log_context

// A coroutine that keeps the logging context it was started in: every time it is resumed after
// an await, its plugin name is the running one again until it suspends or ends, whoever resumes
// it. Started at once; awaitable from any coroutine (QCoro::Task too); one that is not awaited
// runs on to its end by itself.
template <typename T = void>
class ZRLogTask;

namespace zr_log_context {

struct PromiseBase {
  std::string zone = current();   // made inside the registration's run
  std::string outer = current();  // the name to give back when it suspends again
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  bool detached = false;

  std::suspend_never initial_suspend() noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }

  struct Final {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> handle) noexcept {
      PromiseBase &promise = handle.promise();
      exchange(promise.outer);
      std::coroutine_handle<> next = promise.continuation ? promise.continuation : std::noop_coroutine();
      if (promise.detached) handle.destroy();
      return next;
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }

  // Every await gives the context back while suspended and takes it again when resumed.
  // `Awaiter` is a reference for an awaiter awaited as it is (it lives through the co_await),
  // a value for one made by operator co_await.
  template <typename Awaiter>
  struct Zoned {
    Awaiter inner;
    PromiseBase *promise;
    bool suspended = false;
    bool await_ready() { return inner.await_ready(); }
    template <typename Handle>
    auto await_suspend(Handle handle) {
      suspended = true;
      exchange(promise->outer);
      using Result = decltype(inner.await_suspend(handle));
      if constexpr (std::is_same_v<Result, bool>) {
        const bool suspends = inner.await_suspend(handle);
        if (!suspends) _enter();
        return suspends;
      } else {
        return inner.await_suspend(handle);
      }
    }
    decltype(auto) await_resume() {
      if (suspended) _enter();
      return inner.await_resume();
    }
    void _enter() {
      suspended = false;
      promise->outer = exchange(promise->zone);
    }
  };
  template <typename A>
  static decltype(auto) awaiterOf(A &&awaitable) {
    if constexpr (requires { std::forward<A>(awaitable).operator co_await(); })
      return std::forward<A>(awaitable).operator co_await();
    else
      return std::forward<A>(awaitable);
  }
  template <typename A>
  auto await_transform(A &&awaitable) {
    using Awaiter = decltype(awaiterOf(std::forward<A>(awaitable)));
    return Zoned<Awaiter>{awaiterOf(std::forward<A>(awaitable)), this};
  }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  ZRLogTask<T> get_return_object();
  template <typename V>
  void return_value(V &&v) {
    value.emplace(std::forward<V>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  ZRLogTask<void> get_return_object();
  void return_void() {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace zr_log_context

template <typename T>
class ZRLogTask {
 public:
  using promise_type = zr_log_context::Promise<T>;
  explicit ZRLogTask(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  ZRLogTask(ZRLogTask &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  ZRLogTask &operator=(ZRLogTask &&) = delete;
  ~ZRLogTask() {
    if (!handle_) return;
    if (handle_.done())
      handle_.destroy();
    else
      handle_.promise().detached = true;  // it frees itself at its end
  }
  bool isReady() const { return !handle_ || handle_.done(); }

  struct Awaiter {
    std::coroutine_handle<promise_type> handle;
    bool await_ready() const noexcept { return handle.done(); }
    void await_suspend(std::coroutine_handle<> waiting) noexcept { handle.promise().continuation = waiting; }
    T await_resume() { return handle.promise().take(); }
  };
  Awaiter operator co_await() const noexcept { return Awaiter{handle_}; }

 private:
  std::coroutine_handle<promise_type> handle_;
};

namespace zr_log_context {
template <typename T>
ZRLogTask<T> Promise<T>::get_return_object() {
  return ZRLogTask<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline ZRLogTask<void> Promise<void>::get_return_object() {
  return ZRLogTask<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace zr_log_context

class ZRLogRegistration {
 public:
  explicit ZRLogRegistration(std::string pluginName) : pluginName_(std::move(pluginName)) {}
  const std::string &pluginName() const { return pluginName_; }
  // Runs `body` with this plugin as the logging context of the calls it makes. A body that awaits
  // is a ZRLogTask coroutine: the context then holds after each await too.
  template <typename Body>
  auto run(Body &&body) -> decltype(body()) {
    Scope scope(pluginName_);
    return body();
  }

 private:
  struct Scope {
    explicit Scope(const std::string &name);
    ~Scope();
    std::string previous;
  };
  std::string pluginName_;
};

class PluginZRLog {
 public:
  static inline const std::string defaultName = "app_devices_sdk";

  static void file(const QString &message, LogWhere where = LogWhere::current());
  // The media bridge's registration ("deck_player"), made once.
  static ZRLogRegistration &registerPlugin(const std::string &name = "deck_player");
  // The plugin name of the running context, `defaultName` outside any registration.
  static std::string currentPlugin();
  static bool enabled(const std::string &plugin);
  // Runtime switch per plugin (nothing in the station sets one).
  static void setEnabled(const std::string &plugin, bool on);

  using WriteHook = std::function<void(const std::string &line)>;
  static void setWriteHook(WriteHook hook);
};
