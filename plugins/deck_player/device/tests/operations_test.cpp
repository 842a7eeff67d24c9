/*
 * Drives the playback-operation table and event callbacks of QelDevice directly, with no stream
 * started. An id enters the table through BeginPlaybackOperation or RegisterPlaybackOperation, is
 * changed by UpdatePlaybackState and RecordRenderHubFact, and is read back with
 * QueryPlaybackState. Each case builds its own device, so ids count from 1 and no state carries
 * over. Modes 0, 1 and 2 are live, record and cloud; lifecycles run 0 idle, 1 starting, 2 playing,
 * 3 paused, 4 stopping and 5 failed.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "device/qel_device.h"

namespace deck_player {
namespace {

// The two identities differ in the session alone, so a refusal of kB where kA is held shows that
// the session takes part in the comparison.
const PlaybackOperationIdentity kA{"session-a", 1, "CAM1", "card/0001.zr"};
const PlaybackOperationIdentity kB{"session-b", 1, "CAM1", "card/0001.zr"};

TEST(Operations, BeginIds) {
  QelDevice d(1);
  EXPECT_EQ(d.BeginPlaybackOperation(0, 1, 0, "a.zr"), 1u);
  EXPECT_EQ(d.BeginPlaybackOperation(0, 1, 0, "b.zr"), 2u);
  QelDevice e(1);
  // Id 0 asks the device for the next free id, while a caller's own id is taken as given and moves
  // the counter: after 10 comes 11.
  EXPECT_EQ(e.BeginPlaybackOperation(10, 1, 0, ""), 10u);
  EXPECT_EQ(e.BeginPlaybackOperation(0, 1, 0, ""), 11u);
}

TEST(Operations, QueryDefaultsAndUnknown) {
  QelDevice d(1);
  // Id 0 asks for the current operation; with none begun the answer is a default idle snapshot,
  // not the -404 failure that a named id gets.
  PlaybackStateSnapshot s = d.QueryPlaybackState(0);
  EXPECT_EQ(s.operationId, 0u);
  EXPECT_EQ(s.mode, -1);
  EXPECT_EQ(s.lifecycle, 0);
  EXPECT_EQ(s.audioVolume, 100);
  EXPECT_EQ(s.speed, 1.0);
  ASSERT_TRUE(d.RegisterPlaybackOperation(9, kA));
  s = d.QueryPlaybackState(9);  // registered, not begun
  EXPECT_EQ(s.lifecycle, 5);
  EXPECT_EQ(s.errorCode, -404);
  EXPECT_EQ(s.errorMessage, "playback operation not found");
  EXPECT_EQ(s.sessionId, "session-a");
  EXPECT_EQ(d.QueryPlaybackState(77).sessionId, "");
}

TEST(Operations, RegisterTable) {
  QelDevice d(1);
  // Neither id 0, which means "choose one" elsewhere, nor an empty identity can be registered.
  EXPECT_FALSE(d.RegisterPlaybackOperation(0, kA));
  EXPECT_FALSE(d.RegisterPlaybackOperation(5, PlaybackOperationIdentity{}));
  EXPECT_TRUE(d.RegisterPlaybackOperation(5, kA));
  // The first identity holds the id: kB is refused, and registering kA again still succeeds, so a
  // repeated registration does no harm.
  EXPECT_FALSE(d.RegisterPlaybackOperation(5, kB));
  EXPECT_TRUE(d.RegisterPlaybackOperation(5, kA));
  // A begun operation keeps its identity.
  EXPECT_EQ(d.BeginPlaybackOperation(5, 1, 0, "x"), 5u);
  EXPECT_EQ(d.QueryPlaybackState(5).sessionId, "session-a");
  EXPECT_TRUE(d.RegisterPlaybackOperation(5, kA));
  EXPECT_FALSE(d.RegisterPlaybackOperation(5, kB));
  EXPECT_EQ(d.BeginPlaybackOperation(0, 1, 0, ""), 6u);  // next id after a registered 5
}

TEST(Operations, RegisterKeepsAtMost64) {
  QelDevice d(1);
  // Six more than the table holds: 70 - 64 = 6, so ids 1 to 6 are dropped and 7 is the smallest
  // one left.
  for (uint64_t id = 1; id <= 70; ++id) ASSERT_TRUE(d.RegisterPlaybackOperation(id, kA));
  EXPECT_EQ(d.QueryPlaybackState(6).sessionId, "");  // the smallest ones went
  EXPECT_EQ(d.QueryPlaybackState(7).sessionId, "session-a");
  EXPECT_EQ(d.QueryPlaybackState(70).sessionId, "session-a");
}

TEST(Operations, ObserverSeesChangesButNotARepeatedBegin) {
  QelDevice d(1);
  std::vector<PlaybackStateSnapshot> seen;
  d.SetPlaybackStateObserver([&](const PlaybackStateSnapshot& s) { seen.push_back(s); });
  const uint64_t id = d.BeginPlaybackOperation(0, 1, 2, "f.zr");
  d.UpdatePlaybackState(id, 2, 0, "", true, true, false, 3, 7);
  // Beginning a known id again returns it but neither replaces the file name nor tells the
  // observer, which is why two snapshots are expected below and "f.zr" stays.
  EXPECT_EQ(d.BeginPlaybackOperation(id, 1, 2, "other"), id);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].lifecycle, 1);
  EXPECT_EQ(seen[0].fileName, "f.zr");
  EXPECT_EQ(seen[1].lifecycle, 2);
  // Observers can order snapshots by this number; the case relies on its growth, not on its
  // values.
  EXPECT_LT(seen[0].eventSequence, seen[1].eventSequence);
  PlaybackStateSnapshot s = d.QueryPlaybackState(0);
  EXPECT_EQ(s.fileName, "f.zr");
  EXPECT_EQ(s.lifecycle, 2);
  EXPECT_EQ(s.channel, 3);
  EXPECT_EQ(s.position, 7);
}

TEST(Operations, UpdateRules) {
  QelDevice d(1);
  const uint64_t id = d.BeginPlaybackOperation(0, 1, 0, "");
  d.UpdatePlaybackState(id, 2, 0, "", true, true, false, 4, 9);
  // The -1 arguments leave channel 4 and position 9 from the first update in place, while the
  // lifecycle and message are replaced.
  d.UpdatePlaybackState(id, 4, -3, "stopping", true, false, false, -1, -1);
  PlaybackStateSnapshot s = d.QueryPlaybackState(id);
  EXPECT_TRUE(s.hasVideoFrame);  // once true, it stays
  EXPECT_EQ(s.channel, 4);       // -1 keeps
  EXPECT_EQ(s.position, 9);
  EXPECT_EQ(s.lifecycle, 4);
  EXPECT_EQ(s.errorMessage, "stopping");
  d.UpdatePlaybackState(555, 2, 0, "", true, true, false, 1, 1);  // unknown: ignored
  d.UpdatePlaybackState(0, 2, 0, "", true, true, false, 1, 1);
  // Still unknown, so an update must not create an entry for an id that was neither begun nor
  // registered.
  EXPECT_EQ(d.QueryPlaybackState(555).errorCode, -404);
}

TEST(Operations, ObserverExceptionsAreContained) {
  QelDevice d(1);
  // The observer throws for the begin as well as the update; neither exception may reach the
  // caller, and the new lifecycle must be stored all the same.
  d.SetPlaybackStateObserver([](const PlaybackStateSnapshot&) { throw std::runtime_error("x"); });
  const uint64_t id = d.BeginPlaybackOperation(0, 2, 0, "");
  d.UpdatePlaybackState(id, 2, 0, "", true, false, false, 0, 0);
  EXPECT_EQ(d.QueryPlaybackState(id).lifecycle, 2);
}

TEST(Operations, EvictionKeepsTheLatestOfEachMode) {
  QelDevice d(1);
  const uint64_t live = d.BeginPlaybackOperation(0, 0, -1, "");
  uint64_t lastRecord = 0;
  // With one live and one cloud operation this makes 67 begins, three over the limit of 64. The
  // live one has the smallest id, so dropping by age alone would lose it; the three that go must
  // be earlier record operations.
  for (int i = 0; i < 65; ++i) lastRecord = d.BeginPlaybackOperation(0, 1, 0, "");
  const uint64_t cloud = d.BeginPlaybackOperation(0, 2, 0, "");
  EXPECT_EQ(d.QueryPlaybackState(live).mode, 0);
  EXPECT_EQ(d.QueryPlaybackState(lastRecord).mode, 1);
  EXPECT_EQ(d.QueryPlaybackState(cloud).mode, 2);
  int kept = 0;
  // An evicted id answers -404 like one never begun, so counting the other answers gives the size
  // of the table.
  for (uint64_t id = 1; id <= cloud; ++id) kept += d.QueryPlaybackState(id).errorCode != -404;
  EXPECT_EQ(kept, 64);
  EXPECT_EQ(d.ResolvePlaybackOperation(0, 0), live);
  EXPECT_EQ(d.ResolvePlaybackOperation(0, 1), lastRecord);
}

TEST(Operations, Resolve) {
  QelDevice d(1);
  EXPECT_EQ(d.ResolvePlaybackOperation(0, 1), 0u);
  const uint64_t a = d.BeginPlaybackOperation(0, 1, 0, "");
  const uint64_t b = d.BeginPlaybackOperation(0, 2, 0, "");
  EXPECT_EQ(d.ResolvePlaybackOperation(a, 1), a);
  EXPECT_EQ(d.ResolvePlaybackOperation(a, 2), b);  // wrong mode: that mode's current one
  // An unknown id falls back to the current operation of the mode asked for, here a, although b
  // was begun later.
  EXPECT_EQ(d.ResolvePlaybackOperation(99, 1), a);
  EXPECT_EQ(d.ResolvePlaybackOperation(0, 0), 0u);
}

TEST(Operations, RenderFacts) {
  QelDevice d(1);
  const uint64_t id = d.BeginPlaybackOperation(0, 1, 0, "");
  int notified = 0;
  // Set after the begin, so the count covers the render facts alone.
  d.SetPlaybackStateObserver([&](const PlaybackStateSnapshot&) { ++notified; });
  d.RecordRenderHubFact(id, 2, 1, 1, 5, 40, 3, true, true, true, false);   // other mode: nothing
  d.RecordRenderHubFact(id, 1, 1, 1, 5, 40, 3, true, false, true, false);  // does not apply
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(d.QueryPlaybackState(id).renderFrameAccepted);

  // The first fact that applies moves the operation from starting to playing and stores frame
  // version 5, its time stamp 40 and position 6.
  d.RecordRenderHubFact(id, 1, 2, 6, 5, 40, 3, true, true, false, false);
  PlaybackStateSnapshot s = d.QueryPlaybackState(id);
  EXPECT_EQ(s.lifecycle, 2);
  EXPECT_TRUE(s.hasVideoFrame);
  EXPECT_EQ(s.renderFrameVersion, 5);
  EXPECT_EQ(s.renderFramePts, 40);
  EXPECT_EQ(s.position, 6);
  EXPECT_FALSE(s.renderOutputRequested);
  EXPECT_EQ(s.renderSurfaceNotifiedVersion, 3);

  // Frame version 4 is not the stored 5, so its output request must not be credited to the stored
  // frame; the next call repeats it with version 5 and is taken.
  d.RecordRenderHubFact(id, 1, 2, 6, 4, 0, 1, false, true, true, true);  // other frame
  EXPECT_FALSE(d.QueryPlaybackState(id).renderOutputRequested);
  d.RecordRenderHubFact(id, 1, 2, 6, 5, 0, 8, false, true, true, true);
  s = d.QueryPlaybackState(id);
  EXPECT_TRUE(s.renderOutputRequested);
  EXPECT_EQ(s.renderSurfaceNotifiedVersion, 8);
  // Matches one notification for each of the three facts that applied, the one for version 4
  // included.
  EXPECT_EQ(notified, 3);
}

TEST(Operations, EventCallbacks) {
  QelDevice d(1);
  std::vector<std::string> events;
  auto recorder = [&](const std::string& e, int64_t, int64_t, int32_t, int32_t) {
    events.push_back("recorder:" + e);
    return 0;
  };
  auto record = [&](const std::string& e, int64_t, int64_t, int32_t, int32_t) {
    events.push_back("record:" + e);
    return 0;
  };
  // With no callback set the event is simply dropped.
  d.EmitRecordEvent("none", 0, 0, 0, 0);
  d.SetRecorderEventCallback(recorder);
  // The recorder callback receives record events while no record callback is set; once both are
  // set, the next event reaches the record one alone.
  d.EmitRecordEvent("nvrRecordPlayEnd", 0, 0, 0, 0);
  d.SetRecordEventCallback(record);
  d.EmitRecordEvent("RecordFilePlayEnd_a.zr", 0, 0, 0, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"recorder:nvrRecordPlayEnd", "record:RecordFilePlayEnd_a.zr"}));
  EXPECT_FALSE(d.GetModeEventCallback(0));
  EXPECT_FALSE(d.GetModeEventCallback(3));

  std::vector<std::string> cache;
  d.SetCacheEventCallback(
      1, [&](const std::string& e, const std::string& f, int32_t, int32_t) { cache.push_back(e + ":" + f); });
  // Cache callbacks are kept by scope: one is set for scope 1, so "b" arrives and the events for
  // scopes 0 and 2 go nowhere.
  d.EmitCacheEvent(0, "CacheRecordSourceStart", "a", 0, 0);  // no record-scope callback
  d.EmitCacheEvent(1, "CacheRecordSourceStart", "b", 0, 1);
  d.EmitCacheEvent(2, "CacheRecordSourceStart", "c", 0, 1);
  EXPECT_EQ(cache, std::vector<std::string>{"CacheRecordSourceStart:b"});
}

TEST(Operations, RefreshSendsNothingWithoutASource) {
  QelDevice d(1);
  int sent = 0;
  d.SetLiveEventCallback([&](const std::string&, int64_t, int64_t, int32_t, int32_t) { return ++sent; });
  ASSERT_TRUE(d.GetModeEventCallback(0));
  // Every channel bound, with a texture and a first frame shown: only the source is missing.
  for (int n = 0; n < 16; ++n) {
    // These assertions keep the case honest: were a channel left unbound, nothing would be sent
    // for that reason and the final zero would prove little.
    ASSERT_TRUE(d.SetPlaybackIntent(0, 4, true, n));
    ASSERT_TRUE(d.IsPlaybackBindingCurrent(0, n));
    d.Slot(0, n).textureId = 2030 + n;
    d.Slot(0, n).position = n;
    d.Slot(0, n).firstFrameRendered = true;
  }
  // The mask 0xffff has one bit for each of the channels 0 to 15 prepared above.
  d.RefreshBoundChannels(0, 0xffff, true);
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace deck_player
