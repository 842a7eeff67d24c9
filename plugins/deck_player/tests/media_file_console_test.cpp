// Play by path as the application starts it over the plugin console: a record-only player, an
// MP4 made with FFmpeg's libraries, the record event channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deck_console.h"
#include "scene/tests/media_file_clips.h"

namespace {

using deck_console::Eventually;
using deck_console::Int;
using Json = nlohmann::json;

const char* const kRecord = "app_record_player_eChannel";

// The record events of `client` named `name`, as the application received them.
std::vector<Json> RecordEvents(deck_console::DeckConsole& deck, int64_t client, const std::string& name) {
  std::vector<Json> found;
  for (const auto& line : deck.console.lines())
    if (line.value("event", "") == kRecord && line["data"].is_array() && line["data"].size() > 1 &&
        line["data"][1] == name && Int(line["data"][0]) == client)
      found.push_back(line["data"]);
  return found;
}

TEST(MediaFileConsole, PlayFileByPathShowsTheFirstPictureAndEndsOnce) {
  deck_console::DeckConsole deck;
  ASSERT_TRUE(deck.Start());
  deck.console.send({{"listen", kRecord}, {"args", "create_record_palyer_event"}});
  ASSERT_EQ(deck.Result("initialOBS", {TVV_BUILD_DIR, 1.0, "", "", 0, 16, 0}, 30000), true);

  media_files::Spec spec;
  spec.videos = {{{0, 0, 255}}};
  spec.audioChannels = 2;
  spec.frames = 10;
  const std::string path = (deck.folder / "clip.mp4").string();
  ASSERT_EQ(media_files::Make(path, spec), "");

  const int64_t client = deck.NewClient("DECK-0000150-TST");
  ASSERT_NE(client, 0);
  EXPECT_EQ(deck.Result("playFileByPath", {client, path, true, -1}), true);
  ASSERT_TRUE(Eventually([&] { return !RecordEvents(deck, client, "RecordFilePlayEnd_" + path).empty(); }, 30000));
  const auto oks = RecordEvents(deck, client, "RecordPlayOK");
  ASSERT_EQ(oks.size(), 1u);
  EXPECT_GT(Int(oks[0][2]), 0);  // the track's texture
  EXPECT_EQ(RecordEvents(deck, client, "RecordFilePlayEnd_" + path).size(), 1u);
  EXPECT_EQ(deck.Result("quitRecordPlay", {client, -1, false}), true);
}

}  // namespace
