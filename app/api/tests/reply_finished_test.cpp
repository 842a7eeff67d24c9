#include "app/api/reply_finished.h"

#include "run_task.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using std::chrono::milliseconds;

// A reply that ends when the test says so.
class HeldReply : public QNetworkReply {
 public:
  HeldReply() { open(QIODevice::ReadOnly); }
  void end() {
    setFinished(true);
    emit finished();
  }
  void abort() override {}

 protected:
  qint64 readData(char *, qint64) override { return -1; }
};

QCoro::Task<bool> waitFor(QNetworkReply *reply, milliseconds limit) { co_return co_await ReplyFinished(reply, limit); }

// The end counts whenever it comes before the waiting coroutine resumes, also in the very pass of
// the event loop in which the limit runs out (a due timer that ends the reply fires first there).
TEST(ReplyFinished, AnswersWhetherTheReplyEnded) {
  enum class End { never, soon, withTheLimit };
  const struct {
    const char *name;
    End end;
    milliseconds limit;
    bool finished;
  } cases[] = {
      {"ends before the limit", End::soon, milliseconds(60000), true},
      {"ends as the limit runs out", End::withTheLimit, milliseconds(0), true},
      {"never ends", End::never, milliseconds(0), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HeldReply reply;
    QTimer ender;
    ender.setSingleShot(true);
    QObject::connect(&ender, &QTimer::timeout, &reply, &HeldReply::end);
    if (c.end != End::never) ender.start(0);  // started before the wait's own timer: due first
    EXPECT_EQ(runTask(waitFor(&reply, c.limit)), c.finished);
    // Whatever the wait left queued runs here, on nothing that is gone.
    QCoreApplication::processEvents();
  }
}

// A reply deleted while it is awaited (its owner went) resumes nothing, neither at once nor when
// the limit runs out.
TEST(ReplyFinished, AReplyThatGoesLeavesTheWaitSuspended) {
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended, then deleted before the resume" : "deleted");
    auto reply = std::make_unique<HeldReply>();
    bool resumed = false;
    auto waiting = [&resumed](QNetworkReply *r) -> QCoro::Task<> {
      co_await ReplyFinished(r, milliseconds(0));
      resumed = true;
    }(reply.get());
    if (ended) reply->end();
    reply.reset();
    // Past the limit: a zero timer started after the wait's own fires after it.
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::processEvents();
    EXPECT_FALSE(resumed);
  }
}

}  // namespace
