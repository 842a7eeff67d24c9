// User cache folders ("RecordPlayVideos", "RecordCloudPlayVideos" by device and day) and the file
// naming helpers of the device.
#include <obs.h>

#include <filesystem>
#include <system_error>

#include "file_naming.h"
#include "qel_device_state.h"
#include "scene/video_layout_manager.h"

namespace deck_player {

namespace fs = std::filesystem;

namespace {

// Device ids and file names come from cameras and the cloud: each must stay one plain component
// (and so must the day folder cut from the name) so that a cache folder never leaves the user
// folder.
bool SafeFileName(const std::string& fileName) {
  // An empty name passes because it means no day folder. A name shorter than eight characters
  // gives itself as the day folder.
  return fileName.empty() || (IsPlainPathComponent(fileName) && IsPlainPathComponent(fileName.substr(0, 8)));
}

// Callers check the names first, since they are joined here as they are. With device "cam", child
// 2 and local file "12345678_a.mp4" the folder is the user folder plus
// "/RecordPlayVideos/cam_2/12345678"; a negative child adds no suffix. `createFailure` is used as
// a format string and must take exactly one string argument. `out` is written only on success.
bool BuildCacheFolder(const std::string& userFolder, const std::string& deviceId, const std::string& fileName,
                      bool cloud, int32_t child, std::string& out, const char* createFailure) {
  std::string devicePart = deviceId;
  if (child >= 0) devicePart += "_" + std::to_string(child);
  std::string relative = std::string("/") + (cloud ? "RecordCloudPlayVideos" : "RecordPlayVideos") + "/" + devicePart;
  if (!fileName.empty()) relative += "/" + fileName.substr(0, 8);
  const std::string folder = userFolder + relative;
  std::error_code ec;
  if (!fs::is_directory(Utf8ToPath(folder), ec)) {
    fs::create_directories(Utf8ToPath(folder), ec);
    // create_directories also returns false when the folder already exists, so success is judged
    // by the error code and a second look at the disk, not by its result.
    if (ec || !fs::is_directory(Utf8ToPath(folder))) {
      blog(LOG_ERROR, createFailure, folder.c_str());
      return false;
    }
  }
  out = folder;
  return true;
}

}  // namespace

bool IsPlainPathComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the searched set; without it the string would end
  // before the NUL, and a name with an embedded NUL would pass and be cut short as a C string.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool QelDevice::checkUsrCacheDir(const std::string& fileName, bool cloud, int32_t child) {
  const std::string userFolder = VideoLayoutManager::GetInstance()->UserFolder();
  const std::string deviceId = DeviceId();
  if (userFolder.empty() || deviceId.empty()) {
    blog(LOG_ERROR, "Failed to check UsrCacheDir, usr_dir=%s,uid=%s", userFolder.c_str(), deviceId.c_str());
    return false;
  }
  if (!IsPlainPathComponent(deviceId) || !SafeFileName(fileName)) {
    blog(LOG_ERROR, "Refused cache folder name, uid=%s file=%s", deviceId.c_str(), fileName.c_str());
    return false;
  }
  std::string folder;
  if (!BuildCacheFolder(userFolder, deviceId, fileName, cloud, child, folder, "Failed to create directory %s"))
    return false;
  // The disk work is done before the lock, which covers only the store that the two folder getters
  // read.
  std::lock_guard lock(s_->foldersMutex);
  (cloud ? s_->cloudCacheFolder : s_->recordCacheFolder) = folder;
  return true;
}

// Same checks and layout as checkUsrCacheDir, but the result goes to the caller's `folder` and no
// device's remembered folder changes.
bool QelDevice::checkUsrCacheDirStatic(const std::string& deviceId, std::string& folder, const std::string& fileName,
                                       bool cloud, int32_t child) {
  const std::string userFolder = VideoLayoutManager::GetInstance()->UserFolder();
  if (userFolder.empty() || deviceId.empty()) {
    blog(LOG_ERROR, "Failed to check UsrCacheDirStatic, usr_dir=%s,uid=%s", userFolder.c_str(), deviceId.c_str());
    return false;
  }
  if (!IsPlainPathComponent(deviceId) || !SafeFileName(fileName)) {
    blog(LOG_ERROR, "Refused cache folder name S, uid=%s file=%s", deviceId.c_str(), fileName.c_str());
    return false;
  }
  return BuildCacheFolder(userFolder, deviceId, fileName, cloud, child, folder, "Failed to create directory S %s");
}

// Returns a copy made under the lock, so a later checkUsrCacheDir can't change the string while
// the caller uses it.
std::string QelDevice::RecordCacheFolder() const {
  std::lock_guard lock(s_->foldersMutex);
  return s_->recordCacheFolder;
}

std::string QelDevice::CloudCacheFolder() const {
  std::lock_guard lock(s_->foldersMutex);
  return s_->cloudCacheFolder;
}

// Puts the channel before the extension: "/a/b.jpg" with channel 2 gives "/a/b_2.jpg". An empty
// result means failure.
std::string BuildChannelSnapshotPath(const std::string& path, int32_t channel) {
  if (path.empty() || channel < 0) return {};
  try {
    // The file name: after the last separator, trailing separators ignored; ":" ends it.
    size_t end = path.find_last_not_of("/\\");
    if (end == std::string::npos) return {};
    const size_t nameStart = path.find_last_of("/\\", end);
    const size_t begin = nameStart == std::string::npos ? 0 : nameStart + 1;
    std::string name = path.substr(begin, end + 1 - begin);
    if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    std::string stem = name, extension;
    const size_t dot = name.rfind('.');
    // A leading dot starts no extension: ".cfg" with channel 2 becomes ".cfg_2".
    if (name != "." && name != ".." && dot != std::string::npos && dot != 0) {
      stem = name.substr(0, dot);
      extension = name.substr(dot);
    }
    const std::string parent = begin == 0 ? std::string() : path.substr(0, begin - 1);
    const std::string leaf = stem + "_" + std::to_string(channel) + extension;
    // An empty parent has two causes: a bare name stays relative, while a name directly under the
    // root gets its "/" back.
    if (parent.empty()) return begin == 0 ? leaf : "/" + leaf;
    return PathToUtf8(Utf8ToPath(parent) / Utf8ToPath(leaf));
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "Build snapshot path failed: id=%d path=%s error=%s", channel, path.c_str(), e.what());
    return {};
  }
}

bool EndsWithPartSuffix(const std::string& name) {
  // The strict size test leaves out a name that is nothing but the suffix.
  return name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

bool EndsWithRecordingPartSuffix(const std::string& name) {
  // Also matches the "x.download.zr.part" that DownloadPartPath makes from "x.zr".
  return name.size() > 8 && name.compare(name.size() - 8, 8, ".zr.part") == 0;
}

// Case is kept: this file system tells "A.mp4" from "a.mp4".
std::string NormalizePathKey(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  // Resolves links in the part of the path that exists and keeps the rest, so the file itself need
  // not exist yet.
  fs::path p = fs::weakly_canonical(Utf8ToPath(path), ec);
  if (ec) {
    p = fs::absolute(Utf8ToPath(path), ec);
    if (ec) p = Utf8ToPath(path);
  }
  // Matters for the fallbacks above, which can still hold "." and "..": "/a/./b/../c" becomes
  // "/a/c".
  return PathToUtf8(p.lexically_normal());
}

}  // namespace deck_player
