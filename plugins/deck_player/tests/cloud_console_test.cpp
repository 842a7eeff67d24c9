// Cloud replay over the plugin console, as the application starts it: "cloudReplay" with the
// clip's URL on fake_cloud, its events on the cloud event channel, the cache under the user folder.
#include <sys/stat.h>

#include "cloud_fixture.h"  // fake_cloud, from the sources tests
#include "deck_console.h"
#include "media_clips.h"

namespace {

using deck_console::Eventually;
using deck_console::Int;
using deck_console::Int64;
using deck_console::Json;

const char* const kCloud = "app_cloud_player_eChannel";

TEST(CloudConsole, CloudReplayDownloadsAndPlaysThroughTheFront) {
  deck_console::DeckConsole deck;
  const std::string files = (deck.folder / "files").string();
  std::filesystem::create_directories(files);
  const std::string name = "20240105_101500.mp4";
  clips::Spec spec;
  spec.width = 640;
  spec.height = 360;
  spec.fps = 25;
  spec.frames = 75;
  spec.audio = AV_CODEC_ID_AAC;
  spec.faststart = true;
  ASSERT_EQ(clips::make(files + "/" + name, spec), "");
  cloud::Cloud cloud;
  ASSERT_TRUE(cloud.start(files));

  ASSERT_TRUE(deck.Start());
  deck.console.send({{"listen", kCloud}, {"args", "create_cloud_palyer_event"}});
  ASSERT_EQ(deck.Result("initialOBS", {TVV_BUILD_DIR, 1.0, "", "", 64, 1, 1}, 30000), true);
  ASSERT_EQ(deck.Result("updateUserInfo", {{"id", "u1"}}), true);
  const int64_t h = deck.NewClient("DECK-0007007-TST");
  ASSERT_NE(h, 0);
  ASSERT_EQ(deck.Result("updateDeviceInfo", {{"clientPtr", Int64(h)}, {"id", "CLOUDCAM7"}}), true);

  ASSERT_EQ(deck.Result("cloudReplay", {Int64(h), 1, 0, name, {cloud.http(name)}, ""}, 30000), true);
  auto events = [&](const std::string& event) {
    std::vector<Json> found;
    for (const auto& line : deck.console.lines())
      if (line.value("event", "") == kCloud && line["data"].is_array() && line["data"].size() > 1 &&
          line["data"][1] == event)
        found.push_back(line["data"]);
    return found;
  };
  ASSERT_TRUE(Eventually([&] { return !events("CloudFileLoadDone_" + name).empty(); }, 30000));
  ASSERT_TRUE(Eventually([&] { return !events("CloudFilePlayEnd_" + name).empty(); }, 30000));
  EXPECT_EQ(Int(events("CloudFileLoadDone_" + name)[0][0]), h);

  // The cache sits in the user folder's cloud cache of the device.
  bool found = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(deck.folder / "config"))
    found = found || (entry.path().filename() == name && entry.path().parent_path().filename() == "20240105" &&
                      entry.path().parent_path().parent_path().filename() == "CLOUDCAM7");
  EXPECT_TRUE(found);
  EXPECT_EQ(deck.Result("quitCloudReplay", {Int64(h), false, 0}), true);
}

}  // namespace
