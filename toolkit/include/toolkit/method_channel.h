#pragma once
// Method channels over the standard method codec. Every call crosses the codec, also in-process.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/binary_messenger.h"
#include "toolkit/encodable_value.h"
#include "toolkit/standard_codec.h"

namespace toolkit {

// The answer to one method call. Exactly one of success/error/notImplemented counts; a second
// answer is refused (returns false) and logged. Any thread may answer; the reply is delivered on
// the UI thread. Dropping an unanswered result answers "not implemented" and logs it.
class MethodResult {
 public:
  virtual ~MethodResult() = default;
  bool success(const EncodableValue& value = EncodableValue());
  bool error(const std::string& code, const std::string& message = std::string(),
             const EncodableValue& details = EncodableValue());
  bool notImplemented();
  bool answered() const;

 protected:
  virtual void handleReply(const MethodReply& reply) = 0;

 private:
  bool answer(const MethodReply& reply);
  std::atomic_flag answered_ = ATOMIC_FLAG_INIT;
};

// A MethodResult that hands the reply to a function (for the calling side).
class MethodResultFunctions : public MethodResult {
 public:
  explicit MethodResultFunctions(std::function<void(const MethodReply&)> onReply) : onReply_(std::move(onReply)) {}

 protected:
  void handleReply(const MethodReply& reply) override {
    if (onReply_) onReply_(reply);
  }

 private:
  std::function<void(const MethodReply&)> onReply_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

class MethodChannel {
 public:
  MethodChannel(BinaryMessenger* messenger, std::string name);
  const std::string& name() const { return name_; }
  // UI thread. An empty handler removes it. Undecodable calls are answered with an error
  // (code "decode_error") and logged.
  void setMethodCallHandler(MethodCallHandler handler);
  // Thread-safe; the result (may be null) is answered on the UI thread. A reply that cannot be
  // decoded arrives as error "decode_error".
  void invokeMethod(const std::string& method, const EncodableValue& arguments = EncodableValue(),
                    std::unique_ptr<MethodResult> result = nullptr) const;

 private:
  BinaryMessenger* messenger_;
  std::string name_;
};

}  // namespace toolkit
