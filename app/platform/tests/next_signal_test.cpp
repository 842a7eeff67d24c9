#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

#include "app/platform/next_signal.h"
#include "run_task.h"

// A process's state change is a private signal: its tag must never be bound by the awaiter.
TEST(NextSignal, ResumesOnAPrivateSignal) {
  QProcess process;
  auto started = [&]() -> QCoro::Task<int> {
    process.start(QStringLiteral("/bin/true"), {});
    int changes = 0;
    while (process.state() == QProcess::Starting) {
      co_await NextSignal(&process, &QProcess::stateChanged);
      ++changes;
    }
    co_return changes;
  };
  EXPECT_GE(runTask(started()), 1);
  process.waitForFinished();
}

// A sender that goes away ends the wait instead of leaving the coroutine suspended for good.
TEST(NextSignal, ResumesWhenTheSenderGoes) {
  auto timer = new QTimer;
  QTimer::singleShot(0, [timer] { delete timer; });
  auto waited = [timer]() -> QCoro::Task<bool> {
    QPointer<QTimer> watched(timer);
    co_await NextSignal(timer, &QTimer::timeout);
    co_return watched.isNull();
  };
  EXPECT_TRUE(runTask(waited()));
}
