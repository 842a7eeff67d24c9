// The time-line source against camera_sim's segments through the real P2P units: keys, channels,
// the recorder form, cut and ended links, the lease, seeking and downloads.
#include "app_source_channel_lease.h"
#include "replay_fixture.h"

#include <gtest/gtest.h>

using live::Camera;
using replay::Record;
using replay::Source;

namespace {

// The match is exact, so a source that settles in another state, such as failed instead of
// complete, is noticed only when the wait gives up.
bool waitState(app_source *source, uint32_t state, int timeoutMs = 20000) {
  return live::waitFor(
      [&] {
        app_source_status s = {};
        app_source_info(source, &s);
        return s.load_state == state;
      },
      timeoutMs);
}

// Each test gets its own camera, log capture and two-second clip. The records read back from the
// clip file are the reference that delivered pictures are compared with.
struct TimeLine : ::testing::Test {
  fixture::LogCapture log;
  Camera camera;
  replay::Clip clip{"--video-codec h264 --size 160x96 --fps 15 --seconds 2 --audio-type 7"};
  // Must stay below `clip`: members are initialised in declaration order, and this one reads the
  // file `clip` names.
  std::vector<Record> clipVideo = replay::videoOf(replay::records(clip.path));

  std::string segment(int channel, int key, const std::string &extra = "") const {
    return "timeline " + std::string(camera.id()) + " " + std::to_string(channel) + " " + std::to_string(key) + " " +
           clip.path + (extra.empty() ? "" : " " + extra);
  }
  // Sends a segment and waits until the camera has sent all of it.
  void serve(int channel, int key, const std::string &extra = "") {
    // Counted before the command goes out, so that an earlier segment's end cannot satisfy the
    // wait: with one already served, the wait is for the second.
    size_t before = camera.events("timeline_end").size();
    // A failing ASSERT leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(replay::command(camera, segment(channel, key, extra)), 1);
    ASSERT_TRUE(replay::waitEvents(camera, "timeline_end", before + 1));
  }
  // Stops at the clip's picture count, without comparing anything. A shortfall shows up when the
  // caller compares the result with `clipVideo`.
  std::vector<Record> allPictures(app_source *source) {
    return replay::drain(source, [&](const std::vector<Record> &seen) { return seen.size() >= clipVideo.size(); });
  }
};

TEST_F(TimeLine, OnlyTheSelectedChannelAndTheRequestsKeyAreDelivered) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  PeerClient *client = camera.connect();
  ASSERT_NE(client, nullptr);
  Source tl(client, APP_SOURCE_KIND_TIME_LINE);
  ASSERT_NE(tl.source, nullptr);
  // 40000 does not fit 16 signed bits: the camera writes its low 16 bits (-25536).
  ASSERT_EQ(app_source_set_time_line_channel(tl.source, 2, 40000), 0);
  app_source_start(tl.source);

  // Both segments are fully sent before the store is checked, so an empty store means they were
  // dropped, not that they are still on the way.
  ASSERT_NO_FATAL_FAILURE(serve(2, 5));      // another request's segment
  ASSERT_NO_FATAL_FAILURE(serve(3, 40000));  // the other channel
  EXPECT_TRUE(replay::drain(tl.source, 500).empty());
  // Segments that don't match leave the source waiting: their end markers must not complete it.
  EXPECT_EQ(tl.status().load_state, uint32_t(APP_SOURCE_LOADING));

  ASSERT_NO_FATAL_FAILURE(serve(2, 40000));
  ASSERT_NO_FATAL_FAILURE(replay::expectSameVideo(allPictures(tl.source), clipVideo));
  ASSERT_TRUE(waitState(tl.source, APP_SOURCE_SEGMENT_COMPLETE));
  EXPECT_EQ(tl.status().progress, 0u) << "segments report no progress";
  EXPECT_GE(tl.status().duration, 1u);
  // Both forms of the key are logged: 40000 - 65536 = -25536 as the camera sent it, then 40000 as
  // requested. The spelling is part of the matched text.
  EXPECT_EQ(log.count("channle:2 key:-25536,40000 0x63 start"), 1);

  // Channel 3 selected: its next segment is delivered, starting the stream time again.
  ASSERT_EQ(app_source_set_time_line_channel(tl.source, 3, 40000), 0);
  ASSERT_NO_FATAL_FAILURE(serve(3, 40000));
  auto second = allPictures(tl.source);
  ASSERT_NO_FATAL_FAILURE(replay::expectSameVideo(second, clipVideo));
  EXPECT_EQ(second.front().timestamp, 0u) << "a start marker restarts the stream time";
  ASSERT_TRUE(waitState(tl.source, APP_SOURCE_SEGMENT_COMPLETE));
  // Two segments went out on channel 2, but the one with key 5 adds no line here. Both channel 3
  // segments are counted below, including the one dropped before the switch.
  EXPECT_EQ(log.count("channle:2 timestamp"), 1);
  EXPECT_EQ(log.count("channle:3 timestamp"), 2) << "channel 3 is received (and dropped) while not selected";
  EXPECT_EQ(app_source_set_time_line_channel(nullptr, 2, 1), -1);
}

TEST_F(TimeLine, ARecorderTimeLineTakesAnyKeyAndRecordsWithoutAMarker) {
  replay::Clip sensors{"--video-codec h264 --size 160x96 --fps 15 --seconds 2 --channels 2 --sensor"};
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  PeerClient *client = camera.connect();
  // The "NVR" argument is what sets this source apart from those in the other tests, which need a
  // matching key.
  Source tl(client, APP_SOURCE_KIND_TIME_LINE, "NVR");
  // Key 7 is requested while the segments below carry 99, so delivery proves that the key is not
  // compared.
  app_source_set_time_line_channel(tl.source, 2, 7);
  app_source_start(tl.source);
  auto want = replay::videoOf(replay::records(sensors.path));
  // The same source takes both passes, so the segment without a start marker follows one that
  // ended normally.
  for (const char *extra : {"", "nostart"}) {
    SCOPED_TRACE(extra);
    size_t before = camera.events("timeline_end").size();
    ASSERT_EQ(replay::command(camera, "timeline " + std::string(camera.id()) + " 2 99 " + sensors.path + " " + extra),
              1);
    auto got = replay::drain(tl.source, [&](const std::vector<Record> &seen) { return seen.size() >= want.size(); });
    ASSERT_NO_FATAL_FAILURE(replay::expectSameVideo(got, want));
    ASSERT_TRUE(replay::waitEvents(camera, "timeline_end", before + 1));
    ASSERT_TRUE(waitState(tl.source, APP_SOURCE_SEGMENT_COMPLETE));
  }
}

TEST_F(TimeLine, ASegmentCutByTheCameraEndsFailed) {
  // The engine: the camera cuts the segment and drops the link.
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  PeerClient *client = camera.connect();
  Source tl(client, APP_SOURCE_KIND_TIME_LINE);
  app_source_set_time_line_channel(tl.source, 2, 3);
  app_source_start(tl.source);
  // Half the file's size puts the cut well inside the recording, after some pictures but before
  // the end.
  ASSERT_EQ(replay::command(camera, segment(2, 3, "cut " + std::to_string(replay::readFile(clip.path).size() / 2))), 1);
  replay::drain(tl.source);
  EXPECT_EQ(tl.status().load_state, uint32_t(APP_SOURCE_FAILED)) << "a cut segment is not complete";
}

TEST_F(TimeLine, OverTheDirectSocketTheLinkEndingDecidesByTheSegment) {
  // Interface version 3: channel 2 only, so no failing channel-3 check marks the store ended.
  for (bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "ended inside a segment" : "ended after a segment");
    // Each pass needs a camera of its own because the pass ends by killing it. The fixture's
    // camera is not started here.
    Camera cam;
    ASSERT_NO_FATAL_FAILURE(cam.start(Camera::Form::Direct));
    PeerClient *client = cam.connect();
    ASSERT_EQ(client_interface_version(client), 3);
    Source tl(client, APP_SOURCE_KIND_TIME_LINE);
    app_source_set_time_line_channel(tl.source, 2, 3);
    app_source_start(tl.source);
    std::string line = "timeline " + std::string(cam.id()) + " 2 3 " + clip.path + (inside ? " noend" : "");
    ASSERT_EQ(replay::command(cam, line), 1);
    // A reader keeping pace with the segment never meets the end of the store.
    app_source_frame f = {};
    size_t pictures = 0;
    bool endMet = false;
    live::waitFor([&] {
      // Above zero is a picture, zero means nothing is there yet, and below zero is the end of the
      // store, which must not show up while the link is alive.
      int64_t r = app_source_video_read(tl.source, &f);
      pictures += r > 0;
      endMet = endMet || r < 0;
      return pictures >= clipVideo.size() || endMet;
    });
    app_source_frame_free(&f);
    EXPECT_FALSE(endMet);
    EXPECT_EQ(pictures, clipVideo.size());
    if (!inside) {
      // Has to be seen before the camera is killed, since the ended link then replaces this state
      // with APP_SOURCE_INPUT_ENDED.
      ASSERT_TRUE(waitState(tl.source, APP_SOURCE_SEGMENT_COMPLETE));
    }
    // Everything must have been sent before the kill. Otherwise the pass without "noend" could
    // also be cut inside its segment and end as failed.
    ASSERT_TRUE(replay::waitEvents(cam, "timeline_end", 1));
    cam.kill();
    ASSERT_TRUE(live::waitFor([&] { return replay::loadEnded(tl.source); }));
    EXPECT_EQ(tl.status().load_state, uint32_t(inside ? APP_SOURCE_FAILED : APP_SOURCE_INPUT_ENDED));
  }
}

TEST_F(TimeLine, ASecondTimeLineOnTheClientIsRefusedUntilTheFirstIsGone) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  PeerClient *client = camera.connect();
  // Held by pointer so that it can be destroyed in the middle of the test while `second` still
  // exists.
  auto first = std::make_unique<Source>(client, APP_SOURCE_KIND_TIME_LINE);
  app_source_start(first->source);
  Source second(client, APP_SOURCE_KIND_TIME_LINE);
  app_source_start(second.source);
  // Read without waiting: the refusal is already visible when the start call returns.
  EXPECT_EQ(second.status().load_state, uint32_t(APP_SOURCE_FAILED));
  EXPECT_EQ(log.count("source.rx.start_failed"), 1);
  EXPECT_EQ(log.count("error:-3"), 1);
  EXPECT_EQ(log.count("source.rx.reject"), 1);
  first.reset();
  // `second` is still alive here, so a count of zero also shows that a refused source keeps no
  // lease.
  EXPECT_EQ(app_source_channel_lease_count(), 0) << "the lease went back with the first";
  Source third(client, APP_SOURCE_KIND_TIME_LINE);
  app_source_start(third.source);
  EXPECT_EQ(third.status().load_state, uint32_t(APP_SOURCE_LOADING));
}

TEST_F(TimeLine, ASeekEmptiesTheStoreAndTheNextSegmentStartsAtZero) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  PeerClient *client = camera.connect();
  Source tl(client, APP_SOURCE_KIND_TIME_LINE);
  app_source_set_time_line_channel(tl.source, 2, 1);
  app_source_start(tl.source);
  ASSERT_NO_FATAL_FAILURE(serve(2, 1));
  ASSERT_TRUE(waitState(tl.source, APP_SOURCE_SEGMENT_COMPLETE));
  EXPECT_EQ(app_source_seek_2(tl.source, 1, 0), 0) << "the per-channel seek leaves a time line alone";

  // Moves the request from key 1 to key 2, which makes any later segment with key 1 a stale one.
  EXPECT_EQ(app_source_seek(tl.source, 30, 2, 2), 0);
  EXPECT_EQ(tl.status().duration, 0u);
  app_source_frame f = {};
  EXPECT_EQ(app_source_video_read(tl.source, &f), 0) << "the store is empty and not ended";
  app_source_frame_free(&f);
  ASSERT_NO_FATAL_FAILURE(serve(2, 1));  // the old request's segment
  ASSERT_NO_FATAL_FAILURE(serve(2, 2));
  // The stale segment was sent first. Had it been stored, its pictures would come ahead of the new
  // ones and the count would be reached too early.
  auto got = allPictures(tl.source);
  ASSERT_NO_FATAL_FAILURE(replay::expectSameVideo(got, clipVideo));
  EXPECT_EQ(got.front().timestamp, 0u);
}

TEST_F(TimeLine, DownloadsCopyOrRenumberTheCardRecording) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  PeerClient *client = camera.connect();
  // Mode 2 keeps the camera's record headers, while mode 0 writes new frame numbers, time flags
  // and timestamps. The payloads must match in both.
  for (int mode : {2, 0}) {
    SCOPED_TRACE(mode);
    Source tl(client, APP_SOURCE_KIND_TIME_LINE);
    std::string out = fixture::tempPath("timeline_download");
    ASSERT_EQ(app_source_set_download_mode(tl.source, mode), 0);
    ASSERT_EQ(app_source_start_download(tl.source, std::fopen(out.c_str(), "wb")), 0);
    EXPECT_EQ(app_source_start_download(tl.source, std::fopen("/dev/null", "wb")), -1) << "one download at a time";
    app_source_start(tl.source);
    ASSERT_EQ(replay::command(camera, "card " + std::string(camera.id()) + " " + clip.path), 1);
    ASSERT_TRUE(waitState(tl.source, APP_SOURCE_SEGMENT_COMPLETE));
    // A card recording does report progress, unlike a segment, where it stays at 0.
    EXPECT_EQ(tl.status().progress, 0x0FFFFFFFu);
    app_source_stop(tl.source);
    // The file is read back only after the download is finished. Finishing works once, and a
    // second call finds no download and returns -1.
    ASSERT_EQ(app_source_finish_download(tl.source), 0);
    EXPECT_EQ(app_source_finish_download(tl.source), -1);
    auto file = replay::videoOf(replay::records(out));
    ASSERT_EQ(file.size(), clipVideo.size());
    for (size_t i = 0; i < file.size(); ++i) {
      EXPECT_TRUE(file[i].payload == clipVideo[i].payload) << i;
      if (mode == 2) {
        EXPECT_EQ(file[i].frameNo, clipVideo[i].frameNo) << i;
        EXPECT_EQ(file[i].timeFlag, 0xFF) << "the camera's header unchanged";
      } else {
        EXPECT_EQ(file[i].frameNo, uint32_t(i));
        EXPECT_EQ(file[i].timeFlag, 0);
        // Milliseconds at 15 fps, rounded to nearest: picture 1 is 66 remainder 10, so 67; picture
        // 2 is 133 remainder 5, so 133; picture 3 is exactly 200.
        EXPECT_EQ(file[i].timestamp, uint32_t(i * 1000 / 15 + (i * 1000 % 15 > 7 ? 1 : 0))) << i;
      }
    }
    std::remove(out.c_str());
  }
}

TEST_F(TimeLine, ADownloadWhoseWritesFailEndsFailed) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  PeerClient *client = camera.connect();
  Source tl(client, APP_SOURCE_KIND_TIME_LINE);
  // Opening /dev/full succeeds but writing to it fails as on a full disk, so the error appears
  // during the download and not at its start.
  std::FILE *full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  ASSERT_EQ(app_source_start_download(tl.source, full), 0);
  app_source_start(tl.source);
  ASSERT_EQ(replay::command(camera, "card " + std::string(camera.id()) + " " + clip.path), 1);
  ASSERT_TRUE(waitState(tl.source, APP_SOURCE_FAILED));
  EXPECT_EQ(tl.status().progress, 0x1FFFFFFFu);
}

TEST_F(TimeLine, StartsWhileTheLiveSourceHoldsChannelTwoAndWaitsForItsYield) {
  ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine));
  PeerClient *client = camera.connect();
  live::Source liveSource(client);
  app_source_start_live(liveSource.source);
  ASSERT_TRUE(camera.request(client, "livestream.cgi?streamid=10&substream=4&"));
  ASSERT_TRUE(camera.request(client, "audiostream.cgi?streamid=7&"));
  ASSERT_FALSE(live::pull(liveSource.source, 5).empty());
  // The next audio record arrives in two halves 1.5 s apart: the live source holds channel 2.
  ASSERT_TRUE(camera.command(std::string("hold ") + camera.id() + " 2 1500"));
  // Until the live source holds the first half: it is then the owner of channel 2.
  live::pull(liveSource.source, 1000, 10000,
             [&](int) { return !camera.events("hold_first").empty() && app_source_channel_lease_count() == 1; });
  // Checked again because the pull above can also end at its limit, without the live source ever
  // owning the channel.
  ASSERT_EQ(app_source_channel_lease_count(), 1);

  Source tl(client, APP_SOURCE_KIND_TIME_LINE);
  app_source_set_time_line_channel(tl.source, 2, 9);
  app_source_start(tl.source);
  EXPECT_EQ(tl.status().load_state, uint32_t(APP_SOURCE_LOADING)) << "a wait is no refusal";
  // The live source has to be kept running here: it gives up channel 2 only after it has dealt
  // with the record it holds half of.
  live::pull(liveSource.source, 1000, 10000, [&](int) { return log.count("source.rx.claim") > 0; });
  EXPECT_EQ(log.count("source.rx.yield"), 1);
  ASSERT_EQ(log.count("source.rx.claim"), 1);

  ASSERT_EQ(replay::command(camera, segment(2, 9)), 1);
  std::vector<Record> got;
  // Both sources are served from one loop. Each drain returns just the records that are new since
  // the last, so they are gathered in `got` until the clip is complete.
  live::pull(liveSource.source, 100000, 20000, [&](int) {
    auto more = replay::drain(tl.source, 1);
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= clipVideo.size();
  });
  ASSERT_NO_FATAL_FAILURE(replay::expectSameVideo(got, clipVideo));
}

}  // namespace
