#pragma once

#include <QPointer>

#include <chrono>
#include <coroutine>

class QNetworkReply;

// Awaits a network reply's end for at most `limit`; answers whether it ended (with or without an
// error). A reply deleted meanwhile (its owner went) never resumes the wait: nothing of the owner
// may be touched any more. QCoro's own timed wait resumes from a queued call that its time-out
// does not take back: when the reply ends in the same pass of the event loop as the time-out
// fires, the reply counts as unanswered and the queued call later runs on the wait that is gone.
class ReplyFinished {
 public:
  ReplyFinished(QNetworkReply *reply, std::chrono::milliseconds limit);

  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> waiting);
  // Decided when the coroutine resumes: a reply that ended meanwhile counts as ended.
  bool await_resume() const noexcept;

 private:
  QPointer<QNetworkReply> _reply;
  std::chrono::milliseconds _limit;
};
