/*
 * Checks how a map of user info becomes a folder on disk, and what is kept when that folder cannot
 * be made. The steps share one process-wide manager, so their order matters: each starts from the
 * info and folder the previous one left.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "scene/video_layout_manager.h"

namespace deck_player {
namespace {

namespace fs = std::filesystem;

TEST(UserInfo, FoldersWithAndWithoutId) {
  char pattern[] = "/tmp/compositor-user.XXXXXX";
  const std::string root = mkdtemp(pattern);
  setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  // An inherited APPDATA would take the place of the temporary root.
  unsetenv("APPDATA");
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();  // libobs not started: no INI

  EXPECT_EQ(m->GetUserInfo("id", "none"), "none");
  m->UpdateUserInfo({{"name", "operator"}});
  // With no id the path is the root plus the default product; the company is left out.
  EXPECT_EQ(m->UserFolder(), root + "/Senvyra");
  EXPECT_TRUE(fs::is_directory(root + "/Senvyra/RecordPlayVideos"));
  EXPECT_TRUE(fs::is_directory(root + "/Senvyra/RecordCloudPlayVideos"));
  EXPECT_EQ(m->GetUserInfo("name", ""), "operator");
  EXPECT_EQ(m->GetUserInfo("id", "none"), "none");

  m->UpdateUserInfo({{"id", "u42"}, {"company_name", "acme"}, {"product_name", "Wall"}});
  EXPECT_EQ(m->UserFolder(), root + "/acme/Wall/u42");
  EXPECT_TRUE(fs::is_directory(root + "/acme/Wall/u42/RecordCloudPlayVideos"));
  // Each update replaces the whole map, so the earlier name is gone.
  EXPECT_EQ(m->GetUserInfo("name", "gone"), "gone");

  // Company and product fall back to the defaults, not to the previous call's values.
  m->UpdateUserInfo({{"id", "u43"}});
  EXPECT_EQ(m->UserFolder(), root + "/com.tovari/Senvyra/u43");
  EXPECT_TRUE(fs::is_directory(root + "/com.tovari/Senvyra/u43/RecordPlayVideos"));

  // A folder that cannot be made keeps the previous one.
  std::ofstream(root + "/blocker") << "file";
  // The company's path is a regular file, so creating directories below it fails and the update
  // returns before storing the folder.
  m->UpdateUserInfo({{"id", "x"}, {"company_name", "blocker"}});
  EXPECT_EQ(m->UserFolder(), root + "/com.tovari/Senvyra/u43");

  // APPDATA, when set, is the root the application looks in too (its live recordings).
  const std::string appData = root + "/appdata";
  setenv("APPDATA", appData.c_str(), 1);
  m->UpdateUserInfo(
      {{"id", "tarnwick-station-video-engine"}, {"company_name", "Tarnwick"}, {"product_name", "Vaviviz"}});
  unsetenv("APPDATA");
  EXPECT_EQ(m->UserFolder(), appData + "/Tarnwick/Vaviviz/tarnwick-station-video-engine");
  EXPECT_TRUE(fs::is_directory(appData + "/Tarnwick/Vaviviz/tarnwick-station-video-engine/RecordPlayVideos"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace deck_player
