// Cells whose pictures come out of step are drawn together, never so late that a picture is
// replaced before a pass drew it. Each case lays out the frames in which each source's picture
// changes; the frames run one by one as the compositor's would, and every picture is followed
// from the frame it came in to the pass that drew it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "scene/pass_pacing.h"

namespace deck_player {
namespace {

// The frames in which a source's picture changes: every `period` frames from `phase`, each
// frame in `late` a frame later (a picture that took longer to come), up to `until`.
std::set<uint64_t> Changes(uint64_t period, uint64_t phase, uint64_t until, std::set<uint64_t> late = {}) {
  std::set<uint64_t> frames;
  for (uint64_t f = phase; f < until; f += period) frames.insert(late.count(f) ? f + 1 : f);
  return frames;
}

struct Outcome {
  uint64_t passes = 0;       // passes drawn while some picture changed
  uint64_t skipped = 0;      // pictures replaced before a pass drew them
  uint64_t longestWait = 0;  // frames from a picture's arrival to its pass
  bool leftWaiting = false;  // a picture still undrawn when the frames ran out
};

// The changes stop `frames` in; a few frames more run after them.
Outcome Play(const std::vector<std::set<uint64_t>>& sources, uint64_t changing, PassPacing* pacing) {
  const uint64_t frames = changing + PassPacing::kMostWaitFrames + 2;
  Outcome run;
  std::vector<uint64_t> pictures(sources.size(), 1);
  std::vector<int64_t> arrived(sources.size(), -1);  // the undrawn picture's frame, -1 none
  for (uint64_t f = 0; f < frames; ++f) {
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!sources[i].count(f)) continue;
      if (arrived[i] >= 0) ++run.skipped;
      ++pictures[i];
      arrived[i] = int64_t(f);
    }
    pacing->Observe(1000 + f, pictures);
    if (std::none_of(arrived.begin(), arrived.end(), [](int64_t a) { return a >= 0; })) continue;
    if (!pacing->Due()) continue;
    ++run.passes;
    for (int64_t& a : arrived) {
      if (a >= 0) run.longestWait = std::max(run.longestWait, f - uint64_t(a));
      a = -1;
    }
    pacing->Drawn();
  }
  run.leftWaiting = std::any_of(arrived.begin(), arrived.end(), [](int64_t a) { return a >= 0; });
  return run;
}

TEST(PassPacing, PicturesOutOfStepComeToFewPassesAndNoneIsSkipped) {
  constexpr uint64_t kFrames = 300;
  struct Case {
    const char* what;
    std::vector<std::set<uint64_t>> sources;
    uint64_t mostPasses;  // besides the first few changes of each source, drawn at once
    uint64_t longestWait;
  };
  // Until a source changed a few times its pace is not known.
  constexpr uint64_t kLearning = 4 * (PassPacing::kGapsKept + 1);
  const std::vector<Case> cases = {
      // 15 a second on a 30 a second compositor: a pass per source picture, not per arrival.
      {"four at half the frame rate, two and two out of step",
       {Changes(2, 0, kFrames), Changes(2, 1, kFrames), Changes(2, 1, kFrames), Changes(2, 0, kFrames)},
       kFrames / 2 + kLearning,
       1},
      {"one at the frame rate among three at half of it",
       {Changes(1, 0, kFrames), Changes(2, 1, kFrames), Changes(2, 0, kFrames), Changes(2, 1, kFrames)},
       kFrames,
       0},
      {"four at a third of the frame rate, each a frame apart",
       {Changes(3, 0, kFrames), Changes(3, 1, kFrames), Changes(3, 2, kFrames), Changes(3, 0, kFrames)},
       kFrames / 3 + kLearning,
       2},
      // A picture that came late may be followed by the next on time, a frame after it.
      {"half the frame rate with pictures coming a frame late now and then",
       {Changes(2, 0, kFrames, {40, 90, 100, 150, 220}), Changes(2, 1, kFrames, {61, 131, 201}), Changes(2, 0, kFrames),
        Changes(2, 1, kFrames, {11, 171})},
       kFrames * 3 / 4,
       1},
      {"a slow source alone waits no more than the most",
       {Changes(10, 3, kFrames)},
       kFrames / 10 + 1,
       PassPacing::kMostWaitFrames},
      {"a source whose pace is not known yet is drawn at once", {{5, 17, 60}}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PassPacing pacing;
    const Outcome run = Play(c.sources, kFrames, &pacing);
    EXPECT_EQ(run.skipped, 0u);
    EXPECT_EQ(pacing.skipped(), 0u);
    EXPECT_LE(run.passes, c.mostPasses);
    EXPECT_LE(run.longestWait, c.longestWait);
    EXPECT_FALSE(run.leftWaiting) << "a picture was left undrawn when the changes stopped";
  }
}

TEST(PassPacing, AWaitingPictureReplacedBeforeItsPassIsCounted) {
  // A source that kept a steady pace of three frames, then delivers two in a row (the first on
  // time, the next early: nothing tells it in advance): the second replaces the first before the
  // pass it waited for. Both the run and the pacing count it.
  std::set<uint64_t> changes = Changes(3, 0, 30);
  changes.insert(28);
  PassPacing pacing;
  const Outcome run = Play({changes}, 30, &pacing);
  EXPECT_EQ(run.skipped, 1u);
  EXPECT_EQ(pacing.skipped(), 1u);
  EXPECT_FALSE(run.leftWaiting);
}

TEST(PassPacing, FramesNobodyLookedAtTeachNoPace) {
  // Seen only every other frame (the view did not look in between), a source that changes every
  // frame seems to change every second one; it is drawn at once all the same.
  PassPacing pacing;
  uint64_t passes = 0;
  for (uint64_t f = 0; f < 40; f += 2) {
    pacing.Observe(f, {f, 7});
    if (!pacing.Due()) continue;
    ++passes;
    pacing.Drawn();
  }
  EXPECT_EQ(passes, 20u);
}

}  // namespace
}  // namespace deck_player
