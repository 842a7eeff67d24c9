#include "toolkit/method_channel.h"

#include "log.h"

namespace toolkit {

bool MethodResult::success(const EncodableValue& value) {
  MethodReply reply;
  reply.kind = MethodReply::Kind::success;
  reply.value = value;
  return answer(reply);
}

bool MethodResult::error(const std::string& code, const std::string& message,
                         const EncodableValue& details) {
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

bool MethodResult::answer(const MethodReply& reply) {
  if (answered_.test_and_set()) {
    detail::logWarning("a method result was answered twice; the second answer is refused");
    return false;
  }
  handleReply(reply);
  return true;
}

namespace {

Bytes encodeReply(const MethodReply& reply) {
  switch (reply.kind) {
    case MethodReply::Kind::success:
      return StandardMethodCodec::encodeSuccessEnvelope(reply.value);
    case MethodReply::Kind::error:
      return StandardMethodCodec::encodeErrorEnvelope(reply.errorCode, reply.errorMessage,
                                                      reply.errorDetails);
    case MethodReply::Kind::notImplemented:
      break;
  }
  return {};
}

// The handling side's result: encodes the answer and sends it back over the messenger.
class ChannelMethodResult : public MethodResult {
 public:
  ChannelMethodResult(std::string channel, std::string method, BinaryReply reply)
      : channel_(std::move(channel)), method_(std::move(method)), reply_(std::move(reply)) {}
  ~ChannelMethodResult() override {
    if (!answered()) {
      detail::logWarning("method \"" + method_ + "\" on channel \"" + channel_ +
                         "\" was dropped unanswered; replying not implemented");
      notImplemented();
    }
  }

 protected:
  void handleReply(const MethodReply& reply) override {
    Bytes bytes;
    try {
      bytes = encodeReply(reply);
    } catch (const CodecError& e) {
      detail::logWarning("reply to \"" + method_ + "\" cannot be encoded: " + e.what());
      bytes = StandardMethodCodec::encodeErrorEnvelope("encode_error", e.what(), EncodableValue());
    }
    if (reply_) reply_(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  }

 private:
  std::string channel_;
  std::string method_;
  BinaryReply reply_;
};

}  // namespace

MethodChannel::MethodChannel(BinaryMessenger* messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    messenger_->setMessageHandler(name_, nullptr);
    return;
  }
  messenger_->setMessageHandler(
      name_, [name = name_, handler = std::move(handler)](const uint8_t* message, size_t size,
                                                          BinaryReply reply) {
        MethodCall call;
        try {
          call = StandardMethodCodec::decodeMethodCall({message, size});
        } catch (const CodecError& e) {
          detail::logWarning("undecodable call on channel \"" + name + "\": " + e.what());
          Bytes bytes =
              StandardMethodCodec::encodeErrorEnvelope("decode_error", e.what(), EncodableValue());
          reply(bytes.data(), bytes.size());
          return;
        }
        auto result = std::make_unique<ChannelMethodResult>(name, call.method, std::move(reply));
        handler(call, std::move(result));
      });
}

void MethodChannel::invokeMethod(const std::string& method, const EncodableValue& arguments,
                                 std::unique_ptr<MethodResult> result) const {
  Bytes message = StandardMethodCodec::encodeMethodCall({method, arguments});
  if (!result) {
    messenger_->send(name_, std::move(message));
    return;
  }
  std::shared_ptr<MethodResult> shared(std::move(result));
  messenger_->send(name_, std::move(message), [shared](const uint8_t* data, size_t size) {
    MethodReply reply;
    try {
      reply = StandardMethodCodec::decodeEnvelope({data, data ? size : 0});
    } catch (const CodecError& e) {
      shared->error("decode_error", e.what());
      return;
    }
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
