/*
 * Wraps a handler's work as a pool task whose value travels back to the UI thread, where the
 * optional hook runs and the reply goes out. A submission that throws becomes a logged line and an
 * immediate failure value.
 */
#include "handler_tasks.h"

#include <exception>
#include <utility>

#include "plugin_log.h"
#include "threadkit/main_thread_runner.h"

namespace deck_player {

HandlerTask FileHandlerTask(const std::string& op, const std::string& file, const std::string& what,
                            toolkit::EncodableValue failureValue) {
  // A null error has no text to print, hence the second wording.
  return HandlerTask{
      op + "-" + file, TovoThreadPool::High,
      [file, what](const char* error) {
        return error ? FormatText("Failed to schedule %s, file=%s error=%s", what.c_str(), file.c_str(), error)
                     : FormatText("Failed to schedule %s with unknown exception, file=%s", what.c_str(), file.c_str());
      },
      std::move(failureValue)};
}

void SubmitHandlerTask(const HandlerTask& task, const DeferredReply& reply, HandlerTaskBody body,
                       BeforeReply beforeReply) {
  std::string line;
  try {
    auto work = [reply, body = std::move(body), beforeReply = std::move(beforeReply)](const std::atomic<bool>& stop) {
      toolkit::EncodableValue value = body(stop);
      runOnMainThread([reply, beforeReply, value = std::move(value)] {
        if (!reply.isAlive()) return;
        if (beforeReply) beforeReply(value);
        reply.SuccessNow(value);
      });
    };
    (void)TovoThreadPool::getInstance().submit(task.priority, task.name, std::move(work));
    // Returning here keeps the failure reply below from following an accepted task.
    return;
  } catch (const std::exception& error) {
    line = task.refusalLine(error.what());
  } catch (...) {
    line = task.refusalLine(nullptr);
  }
  // Passed through "%s" because a file name in the line may contain percent signs.
  blog(LOG_ERROR, "%s", line.c_str());
  reply.SuccessNow(task.failureValue);
}

}  // namespace deck_player
