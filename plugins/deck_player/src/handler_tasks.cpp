#include "handler_tasks.h"

#include <exception>

#include "plugin_log.h"
#include "threadkit/main_thread_runner.h"

namespace deck_player {

void SubmitHandlerTask(const HandlerTask& task, const DeferredReply& reply, HandlerTaskBody body,
                       BeforeReply beforeReply) {
  std::string line;
  try {
    auto work = [reply, body = std::move(body), beforeReply = std::move(beforeReply)](
                    const std::atomic<bool>& stop) {
      toolkit::EncodableValue value = body(stop);
      runOnMainThread([reply, beforeReply, value = std::move(value)] {
        if (!reply.isAlive()) return;
        if (beforeReply) beforeReply(value);
        reply.SuccessNow(value);
      });
    };
    (void)TovoThreadPool::getInstance().submit(task.priority, task.name, std::move(work));
    return;
  } catch (const std::exception& error) {
    line = task.refusalLine(error.what());
  } catch (...) {
    line = task.refusalLine(nullptr);
  }
  blog(LOG_ERROR, "%s", line.c_str());
  reply.SuccessNow(task.failureValue);
}

}  // namespace deck_player
