#pragma once
// Waiting on the UI thread's event loop until something happened (never a blind sleep).
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace toolkit_test {

inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Runs whatever is queued right now (and what that queues), without waiting for more.
inline void pumpPending() {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Collects the toolkit's warnings while alive.
class WarningCapture {
 public:
  WarningCapture() {
    instance() = this;
    previous_ = qInstallMessageHandler(&WarningCapture::handle);
  }
  ~WarningCapture() {
    qInstallMessageHandler(previous_);
    instance() = nullptr;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& part) {
    for (const auto& line : lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static WarningCapture*& instance() {
    static WarningCapture* current = nullptr;
    return current;
  }
  static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (auto* self = instance()) {
      std::lock_guard lock(self->mutex_);
      self->lines_.push_back(message.toStdString());
    }
  }
  QtMessageHandler previous_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace toolkit_test
