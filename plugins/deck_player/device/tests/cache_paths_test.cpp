/*
 * These tests check which cache folder a device gets for a recording and how the file-naming
 * helpers build and compare paths. The folder tests first call UserFolder, which points the layout
 * manager singleton at a temporary home, then give a QelDevice its id, and only then ask for a
 * folder. A successful request creates the directory and stores it for the device's folder
 * getters. The naming tests need no device.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "device/qel_device.h"
#include "scene/video_layout_manager.h"

namespace deck_player {
namespace {

namespace fs = std::filesystem;

// A user folder of its own under a temporary config home.
std::string UserFolder() {
  // The initializer runs once per process, so the folder tests share one user folder and see what
  // earlier ones left there.
  static const std::string folder = [] {
    // mkdtemp writes the generated name into this buffer, so it must be a writable array.
    char pattern[] = "/tmp/device-cache.XXXXXX";
    const std::string root = mkdtemp(pattern);
    setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "op"}});
    return VideoLayoutManager::GetInstance()->UserFolder();
  }();
  return folder;
}

// The first eight characters of the file name become the day folder, so "20240102_120000.zr" gives
// "20240102". A child of 2 turns ABC into ABC_2, while -1 adds nothing.
TEST(CachePaths, FoldersByDeviceChildAndDay) {
  const std::string user = UserFolder();
  ASSERT_FALSE(user.empty());
  struct Case {
    const char* fileName;
    bool cloud;
    int child;
    std::string want;
  } cases[] = {
      {"", false, -1, user + "/RecordPlayVideos/ABC"},
      {"20240102_120000.zr", false, 2, user + "/RecordPlayVideos/ABC_2/20240102"},
      {"20240102_120000.zr", true, -1, user + "/RecordCloudPlayVideos/ABC/20240102"},
      {"2024_", false, -1, user + "/RecordPlayVideos/ABC/2024_"},  // shorter names: all of it
  };
  // One device serves all cases, so each call must replace the folder left by the one before.
  QelDevice d(3);
  d.UpdateDeviceInfo({{"id", "ABC"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    ASSERT_TRUE(d.checkUsrCacheDir(c.fileName, c.cloud, c.child));
    EXPECT_TRUE(fs::is_directory(c.want));
    EXPECT_EQ(c.cloud ? d.CloudCacheFolder() : d.RecordCacheFolder(), c.want);
    std::string folder;
    ASSERT_TRUE(QelDevice::checkUsrCacheDirStatic("ABC", folder, c.fileName, c.cloud, c.child));
    EXPECT_EQ(folder, c.want);
  }
}

TEST(CachePaths, RefusedNames) {
  const std::string user = UserFolder();
  // The explicit lengths keep the embedded NUL; a plain literal would end at it and become a valid
  // name.
  struct Case {
    std::string deviceId;
    std::string fileName;
  } cases[] = {
      {"", ""},  // no device id
      {"..", ""},
      {".", "20240102.zr"},
      {"a/b", ""},
      {"a\\b", ""},
      {std::string("a\0b", 3), ""},
      {"ABC", "../../x"},  // the day part climbs out
      {"ABC", "2024/../"},
      {"ABC", "20240102/../../../x"},  // a plain day part, but the name is not one component
      {"ABC", ".."},
      {"ABC", std::string("2024\0x", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deviceId + " | " + c.fileName);
    // A new device per case means an empty folder afterwards proves that the refused call stored
    // nothing.
    QelDevice d(3);
    d.UpdateDeviceInfo({{"id", c.deviceId}});
    EXPECT_FALSE(d.checkUsrCacheDir(c.fileName, false, -1));
    EXPECT_EQ(d.RecordCacheFolder(), "");
    std::string folder = "untouched";
    EXPECT_FALSE(QelDevice::checkUsrCacheDirStatic(c.deviceId, folder, c.fileName, true, -1));
    EXPECT_EQ(folder, "untouched");
  }
  EXPECT_FALSE(fs::exists(fs::path(user).parent_path() / "x"));
}

TEST(CachePaths, FolderThatCannotBeMade) {
  const std::string user = UserFolder();
  fs::create_directories(user + "/RecordPlayVideos");
  // A plain file takes the place of the device folder, so neither it nor a day folder below it can
  // be created.
  std::ofstream(user + "/RecordPlayVideos/BLOCK") << "a file";
  QelDevice d(3);
  d.UpdateDeviceInfo({{"id", "BLOCK"}});
  EXPECT_FALSE(d.checkUsrCacheDir("", false, -1));
  EXPECT_FALSE(d.checkUsrCacheDir("20240102", false, -1));
}

// The channel goes before the last extension only, and a leading dot does not start one. Channel 0
// is valid; a negative channel or empty path gives an empty result.
TEST(FileNaming, ChannelSnapshotPaths) {
  const struct {
    const char* path;
    int channel;
    const char* want;
  } cases[] = {
      {"C:/shots/cam.jpg", 1, "C:/shots/cam_1.jpg"},
      {"C:/a/b", 0, "C:/a/b_0"},
      {"C:/a/b", -1, ""},
      {"", 3, ""},
      {"/s/x.tar.jpg", 12, "/s/x.tar_12.jpg"},
      {"/s/.hidden", 2, "/s/.hidden_2"},
      {"/s/dir/", 2, "/s/dir_2"},
      {"cam.jpg", 5, "cam_5.jpg"},
      {"/cam.jpg", 5, "/cam_5.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildChannelSnapshotPath(c.path, c.channel), c.want) << c.path;
}

// A suffix counts only after a non-empty stem.
TEST(FileNaming, PartSuffixes) {
  EXPECT_TRUE(EndsWithPartSuffix("a.part"));
  EXPECT_FALSE(EndsWithPartSuffix(".part"));
  EXPECT_FALSE(EndsWithPartSuffix("a.zr"));
  EXPECT_TRUE(EndsWithRecordingPartSuffix("a.zr.part"));
  EXPECT_FALSE(EndsWithRecordingPartSuffix(".zr.part"));
  EXPECT_FALSE(EndsWithRecordingPartSuffix("aa.x.part"));
}

TEST(FileNaming, PathKeysKeepCase) {
  char pattern[] = "/tmp/device-keys.XXXXXX";
  const std::string root = mkdtemp(pattern);
  std::ofstream(root + "/A.mp4") << "x";
  std::ofstream(root + "/a.mp4") << "y";
  EXPECT_EQ(NormalizePathKey(""), "");
  EXPECT_NE(NormalizePathKey(root + "/A.mp4"), NormalizePathKey(root + "/a.mp4"));
  EXPECT_EQ(NormalizePathKey(root + "/sub/../A.mp4"), NormalizePathKey(root + "/A.mp4"));
  // A path that does not exist is still cleaned of its dot parts.
  EXPECT_EQ(NormalizePathKey(root + "/./missing/B.mp4"), root + "/missing/B.mp4");
  // Links resolve to their target, so both names share one key.
  fs::create_symlink(root + "/A.mp4", root + "/link.mp4");
  EXPECT_EQ(NormalizePathKey(root + "/link.mp4"), root + "/A.mp4");
  fs::remove_all(root);
}

}  // namespace
}  // namespace deck_player
