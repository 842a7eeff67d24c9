// The pictures a pull-mode live source holds for its reader: a reader that fell a second or more
// behind gets the newest key picture of each stream and what follows it, never the older pictures
// before it; a reader a little behind gets every picture.
#include "app_source_live_pictures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Picture {
  uint8_t type;  // 0 key, 1 not
  uint8_t version;
  uint8_t channel;
  uint32_t timeMs;  // the picture's stream time, which names it here
  int expectDropped;
};

app_source_frame frameOf(const Picture &p, uint32_t len) {
  app_source_frame f = {};
  EXPECT_TRUE(app_source_frame_reserve(&f, len));
  f.head.type = p.type;
  f.head.version = p.version;
  f.head.channel = p.channel;
  f.head.len = len;
  f.head.timestamp = p.timeMs;
  memset(f.data, int(p.timeMs & 0xFF), len);
  return f;
}

TEST(LivePictures, ALateReaderStartsAtTheNewestKeyPictureOfEachStream) {
  constexpr uint8_t kPlain = 0, kCh0 = 0x83, kSensor = 0x90;
  struct Case {
    const char *name;
    std::vector<Picture> pushed;
    std::vector<uint32_t> read;  // times, oldest first
  } cases[] = {
      {"a reader that keeps up gets every picture",
       {{0, kPlain, 0, 1000, 0}, {1, kPlain, 0, 1067, 0}, {1, kPlain, 0, 1133, 0}},
       {1000, 1067, 1133}},
      {"a reader a picture behind keeps it at the next key picture",
       {{1, kPlain, 0, 1933, 0}, {0, kPlain, 0, 2000, 0}},
       {1933, 2000}},
      {"a minute behind: the group before the newest key picture goes",
       {{0, kPlain, 0, 1000, 0},
        {1, kPlain, 0, 1067, 0},
        {1, kPlain, 0, 1133, 0},
        {0, kPlain, 0, 61000, 3},
        {1, kPlain, 0, 61067, 0}},
       {61000, 61067}},
      {"late from a second on",
       {{0, kPlain, 0, 0, 0}, {1, kPlain, 0, 500, 0}, {0, kPlain, 0, 999, 0}, {0, kPlain, 0, 1000, 3}},
       {1000}},
      {"each key picture drops the late group before it",
       {{0, kPlain, 0, 0, 0},
        {1, kPlain, 0, 67, 0},
        {0, kPlain, 0, 2000, 2},
        {1, kPlain, 0, 2067, 0},
        {0, kPlain, 0, 4000, 2}},
       {4000}},
      {"a key picture of one channel leaves the other channel's pictures",
       {{0, kCh0 + 0, 0, 0, 0},
        {1, kCh0 + 0, 0, 67, 0},
        {0, kCh0 + 1, 1, 70, 0},
        {1, kCh0 + 1, 1, 137, 0},
        {0, kCh0 + 0, 0, 2000, 2}},
       {70, 137, 2000}},
      {"sensors of a recorder are streams of their own",
       {{0, kSensor, 0, 0, 0},
        {0, kSensor, 1, 10, 0},
        {1, kSensor, 1, 77, 0},
        {0, kSensor, 1, 2010, 2},
        {1, kSensor, 0, 67, 0}},
       {0, 2010, 67}},
      {"a clock set back drops nothing",
       {{0, kPlain, 0, 50000, 0}, {1, kPlain, 0, 50067, 0}, {0, kPlain, 0, 100, 0}},
       {50000, 50067, 100}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    app_source_live_pictures *queue = app_source_live_pictures_create(1 << 20, 1000);
    ASSERT_NE(queue, nullptr);
    for (const Picture &p : c.pushed) {
      app_source_frame f = frameOf(p, 100);
      EXPECT_EQ(app_source_live_pictures_push(queue, &f), p.expectDropped) << p.timeMs;
      app_source_frame_free(&f);
    }
    std::vector<uint32_t> read;
    app_source_frame out = {};
    while (app_source_live_pictures_pop(queue, &out, 64)) {
      read.push_back(out.head.timestamp);
      EXPECT_EQ(out.head.len, 100u);
      EXPECT_EQ(out.data[0], uint8_t(out.head.timestamp & 0xFF)) << "the picture's own bytes";
      EXPECT_EQ(out.data[100 + 63], 0) << "the pad is zeroed";
    }
    EXPECT_EQ(read, c.read);
    EXPECT_TRUE(app_source_live_pictures_empty(queue));
    app_source_frame_free(&out);
    app_source_live_pictures_destroy(queue);
  }
}

TEST(LivePictures, FullAtItsByteLimitUntilReadOrAKeyPictureDropsTheGroup) {
  app_source_live_pictures *queue = app_source_live_pictures_create(300, 1000);
  ASSERT_NE(queue, nullptr);
  EXPECT_TRUE(app_source_live_pictures_empty(queue));
  app_source_frame out = {};
  EXPECT_FALSE(app_source_live_pictures_pop(queue, &out, 0));
  uint32_t t = 0;
  for (uint8_t type : {0, 1, 1}) {
    EXPECT_FALSE(app_source_live_pictures_full(queue));
    app_source_frame f = frameOf({type, 0, 0, t += 67, 0}, 100);
    app_source_live_pictures_push(queue, &f);
    app_source_frame_free(&f);
  }
  EXPECT_TRUE(app_source_live_pictures_full(queue));
  ASSERT_TRUE(app_source_live_pictures_pop(queue, &out, 0));
  EXPECT_FALSE(app_source_live_pictures_full(queue));
  app_source_frame key = frameOf({0, 0, 0, t += 2000, 0}, 100);
  app_source_live_pictures_push(queue, &key);
  app_source_frame_free(&key);
  EXPECT_FALSE(app_source_live_pictures_full(queue)) << "only the key picture is left";
  app_source_live_pictures_clear(queue);
  EXPECT_TRUE(app_source_live_pictures_empty(queue));
  EXPECT_FALSE(app_source_live_pictures_full(queue));
  app_source_frame_free(&out);
  app_source_live_pictures_destroy(queue);
}

// Full, the queue takes no picture but a key picture, which takes the place of its stream's queued
// pictures; a stream that lost a picture takes none of its own until its next key picture (they
// could not be decoded), full or not; another stream goes on. Four pictures of 100 bytes fill it.
TEST(LivePictures, AFullQueueDropsWhatItCannotHoldUpToAKeyPicture) {
  constexpr uint8_t kCh0 = 0x83;
  app_source_live_pictures *queue = app_source_live_pictures_create(300, 1000);
  ASSERT_NE(queue, nullptr);
  app_source_frame out = {};
  const auto push = [&](const Picture &p) {
    app_source_frame f = frameOf(p, 100);
    EXPECT_EQ(app_source_live_pictures_push(queue, &f), p.expectDropped) << p.timeMs;
    app_source_frame_free(&f);
  };
  for (const Picture &p : {Picture{0, kCh0, 0, 0, 0}, Picture{1, kCh0, 0, 67, 0}, Picture{1, kCh0, 0, 133, 0}}) push(p);
  ASSERT_TRUE(app_source_live_pictures_full(queue));
  push({1, kCh0, 0, 200, 1});  // not taken
  ASSERT_TRUE(app_source_live_pictures_pop(queue, &out, 0));
  EXPECT_EQ(out.head.timestamp, 0u);
  EXPECT_FALSE(app_source_live_pictures_full(queue));
  push({1, kCh0, 0, 267, 1});      // its stream lost the picture before it
  push({0, kCh0 + 1, 1, 270, 0});  // another stream's key picture fills the queue
  push({0, kCh0, 0, 400, 2});      // full: it takes the place of its stream's queued pictures
  push({1, kCh0, 0, 467, 0});      // and its stream goes on
  std::vector<uint32_t> read;
  while (app_source_live_pictures_pop(queue, &out, 0)) read.push_back(out.head.timestamp);
  EXPECT_EQ(read, (std::vector<uint32_t>{270, 400, 467}));
  app_source_frame_free(&out);
  app_source_live_pictures_destroy(queue);
}

}  // namespace
