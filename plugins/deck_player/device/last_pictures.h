#pragma once
// LastPictures: the files of a camera's last live pictures, kept when its live view breaks down
// so that the wall can go on showing them. They are the station's own (never a picture the user
// saved): one per channel in the device's cache folder, replaced by the next break-down and
// removed with the device.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace deck_player {

class LastPictures {
 public:
  LastPictures() = default;
  ~LastPictures();
  LastPictures(const LastPictures&) = delete;
  LastPictures& operator=(const LastPictures&) = delete;

  // The file for the channel's last picture, its folder made; remembered for removal. Empty when
  // the device's cache folder cannot be had (no user folder yet, no usable device id).
  std::string PathFor(const std::string& deviceId, int64_t client, int channel);

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

}  // namespace deck_player
