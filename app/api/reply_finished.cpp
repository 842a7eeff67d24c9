#include "app/api/reply_finished.h"

#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <utility>

namespace {

// One wait, shared by whatever may end it: the reply's end, its destruction or the time-out. The
// first ends it; the others find it ended.
struct Wait {
  std::coroutine_handle<> waiting;
  QPointer<QNetworkReply> reply;
  QTimer *limit = nullptr;  // let go with deleteLater: it may be ending the wait from its signal
  QMetaObject::Connection finished;
  QMetaObject::Connection gone;
  bool ended = false;

  // `resume` false: the reply went, and the coroutine stays suspended.
  void end(bool resume) {
    if (std::exchange(ended, true)) return;
    QObject::disconnect(finished);
    QObject::disconnect(gone);
    limit->stop();
    limit->deleteLater();
    // From the event loop, never from inside the reply's signal (the resumed owner deletes it),
    // and only while the reply is there: a call queued on it goes with it.
    if (resume && reply) QTimer::singleShot(0, reply.data(), [waiting = waiting] { waiting.resume(); });
  }
};

}  // namespace

ReplyFinished::ReplyFinished(QNetworkReply *reply, std::chrono::milliseconds limit) : _reply(reply), _limit(limit) {}

bool ReplyFinished::await_ready() const noexcept { return !_reply || _reply->isFinished(); }

void ReplyFinished::await_suspend(std::coroutine_handle<> waiting) {
  auto wait = std::make_shared<Wait>();
  wait->waiting = waiting;
  wait->reply = _reply;
  wait->limit = new QTimer;
  wait->limit->setSingleShot(true);
  const auto end = [wait] { wait->end(true); };
  // Direct calls (the reply lives on this thread): nothing is queued that could outlive the wait.
  wait->finished = QObject::connect(_reply, &QNetworkReply::finished, wait->limit, end);
  wait->gone = QObject::connect(_reply, &QObject::destroyed, wait->limit, [wait] { wait->end(false); });
  QObject::connect(wait->limit, &QTimer::timeout, wait->limit, end);
  wait->limit->start(_limit);
}

bool ReplyFinished::await_resume() const noexcept { return _reply && _reply->isFinished(); }
