#include "ui_poster.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

namespace toolkit::detail {

UiPoster::UiPoster() : context_(new QObject()) {}

UiPoster::~UiPoster() { close(); }

bool UiPoster::post(std::function<void()> fn) {
  std::shared_lock lock(mutex_);
  if (!context_) return false;
  QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
  return true;
}

void UiPoster::close() {
  QObject* context = nullptr;
  {
    std::lock_guard lock(mutex_);
    context = context_;
    context_ = nullptr;
  }
  // Deleting the context discards its queued calls; what they hold is destroyed outside the lock,
  // so a destructor that posts again is simply refused.
  delete context;
}

bool UiPoster::closed() const {
  std::shared_lock lock(mutex_);
  return context_ == nullptr;
}

bool UiPoster::isUiThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace toolkit::detail
