/*
 * Carries binary messages between two sides, the application and the plugins. A send is posted
 * through the UI poster, and the receiving side's handler is looked up only at delivery, so one
 * registered in between still gets the message. A handler's answer is posted back the same way.
 * Handlers sit in one table per side under a mutex, which is released before a handler is called.
 */
#include "messenger_hub.h"

#include <atomic>
#include <exception>

#include "log.h"
#include "ui_poster.h"

namespace toolkit::detail {

// Adds its side to each call and forwards it. The hub owns its ends, so the plain pointer back
// does not outlive it.
class MessengerHub::End : public BinaryMessenger {
 public:
  End(MessengerHub* hub, Side side) : hub_(hub), side_(side) {}
  void send(const std::string& channel, std::vector<uint8_t> message, BinaryReply reply) const override {
    hub_->send(side_, channel, std::move(message), std::move(reply));
  }
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    hub_->setHandler(side_, channel, std::move(handler));
  }

 private:
  MessengerHub* hub_;
  Side side_;
};

namespace {

// The answer to one delivered message: given once, from any thread, delivered on the UI thread.
// A handler that drops its reply unanswered gets an empty answer sent for it, so the sender is
// never left waiting.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<UiPoster> poster, std::string channel, BinaryReply reply)
      : poster_(std::move(poster)), channel_(std::move(channel)), reply_(std::move(reply)) {}
  ~PendingReply() {
    // Runs when the last copy of the reply function is gone. A sender that asked for no reply
    // causes no warning.
    if (!answered_.exchange(true) && reply_) {
      logWarning("message on channel \"" + channel_ + "\" was dropped without a reply");
      forward({});
    }
  }
  void answer(const uint8_t* data, size_t size) {
    // The exchange lets one caller win, even when two threads answer at once.
    if (answered_.exchange(true)) {
      logWarning("second reply to a message on channel \"" + channel_ + "\" refused");
      return;
    }
    // Copied because delivery happens later, when the caller's buffer may be gone. Null data gives
    // an empty answer.
    forward(std::vector<uint8_t>(data, data + (data ? size : 0)));
  }

 private:
  void forward(std::vector<uint8_t> bytes) {
    if (!reply_) return;
    poster_->post([reply = std::move(reply_), bytes = std::move(bytes)] {
      reply(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    });
  }

  std::shared_ptr<UiPoster> poster_;
  std::string channel_;
  BinaryReply reply_;
  std::atomic<bool> answered_{false};
};

}  // namespace

// Shared ownership is required: send() relies on weak_from_this().
std::shared_ptr<MessengerHub> MessengerHub::create(std::shared_ptr<UiPoster> poster) {
  return std::shared_ptr<MessengerHub>(new MessengerHub(std::move(poster)));
}

MessengerHub::MessengerHub(std::shared_ptr<UiPoster> poster) : poster_(std::move(poster)) {
  ends_[kApp] = std::make_unique<End>(this, kApp);
  ends_[kPlugins] = std::make_unique<End>(this, kPlugins);
}

MessengerHub::~MessengerHub() = default;

BinaryMessenger* MessengerHub::messenger(Side side) { return ends_[side].get(); }

void MessengerHub::clear() {
  // The handlers are destroyed after the lock is released, since objects they captured may call
  // back into the hub and lock again.
  std::map<std::string, BinaryMessageHandler> dropped[2];
  {
    std::lock_guard lock(mutex_);
    dropped[0].swap(handlers_[0]);
    dropped[1].swap(handlers_[1]);
  }
}

void MessengerHub::send(Side from, const std::string& channel, std::vector<uint8_t> message, BinaryReply reply) {
  const Side to = from == kApp ? kPlugins : kApp;
  // A queued message does not keep the hub alive; if the hub is gone by then, the message is
  // dropped.
  std::weak_ptr<MessengerHub> weak = weak_from_this();
  poster_->post([weak, to, channel, message = std::move(message), reply = std::move(reply)] {
    if (auto hub = weak.lock()) hub->deliver(to, channel, message, reply);
  });
}

void MessengerHub::setHandler(Side side, const std::string& channel, BinaryMessageHandler handler) {
  // Declared before the lock, so the replaced handler is destroyed after the mutex is released.
  BinaryMessageHandler old;
  std::lock_guard lock(mutex_);
  auto& handlers = handlers_[side];
  auto it = handlers.find(channel);
  if (it != handlers.end()) old = std::move(it->second);
  if (handler) {
    handlers[channel] = std::move(handler);
  } else if (it != handlers.end()) {
    handlers.erase(it);
  }
}

void MessengerHub::deliver(Side to, const std::string& channel, const std::vector<uint8_t>& message,
                           BinaryReply reply) {
  // A copy, so the handler can replace or remove itself during the call without destroying the
  // function being run.
  BinaryMessageHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_[to].find(channel);
    if (it != handlers_[to].end()) handler = it->second;
  }
  if (!handler) {
    if (reply) reply(nullptr, 0);
    return;
  }
  auto pending = std::make_shared<PendingReply>(poster_, channel, std::move(reply));
  try {
    handler(message.data(), message.size(),
            [pending](const uint8_t* data, size_t size) { pending->answer(data, size); });
  } catch (const std::exception& e) {
    // The exception stops here. Unless the handler answered or kept its reply function, the sender
    // now gets the empty answer from PendingReply.
    logWarning("handler of channel \"" + channel + "\" threw: " + e.what());
  } catch (...) {
    logWarning("handler of channel \"" + channel + "\" threw");
  }
}

}  // namespace toolkit::detail
