/*
 * Checks SetPause for live view, where a pause is a bit in a channel mask, and for record replay,
 * where it moves the operation's lifecycle between playing and paused. The cases also make sure
 * that a pause in one mode leaves the other modes' operations alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "device/qel_device.h"

namespace deck_player {
namespace {

TEST(Pause, LiveMaskTable) {
  struct Step {
    bool paused;
    int channel;
    int64_t mask;
  };
  // The steps share one device, so each mask builds on the last: channel 3 sets 0x8, channel 0
  // makes it 0x9, and resuming 3 leaves 0x1. Channel -1 sets or clears all 32 bits, and channel 16
  // is out of range and changes nothing.
  const std::vector<Step> steps = {
      {true, 3, 0x8},          {true, 0, 0x9}, {false, 3, 0x1}, {true, -1, 0xFFFFFFFF},
      {false, 16, 0xFFFFFFFF}, {false, -1, 0}, {false, 2, 0},
  };
  QelDevice d(1);
  for (const auto& s : steps) {
    d.SetPause(0, s.paused, s.channel);
    EXPECT_EQ(d.LivePauseMask(), s.mask) << s.paused << " " << s.channel;
  }
}

// Live view begins no operation: a live pause must leave the record operation alone.
TEST(Pause, LivePauseBesideARecordOperation) {
  struct Case {
    const char* what;
    int lifecycle;  // of the record operation before the pauses
  } cases[] = {{"playing", 2}, {"stopped", 0}, {"failed", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QelDevice d(1);
    const uint64_t record = d.BeginPlaybackOperation(0, 1, 0, "card.zr");
    d.UpdatePlaybackState(record, c.lifecycle, 0, "", c.lifecycle == 2, true, false, 0, 1);
    int notified = 0;
    // Attached after the setup, so a single call could only come from the live pauses.
    d.SetPlaybackStateObserver([&](const PlaybackStateSnapshot&) { ++notified; });
    d.SetPause(0, true, -1);
    d.SetPause(0, false, 2);
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(d.QueryPlaybackState(record).lifecycle, c.lifecycle);
    EXPECT_FALSE(d.QueryPlaybackState(record).paused);
  }
}

TEST(Pause, RecordPauseUpdatesOnlyARunningRecordOperation) {
  QelDevice d(1);
  const uint64_t record = d.BeginPlaybackOperation(0, 1, 0, "card.zr");
  // Being the latest begun, this is the one a pause would hit if it took the newest operation
  // instead of the current one of mode 1.
  const uint64_t cloud = d.BeginPlaybackOperation(0, 2, 0, "c.mp4");  // begun last
  d.UpdatePlaybackState(record, 2, 0, "", true, true, false, 0, 1);
  d.SetPause(1, true, -1);
  PlaybackStateSnapshot s = d.QueryPlaybackState(record);
  EXPECT_EQ(s.lifecycle, 3);
  EXPECT_TRUE(s.paused);
  EXPECT_TRUE(s.hasVideoFrame);
  EXPECT_TRUE(s.sourceActive);
  EXPECT_EQ(d.QueryPlaybackState(cloud).lifecycle, 1);  // untouched
  d.SetPause(1, false, -1);
  EXPECT_EQ(d.QueryPlaybackState(record).lifecycle, 2);

  d.UpdatePlaybackState(record, 0, 0, "", false, false, false, -1, -1);
  d.SetPause(1, false, -1);  // stopped stays stopped
  EXPECT_EQ(d.QueryPlaybackState(record).lifecycle, 0);
  d.SetPause(7, true, -1);  // no such mode
  EXPECT_EQ(d.QueryPlaybackState(cloud).lifecycle, 1);
}

}  // namespace
}  // namespace deck_player
