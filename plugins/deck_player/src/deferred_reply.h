#pragma once
// A method result handed to deferred work (pool task, executor task, compositor callback). The
// work may end on any thread; the reply is posted to the UI thread and given there only while the
// plugin is alive, else dropped.
#include <atomic>
#include <memory>
#include <string>

#include "toolkit/encodable_value.h"
#include "toolkit/method_channel.h"

namespace deck_player {

using AliveFlag = std::shared_ptr<std::atomic<bool>>;

class DeferredReply {
 public:
  DeferredReply(AliveFlag alive, std::unique_ptr<toolkit::MethodResult> result)
      : alive_(std::move(alive)), result_(std::move(result)) {}

  // Any thread.
  void Success(toolkit::EncodableValue value) const;
  void Error(std::string code, std::string message) const;
  // UI thread, inside the handler: when the deferred work could not even be handed over.
  void SuccessNow(const toolkit::EncodableValue& value) const { result_->success(value); }

  const AliveFlag& alive() const { return alive_; }
  bool isAlive() const { return alive_ && alive_->load(); }

 private:
  AliveFlag alive_;
  std::shared_ptr<toolkit::MethodResult> result_;
};

}  // namespace deck_player
