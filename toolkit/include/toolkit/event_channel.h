#pragma once
// Event channels: the listening side sends "listen"/"cancel" method calls; the handling side
// streams events back as success/error envelopes, and an empty message for end of stream.
#include <functional>
#include <memory>
#include <string>

#include "toolkit/binary_messenger.h"
#include "toolkit/encodable_value.h"

namespace toolkit {

// Thread-safe: events sent from a worker are posted to the UI thread in order. A sink stops
// sending once its stream was cancelled or listened to again.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void success(const EncodableValue& event = EncodableValue()) = 0;
  virtual void error(const std::string& code, const std::string& message = std::string(),
                     const EncodableValue& details = EncodableValue()) = 0;
  virtual void endOfStream() = 0;
};

struct StreamHandlerError {
  std::string code;
  std::string message;
  EncodableValue details;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual std::unique_ptr<StreamHandlerError> onListen(const EncodableValue& arguments,
                                                       std::unique_ptr<EventSink> events) = 0;
  virtual std::unique_ptr<StreamHandlerError> onCancel(const EncodableValue& arguments) = 0;
};

// A StreamHandler made of two functions.
class StreamHandlerFunctions : public StreamHandler {
 public:
  using OnListen =
      std::function<std::unique_ptr<StreamHandlerError>(const EncodableValue&, std::unique_ptr<EventSink>)>;
  using OnCancel = std::function<std::unique_ptr<StreamHandlerError>(const EncodableValue&)>;
  StreamHandlerFunctions(OnListen onListen, OnCancel onCancel)
      : onListen_(std::move(onListen)), onCancel_(std::move(onCancel)) {}
  std::unique_ptr<StreamHandlerError> onListen(const EncodableValue& a, std::unique_ptr<EventSink> s) override {
    return onListen_ ? onListen_(a, std::move(s)) : nullptr;
  }
  std::unique_ptr<StreamHandlerError> onCancel(const EncodableValue& a) override {
    return onCancel_ ? onCancel_(a) : nullptr;
  }

 private:
  OnListen onListen_;
  OnCancel onCancel_;
};

// The handling side (usually a plugin). The channel object may be temporary: the handler stays
// installed on the messenger until it is replaced or removed.
class EventChannel {
 public:
  EventChannel(BinaryMessenger* messenger, std::string name);
  ~EventChannel();
  const std::string& name() const { return name_; }
  // UI thread. Null removes the handler.
  void setStreamHandler(std::unique_ptr<StreamHandler> handler);

  struct State;  // internal, shared with the installed handler and the sinks

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  std::shared_ptr<State> state_;
};

// The listening side (usually the application): sends "listen" with arguments and receives the
// events on the UI thread until cancel() or end of stream.
class EventSubscription {
 public:
  struct Callbacks {
    std::function<void(const EncodableValue&)> onEvent;
    std::function<void(const std::string& code, const std::string& message, const EncodableValue& details)> onError;
    std::function<void()> onDone;
  };
  // UI thread. One subscription per channel name at a time (a newer one takes the channel over).
  EventSubscription(BinaryMessenger* messenger, std::string name, Callbacks callbacks,
                    const EncodableValue& arguments = EncodableValue());
  ~EventSubscription();  // cancels
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;
  // UI thread. Stops the events at once (none is delivered afterwards) and sends "cancel".
  void cancel(const EncodableValue& arguments = EncodableValue());
  // False after cancel() or the end of the stream.
  bool active() const;

 private:
  struct State;
  BinaryMessenger* messenger_;
  std::string name_;
  std::shared_ptr<State> state_;
};

}  // namespace toolkit
