// The local child replay's own rules that need no source: its pacing, its task name, and the
// refusals of Play that leave it idle.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "device/local_child_replay.h"

namespace {

using deck_player::ReplayLocalFileInfo;

TEST(LocalChildReplay, PacesFramesByTheirTimeStamps) {
  struct Case {
    int64_t previous, next, wait;
  } cases[] = {
      {1000, 1040, 40},    // 25 fps
      {1000, 6000, 1000},  // a jump of 5 s waits 1 s at most
      {1000, 1000, 60},    // equal stamps
      {1000, 900, 60},     // going back
      {0, 1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReplayLocalFileInfo::PaceMs(c.previous, c.next), c.wait) << c.previous << "->" << c.next;
}

TEST(LocalChildReplay, TaskNamesCarryTheChannel) {
  EXPECT_EQ(ReplayLocalFileInfo::TaskName(12), "ReplayLocalFileInfo-Play_12");
  EXPECT_EQ(ReplayLocalFileInfo::TaskName(0), "ReplayLocalFileInfo-Play_0");
}

// A channel outside 0..15 or a cache folder that cannot be had leaves it idle: no file, no
// worker, nothing asked of the cache folder for a bad channel.
TEST(LocalChildReplay, RefusedStartsLeaveItIdle) {
  int resolved = 0;
  auto replay = std::make_shared<ReplayLocalFileInfo>(
      "DEV-1", nullptr,
      [&](const std::string&, std::string&, const std::string&, int32_t) {
        ++resolved;
        return false;
      },
      nullptr);
  for (int channel : {-1, 16, 99}) {
    replay->Play("20240101_000000", 0, channel, nullptr, nullptr);
    EXPECT_EQ(resolved, 0) << channel;
  }
  replay->Play("20240101_000000", 0, 3, nullptr, nullptr);
  EXPECT_EQ(resolved, 1);
  EXPECT_FALSE(replay->Playing());
  EXPECT_FALSE(replay->WorkerRunning());
  EXPECT_EQ(replay->CurrentFile(), "");

  replay->SetVolume(2.0f);
  EXPECT_FLOAT_EQ(replay->Volume(), 1.5f);
  replay->SetVolume(-1.0f);
  EXPECT_FLOAT_EQ(replay->Volume(), 0.0f);
}

}  // namespace
