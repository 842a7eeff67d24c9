// The live source against camera_sim through the real P2P units: the direct socket (interface
// version 3, everything on channel 1) and the own engine (audio on channel 2 under the lease).
#include "app_source_channel_lease.h"
#include "app_source_internal.h"
#include "live_fixture.h"

#include <gtest/gtest.h>

#include <set>

using live::Camera;
using live::Seen;

namespace {

// From the stream's start the first video is a key frame; video is of the asked size, its numbers
// have no gap, audio is 320 A-law bytes, and everything leaves normalised.
void expectWellFormed(const std::vector<Seen> &seen, int resolution, size_t minVideo, bool fromStart = true) {
  auto video = live::videoOnly(seen);
  ASSERT_GE(video.size(), minVideo);
  if (fromStart) {
    ASSERT_TRUE(seen.front().video) << "nothing before the first key frame";
    EXPECT_EQ(video.front().type, 0);
  }
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].resolution, resolution);
    if (i > 0) {
      EXPECT_EQ(video[i].frameNo, video[i - 1].frameNo + 1) << i;
    }
  }
  for (auto &s : seen) {
    EXPECT_EQ(s.timeFlag, 0xFD);
    if (!s.video) {
      EXPECT_EQ(s.type, 7);
      EXPECT_EQ(s.len, 320u);
    }
  }
}

size_t audioCount(const std::vector<Seen> &seen) { return seen.size() - live::videoOnly(seen).size(); }

struct DirectLive : ::testing::Test {
  fixture::LogCapture log;
  Camera camera;
};

TEST_F(DirectLive, MidGroupStartDeliversTheKeyFrameFirstAndBothStreamsOnChannelOne) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Direct, {"--start-mid-gop"}));
  PeerClient *client = camera.connect();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client_interface_version(client), 3);
  live::Source live(client);
  ASSERT_NE(live.source, nullptr);
  app_source_start_live(live.source);
  ASSERT_TRUE(camera.request(client, "livestream.cgi?streamid=10&substream=4&"));
  ASSERT_TRUE(camera.request(client, "audiostream.cgi?streamid=7&"));
  auto seen = live::pull(live.source, 45, 30000);
  ASSERT_NO_FATAL_FAILURE(expectWellFormed(seen, 0, 45));
  // The camera started 1 s into a 2 s group: the first delivered key frame is number 15.
  EXPECT_EQ(live::videoOnly(seen).front().frameNo, 15u);
  EXPECT_GT(audioCount(seen), 10u);
  EXPECT_EQ(app_source_channel_lease_count(), 0) << "no lease over the direct socket";
  EXPECT_EQ(log.count("source.rx.first_packet_received"), 1);
  EXPECT_EQ(log.count("accepted:0"), 1) << "the first record (mid-group) was not accepted";
}

// A reader that takes the sound only after each picture: every sound record that came between
// two pictures waits for it, in order (the camera sends more sound records than pictures).
TEST_F(DirectLive, SoundBetweenTwoPicturesWaitsForTheReader) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Direct));
  PeerClient *client = camera.connect();
  ASSERT_NE(client, nullptr);
  live::Source live(client);
  app_source_start_live(live.source);
  ASSERT_TRUE(camera.request(client, "livestream.cgi?streamid=10&substream=4&"));
  ASSERT_TRUE(camera.request(client, "audiostream.cgi?streamid=7&"));
  app_source_frame video = {}, sound = {};
  std::vector<uint32_t> numbers;
  int pictures = 0;
  const auto start = std::chrono::steady_clock::now();
  while (pictures < 45 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    const int64_t r = app_source_video_read_live(live.source, &video);
    ASSERT_GE(r, 0);
    if (r == 0) continue;
    ++pictures;
    while (app_source_voice_read_live(live.source, &sound) > 0) numbers.push_back(sound.head.frame_no);
  }
  app_source_frame_free(&video);
  app_source_frame_free(&sound);
  ASSERT_EQ(pictures, 45);
  ASSERT_GT(numbers.size(), 45u);
  for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "sound lost at " << i;
}

TEST_F(DirectLive, GarbageAndAFourGigabyteHeaderAreSkipped) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Direct));
  PeerClient *client = camera.connect();
  live::Source live(client);
  app_source_start_live(live.source);
  ASSERT_TRUE(camera.request(client, "livestream.cgi?streamid=10&substream=4&"));
  ASSERT_FALSE(live::pull(live.source, 5).empty());

  ASSERT_TRUE(camera.command(std::string("inject ") + live::kDirectId + " 1 DEADBEEF0102030405"));
  auto seen = live::pull(live.source, 10);
  ASSERT_NO_FATAL_FAILURE(expectWellFormed(seen, 0, 10, false));
  EXPECT_EQ(log.count("source.rx.bad_header"), 1);
  EXPECT_EQ(log.count("source.rx.header_recovered"), 1);
  EXPECT_EQ(log.count("start_code:0xEFBEADDE"), 1);

  // A header that claims 4 GiB: skipped like garbage, and the stream goes on (a receiver that
  // believed it would wait for 4 GiB that never come).
  std::string huge =
      "55AA15A8"
      "01"
      "00"
      "0000"
      "00000000"
      "00000000"
      "FFFFFFFF" +
      std::string(24, '0');
  ASSERT_TRUE(camera.command(std::string("inject ") + live::kDirectId + " 1 " + huge));
  ASSERT_TRUE(live::waitFor([&] { return !camera.events("inject_sent").empty(); }));
  seen = live::pull(live.source, 20);
  ASSERT_NO_FATAL_FAILURE(expectWellFormed(seen, 0, 20, false));
  EXPECT_EQ(log.count("source.rx.bad_header"), 2);
  EXPECT_EQ(log.count("source.rx.header_recovered"), 2);
}

TEST_F(DirectLive, ASizeChangeHoldsVideoUntilTheNewKeyFrame) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Direct));
  PeerClient *client = camera.connect();
  live::Source live(client);
  app_source_start_live(live.source);
  ASSERT_TRUE(camera.request(client, "livestream.cgi?streamid=10&substream=4&"));
  auto before = live::pull(live.source, 8);
  ASSERT_NO_FATAL_FAILURE(expectWellFormed(before, 0, 8));
  ASSERT_TRUE(camera.request(client, "camera_control.cgi?param=16&value=2&"));
  std::vector<Seen> after;
  ASSERT_TRUE(live::waitFor(
      [&] {
        for (auto &s : live::pull(live.source, 1, 2000)) after.push_back(s);
        return after.size() >= 2 && after.back().resolution == 2 && after.size() > 8;
      },
      20000));
  size_t first = 0;
  while (after[first].resolution != 2) ++first;
  EXPECT_EQ(after[first].type, 0) << "the new size starts at a key frame";
  for (size_t i = first; i < after.size(); ++i) EXPECT_EQ(after[i].resolution, 2);
}

// A reader that is behind while the camera sends two picture groups (32 pictures a group of 30 do
// not fit): either it fell behind (a decoder starved of its core) and the pictures it missed wait in
// the link, or its queue of pictures is full. Either way the link is read on (a recording must not
// wait for the wall's pictures), so the tap sees every record as it comes off the link, and the
// reader gets the newest key picture next rather than the first of the missed ones.
TEST_F(DirectLive, AReaderThatIsBehindGetsTheNewestKeyPictureWhileTheTapSeesEveryPicture) {
  const struct {
    const char *name;
    size_t pictureBytes;  // 0: the queue's own bound
  } cases[] = {{"fell behind", 0}, {"queue full at one picture", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Camera camera;  // a camera of its own for each case
    ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Direct));
    PeerClient *client = camera.connect();
    live::Source live(client);
    if (c.pictureBytes) {
      ASSERT_TRUE(app_source_live_set_picture_bytes(live.source->kind_object, c.pictureBytes));
    }
    std::vector<uint32_t> tapped;
    app_source_set_frame_tap(
        live.source,
        [](void *context, const app_source_frame *frame) {
          if (app_source_frame_kind(frame) == APP_SOURCE_KIND_VIDEO)
            static_cast<std::vector<uint32_t> *>(context)->push_back(frame->head.frame_no);
        },
        &tapped);
    app_source_start_live(live.source);
    ASSERT_TRUE(camera.request(client, "livestream.cgi?streamid=10&substream=4&"));
    // Groups of 30 pictures: by picture 80 the camera sent the key pictures 0, 30 and 60.
    ASSERT_TRUE(live::waitFor([&] {
      auto sent = camera.events("video_frame");
      return !sent.empty() && sent.back()["frame_no"].get<uint32_t>() >= 80;
    }));
    auto seen = live::videoOnly(live::pull(live.source, 1));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, 0);
    EXPECT_GE(seen[0].frameNo, 60u) << "a picture of two groups ago";
    ASSERT_GE(tapped.size(), 61u);
    for (size_t i = 0; i < tapped.size(); ++i) ASSERT_EQ(tapped[i], uint32_t(i)) << "every picture reached the tap";
    if (!c.pictureBytes) {
      // From there on every picture comes, in order.
      auto next = live::videoOnly(live::pull(live.source, 10));
      ASSERT_EQ(next.size(), 10u);
      for (size_t i = 0; i < next.size(); ++i) EXPECT_EQ(next[i].frameNo, seen[0].frameNo + 1 + i);
    }
    app_source_set_frame_tap(live.source, nullptr, nullptr);
  }
}

TEST_F(DirectLive, PullAndLoaderModesDeliverTheSameRecords) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Direct));
  PeerClient *first = camera.connect();
  PeerClient *second = camera.connect();
  live::Source pulled(first), loaded(second);
  app_source_start_live(pulled.source);
  app_source_start(loaded.source);
  ASSERT_TRUE(camera.request(first, "livestream.cgi?streamid=10&substream=4&"));
  ASSERT_TRUE(camera.request(second, "livestream.cgi?streamid=10&substream=4&"));
  auto viaPull = live::videoOnly(live::pull(pulled.source, 20));
  std::vector<Seen> viaLoader;
  app_source_frame frame = {};
  ASSERT_TRUE(live::waitFor(
      [&] {
        while (app_source_video_read(loaded.source, &frame) > 0)
          viaLoader.push_back({true, frame.head.type, frame.head.frame_no, frame.head.len, frame.head.resolution,
                               frame.head.time_flag});
        return viaLoader.size() >= 20;
      },
      20000));
  app_source_frame_free(&frame);
  ASSERT_GE(viaPull.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(viaPull[i].type, viaLoader[i].type) << i;
    EXPECT_EQ(viaPull[i].frameNo, viaLoader[i].frameNo) << i;
    EXPECT_EQ(viaPull[i].len, viaLoader[i].len) << i;
    EXPECT_EQ(viaLoader[i].timeFlag, 0xFD);
  }
  app_source_status status = {};
  app_source_info(loaded.source, &status);
  EXPECT_GE(status.key_frames[0], 1u);
  EXPECT_EQ(status.load_state, unsigned(APP_SOURCE_LOADING));
}

TEST_F(DirectLive, AKilledCameraEndsALoaderWithStateFailed) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Direct));
  PeerClient *client = camera.connect();
  live::Source live(client);
  app_source_start(live.source);
  ASSERT_TRUE(camera.request(client, "livestream.cgi?streamid=10&substream=4&"));
  app_source_status status = {};
  ASSERT_TRUE(live::waitFor([&] { return app_source_info(live.source, &status) && status.key_frames[0] > 0; }));
  camera.kill();
  ASSERT_TRUE(live::waitFor([&] { return app_source_info(live.source, &status) && status.load_state == 2; }));
  EXPECT_TRUE(live::waitFor([&] { return log.count("loading:-2 error") == 1; }));
}

TEST_F(DirectLive, InterruptEndsALoaderBlockedInAReceive) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Direct));
  PeerClient *client = camera.connect();
  live::Source live(client);
  app_source_start(live.source);  // nothing was asked for: every receive waits
  ASSERT_TRUE(live::waitFor([&] { return log.count("loader_start") == 1; }));
  app_source_interrupt(live.source);
  EXPECT_TRUE(live::waitFor([&] { return log.count(" exit") == 1; }, 5000)) << "the loader did not end";
}

struct EngineLive : ::testing::Test {
  fixture::LogCapture log;
  Camera camera;
};

TEST_F(EngineLive, AudioComesOnChannelTwoUnderTheLease) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  PeerClient *client = camera.connect();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client_interface_version(client), 4);
  live::Source live(client);
  app_source_start_live(live.source);
  ASSERT_TRUE(camera.request(client, "livestream.cgi?streamid=10&substream=4&"));
  ASSERT_TRUE(camera.request(client, "audiostream.cgi?streamid=7&"));
  auto seen = live::pull(live.source, 45, 30000);
  ASSERT_NO_FATAL_FAILURE(expectWellFormed(seen, 0, 45));
  EXPECT_GT(audioCount(seen), 20u);
  EXPECT_EQ(app_source_channel_lease_count(), 0) << "the lease lasts one audio record";
}

TEST_F(EngineLive, AnOutsideClaimMakesAudioYieldWhileVideoGoesOn) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  PeerClient *client = camera.connect();
  live::Source live(client);
  app_source_start_live(live.source);
  ASSERT_TRUE(camera.request(client, "livestream.cgi?streamid=10&substream=4&"));
  ASSERT_TRUE(camera.request(client, "audiostream.cgi?streamid=7&"));
  ASSERT_GT(audioCount(live::pull(live.source, 15)), 0u);

  // The next audio record comes in two halves 3 s apart; once the source reads the first half it
  // holds the lease, and an outside claim makes it yield.
  ASSERT_TRUE(camera.command(std::string("hold ") + live::kEngineId + " 2 3000"));
  uint64_t id = 10;
  int claim = 1;
  live::pull(live.source, 1000, 20000, [&](int) {
    if (camera.events("hold_first").empty()) return false;
    claim = app_source_channel_external_claim(live.handle, id);
    if (claim != 0) app_source_channel_external_release(live.handle, id++);
    return claim == 0;
  });
  ASSERT_EQ(claim, 0) << "the source never held the half record";
  // Video goes on during the claim, audio does not.
  auto during = live::pull(live.source, 15);
  EXPECT_EQ(log.count("source.rx.yield client:"), 1);
  EXPECT_EQ(live::videoOnly(during).size(), 15u);
  EXPECT_EQ(audioCount(during), 0u);
  EXPECT_TRUE(app_source_channel_external_granted(live.handle, id));
  app_source_channel_external_release(live.handle, id);
  // The rest of the held record is garbage now; audio resumes behind it.
  auto after = live::pull(live.source, 60);
  EXPECT_GT(audioCount(after), 5u) << "audio resumes after the release";
}

TEST_F(EngineLive, TalkFramesReachTheCamera) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  PeerClient *client = camera.connect();
  live::Source live(client);
  app_source_start_live(live.source);
  app_source_frame talk = {};
  ASSERT_TRUE(app_source_frame_reserve(&talk, 320));
  std::memset(talk.data, 0xD5, 320);
  talk.head.start_code = APP_SOURCE_START_CODE;
  talk.head.type = 8;
  talk.head.streamid = 1;
  talk.head.len = 320;
  talk.head.reserved27 = 7;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(app_source_send_frame(live.source, 3, &talk), 352);
  ASSERT_TRUE(live::waitFor([&] { return camera.events("talk").size() == 5; }));
  auto first = camera.events("talk").front();
  EXPECT_EQ(first["type"], 8);
  EXPECT_EQ(first["streamid"], 1);
  EXPECT_EQ(first["codec"], 7);
  EXPECT_EQ(first["bytes"], 320);
  talk.capacity = 0;
  EXPECT_EQ(app_source_send_frame(live.source, 3, &talk), -1);
  app_source_frame_free(&talk);
}

TEST_F(EngineLive, TalkIsDroppedWhenTheQueueIsFull) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine, {"--no-talk-read"}));
  PeerClient *client = camera.connect();
  live::Source live(client);
  app_source_start_live(live.source);
  app_source_frame talk = {};
  const uint32_t size = 16 * 1024;
  ASSERT_TRUE(app_source_frame_reserve(&talk, size));
  std::memset(talk.data, 0xD5, size);
  talk.head.start_code = APP_SOURCE_START_CODE;
  talk.head.type = 8;
  talk.head.streamid = 1;
  talk.head.len = size;
  talk.head.reserved27 = 7;
  int result = 1;
  for (int i = 0; i < 400 && result != 0; ++i) result = app_source_send_frame(live.source, 3, &talk);
  EXPECT_EQ(result, 0);
  int waiting = 0, readable = 0;
  EXPECT_EQ(client_check_buffer(client, 3, &waiting, &readable), 0);
  EXPECT_GE(waiting, 0x40000);
  EXPECT_TRUE(camera.events("talk").empty());
  app_source_frame_free(&talk);
}

}  // namespace
