#pragma once
// Submitting a method's work to the process-wide pool as a named task. The task replies through
// its DeferredReply (posted to the UI thread, dropped once the plugin is gone); when the pool
// refuses the task, one error line is logged and the method replies its failure value at once.
#include <atomic>
#include <functional>
#include <string>

#include "deferred_reply.h"
#include "threadkit/tovo_thread_pool.h"
#include "toolkit/encodable_value.h"

namespace deck_player {

struct HandlerTask {
  std::string name;
  TovoThreadPool::Priority priority;
  // The level-100 line of a refused submission: given the exception's text, or null for an
  // exception of another kind.
  std::function<std::string(const char* error)> refusalLine;
  toolkit::EncodableValue failureValue;
};

// Runs on a pool thread with the pool's stop flag; answers the reply value.
using HandlerTaskBody = std::function<toolkit::EncodableValue(const std::atomic<bool>& stop)>;
// Runs on the UI thread before the reply, only while the plugin is alive.
using BeforeReply = std::function<void(const toolkit::EncodableValue& value)>;

// A task over one file, named "<op>-<file>" at high priority; its refusal line says
// "Failed to schedule <what>" with the file.
HandlerTask FileHandlerTask(const std::string& op, const std::string& file, const std::string& what,
                            toolkit::EncodableValue failureValue);

// UI thread.
void SubmitHandlerTask(const HandlerTask& task, const DeferredReply& reply, HandlerTaskBody body,
                       BeforeReply beforeReply = nullptr);

}  // namespace deck_player
