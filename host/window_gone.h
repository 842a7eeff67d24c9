#pragma once
// A top-level window destroyed by another X client (a window manager that destroys instead of
// asking, `xdotool windowclose`) leaves the process running with nothing on screen. This watches
// the X server's DestroyNotify for the window's current native window and calls back once, on the
// UI thread, after the event.
#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <functional>

class QWidget;

namespace host {

class WindowGoneWatch : public QAbstractNativeEventFilter {
 public:
  WindowGoneWatch(QWidget* window, std::function<void()> onGone);
  ~WindowGoneWatch() override;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  QPointer<QWidget> window_;
  std::function<void()> onGone_;
};

}  // namespace host
