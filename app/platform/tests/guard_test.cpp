/*
 * Checks what the error guard prints for errors that nobody caught, and that `awaitWithin` tells a
 * task that finished from one that ran out of time.
 */
#include <QCoro/QCoroTimer>
#include <QTest>
#include <gtest/gtest.h>
#include <stdexcept>

#include "app/platform/guard.h"
#include "stderr_capture.h"
#include "run_task.h"

namespace {

struct CameraGone : std::runtime_error {
  CameraGone() : std::runtime_error("secret detail") {}
};

// Throws from a timer's resumption, after `spawn` has returned, so the error surfaces in the event
// loop that `qWait` runs.
QCoro::Task<> failLater() {
  QTimer t;
  t.setSingleShot(true);
  t.start(10);
  co_await t;
  throw CameraGone();
}

}  // namespace

TEST(ErrorGuard, EscapingErrorsAreOneLineWithTheTypeOnly) {
  StderrCapture capture;
  installErrorGuard();
  spawn(failLater());
  QTest::qWait(100);
  guarded([] { throw std::logic_error("hidden"); });
  // Just the first line of a warning is printed, and the debug message after it leaves nothing.
  qWarning("layout broke\nsecond line\nthird");
  qDebug("chatter");
  qInstallMessageHandler(nullptr);
  const QString out = capture.text();
  EXPECT_EQ(out,
            "[station] uncaught (anonymous namespace)::CameraGone\n"
            "[station] uncaught std::logic_error\n"
            "[station] framework error: layout broke\n");
}

TEST(ErrorGuard, AwaitWithin) {
  auto quick = []() -> QCoro::Task<> { co_return; };
  EXPECT_TRUE(runTask(awaitWithin(quick(), std::chrono::milliseconds(1000))));
  auto slow = []() -> QCoro::Task<> {
    QTimer t;
    t.setSingleShot(true);
    t.start(2000);
    co_await t;
  };
  // The task needs 2000 ms and gets 50, so the answer is false.
  EXPECT_FALSE(runTask(awaitWithin(slow(), std::chrono::milliseconds(50))));
}
