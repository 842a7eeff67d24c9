#pragma once
// Raw message passing between the application and the plugins. Handlers and replies always run on
// the UI thread; a send from another thread is posted there. Delivery is asynchronous, also on
// the UI thread (a send never calls the peer's handler before it returns).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace toolkit {

// `data` is null (and size 0) when nobody handled the message.
using BinaryReply = std::function<void(const uint8_t* data, size_t size)>;
// The handler must call `reply` exactly once (possibly later, from any thread).
using BinaryMessageHandler = std::function<void(const uint8_t* message, size_t size, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  // Thread-safe. `reply` may be empty when the sender does not want an answer.
  virtual void send(const std::string& channel, std::vector<uint8_t> message, BinaryReply reply = nullptr) const = 0;
  // UI thread. An empty handler removes the channel's handler.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace toolkit
