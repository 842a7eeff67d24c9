/*
 * Forwards traffic in both directions to an inner messenger and stores what it decodes on the way.
 * Outgoing calls are stored before they are sent on and incoming events before the handler runs,
 * so whoever reacts to one finds it already recorded. One mutex guards both lists and the queries
 * return copies, so a test can read while another thread adds. The inner messenger is not owned,
 * and the handlers registered with it point back to this object, so neither may go away while
 * messages flow.
 */
#pragma once
// Sits between the SDK and the engine's messenger and keeps every call on the P2P and media
// plugin channels and every event with its exact arguments (decoded by the real codec), in the
// order they passed.
#include "toolkit/binary_messenger.h"
#include "toolkit/encodable_value.h"
#include "toolkit/standard_codec.h"

#include <mutex>
#include <string>
#include <vector>

class RecordingMessenger : public toolkit::BinaryMessenger {
 public:
  struct Call {
    std::string method;
    toolkit::EncodableValue arguments;
    std::string channel;
  };
  struct Event {
    std::string channel;
    toolkit::EncodableValue data;
  };

  explicit RecordingMessenger(toolkit::BinaryMessenger *inner) : inner_(inner) {}

  void send(const std::string &channel, std::vector<uint8_t> message, toolkit::BinaryReply reply) const override {
    if (channel == "peer_link_channel" || channel == "deck_player") {
      const toolkit::MethodCall call = toolkit::StandardMethodCodec::decodeMethodCall(message);
      // The lock covers only the list and is released before forwarding, so a reply that comes
      // back inside send() and reads the records cannot deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({call.method, call.arguments, channel});
    }
    inner_->send(channel, std::move(message), std::move(reply));
  }

  void setMessageHandler(const std::string &channel, toolkit::BinaryMessageHandler handler) override {
    // A null handler has to stay null on its way in: wrapped in the lambda below it would look
    // like a live one.
    if (!handler) {
      inner_->setMessageHandler(channel, nullptr);
      return;
    }
    inner_->setMessageHandler(
        channel, [this, channel, handler](const uint8_t *data, size_t size, toolkit::BinaryReply reply) {
          // An empty message has no envelope to decode, and error envelopes are not recorded. Both
          // still reach the handler.
          if (size > 0) {
            const toolkit::MethodReply envelope = toolkit::StandardMethodCodec::decodeEnvelope({data, size});
            if (envelope.kind == toolkit::MethodReply::Kind::success) {
              std::lock_guard<std::mutex> lock(mutex_);
              events_.push_back({channel, envelope.value});
            }
          }
          handler(data, size, std::move(reply));
        });
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The calls on one channel.
  std::vector<Call> callsOn(const std::string &channel) const {
    std::vector<Call> found;
    // calls() takes the mutex itself and returns a copy, so the mutex must not be held here.
    for (const Call &c : calls())
      if (c.channel == channel) found.push_back(c);
    return found;
  }
  std::vector<Call> calls(const std::string &method) const {
    std::vector<Call> found;
    for (const Call &c : calls())
      if (c.method == method) found.push_back(c);
    return found;
  }
  std::vector<Event> events(const std::string &channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> found;
    for (const Event &e : events_)
      if (e.channel == channel) found.push_back(e);
    return found;
  }

 private:
  toolkit::BinaryMessenger *inner_;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  std::vector<Event> events_;
};

// Test helpers for values.
inline toolkit::EncodableValue i64(int64_t v) { return toolkit::EncodableValue(v); }
inline toolkit::EncodableValue i32(int32_t v) { return toolkit::EncodableValue(v); }
inline toolkit::EncodableValue text(const std::string &v) { return toolkit::EncodableValue(v); }
