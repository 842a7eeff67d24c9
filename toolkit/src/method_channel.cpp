/*
 * Turns method calls and their answers into messages on a binary messenger and back. On the
 * calling side, invokeMethod encodes the call and later decodes the reply envelope into the
 * caller's MethodResult. On the handling side, the lambda installed by setMethodCallHandler
 * decodes the call, runs the handler and sends back an encoded envelope. MethodResult lets only
 * its first answer through, and ReplyOnce, shared by the handler's result and the channel, does
 * the same for the raw messenger reply.
 */
#include "toolkit/method_channel.h"

#include "log.h"

namespace toolkit {

bool MethodResult::success(const EncodableValue& value) {
  MethodReply reply;
  reply.kind = MethodReply::Kind::success;
  reply.value = value;
  return answer(reply);
}

bool MethodResult::error(const std::string& code, const std::string& message, const EncodableValue& details) {
  MethodReply reply;
  reply.kind = MethodReply::Kind::error;
  reply.errorCode = code;
  reply.errorMessage = message;
  reply.errorDetails = details;
  return answer(reply);
}

bool MethodResult::notImplemented() {
  MethodReply reply;
  reply.kind = MethodReply::Kind::notImplemented;
  return answer(reply);
}

bool MethodResult::answered() const { return answered_.test(); }

// The flag is taken before handleReply runs, so when two threads answer at once one of them gets
// through and the other gets false.
bool MethodResult::answer(const MethodReply& reply) {
  if (answered_.test_and_set()) {
    detail::logWarning("a method result was answered twice; the second answer is refused");
    return false;
  }
  handleReply(reply);
  return true;
}

namespace {

// Not implemented has no envelope of its own: it is the empty byte string, which decodeEnvelope
// reads back as notImplemented. The other two start with a kind byte and so are never empty.
Bytes encodeReply(const MethodReply& reply) {
  switch (reply.kind) {
    case MethodReply::Kind::success:
      return StandardMethodCodec::encodeSuccessEnvelope(reply.value);
    case MethodReply::Kind::error:
      return StandardMethodCodec::encodeErrorEnvelope(reply.errorCode, reply.errorMessage, reply.errorDetails);
    case MethodReply::Kind::notImplemented:
      break;
  }
  return {};
}

// The messenger's reply of one call, sent at most once: by the result, or by the channel when
// the handler threw.
class ReplyOnce {
 public:
  explicit ReplyOnce(BinaryReply reply) : reply_(std::move(reply)) {}
  bool send(const Bytes& bytes) {
    if (sent_.test_and_set()) return false;
    if (reply_) reply_(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    return true;
  }
  bool sent() const { return sent_.test(); }

 private:
  BinaryReply reply_;
  std::atomic_flag sent_ = ATOMIC_FLAG_INIT;
};

// The handling side's result: encodes the answer and sends it back over the messenger.
class ChannelMethodResult : public MethodResult {
 public:
  // exceptions_ keeps the number of exceptions in flight at creation. The destructor looks for a
  // higher count, so a call handled during some outer unwinding (1 at both ends) is not taken for
  // a handler that threw.
  ChannelMethodResult(std::string channel, std::string method, std::shared_ptr<ReplyOnce> reply)
      : channel_(std::move(channel)),
        method_(std::move(method)),
        reply_(std::move(reply)),
        exceptions_(std::uncaught_exceptions()) {}
  ~ChannelMethodResult() override {
    // Dropped while the handler throws: the channel answers with the error instead.
    if (answered() || reply_->sent() || std::uncaught_exceptions() > exceptions_) return;
    detail::logWarning("method \"" + method_ + "\" on channel \"" + channel_ +
                       "\" was dropped unanswered; replying not implemented");
    // Virtual calls in a destructor stop at this class, which overrides handleReply itself; its
    // members are still alive here.
    notImplemented();
  }

 protected:
  void handleReply(const MethodReply& reply) override {
    Bytes bytes;
    try {
      bytes = encodeReply(reply);
    } catch (const std::exception& e) {
      detail::logWarning("reply to \"" + method_ + "\" cannot be encoded: " + e.what());
      // The result already counts as answered, so the handler cannot try again; without this error
      // the caller would get no reply.
      bytes = StandardMethodCodec::encodeErrorEnvelope("encode_error", detail::describeError(e), EncodableValue());
    }
    reply_->send(bytes);
  }

 private:
  std::string channel_;
  std::string method_;
  std::shared_ptr<ReplyOnce> reply_;
  int exceptions_;
};

}  // namespace

MethodChannel::MethodChannel(BinaryMessenger* messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    messenger_->setMessageHandler(name_, nullptr);
    return;
  }
  // Name and handler are captured by value, so the registered lambda does not refer to this
  // channel object.
  messenger_->setMessageHandler(name_, [name = name_, handler = std::move(handler)](const uint8_t* message, size_t size,
                                                                                    BinaryReply reply) {
    // Shared because the result may be kept and answered after the handler returned, while this
    // lambda needs the reply itself if the handler throws.
    auto once = std::make_shared<ReplyOnce>(std::move(reply));
    MethodCall call;
    try {
      call = StandardMethodCodec::decodeMethodCall({message, size});
    } catch (const std::exception& e) {
      detail::logWarning("undecodable call on channel \"" + name + "\": " + e.what());
      once->send(StandardMethodCodec::encodeErrorEnvelope("decode_error", detail::describeError(e), EncodableValue()));
      return;
    }
    // Whatever the handler throws becomes the call's one error reply.
    std::string failure;
    try {
      handler(call, std::make_unique<ChannelMethodResult>(name, call.method, once));
      return;
    } catch (const std::exception& e) {
      failure = detail::describeError(e);
    } catch (...) {
      failure = "The handler failed.";
    }
    detail::logWarning("handler of \"" + call.method + "\" on channel \"" + name + "\" threw: " + failure);
    // Has no effect if the handler had already answered before it threw.
    once->send(StandardMethodCodec::encodeErrorEnvelope("handler_error", failure, EncodableValue()));
  });
}

void MethodChannel::invokeMethod(const std::string& method, const EncodableValue& arguments,
                                 std::unique_ptr<MethodResult> result) const {
  // May throw CodecError to the caller; nothing has been sent by then.
  Bytes message = StandardMethodCodec::encodeMethodCall({method, arguments});
  if (!result) {
    messenger_->send(name_, std::move(message));
    return;
  }
  // Shared ownership keeps the reply lambda copyable, which a captured unique_ptr would not.
  std::shared_ptr<MethodResult> shared(std::move(result));
  messenger_->send(name_, std::move(message), [shared](const uint8_t* data, size_t size) {
    MethodReply reply;
    try {
      reply = StandardMethodCodec::decodeEnvelope({data, data ? size : 0});
    } catch (const std::exception& e) {
      shared->error("decode_error", detail::describeError(e));
      return;
    }
    // Outside the try, so an exception from the caller's own result is not reported as a decoding
    // failure.
    switch (reply.kind) {
      case MethodReply::Kind::success:
        shared->success(reply.value);
        break;
      case MethodReply::Kind::error:
        shared->error(reply.errorCode, reply.errorMessage, reply.errorDetails);
        break;
      case MethodReply::Kind::notImplemented:
        shared->notImplemented();
        break;
    }
  });
}

}  // namespace toolkit
