/*
 * Wraps a finished task's answer in a main-thread closure that shares ownership of the flag and
 * result, so the DeferredReply itself may be gone before delivery.
 */
#include "deferred_reply.h"

#include "threadkit/main_thread_runner.h"

namespace deck_player {

void DeferredReply::Success(toolkit::EncodableValue value) const {
  runOnMainThread([alive = alive_, result = result_, value = std::move(value)] {
    if (alive->load()) result->success(value);
  });
}

void DeferredReply::Error(std::string code, std::string message) const {
  runOnMainThread([alive = alive_, result = result_, code = std::move(code), message = std::move(message)] {
    if (alive->load()) result->error(code, message);
  });
}

}  // namespace deck_player
