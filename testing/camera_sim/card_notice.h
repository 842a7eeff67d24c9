#pragma once
// Tells the fake cloud that a camera erased its memory card: POST "/__control/cards/erase"
// {"serial"}, so that the card's recordings the cloud relays are gone as they are from the card.
// Notices go out from a thread of their own, so a camera's reply never waits on the cloud; one
// that could not be delivered is sent again.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class CardNotice {
 public:
  explicit CardNotice(int cloudPort);  // the fake cloud's port on 127.0.0.1
  ~CardNotice();
  CardNotice(const CardNotice &) = delete;
  CardNotice &operator=(const CardNotice &) = delete;

  void erased(const std::string &serial);

 private:
  void run();

  const int port_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<std::string> pending_;
  bool stop_ = false;
  std::thread thread_;
};
