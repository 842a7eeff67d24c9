/*
 * Implements both ends of an event stream over a binary messenger. EventChannel answers listen and
 * cancel calls for a stream handler and gives it a sink, which sends events as envelopes on the
 * same channel; EventSubscription makes those calls and turns the envelopes back into callbacks.
 * An empty message ends the stream. A generation number on the sending end and an ownership table
 * on the receiving end keep a replaced stream from disturbing its successor.
 */
#include "toolkit/event_channel.h"

#include <atomic>
#include <map>
#include <mutex>

#include "log.h"
#include "toolkit/standard_codec.h"

namespace toolkit {

// The registered message handler shares this state, so the stream handler stays alive after the
// EventChannel object is gone, until that message handler is dropped or replaced.
struct EventChannel::State {
  std::unique_ptr<StreamHandler> handler;  // UI thread
  bool listening = false;                  // UI thread
  // Bumped on every listen, cancel and handler change: sinks of an older stream go quiet.
  std::atomic<uint64_t> generation{0};
};

namespace {

class ChannelEventSink : public EventSink {
 public:
  ChannelEventSink(BinaryMessenger* messenger, std::string name, std::weak_ptr<EventChannel::State> state,
                   uint64_t generation)
      : messenger_(messenger), name_(std::move(name)), state_(std::move(state)), generation_(generation) {}

  void success(const EncodableValue& event) override { send(StandardMethodCodec::encodeSuccessEnvelope(event)); }
  void error(const std::string& code, const std::string& message, const EncodableValue& details) override {
    send(StandardMethodCodec::encodeErrorEnvelope(code, message, details));
  }
  void endOfStream() override { send({}); }

 private:
  void send(Bytes message) {
    auto state = state_.lock();
    // A sink made at generation 4 drops its events without notice once the count is 5. The counter
    // is atomic, so this test does not depend on the UI thread.
    if (!state || state->generation.load() != generation_) return;
    messenger_->send(name_, std::move(message));
  }

  BinaryMessenger* messenger_;
  std::string name_;
  // Weak, because the state owns the stream handler, and a handler that keeps its sink would
  // otherwise form an ownership cycle.
  std::weak_ptr<EventChannel::State> state_;
  uint64_t generation_;
};

// An empty answer goes out as null with size 0, which decodes as not implemented.
void replyWith(const BinaryReply& reply, const Bytes& bytes) {
  reply(bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

void replyError(const BinaryReply& reply, const StreamHandlerError& error) {
  replyWith(reply, StandardMethodCodec::encodeErrorEnvelope(error.code, error.message, error.details));
}

}  // namespace

EventChannel::EventChannel(BinaryMessenger* messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)), state_(std::make_shared<State>()) {}

EventChannel::~EventChannel() = default;

void EventChannel::setStreamHandler(std::unique_ptr<StreamHandler> handler) {
  state_->generation++;
  state_->listening = false;
  state_->handler = std::move(handler);
  if (!state_->handler) {
    messenger_->setMessageHandler(name_, nullptr);
    return;
  }
  // Captures copies and the shared state instead of this, so the lambda does not depend on the
  // EventChannel object.
  messenger_->setMessageHandler(name_, [messenger = messenger_, name = name_, state = state_](
                                           const uint8_t* message, size_t size, BinaryReply reply) {
    MethodCall call;
    try {
      call = StandardMethodCodec::decodeMethodCall({message, size});
    } catch (const std::exception& e) {
      detail::logWarning("undecodable call on event channel \"" + name + "\": " + detail::describeError(e));
      replyError(reply, {"decode_error", detail::describeError(e), EncodableValue()});
      return;
    }
    if (call.method == "listen") {
      if (state->listening) {
        // A new listener replaces the old stream, as if it had been cancelled first.
        state->listening = false;
        // Bumped before onCancel, so whatever the old sink sends from inside it is already
        // dropped.
        state->generation++;
        state->handler->onCancel(EncodableValue());
      }
      // Raised before onListen, so the new sink works while onListen still runs. From 0, setting
      // the handler gives 1 and the first listen 2; a second listen passes through 3 for the old
      // stream and gets 4.
      const uint64_t generation = ++state->generation;
      auto sink = std::make_unique<ChannelEventSink>(messenger, name, state, generation);
      auto error = state->handler->onListen(call.arguments, std::move(sink));
      if (error) {
        // The handler refused, but it may have kept the sink; this silences it.
        state->generation++;
        replyError(reply, *error);
        return;
      }
      state->listening = true;
      replyWith(reply, StandardMethodCodec::encodeSuccessEnvelope(EncodableValue()));
    } else if (call.method == "cancel") {
      if (!state->listening) {
        replyError(reply, {"error", "No active stream to cancel", EncodableValue()});
        return;
      }
      // The stream counts as ended before onCancel runs and stays ended even if onCancel returns
      // an error.
      state->listening = false;
      state->generation++;
      auto error = state->handler->onCancel(call.arguments);
      if (error) {
        replyError(reply, *error);
        return;
      }
      replyWith(reply, StandardMethodCodec::encodeSuccessEnvelope(EncodableValue()));
    } else {
      // Other methods get the empty reply that means not implemented.
      reply(nullptr, 0);
    }
  });
}

// ---------------------------------------------------------------------------------------------

struct EventSubscription::State {
  Callbacks callbacks;
  // Goes false once, at the end of the stream or on cancel, and is not set again.
  bool active = true;
};

namespace {

// The subscription that currently owns each (messenger, channel): an older subscription that was
// taken over must not cancel its successor's stream when it goes.
using OwnerKey = std::pair<BinaryMessenger*, std::string>;
std::mutex ownersMutex;
// Built on first use, so it does not depend on the initialization order of globals. The stored
// state pointers are only compared, not dereferenced.
std::map<OwnerKey, const void*>& owners() {
  static std::map<OwnerKey, const void*> map;
  return map;
}

// Checks and erases under one lock. True tells the caller that it was still the owner and may
// remove the channel's handler.
bool releaseOwnership(BinaryMessenger* messenger, const std::string& name, const void* state) {
  std::lock_guard lock(ownersMutex);
  auto it = owners().find({messenger, name});
  if (it == owners().end() || it->second != state) return false;
  owners().erase(it);
  return true;
}

}  // namespace

EventSubscription::EventSubscription(BinaryMessenger* messenger, std::string name, Callbacks callbacks,
                                     const EncodableValue& arguments)
    : messenger_(messenger), name_(std::move(name)), state_(std::make_shared<State>()) {
  state_->callbacks = std::move(callbacks);
  {
    std::lock_guard lock(ownersMutex);
    // Overwrites an older subscription's entry; when that one ends, it finds a foreign state here
    // and leaves the channel alone.
    owners()[{messenger_, name_}] = state_.get();
  }
  std::weak_ptr<State> weak = state_;
  messenger_->setMessageHandler(
      name_, [weak, messenger = messenger_, name = name_](const uint8_t* message, size_t size, BinaryReply reply) {
        // Answered before the callbacks run, so the sender does not wait for them.
        reply(nullptr, 0);
        // The local shared pointer keeps the callbacks alive even if one of them destroys the
        // subscription.
        auto state = weak.lock();
        if (!state || !state->active) return;
        const Callbacks& cb = state->callbacks;
        if (size == 0) {
          // Cleared before onDone, so a cancel from inside it, or the destructor later, sends
          // nothing.
          state->active = false;
          if (releaseOwnership(messenger, name, state.get())) {
            messenger->setMessageHandler(name, nullptr);
          }
          if (cb.onDone) cb.onDone();
          return;
        }
        MethodReply event;
        try {
          event = StandardMethodCodec::decodeEnvelope({message, size});
        } catch (const std::exception& e) {
          // A malformed event is reported, but the subscription stays active for the next one.
          if (cb.onError) cb.onError("decode_error", detail::describeError(e), EncodableValue());
          return;
        }
        if (event.kind == MethodReply::Kind::success) {
          if (cb.onEvent) cb.onEvent(event.value);
        } else if (cb.onError) {
          cb.onError(event.errorCode, event.errorMessage, event.errorDetails);
        }
      });
  // Sent only after the message handler is installed, so events that follow at once find a
  // receiver.
  messenger_->send(
      name_, StandardMethodCodec::encodeMethodCall({"listen", arguments}),
      [weak, name = name_](const uint8_t* data, size_t size) {
        auto state = weak.lock();
        if (!state || !state->active) return;
        MethodReply reply;
        try {
          // Null data counts as size 0 and decodes as not implemented.
          reply = StandardMethodCodec::decodeEnvelope({data, data ? size : 0});
        } catch (const std::exception& e) {
          reply.kind = MethodReply::Kind::error;
          reply.errorCode = "decode_error";
          reply.errorMessage = detail::describeError(e);
        }
        if (reply.kind == MethodReply::Kind::error) {
          detail::logWarning("listening on \"" + name + "\" failed: " + reply.errorCode + " " + reply.errorMessage);
          if (state->callbacks.onError) {
            state->callbacks.onError(reply.errorCode, reply.errorMessage, reply.errorDetails);
          }
        } else if (reply.kind == MethodReply::Kind::notImplemented) {
          detail::logWarning("nobody streams events on \"" + name + "\"");
        }
      });
}

EventSubscription::~EventSubscription() { cancel(); }

bool EventSubscription::active() const { return state_->active; }

void EventSubscription::cancel(const EncodableValue& arguments) {
  if (!state_->active) return;
  state_->active = false;
  // A subscription that was taken over stops only itself; a cancel message here would end its
  // successor's stream.
  if (!releaseOwnership(messenger_, name_, state_.get())) return;
  messenger_->setMessageHandler(name_, nullptr);
  messenger_->send(name_, StandardMethodCodec::encodeMethodCall({"cancel", arguments}));
}

}  // namespace toolkit
