#pragma once
// Posts work to the UI thread (Qt's main thread) as queued calls on a context object of one
// engine. Once closed, posts are refused and work still queued is dropped unrun.
#include <functional>
#include <memory>
#include <shared_mutex>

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
  // Shared by posts (a poster that loses its core meanwhile holds up no other), exclusive for
  // closing: queued calls on a deleted context would be unsafe.
  mutable std::shared_mutex mutex_;
  QObject* context_ = nullptr;
};

}  // namespace toolkit::detail
