// The last-picture files of a device's live view.
#include "last_pictures.h"

#include <filesystem>
#include <system_error>

#include "file_naming.h"
#include "qel_device.h"

namespace deck_player {

LastPictures::~LastPictures() {
  for (const std::string& path : paths_) {
    std::error_code ignored;
    std::filesystem::remove(Utf8ToPath(path), ignored);
  }
}

std::string LastPictures::PathFor(const std::string& deviceId, int64_t client, int channel) {
  std::string folder;
  if (!QelDevice::checkUsrCacheDirStatic(deviceId, folder, "", false, -1)) return {};
  // The client in the name: a device made again for the camera while the old one still goes
  // must not lose its file to the old one's removal.
  const std::string path =
      folder + "/LiveLastPicture_" + std::to_string(client) + "_" + std::to_string(channel) + ".jpg";
  std::lock_guard lock(mutex_);
  paths_.insert(path);
  return path;
}

}  // namespace deck_player
