// The drawn size a position source hands its pictures over at, from its renderers' per-pass
// reports.
#include <gtest/gtest.h>

#include <vector>

#include "scene/module/draw_size.h"

namespace ppcs {
namespace {

using Kind = DrawSize::Kind;

// Two renderers, as the wall's page textures of two layouts (or the wall and a sharing texture),
// and a playback slot, which draws the source only when a new picture came.
const int kWall4 = 0, kWall16 = 0, kSlotKey = 0;
const void* const kFour = &kWall4;
const void* const kSixteen = &kWall16;
const void* const kSlot = &kSlotKey;

struct Report {
  const void* renderer;
  uint32_t width, height;
  bool perPicture = false;
};
// One compositor frame: what each renderer drawing the source reported, and what the source
// reads afterwards.
struct Pass {
  std::vector<Report> reports;
  Kind kind;
  uint32_t width = 0, height = 0;
};
struct Story {
  const char* name;
  std::vector<Pass> passes;
};

TEST(DrawSize, FollowsTheRenderersThatDrawTheSourceNow) {
  const Story stories[] = {
      {"layout switch from 4 to 16 and back",
       {{{{kFour, 960, 540}}, Kind::kLimited, 960, 540},
        {{{kFour, 960, 540}}, Kind::kLimited, 960, 540},
        // The 16-layout texture takes over; the 4-layout one may still finish its frame.
        {{{kSixteen, 480, 270}}, Kind::kLimited, 960, 540},
        {{{kSixteen, 480, 270}}, Kind::kLimited, 480, 270},
        {{{kSixteen, 480, 270}}, Kind::kLimited, 480, 270},
        // Back to 4: the larger size counts at once.
        {{{kFour, 960, 540}}, Kind::kLimited, 960, 540},
        {{{kFour, 960, 540}}, Kind::kLimited, 960, 540}}},
      {"zoom in and out",
       {{{{kFour, 960, 540}}, Kind::kLimited, 960, 540},
        {{{kFour, 960, 540}, {kFour, 0, 0}}, Kind::kFull},
        {{{kFour, 960, 540}, {kFour, 0, 0}}, Kind::kFull},
        {{{kFour, 960, 540}}, Kind::kLimited, 960, 540}}},
      {"two renderers draw the source each frame",
       {{{{kFour, 960, 540}, {kSixteen, 480, 270}}, Kind::kLimited, 960, 540},
        {{{kSixteen, 480, 270}, {kFour, 960, 540}}, Kind::kLimited, 960, 540},
        {{{kFour, 960, 540}, {kSixteen, 480, 270}}, Kind::kLimited, 960, 540}}},
      {"a zoomed cell of one renderer beside a small one",
       {{{{kSixteen, 480, 270}, {kFour, 0, 0}}, Kind::kFull},
        {{{kSixteen, 480, 270}}, Kind::kFull},
        {{{kSixteen, 480, 270}}, Kind::kLimited, 480, 270}}},
      // 25 pictures a second on a wall drawn 30 times a second: frames without a new picture.
      {"a slot drawing each new picture beside the wall drawing every frame",
       {{{{kSixteen, 480, 270}, {kSlot, 960, 540, true}}, Kind::kLimited, 960, 540},
        {{{kSixteen, 480, 270}}, Kind::kLimited, 960, 540},
        {{{kSixteen, 480, 270}}, Kind::kLimited, 960, 540},
        {{{kSixteen, 480, 270}}, Kind::kLimited, 960, 540},
        // The slot made smaller: its new size counts at once.
        {{{kSixteen, 480, 270}, {kSlot, 320, 180, true}}, Kind::kLimited, 480, 270},
        {{{kFour, 0, 0}}, Kind::kFull}}},
      {"a slot alone, its pictures further apart than the frames",
       {{{{kSlot, 640, 360, true}}, Kind::kLimited, 640, 360},
        {{}, Kind::kLimited, 640, 360},
        {{{kSlot, 640, 360, true}}, Kind::kLimited, 640, 360},
        {{{kSlot, 0, 0, true}}, Kind::kFull},
        {{}, Kind::kFull}}},
  };
  // Frames 33 ms apart, and passes seconds apart as on a busy machine: the same sizes.
  for (const uint64_t frameNs : {33'333'333ull, 5'000'000'000ull}) {
    for (const Story& story : stories) {
      SCOPED_TRACE(story.name);
      SCOPED_TRACE(frameNs);
      DrawSize size;
      EXPECT_EQ(size.Current().kind, Kind::kUnknown);  // nothing reported yet
      uint64_t pass = 5000;
      for (size_t i = 0; i < story.passes.size(); ++i) {
        SCOPED_TRACE(i);
        const Pass& p = story.passes[i];
        pass += frameNs;  // the compositor's frame times
        for (const Report& r : p.reports) size.Report(r.renderer, pass, r.width, r.height, r.perPicture);
        const DrawSize::Drawn drawn = size.Current();
        EXPECT_EQ(drawn.kind, p.kind);
        if (p.kind == Kind::kLimited) {
          EXPECT_EQ(drawn.width, p.width);
          EXPECT_EQ(drawn.height, p.height);
        }
      }
    }
  }
}

// Nobody draws the source for a while (its page hidden): its last size holds, and the next
// renderer's size counts from its first pass.
TEST(DrawSize, ASourceNobodyDrawsKeepsItsLastSizeUntilDrawnAgain) {
  DrawSize size;
  size.Report(kFour, 10, 960, 540);
  DrawSize::Drawn drawn = size.Current();
  EXPECT_EQ(drawn.kind, Kind::kLimited);
  EXPECT_EQ(drawn.width, 960u);
  // Drawn again by another renderer at a larger size: that size counts at once.
  size.Report(kSixteen, 11, 1280, 720);
  drawn = size.Current();
  EXPECT_EQ(drawn.kind, Kind::kLimited);
  EXPECT_EQ(drawn.width, 1280u);
  EXPECT_EQ(drawn.height, 720u);
  // Its next pass at a smaller size: the renderer that left off no longer counts.
  size.Report(kSixteen, 12, 640, 360);
  drawn = size.Current();
  EXPECT_EQ(drawn.width, 640u);
  EXPECT_EQ(drawn.height, 360u);
  // A late report of an earlier pass changes nothing.
  size.Report(kSixteen, 9, 0, 0);
  drawn = size.Current();
  EXPECT_EQ(drawn.kind, Kind::kLimited);
  EXPECT_EQ(drawn.width, 640u);
}

// A slot that drew no picture while the wall beside it drew a second's worth of frames (its
// replay stopped or paused) no longer counts.
TEST(DrawSize, ForgetsASlotThatDrewNoPictureForASecondOfFrames) {
  DrawSize size;
  uint64_t pass = 100;
  size.Report(kSlot, 0, 960, 540, true);
  for (int frames = 1; frames <= 40; ++frames) {
    size.Report(kSixteen, ++pass, 480, 270);
    SCOPED_TRACE(frames);
    EXPECT_EQ(size.Current().width, frames <= 30 ? 960u : 480u);
  }
}

}  // namespace
}  // namespace ppcs
