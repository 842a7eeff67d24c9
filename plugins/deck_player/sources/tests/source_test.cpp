// The source object over recording files: the loader's durations and marks, the readers and the
// seeks.
#include "app_source.h"
#include "app_source_mark.h"
#include "source_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

using fixture::Rec;

namespace {

// The destructor body closes the source before the members go, so the file is removed only after
// nothing reads it any more.
struct FileSource {
  fixture::TempFile file;
  app_source *source = nullptr;
  explicit FileSource(const std::string &contents) : file(contents) {
    // For a recording file the argument list is just the path; its string belongs to the file
    // member and outlives the source.
    void *args[] = {const_cast<char *>(file.path.c_str())};
    source = app_source_create(APP_SOURCE_KIND_RECORD_FILE, args, 1, nullptr);
  }
  ~FileSource() { app_source_destroy(source); }
  // Starts the loader and waits for the end of the input.
  app_source_status load() {
    app_source_start(source);
    app_source_status status = {};
    // Polls at most 2000 times with 5 ms between, about 10 seconds. On a timeout the last status
    // is returned, still showing the loading state.
    for (int i = 0; i < 2000; ++i) {
      app_source_info(source, &status);
      if (status.load_state != APP_SOURCE_LOADING) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
  }
};

// 150 frames at 15 fps last 10 seconds, and a key frame every 30 frames puts one every 2 seconds,
// at frames 0, 30, 60, 90 and 120.
TEST(Source, DurationAndMarksOfAFifteenFpsClip) {
  FileSource clip(fixture::videoClip(150, 15, 30));
  ASSERT_NE(clip.source, nullptr);
  app_source_status status = clip.load();
  EXPECT_EQ(status.load_state, unsigned(APP_SOURCE_INPUT_ENDED));
  EXPECT_EQ(status.duration, 10u);
  EXPECT_EQ(status.frame_rate, 15);
  EXPECT_EQ(status.key_frames[0], 5u);
  EXPECT_EQ(status.progress, 100u);
  // Marks at 0, 2000, ... 8000 ms: second 4 lands on the key frame at 4000 ms.
  EXPECT_EQ(app_source_seek(clip.source, 4, 0, 0), 4000);
  app_source_frame frame = {};
  ASSERT_GT(app_source_video_read(clip.source, &frame), 0);
  EXPECT_EQ(frame.head.type, 0);
  // 4 seconds at 15 fps is frame 60, so the seek really moved the video cursor and did not only
  // report a time.
  EXPECT_EQ(frame.head.frame_no, 60u);
  EXPECT_EQ(frame.head.timestamp, 4000u);
  // No key frame lies at 5000 ms, so the seek goes back to the one at 4000.
  EXPECT_EQ(app_source_seek(clip.source, 5, 0, 0), 4000);
  // Second 10 equals the duration and is refused already; 9 is the last one in range.
  EXPECT_EQ(app_source_seek(clip.source, 10, 0, 0), -1);
  EXPECT_EQ(app_source_seek_2(clip.source, 7, 0), 6000);
  // One frame object is used for repeated reads and freed once, after the last.
  app_source_frame_free(&frame);
}

TEST(Source, StreamTimeRoundsToTheDuration) {
  // 7500 ms of 2 fps: frames at 0, 500, ... 7500 give duration 7; one at 7501 (via a
  // multi-sensor record's own time) gives 8.
  FileSource even(fixture::videoClip(16, 2, 4));
  // The last of 16 frames at 2 fps is at 15 * 500 = 7500 ms, and exactly half a second is still
  // rounded down.
  EXPECT_EQ(even.load().duration, 7u);
  std::string sensor;
  // Time counts from the first record: 107501 - 100000 = 7501 ms, one past the half, which rounds
  // up to 8.
  for (int64_t t : {100000, 107501}) {
    Rec r;
    r.version = 0x90;
    r.timeFlag = 0xFD;
    r.timeMs = t;
    sensor += fixture::bytes(r);
  }
  FileSource timed(sensor);
  EXPECT_EQ(timed.load().duration, 8u);
}

// Video and voice alternate in the file. Each reader has to skip the other's records without
// moving the other's cursor.
TEST(Source, ReadersKeepTheirOwnCursors) {
  std::string contents;
  for (uint32_t i = 0; i < 6; ++i) {
    Rec v;
    v.type = i == 0 ? 0 : 1;
    v.frameNo = i;
    contents += fixture::bytes(v);
    Rec a;
    a.type = 7;
    a.len = 320;
    a.frameNo = i;
    contents += fixture::bytes(a);
  }
  FileSource clip(contents);
  clip.load();
  app_source_frame v = {}, a = {};
  for (uint32_t i = 0; i < 6; ++i) {
    // The return value is the full record size: 40 bytes of head plus 16 of payload here, plus 320
    // for the voice below.
    ASSERT_EQ(app_source_video_read(clip.source, &v), 56) << i;
    EXPECT_EQ(v.head.frame_no, i);
    ASSERT_EQ(app_source_voice_read(clip.source, &a), 360) << i;
    EXPECT_EQ(a.head.frame_no, i);
    EXPECT_EQ(a.head.type, 7);
  }
  EXPECT_EQ(app_source_video_read(clip.source, &v), -1);
  EXPECT_EQ(app_source_voice_read(clip.source, &a), -1);
  app_source_frame_free(&v);
  app_source_frame_free(&a);
}

TEST(Source, VoiceReadPassesOverVideo) {
  FileSource clip(fixture::videoClip(20, 15, 10));
  clip.load();
  app_source_frame a = {};
  // A clip without sound gives no voice frame; the test leaves open whether that is 0 or -1.
  EXPECT_LE(app_source_voice_read(clip.source, &a), 0);
  app_source_frame_free(&a);
}

TEST(Source, ChannelsAreFilledOnePerCall) {
  std::string contents;
  auto add = [&](uint8_t type, uint32_t no, uint8_t channel) {
    Rec r;
    r.type = type;
    r.frameNo = no;
    // The version byte rises with the channel here: 0x83 for channel 0 and 0x84 for channel 1.
    r.version = uint8_t(0x83 + channel);
    r.channel = channel;
    contents += fixture::bytes(r);
  };
  add(0, 1, 0);
  add(1, 2, 0);
  add(0, 3, 1);
  FileSource clip(contents);
  clip.load();
  app_source_frame frames[2] = {};
  int64_t results[2] = {};
  app_source_video_read_channels(clip.source, frames, results, 2);
  EXPECT_EQ(results[0], 56);
  // Channel 1's first frame lies behind the second frame of channel 0, which this call may not
  // pass because channel 0 is already filled. So 0 means nothing this time, while -1 further down
  // means the end.
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(frames[0].head.frame_no, 1u);
  app_source_video_read_channels(clip.source, frames, results, 2);
  EXPECT_EQ(results[0], 56);
  EXPECT_EQ(frames[0].head.frame_no, 2u);
  // Channel 0 has taken frame 2, so the way to frame 3 is clear and both channels are filled by
  // one call.
  EXPECT_EQ(results[1], 56);
  EXPECT_EQ(frames[1].head.frame_no, 3u);
  app_source_video_read_channels(clip.source, frames, results, 2);
  EXPECT_EQ(results[0], -1);
  EXPECT_EQ(results[1], -1);
  app_source_frame_free(&frames[0]);
  app_source_frame_free(&frames[1]);
}

TEST(Source, StartingAgainRewindsWithoutANewLoader) {
  // Declared before the source, so it is destroyed after it and also catches lines logged while
  // the source closes.
  fixture::LogCapture log;
  FileSource clip(fixture::videoClip(30, 15, 15));
  clip.load();
  app_source_start(clip.source);  // running: nothing
  app_source_frame f = {};
  ASSERT_GT(app_source_video_read(clip.source, &f), 0);
  ASSERT_GT(app_source_video_read(clip.source, &f), 0);
  EXPECT_EQ(f.head.frame_no, 1u);
  app_source_stop(clip.source);
  app_source_start(clip.source);
  ASSERT_GT(app_source_video_read(clip.source, &f), 0);
  // Two frames had been read, so number 0 shows that stop and start put the cursor back to the
  // beginning.
  EXPECT_EQ(f.head.frame_no, 0u);
  EXPECT_EQ(log.count(" start"), 1) << "one loader only";
  app_source_frame_free(&f);
}

// The loader hands each stored frame to its tap; a reader that fell behind skips to the newest
// channel-0 key frame (its voice with it), and the end of the input is seen before the reader
// gets there.
TEST(Source, TapSeesEveryStoredFrameAndABehindReaderSkipsToTheNewestKeyFrame) {
  std::string contents;
  for (uint32_t i = 0; i < 100; ++i) {
    Rec v;
    v.type = i % 30 == 0 ? 0 : 1;
    v.frameNo = i;
    contents += fixture::bytes(v);
    Rec a;
    a.type = 7;
    a.len = 320;
    a.frameNo = i;
    contents += fixture::bytes(a);
  }
  Rec other;  // a later key frame of channel 1 is not the main picture's
  other.version = 0x83 + 1;
  other.channel = 1;
  // Numbered 100, so a skip that wrongly counted channel 1 would give 100 below and not 90.
  other.frameNo = 100;
  contents += fixture::bytes(other);
  FileSource clip(contents);
  struct Seen {
    std::vector<std::pair<int, uint32_t>> frames;  // type, number
  } seen;
  // A lambda without captures converts to the plain function pointer the call takes, so the
  // collected frames are reached through the context.
  app_source_set_frame_tap(
      clip.source,
      [](void *context, const app_source_frame *f) {
        static_cast<Seen *>(context)->frames.emplace_back(f->head.type, f->head.frame_no);
      },
      &seen);
  EXPECT_EQ(app_source_video_skip_to_newest_key(clip.source), 0) << "nothing stored";
  EXPECT_EQ(clip.load().load_state, unsigned(APP_SOURCE_INPUT_ENDED));
  EXPECT_TRUE(app_source_input_closed(clip.source));
  // The tap points at a local variable, so it is taken off once the loading is over.
  app_source_set_frame_tap(clip.source, nullptr, nullptr);
  // 100 video and 100 voice records plus the one of channel 1.
  ASSERT_EQ(seen.frames.size(), 201u);
  for (uint32_t i = 0; i < 100; ++i) {
    EXPECT_EQ(seen.frames[2 * i], std::make_pair(i % 30 == 0 ? 0 : 1, i)) << i;
    EXPECT_EQ(seen.frames[2 * i + 1], std::make_pair(7, i)) << i;
  }

  app_source_frame v = {}, a = {};
  ASSERT_GT(app_source_video_read(clip.source, &v), 0);
  EXPECT_EQ(v.head.frame_no, 0u);
  // Key frames are at 0, 30, 60 and 90. The reader stands after frame 0, so it jumps over the rest
  // to 90, and 1 reports that it moved.
  EXPECT_EQ(app_source_video_skip_to_newest_key(clip.source), 1);
  ASSERT_GT(app_source_video_read(clip.source, &v), 0);
  EXPECT_EQ(v.head.frame_no, 90u);
  EXPECT_EQ(v.head.type, 0);
  ASSERT_GT(app_source_voice_read(clip.source, &a), 0);
  EXPECT_EQ(a.head.frame_no, 90u) << "the sound goes on where the picture does";
  // Frame 90 has been read, so no newer key frame lies ahead; 0 means the cursor stays, as the
  // next read of frame 91 shows.
  EXPECT_EQ(app_source_video_skip_to_newest_key(clip.source), 0) << "past the newest key frame";
  ASSERT_GT(app_source_video_read(clip.source, &v), 0);
  EXPECT_EQ(v.head.frame_no, 91u);
  EXPECT_FALSE(app_source_input_closed(nullptr));
  EXPECT_EQ(app_source_video_skip_to_newest_key(nullptr), -1);
  app_source_frame_free(&v);
  app_source_frame_free(&a);
}

TEST(Source, CreationAndUnsupportedCalls) {
  fixture::LogCapture log;
  void *missing[] = {const_cast<char *>("/nonexistent/clip.zr")};
  EXPECT_EQ(app_source_create(APP_SOURCE_KIND_RECORD_FILE, missing, 1, nullptr), nullptr);
  for (int kind : {5, 6, 7, -1}) EXPECT_EQ(app_source_create(kind, missing, 1, nullptr), nullptr) << kind;
  // A zero client together with otherwise complete arguments, so the missing client is the reason
  // for the refusal of all three kinds.
  uint64_t none = 0, size = 100;
  int check = 1;
  void *noClient[] = {&none, &size, &check};
  for (int kind : {APP_SOURCE_KIND_LIVE, APP_SOURCE_KIND_CARD, APP_SOURCE_KIND_TIME_LINE})
    EXPECT_EQ(app_source_create(kind, noClient, 3, nullptr), nullptr) << kind;
  EXPECT_EQ(app_source_create(APP_SOURCE_KIND_CARD, noClient, 2, nullptr), nullptr) << "card size and flag needed";
  EXPECT_EQ(app_source_create(APP_SOURCE_KIND_NETWORK, missing, 0, nullptr), nullptr) << "no URL";

  FileSource clip(fixture::videoClip(3, 15, 3));
  // Saving, and sending a frame below, are not supported by a recording file source and give -1
  // without changing the clip.
  EXPECT_EQ(app_source_save_as(clip.source, std::tmpfile()), -1);
  EXPECT_EQ(log.count("save_as unsupported source:"), 1);
  EXPECT_EQ(log.count(" type:0"), 1);
  app_source_frame f = {};
  EXPECT_EQ(app_source_send_frame(clip.source, 3, &f), -1);
  EXPECT_EQ(app_source_video_read(nullptr, &f), -1);
  EXPECT_EQ(app_source_seek_2(nullptr, 0, 0), -1);
  EXPECT_EQ(log.count("seek reject null"), 1);
}

TEST(Marks, GenericSearch) {
  struct Mark {
    uint32_t time;
    uint64_t offset;
  };
  // Main marks go in as channel 0 and sub marks as channel 1. With main marks alone, the last one
  // not after t wins, or the first if all are later: 3000 gives 2000. With sub marks at 1900 and
  // 2100 around 2000 the main mark is kept; with 1950 and 2100 the closer, earlier sub mark is
  // taken.
  struct Case {
    const char *name;
    std::vector<Mark> main, sub;
    uint32_t t;
    Mark expect;
  } cases[] = {
      {"exact", {{0, 0}, {2000, 100}, {4000, 200}}, {}, 2000, {2000, 100}},
      {"between", {{0, 0}, {2000, 100}, {4000, 200}}, {}, 3000, {2000, 100}},
      {"after the last", {{0, 0}, {2000, 100}, {4000, 200}}, {}, 5000, {4000, 200}},
      {"before the first", {{400, 10}, {2400, 20}}, {}, 0, {400, 10}},
      {"sub at equal distance: max, later", {{2000, 5000}}, {{1900, 4800}, {2100, 5200}}, 2000, {2000, 5000}},
      {"sub closer and earlier", {{2000, 5000}}, {{1950, 4800}, {2100, 5200}}, 2000, {1950, 4800}},
      {"sub exact", {{2000, 5000}}, {{2000, 4900}, {3000, 6000}}, 2000, {2000, 4900}},
      {"sub all earlier", {{2000, 5000}}, {{1000, 3000}, {1500, 4000}}, 2000, {1500, 4000}},
      {"offsets past 4 GiB", {{0, 0}, {2000, 0x100000000ull + 7}}, {}, 2500, {2000, 0x100000000ull + 7}},
  };
  for (auto &c : cases) {
    app_source_mark_index *index = app_source_mark_index_create();
    for (auto &m : c.main) ASSERT_TRUE(app_source_mark_add(index, m.time, m.offset, 0));
    for (auto &m : c.sub) ASSERT_TRUE(app_source_mark_add(index, m.time, m.offset, 1));
    // The result is read before the index is destroyed below, and each case gets a fresh index so
    // no marks carry over.
    const app_source_mark *found = app_source_mark_find(index, c.t);
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->time, c.expect.time) << c.name;
    EXPECT_EQ(found->offset, c.expect.offset) << c.name;
    app_source_mark_index_destroy(index);
  }
}

TEST(Marks, PerChannelSearchAndGrowth) {
  app_source_mark_index *index = app_source_mark_index_create();
  EXPECT_EQ(app_source_mark_find(index, 0), nullptr);
  // 1500 marks on one channel make the storage grow; the searches below check that early and late
  // entries survived it.
  for (uint32_t i = 0; i < 1500; ++i) ASSERT_TRUE(app_source_mark_add(index, i * 1000, i * 10, 2));
  EXPECT_EQ(app_source_mark_count(index, 2), 1500u);
  EXPECT_EQ(app_source_mark_find_channel(index, 700500, 2)->time, 700000u);
  EXPECT_EQ(app_source_mark_find_channel(index, 1499000, 2)->time, 1499000u);
  // Unlike the generic search, which falls back to the last mark, the search by channel gives null
  // for a time past it.
  EXPECT_EQ(app_source_mark_find_channel(index, 1600000, 2), nullptr);
  EXPECT_EQ(app_source_mark_find_channel(index, 1000, 0), nullptr);
  // Channel 4 is out of range and is refused instead of being stored.
  EXPECT_FALSE(app_source_mark_add(index, 0, 0, 4));
  app_source_mark_clear(index);
  EXPECT_EQ(app_source_mark_count(index, 2), 0u);
  app_source_mark_index_destroy(index);
}

TEST(Source, SeekTwoOnAChannelPastItsLastMark) {
  // Channel 0 runs 10 s; channel 2 has one key frame at the start only... and its last mark is
  // the only one, so a later second is missing.
  std::string contents;
  // 150 records at the default 15 fps make 10 seconds, which sets the range that the last seek
  // exceeds.
  for (uint32_t i = 0; i < 150; ++i) {
    Rec r;
    r.type = i % 30 == 0 ? 0 : 1;
    r.frameNo = i;
    contents += fixture::bytes(r);
    if (i == 0) {
      Rec c2;
      c2.type = 0;
      c2.version = 0x85;
      c2.channel = 2;
      contents += fixture::bytes(c2);
    }
  }
  fixture::LogCapture log;
  FileSource clip(contents);
  clip.load();
  EXPECT_EQ(app_source_seek_2(clip.source, 0, 2), 0);
  // Second 5 is within the duration, but channel 2 has no mark that late, so the reason logged is
  // the missing mark.
  EXPECT_EQ(app_source_seek_2(clip.source, 5, 2), -1);
  EXPECT_EQ(log.count("seek reject mark_missing"), 1);
  // Second 12 is past the 10 seconds of the clip and is refused for its range, which is logged
  // differently from a missing mark.
  EXPECT_EQ(app_source_seek_2(clip.source, 12, 0), -1);
  EXPECT_EQ(log.count("seek reject range"), 1);
}

}  // namespace
