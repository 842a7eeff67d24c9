// The last pictures of reset live bindings, kept by binding name for a few seconds.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "scene/carried_pictures.h"

namespace deck_player {
namespace {

using Clock = CarriedPictures::Clock;

// A small picture whose width tells it apart.
AVFrame* Picture(int width) {
  AVFrame* frame = av_frame_alloc();
  frame->format = 0;  // AV_PIX_FMT_YUV420P
  frame->width = width;
  frame->height = 16;
  EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
  return frame;
}

int WidthOf(AVFrame* frame) {
  const int width = frame ? frame->width : 0;
  av_frame_free(&frame);
  return width;
}

TEST(CarriedPictures, KeptByNameForAFewSeconds) {
  const Clock::time_point t0 = Clock::now();
  const auto at = [&](double seconds) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  CarriedPictures carried;
  carried.Keep("liveplay-7-0", Picture(32), at(0));
  carried.Keep("liveplay-8-0", Picture(48), at(0));
  // A binding reset before its first picture leaves the picture kept for it, for every binding
  // of that name on the way.
  carried.Keep("liveplay-7-0", nullptr, at(1));
  EXPECT_EQ(WidthOf(carried.Last("liveplay-9-0", at(1))), 0);
  EXPECT_EQ(WidthOf(carried.Last("liveplay-7-0", at(2))), 32);
  EXPECT_EQ(WidthOf(carried.Last("liveplay-7-0", at(2))), 32);

  // A later picture replaces the earlier one (freed) and is kept from its own time.
  AVFrame* first = Picture(64);
  AVFrame* watch = av_frame_clone(first);
  carried.Keep("liveplay-7-0", first, at(3));
  EXPECT_EQ(av_buffer_get_ref_count(watch->buf[0]), 2);
  carried.Keep("liveplay-7-0", Picture(80), at(9));
  EXPECT_EQ(av_buffer_get_ref_count(watch->buf[0]), 1);
  av_frame_free(&watch);

  // Past the keeping time a picture is gone, and the next call frees it whatever its name.
  EXPECT_EQ(carried.Size(), 2u);
  EXPECT_EQ(WidthOf(carried.Last("liveplay-8-0", at(0) + CarriedPictures::kKeep + std::chrono::seconds(1))), 0);
  EXPECT_EQ(carried.Size(), 1u);
  EXPECT_EQ(WidthOf(carried.Last("liveplay-7-0", at(9) + CarriedPictures::kKeep)), 80);
  carried.Keep("liveplay-7-0", Picture(96), at(30));
  carried.Clear();
  EXPECT_EQ(carried.Size(), 0u);
}

// A client that goes takes the pictures of each of its channels along, and only its own.
TEST(CarriedPictures, ForgottenByClient) {
  CarriedPictures carried;
  for (const char* name : {"liveplay-7-0", "liveplay-7-1", "liveplay-70-0", "liveplay-17-0"})
    carried.Keep(name, Picture(32));
  carried.Forget("liveplay-7-");
  EXPECT_EQ(WidthOf(carried.Last("liveplay-7-0")), 0);
  EXPECT_EQ(WidthOf(carried.Last("liveplay-7-1")), 0);
  EXPECT_EQ(WidthOf(carried.Last("liveplay-70-0")), 32);
  EXPECT_EQ(WidthOf(carried.Last("liveplay-17-0")), 32);
}

}  // namespace
}  // namespace deck_player
