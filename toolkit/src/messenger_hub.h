#pragma once
// The two ends of one engine's channels. A message sent on one side reaches the handler that the
// other side registered for the channel: the application sends to the plugins and the plugins
// send (events, calls) to the application. Delivery and replies always go through the UI thread's
// queue, also when sent from it.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "toolkit/binary_messenger.h"

namespace toolkit::detail {

class UiPoster;

class MessengerHub : public std::enable_shared_from_this<MessengerHub> {
 public:
  enum Side { kApp = 0, kPlugins = 1 };

  static std::shared_ptr<MessengerHub> create(std::shared_ptr<UiPoster> poster);
  ~MessengerHub();

  BinaryMessenger* messenger(Side side);
  // Drops every handler (UI thread, after the plugins are gone).
  void clear();

 private:
  class End;
  explicit MessengerHub(std::shared_ptr<UiPoster> poster);
  void send(Side from, const std::string& channel, std::vector<uint8_t> message, BinaryReply reply);
  void setHandler(Side side, const std::string& channel, BinaryMessageHandler handler);
  void deliver(Side to, const std::string& channel, const std::vector<uint8_t>& message, BinaryReply reply);

  std::shared_ptr<UiPoster> poster_;
  std::mutex mutex_;
  std::map<std::string, BinaryMessageHandler> handlers_[2];
  std::unique_ptr<End> ends_[2];
};

}  // namespace toolkit::detail
