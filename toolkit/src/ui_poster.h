#pragma once
// Posts work to the UI thread (Qt's main thread) as queued calls on a context object of one
// engine. Once closed, posts are refused and work still queued is dropped unrun.
#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace toolkit::detail {

class UiPoster {
 public:
  // UI thread.
  UiPoster();
  ~UiPoster();
  UiPoster(const UiPoster&) = delete;
  UiPoster& operator=(const UiPoster&) = delete;

  // Any thread. False (and `fn` dropped) once closed.
  bool post(std::function<void()> fn);
  // UI thread. Drops what is still queued.
  void close();
  bool closed() const;

  static bool isUiThread();

 private:
  mutable std::mutex mutex_;
  QObject* context_ = nullptr;
};

}  // namespace toolkit::detail
