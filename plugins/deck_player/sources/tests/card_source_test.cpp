// The memory-card source against camera_sim's replays through the real P2P units: channel 4 over
// the engine, channel 2 over the direct socket (interface version 3).
#include "replay_fixture.h"

#include <gtest/gtest.h>

using live::Camera;
using replay::Record;
using replay::Source;

namespace {

struct CardReplay : ::testing::Test {
  fixture::LogCapture log;
  Camera camera;
  // 3 s at 15 fps with A-law audio: key frames 0 and 30.
  replay::Clip clip{"--video-codec h264 --size 160x96 --fps 15 --seconds 3 --audio-type 7"};
  std::vector<Record> clipRecords = replay::records(clip.path);

  std::string cardLine(const std::string &extra = "") const {
    return std::string("card ") + camera.id() + " " + clip.path + (extra.empty() ? "" : " " + extra);
  }
  // Records from video frame `frameNo` to the end: an earlier replay's tail.
  int tailFrom(uint32_t frameNo) const {
    for (size_t i = 0; i < clipRecords.size(); ++i)
      if (clipRecords[i].video() && clipRecords[i].frameNo == frameNo) return int(clipRecords.size() - i);
    return 0;
  }
};

TEST_F(CardReplay, AMarkedReplayStoresEveryPictureAndEndsAtTheCardSize) {
  for (Camera::Form form : {Camera::Form::Engine, Camera::Form::Direct}) {
    SCOPED_TRACE(form == Camera::Form::Engine ? "engine" : "direct");
    Camera cam;
    ASSERT_NO_FATAL_FAILURE(cam.start(form));
    PeerClient *client = cam.connect();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client_interface_version(client) == 3, form == Camera::Form::Direct);
    Source card(client, APP_SOURCE_KIND_CARD, nullptr, clip.size(), 1);
    ASSERT_NE(card.source, nullptr);
    app_source_start(card.source);
    // Records of an earlier replay come first: with check-head on nothing counts before the marker.
    std::string line = std::string("card ") + cam.id() + " " + clip.path + " early " + std::to_string(tailFrom(28));
    ASSERT_EQ(replay::command(cam, line), 1);
    auto got = replay::drain(card.source);
    ASSERT_NO_FATAL_FAILURE(replay::expectSameVideo(got, replay::videoOf(clipRecords)));
    app_source_status s = card.status();
    EXPECT_EQ(s.load_state, uint32_t(APP_SOURCE_INPUT_ENDED));
    EXPECT_EQ(s.progress, uint32_t(clip.size()));
    EXPECT_EQ(s.key_frames[0], 2u);
    for (auto &r : got) EXPECT_EQ(r.timeFlag, 0xFD);
  }
  EXPECT_EQ(log.count("0x63 start"), 2);
  EXPECT_EQ(log.count("0x64 done"), 2);
}

TEST_F(CardReplay, WithoutMarkersTheStreamStartsAtAKeyFrameThatDoesNotContinueATail) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  PeerClient *client = camera.connect();
  ASSERT_NE(client, nullptr);
  struct Case {
    const char *name;
    std::string extra;
  };
  // The tail begins with frames 28 and 29 (type 1) and then key frame 30, whose number continues
  // them: none of it may start the stream; the replay's own key frame 0 does.
  const Case cases[] = {
      {"no marker", "nostart noend"},
      {"tail before", "nostart noend early " + std::to_string(tailFrom(28))},
      {"tail before, end marker", "nostart early " + std::to_string(tailFrom(28))},
  };
  auto want = replay::videoOf(clipRecords);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Source card(client, APP_SOURCE_KIND_CARD, nullptr, clip.size(), 0);
    app_source_start(card.source);
    ASSERT_EQ(replay::command(camera, cardLine(c.extra)), 1);
    // Without an end marker the replay has no end: read until every picture came.
    auto got = replay::drain(card.source, [&](const std::vector<Record> &seen) { return seen.size() >= want.size(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may follow
    auto more = replay::drain(card.source, 200);
    got.insert(got.end(), more.begin(), more.end());
    ASSERT_NO_FATAL_FAILURE(replay::expectSameVideo(got, want));
    ASSERT_TRUE(live::waitFor([&] { return camera.events("card_end").size() >= size_t(&c - cases + 1); }));
  }
}

TEST_F(CardReplay, ACutReplayFailsAndACompleteOneSavesByteForByte) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  // Cut inside the stream, and inside the start marker (nothing of the recording came in).
  for (size_t cut : {clip.size() / 2, size_t(10)}) {
    SCOPED_TRACE(cut);
    PeerClient *client = camera.connect();
    ASSERT_NE(client, nullptr);
    {
      Source card(client, APP_SOURCE_KIND_CARD, nullptr, clip.size(), 1);
      app_source_start(card.source);
      ASSERT_EQ(replay::command(camera, cardLine("cut " + std::to_string(cut))), 1);
      auto got = replay::drain(card.source);
      EXPECT_EQ(card.status().load_state, uint32_t(APP_SOURCE_FAILED)) << "a cut replay is not complete";
      EXPECT_LT(got.size(), replay::videoOf(clipRecords).size());
    }
    camera.close();
  }
  PeerClient *client = camera.connect();
  ASSERT_NE(client, nullptr);
  Source card(client, APP_SOURCE_KIND_CARD, nullptr, clip.size(), 1);
  app_source_start(card.source);
  ASSERT_GE(replay::command(camera, cardLine()), 1);
  replay::drain(card.source);
  ASSERT_EQ(card.status().load_state, uint32_t(APP_SOURCE_INPUT_ENDED));

  std::string saved = fixture::tempPath("card_saved");
  std::FILE *file = std::fopen(saved.c_str(), "wb");
  ASSERT_EQ(app_source_save_as(card.source, file), 0);
  auto stored = replay::records(saved);
  ASSERT_EQ(stored.size(), clipRecords.size());
  uint64_t expectedSize = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].type, clipRecords[i].type) << i;
    EXPECT_EQ(stored[i].frameNo, clipRecords[i].frameNo) << i;
    EXPECT_EQ(stored[i].timeFlag, 0xFD) << i;
    EXPECT_TRUE(stored[i].payload == clipRecords[i].payload) << i;
    expectedSize += 40 + stored[i].len;
  }
  EXPECT_EQ(replay::readFile(saved).size(), expectedSize) << "nothing but whole records";
  // The copy is the store itself: a record-file source over it reads the same pictures.
  void *args[] = {const_cast<char *>(saved.c_str())};
  app_source *again = app_source_create(APP_SOURCE_KIND_RECORD_FILE, args, 1, nullptr);
  ASSERT_NE(again, nullptr);
  app_source_start(again);
  ASSERT_NO_FATAL_FAILURE(replay::expectSameVideo(replay::drain(again), replay::videoOf(clipRecords)));
  app_source_destroy(again);
  std::remove(saved.c_str());
}

}  // namespace
