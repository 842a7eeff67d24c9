/*
 * Drives the start and stop bookkeeping that a QelDevice keeps per mode and channel. Starts and
 * stops carry a revision: an older one loses, and on a tie a stop beats a start. A begin hands out
 * a token, storing and committing it binds its channels, and later events can make it stale
 * channel by channel. After a stop, a quit at the same revision confirms it, and a query reports
 * how far that has got. Table rows run on a fresh device, so no revision leaks into the next row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "device/qel_device.h"
#include "device/qel_device_state.h"

namespace deck_player {
namespace {

// One bit per channel, 0 to 15.
constexpr uint64_t kAll = 0xffff;

// Puts channel 0 of mode 1 into a state: started at `start` (0 = never) then stopped at `stop`
// (0 = not stopped).
void Prepare(QelDevice& d, int64_t start, int64_t stop) {
  // The begin has to come first: a stop at the same revision is accepted after it, while the
  // reverse order would have the begin refused.
  if (start > 0) d.BeginPlaybackIntent(1, start, 1, false);
  if (stop > 0) d.SetPlaybackIntent(1, stop, false, 0);
}

TEST(Intents, BeginAcceptance) {
  struct Case {
    const char* what;
    int64_t start, stop, begin;
    bool accepted;
  } cases[] = {
      {"fresh channel", 0, 0, 5, true},
      {"begin at a recorded stop's revision loses", 5, 5, 5, false},
      {"begin after the stop wins", 5, 5, 6, true},
      {"older begin than the running start", 5, 0, 4, false},
      {"same revision as the running start again", 5, 0, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QelDevice d(12);
    Prepare(d, c.start, c.stop);
    PlaybackIntentToken token = d.BeginPlaybackIntent(1, c.begin, 1, false);
    // Only channel 0 was asked for, so an accepted token has the mask 1; a refused one has mask 0
    // and revision 0.
    EXPECT_EQ(token.channelMask, c.accepted ? 1u : 0u);
    EXPECT_EQ(token.revisions[0], c.accepted ? c.begin : 0);
    EXPECT_EQ(d.CurrentIntentMask(token), c.accepted ? 1u : 0u);
  }
}

TEST(Intents, BadArgumentsGiveAnEmptyToken) {
  QelDevice d(12);
  // Modes run from 0 to 2 and revisions start at 1, so mode 3 and revision 0 are both refused.
  EXPECT_EQ(d.BeginPlaybackIntent(3, 5, kAll, false).channelMask, 0u);
  EXPECT_EQ(d.BeginPlaybackIntent(0, 0, kAll, false).channelMask, 0u);
  EXPECT_EQ(d.BeginPlaybackIntent(0, 0, kAll, false).generation, 0);
  PlaybackIntentToken bad;
  bad.mode = 7;
  bad.channelMask = kAll;
  EXPECT_EQ(d.CurrentIntentMask(bad), 0u);
}

TEST(Intents, KeepBoundRevision) {
  QelDevice d(12);
  d.BeginPlaybackIntent(0, 5, 1, false);
  // The last argument lets a playing channel keep its revision. Channel 0 has been playing since 5
  // and stays there, while channel 1 was idle and takes 9.
  PlaybackIntentToken token = d.BeginPlaybackIntent(0, 9, 3, true);
  EXPECT_EQ(token.channelMask, 3u);
  EXPECT_EQ(token.revisions[0], 5);  // still playing: keeps its bound revision
  EXPECT_EQ(token.revisions[1], 9);
}

TEST(Intents, LaterEventsMakeATokenStale) {
  struct Case {
    const char* what;
    void (*after)(QelDevice&);
    // Channels for which the token, begun at revision 7 on channels 0 and 1, still holds. A mark
    // at 7 ends both and a mark at 6 neither; a begin at 8 on channel 0 leaves only channel 1,
    // which is 0x2.
    uint64_t current;
  } cases[] = {
      {"nothing", [](QelDevice&) {}, 0x3},
      {"stop mark at the start's revision", [](QelDevice& d) { d.MarkPlaybackStopGeneration(1, 7, -1); }, 0},
      {"stop mark before it", [](QelDevice& d) { d.MarkPlaybackStopGeneration(1, 6, -1); }, 0x3},
      {"stop of channel 1", [](QelDevice& d) { d.SetPlaybackIntent(1, 7, false, 1); }, 0x1},
      {"newer begin on channel 0", [](QelDevice& d) { d.BeginPlaybackIntent(1, 8, 1, false); }, 0x2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QelDevice d(12);
    PlaybackIntentToken token = d.BeginPlaybackIntent(1, 7, 0x3, false);
    c.after(d);
    EXPECT_EQ(d.CurrentIntentMask(token), c.current);
  }
}

TEST(Intents, CommitBindsOnlyCurrentStoredChannels) {
  QelDevice d(12);
  PlaybackIntentToken token = d.BeginPlaybackIntent(0, 7, 0x7, false);
  d.StorePlaybackIntentToken(token, 0x3);  // channel 2 was not kept
  d.SetPlaybackIntent(0, 7, false, 1);     // channel 1 stopped meanwhile
  // Channel -1 commits all stored channels. Of the three in the token only channel 0 is bound: 1
  // has been stopped and 2 was left out of the stored mask.
  d.CommitPlaybackBinding(0, -1);
  EXPECT_EQ(d.GetPlaybackIntentId(0, 0), 7);
  EXPECT_EQ(d.GetBindingSerial(0, 0), 1);
  EXPECT_EQ(d.GetPlaybackIntentId(0, 1), 0);
  EXPECT_EQ(d.GetPlaybackIntentId(0, 2), 0);
  EXPECT_TRUE(d.IsPlaybackBindingCurrent(0, 0));
  EXPECT_FALSE(d.IsPlaybackBindingCurrent(0, 1));  // stopped
  EXPECT_FALSE(d.IsPlaybackBindingCurrent(0, 2));  // playing intent, never bound
  EXPECT_TRUE(d.IsPlaybackBindingCurrent(0, 3));   // never used
  EXPECT_EQ(d.GetPlaybackIntentId(0, -1), 7);      // a negative channel reads channel 0
  EXPECT_EQ(d.GetPlaybackIntentId(0, 16), 0);
  EXPECT_FALSE(d.IsPlaybackBindingCurrent(0, 16));
  EXPECT_FALSE(d.IsPlaybackBindingCurrent(3, 0));
  // Channel 2 passes although it was never bound, so the filter goes by the playing intent and not
  // by the binding.
  EXPECT_EQ(d.FilterBoundLiveChannels(0xff), 0x5u);  // channels 0 and 2 play
  d.CommitPlaybackBinding(0, 0);
  // The serial counts commits, so binding the same channel again raises it from 1 to 2.
  EXPECT_EQ(d.GetBindingSerial(0, 0), 2);
}

// Rows begin with channel 0 of mode 1 playing at revision 5. A refused call returns false, whether
// the revision is too old or the mode, channel or revision is out of range.
TEST(Intents, SetPlaybackIntentTable) {
  struct Case {
    const char* what;
    int64_t start;
    int mode;
    int64_t revision;
    bool playing;
    int channel;
    bool result;
  } cases[] = {
      {"stop older than the running start", 5, 1, 3, false, 0, false},
      {"stop at the running start's revision", 5, 1, 5, false, 0, true},
      {"revision 0", 5, 1, 0, false, 0, false},
      {"start older than the running start", 5, 1, 4, true, 0, false},
      {"channel above 15", 5, 1, 9, false, 16, false},
      {"mode 3", 5, 3, 9, false, 0, false},
      {"newer start on all channels", 5, 1, 9, true, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QelDevice d(12);
    d.BeginPlaybackIntent(1, c.start, 1, false);
    EXPECT_EQ(d.SetPlaybackIntent(c.mode, c.revision, c.playing, c.channel), c.result);
  }
}

TEST(Intents, StartAtAStopsRevisionIsRefusedButStopsWin) {
  QelDevice d(12);
  ASSERT_TRUE(d.SetPlaybackIntent(1, 5, false, 0));
  // On a tie the stop stands, so a restart needs a higher revision than the stop; the stop at 6
  // below then ties with the start at 6 and wins.
  EXPECT_FALSE(d.SetPlaybackIntent(1, 5, true, 0));
  EXPECT_TRUE(d.SetPlaybackIntent(1, 6, true, 0));
  EXPECT_TRUE(d.SetPlaybackIntent(1, 6, false, 0));
}

TEST(Intents, LiveStartOfOneChannelBindsIt) {
  QelDevice d(12);
  // Mode 0 is live. A start for one of its channels binds at once, without a token being stored or
  // committed.
  EXPECT_TRUE(d.SetPlaybackIntent(0, 4, true, 2));
  EXPECT_EQ(d.GetPlaybackIntentId(0, 2), 4);
  EXPECT_EQ(d.GetBindingSerial(0, 2), 1);
  // The call succeeds, yet the bound revision stays 4, so true does not mean that the new revision
  // was bound.
  EXPECT_TRUE(d.SetPlaybackIntent(0, 6, true, 2));  // already bound: kept
  EXPECT_EQ(d.GetPlaybackIntentId(0, 2), 4);
  EXPECT_TRUE(d.SetPlaybackIntent(1, 4, true, 2));  // not live: no binding
  EXPECT_EQ(d.GetPlaybackIntentId(1, 2), 0);
}

// The mode's running flags are set as a running playback sets them; a stop of one channel while
// others play leaves them, the stop of all clears them.
TEST(Intents, StopOfAllClearsTheRunningFlag) {
  using Flag = std::atomic<bool>& (*)(QelDevice&);
  struct Case {
    int mode;
    // Accessors and not references, because the device they read is created anew for each case.
    // The lambdas spell out their return type, since a plain return would try to copy the atomic,
    // which cannot be copied.
    std::vector<Flag> flags;
  };
  const Case cases[] = {
      {0, {[](QelDevice& d) -> std::atomic<bool>& { return d.state().live.state().running; }}},
      {1,
       {[](QelDevice& d) -> std::atomic<bool>& { return d.state().record.state().running; },
        [](QelDevice& d) -> std::atomic<bool>& { return d.state().record.state().loading; },
        [](QelDevice& d) -> std::atomic<bool>& { return d.state().record.state().recorderActive; }}},
      {2,
       {[](QelDevice& d) -> std::atomic<bool>& { return d.state().cloud.state().loading; },
        [](QelDevice& d) -> std::atomic<bool>& { return d.state().cloud.state().reading; }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    QelDevice d(12);
    d.BeginPlaybackIntent(c.mode, 3, kAll, false);
    for (Flag flag : c.flags) flag(d) = true;
    if (c.mode == 0) {
      ASSERT_TRUE(d.IsLiveRunning());
    }
    EXPECT_TRUE(d.SetPlaybackIntent(c.mode, 3, false, 0));
    for (Flag flag : c.flags) EXPECT_TRUE(flag(d).load());
    // Channel 0 is already stopped at revision 3; repeating that stop is accepted, so one call can
    // cover all channels.
    EXPECT_TRUE(d.SetPlaybackIntent(c.mode, 3, false, -1));
    for (Flag flag : c.flags) EXPECT_FALSE(flag(d).load());
    if (c.mode == 0) {
      EXPECT_FALSE(d.IsLiveRunning());
    }
  }
}

TEST(Intents, QueryTable) {
  // A stop can count as confirmed in two ways. Either a quit ran at its revision, which sets the
  // channel bits and resourcesStopped, or a newer start overtook it: asked about 8 with a start at
  // 9, the answer is confirmed and superseded with an empty mask. A stop that is merely recorded
  // is not confirmed, and revision 0 just reads the present state.
  struct Case {
    const char* what;
    void (*setup)(QelDevice&);
    int channel;
    int64_t revision;
    PlaybackIntentStatus want;
  } cases[] = {
      {"revision 0",
       [](QelDevice& d) { d.BeginPlaybackIntent(2, 4, kAll, false); },
       -1,
       0,
       {4, true, false, false, 0, false}},
      {"stop quit on all channels",
       [](QelDevice& d) {
         d.BeginPlaybackIntent(2, 4, kAll, false);
         // The quit confirms channels stopped at its own revision, so this stop has to be recorded
         // at 8 before it.
         d.SetPlaybackIntent(2, 8, false, -1);
         d.QuitPlaybackForIntent(2, 8, -1, -1, false, 0, 0);
       },
       -1,
       8,
       {8, false, true, false, 0xffff, true}},
      {"stop recorded, not yet quit",
       [](QelDevice& d) { d.SetPlaybackIntent(2, 8, false, -1); },
       3,
       8,
       {8, false, false, false, 0, false}},
      {"asked revision older than a newer start",
       [](QelDevice& d) { d.BeginPlaybackIntent(2, 9, kAll, false); },
       3,
       8,
       {9, true, true, true, 0, false}},
      {"one channel stopped and quit",
       [](QelDevice& d) {
         // Only channel 3 is stopped and quit, so the confirmed mask is 1 << 3, or 0x8.
         d.SetPlaybackIntent(2, 8, false, 3);
         d.QuitPlaybackForIntent(2, 8, 3, -1, false, 0, 0);
       },
       3,
       8,
       {8, false, true, false, 0x8, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QelDevice d(12);
    c.setup(d);
    PlaybackIntentStatus s = d.QueryPlaybackIntent(2, c.channel, c.revision);
    EXPECT_EQ(s.revision, c.want.revision);
    EXPECT_EQ(s.playing, c.want.playing);
    EXPECT_EQ(s.stopConfirmed, c.want.stopConfirmed);
    EXPECT_EQ(s.superseded, c.want.superseded);
    EXPECT_EQ(s.confirmedMask, c.want.confirmedMask);
    EXPECT_EQ(s.resourcesStopped, c.want.resourcesStopped);
  }
  QelDevice d(12);
  // An unknown mode gives revision 0, which no accepted start or stop can have.
  EXPECT_EQ(d.QueryPlaybackIntent(5, -1, 3).revision, 0);
}

TEST(Intents, QuitForARevisionNoChannelIsStoppedAt) {
  QelDevice d(12);
  d.SetPlaybackIntent(1, 8, false, -1);
  // The channels are stopped at 8, so a quit for 5 matches none of them and still returns true.
  // The result therefore does not prove a stop; QueryPlaybackIntent has to be asked.
  EXPECT_TRUE(d.QuitPlaybackForIntent(1, 5, -1, -1, false, 0, 0));
  EXPECT_FALSE(d.QueryPlaybackIntent(1, -1, 8).resourcesStopped);  // no stopped revision written
  EXPECT_TRUE(d.QuitPlaybackForIntent(1, 8, -1, -1, false, 0, 0));
  EXPECT_TRUE(d.QueryPlaybackIntent(1, -1, 8).resourcesStopped);
  EXPECT_TRUE(d.QuitPlaybackForIntent(4, 8, -1, -1, false, 0, 0));  // no such mode: nothing
}

}  // namespace
}  // namespace deck_player
