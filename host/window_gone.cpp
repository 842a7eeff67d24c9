#include "window_gone.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace host {

WindowGoneWatch::WindowGoneWatch(QWidget* window, std::function<void()> onGone)
    : window_(window), onGone_(std::move(onGone)) {
  QCoreApplication::instance()->installNativeEventFilter(this);
}

WindowGoneWatch::~WindowGoneWatch() {
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool WindowGoneWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (!onGone_ || !window_ || eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
  const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
  // A native window Qt destroys itself (on re-creation, at the end) is no longer the window's
  // own by the time its notification arrives.
  const QWindow* handle = window_->windowHandle();
  if (!handle || !handle->handle() || destroyed->window != xcb_window_t(handle->winId())) return false;
  QTimer::singleShot(0, window_, std::exchange(onGone_, nullptr));
  return false;
}

}  // namespace host
