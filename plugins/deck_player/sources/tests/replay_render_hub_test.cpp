// The replay render hub on its own: producer threads, a drainer standing in for the compositor,
// blocks and close; and the session ledger's commit rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "replay_render_hub.h"
#include "replay_render_ledger.h"

namespace deck_player {
namespace {

using Packet = ReplayRenderHubFramePacket;
using Result = ReplayRenderHubSubmitResult;
constexpr auto kDeadline = std::chrono::seconds(20);

Packet Frame(int mode, int channel, uint64_t generation, uint64_t sequence, bool display = true,
             uint64_t operationId = 7) {
  Packet p;
  p.mode = mode;
  p.channel = channel;
  p.frameType = sequence == 1 ? 0 : 1;
  p.generation = generation;
  p.operationId = operationId;
  p.sequence = sequence;
  p.time = 1000 + sequence;
  p.keyFrame = sequence == 1;
  p.display = display;
  p.payload = std::make_shared<std::vector<uint8_t>>(16, uint8_t(sequence));
  return p;
}

// A gate a render callable waits at until the test opens it; `entered` tells the test it is there.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// What the callables of a track saw.
struct Recorder {
  std::mutex mutex;
  std::vector<uint64_t> rendered;                        // sequences given to render
  std::vector<Packet> presented;                         // packets given to present (fields only)
  std::vector<std::pair<uint64_t, Result>> completions;  // sequence, result
  std::vector<std::thread::id> presentThreads;
  int generationChecks = 0;
  int32_t renderAnswer = 0;
  uint64_t currentGeneration = 0;          // 0: every generation passes
  Gate* gate = nullptr;                    // renders wait here when set
  std::atomic<bool> pictureReached{true};  // what the ready callable answers
  int readyChecks = 0;

  Result Submit(ReplayRenderHub& hub, Packet p, bool compositorDrains = true) {
    return hub.Submit(
        std::move(p),
        [this](const Packet& packet) {
          if (gate) gate->Arrive();
          std::lock_guard lock(mutex);
          EXPECT_TRUE(packet.payload) << "a render gets the payload";
          rendered.push_back(packet.sequence);
          return renderAnswer;
        },
        [] { return true; },
        [this](const Packet& packet) {
          std::lock_guard lock(mutex);
          Packet copy = packet;
          copy.alive = nullptr;
          copy.present = nullptr;
          copy.generationCheck = nullptr;
          copy.completion = nullptr;
          presented.push_back(copy);
          presentThreads.push_back(std::this_thread::get_id());
          return uint64_t(500 + packet.sequence);
        },
        [this](uint64_t generation) {
          std::lock_guard lock(mutex);
          ++generationChecks;
          return currentGeneration == 0 || generation == currentGeneration;
        },
        [this](const Packet& packet, const Result& r) {
          std::lock_guard lock(mutex);
          completions.emplace_back(packet.sequence, r);
        },
        compositorDrains,
        [this](const Packet&) {
          std::lock_guard lock(mutex);
          ++readyChecks;
          return pictureReached.load();
        });
  }
  size_t Presents() {
    std::lock_guard lock(mutex);
    return presented.size();
  }
};

TEST(ReplayRenderHub, FramesRenderedBeforeADrainGiveOnePresentOfTheNewest) {
  ReplayRenderHub hub;
  Recorder r;
  Result first = r.Submit(hub, Frame(1, 3, 4, 1));
  Result second = r.Submit(hub, Frame(1, 3, 4, 2));
  for (const Result& s : {first, second}) {
    EXPECT_TRUE(s.rendered);
    EXPECT_EQ(s.renderResult, 0);
    EXPECT_FALSE(s.dropped);
    EXPECT_FALSE(s.presented);
    EXPECT_FALSE(s.fromDrain);
  }
  Result drained = hub.DrainOne();
  EXPECT_TRUE(drained.presented);
  EXPECT_TRUE(drained.fromDrain);
  EXPECT_TRUE(drained.hasSurfaceVersion);
  EXPECT_EQ(drained.surfaceVersion, 502u);
  EXPECT_EQ(drained.renderResult, 0);
  ASSERT_EQ(r.presented.size(), 1u);
  EXPECT_EQ(r.presented[0].sequence, 2u);
  EXPECT_EQ(r.presented[0].generation, 4u);
  EXPECT_EQ(r.presented[0].time, 1002u);
  EXPECT_FALSE(r.presented[0].payload) << "present packets carry no payload";
  EXPECT_TRUE(hub.DrainOne().queueEmpty);
  // Two submit completions, then the present's.
  ASSERT_EQ(r.completions.size(), 3u);
  EXPECT_FALSE(r.completions[0].second.fromDrain);
  EXPECT_TRUE(r.completions[2].second.fromDrain);
  EXPECT_EQ(r.completions[2].first, 2u);
  EXPECT_EQ(r.rendered, (std::vector<uint64_t>{1, 2}));
}

// A present whose picture has not reached what it draws waits in the queue, is replaced there by
// a newer frame, and is presented (the newest) by the first drain after the picture came.
TEST(ReplayRenderHub, APresentWaitsUntilItsPictureIsReady) {
  ReplayRenderHub hub;
  Recorder r;
  r.pictureReached = false;
  r.Submit(hub, Frame(1, 0, 3, 1));
  Result waiting = hub.DrainOne();
  EXPECT_TRUE(waiting.deferred);
  EXPECT_FALSE(waiting.presented);
  EXPECT_FALSE(waiting.dropped);
  EXPECT_EQ(r.Presents(), 0u);
  EXPECT_EQ(r.completions.size(), 1u) << "only the submit's completion";
  r.Submit(hub, Frame(1, 0, 3, 2));
  EXPECT_TRUE(hub.DrainOne().deferred);
  r.pictureReached = true;
  Result shown = hub.DrainOne();
  EXPECT_TRUE(shown.presented);
  ASSERT_EQ(r.Presents(), 1u);
  EXPECT_EQ(r.presented[0].sequence, 2u);
  EXPECT_TRUE(hub.DrainOne().queueEmpty);
  EXPECT_EQ(r.readyChecks, 3);
}

TEST(ReplayRenderHub, TracksQueueApartAndOlderPresentsNeverReplaceNewerOnes) {
  ReplayRenderHub hub;
  Recorder a, b;
  a.Submit(hub, Frame(1, 0, 2, 1));
  b.Submit(hub, Frame(2, 0, 9, 1));
  EXPECT_TRUE(hub.DrainOne().presented);
  EXPECT_TRUE(hub.DrainOne().presented);
  EXPECT_TRUE(hub.DrainOne().queueEmpty);
  EXPECT_EQ(a.Presents(), 1u);
  EXPECT_EQ(b.Presents(), 1u);

  // A frame that does not show queues nothing; the queued present of a shown frame then finds
  // a last rendered frame that is not to be shown and is dropped.
  a.Submit(hub, Frame(1, 0, 2, 2));
  a.Submit(hub, Frame(1, 0, 2, 3, /*display=*/false));
  Result r = hub.DrainOne();
  EXPECT_TRUE(r.dropped);
  EXPECT_FALSE(r.presented);
  EXPECT_TRUE(hub.DrainOne().queueEmpty);
}

TEST(ReplayRenderHub, ANegativeRenderQueuesNothingAndKeepsTheLastRenderedFrame) {
  ReplayRenderHub hub;
  Recorder r;
  r.Submit(hub, Frame(1, 0, 1, 1));
  r.renderAnswer = -6;
  Result failed = r.Submit(hub, Frame(1, 0, 1, 2));
  EXPECT_TRUE(failed.rendered);
  EXPECT_EQ(failed.renderResult, -6);
  Result drained = hub.DrainOne();
  ASSERT_TRUE(drained.presented);
  ASSERT_EQ(r.presented.size(), 1u);
  EXPECT_EQ(r.presented[0].sequence, 1u);
  EXPECT_TRUE(hub.DrainOne().queueEmpty);

  // Alone, a failed frame queues nothing at all.
  ReplayRenderHub other;
  Recorder o;
  o.renderAnswer = -3;
  EXPECT_EQ(o.Submit(other, Frame(1, 0, 1, 1)).renderResult, -3);
  EXPECT_TRUE(other.DrainOne().queueEmpty);
  EXPECT_TRUE(o.presented.empty());
}

TEST(ReplayRenderHub, GenerationChecksDropFramesOfAnOlderStart) {
  ReplayRenderHub hub;
  Recorder r;
  r.currentGeneration = 5;
  Result stale = r.Submit(hub, Frame(1, 0, 4, 1));
  EXPECT_TRUE(stale.dropped);
  EXPECT_FALSE(stale.rendered);
  EXPECT_TRUE(r.rendered.empty());
  // Generation 0 is not checked.
  EXPECT_TRUE(r.Submit(hub, Frame(1, 0, 0, 2, /*display=*/false)).rendered);
  EXPECT_EQ(r.generationChecks, 1);
  // Queued at generation 5, the start moves on before the drain: the present is dropped.
  EXPECT_TRUE(r.Submit(hub, Frame(1, 1, 5, 3)).rendered);
  r.currentGeneration = 6;
  Result drained = hub.DrainOne();
  EXPECT_TRUE(drained.dropped);
  EXPECT_FALSE(drained.presented);
  EXPECT_TRUE(r.presented.empty());
  // No render callable: dropped, nothing called.
  const int checks = r.generationChecks;
  Result none = hub.Submit(
      Frame(1, 0, 6, 4), nullptr, [] { return true; }, nullptr, [&](uint64_t) { return ++r.generationChecks > 0; },
      nullptr, true);
  EXPECT_TRUE(none.dropped);
  EXPECT_EQ(r.generationChecks, checks);
}

TEST(ReplayRenderHub, BlockedModesAcceptOnlyANewerGeneration) {
  ReplayRenderHub hub;
  Recorder r, cloud;
  r.Submit(hub, Frame(1, 0, 2, 1));
  r.Submit(hub, Frame(1, 1, 2, 1));
  cloud.Submit(hub, Frame(2, 0, 2, 1));
  hub.Block(1, -1, false);  // drops the mode's queued presents, not the cloud mode's
  Result drained = hub.DrainOne();
  EXPECT_TRUE(drained.presented);
  EXPECT_TRUE(hub.DrainOne().queueEmpty);
  EXPECT_TRUE(r.presented.empty());
  EXPECT_EQ(cloud.Presents(), 1u);

  struct Case {
    int channel;
    uint64_t generation;
    bool dropped;
  };
  for (const Case& c : {Case{0, 2, true}, Case{1, 0, true}, Case{3, 1, true}, Case{0, 3, false}, Case{1, 0, false},
                        Case{1, 2, false}}) {
    Result s = r.Submit(hub, Frame(1, c.channel, c.generation, 10));
    EXPECT_EQ(s.dropped, c.dropped) << c.channel << " " << c.generation;
    EXPECT_EQ(s.rendered, !c.dropped) << c.channel << " " << c.generation;
  }

  // A single channel kept blocked: its own newer frames wait for Unblock; the others go on.
  hub.Block(1, 4, true);
  EXPECT_TRUE(r.Submit(hub, Frame(1, 4, 8, 1)).dropped);
  EXPECT_TRUE(r.Submit(hub, Frame(1, 5, 8, 1)).rendered);
  hub.Unblock(1, 4);
  hub.Unblock(1, 4);  // not below zero
  EXPECT_TRUE(r.Submit(hub, Frame(1, 4, 8, 2)).rendered);
  EXPECT_TRUE(r.Submit(hub, Frame(1, 4, 0, 3)).rendered);  // the flag is cleared

  // A kept mode block refuses even newer generations until Unblock.
  hub.Block(2, -1, true);
  EXPECT_TRUE(cloud.Submit(hub, Frame(2, 0, 50, 2)).dropped);
  hub.Unblock(2, -1);
  EXPECT_TRUE(cloud.Submit(hub, Frame(2, 0, 2, 3)).dropped) << "the floor was raised";
  EXPECT_TRUE(cloud.Submit(hub, Frame(2, 0, 3, 4)).rendered);
}

TEST(ReplayRenderHub, BlockReturnsOnlyAfterTheRunningRenderAndItsCompletion) {
  ReplayRenderHub hub;
  Gate gate;
  Recorder slow;
  slow.gate = &gate;
  std::thread producer([&] { slow.Submit(hub, Frame(1, 2, 3, 1)); });
  ASSERT_TRUE(gate.WaitEntered());

  std::atomic<bool> completedAtReturn{false};
  std::atomic<bool> returned{false};
  std::thread blocker([&] {
    hub.Block(1, -1, true);
    std::lock_guard lock(slow.mutex);
    completedAtReturn = !slow.completions.empty();
    returned = true;
  });
  // The block is in place once another channel of the mode is refused.
  Recorder probe;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!probe.Submit(hub, Frame(1, 9, 0, 1)).dropped && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  gate.Open();
  blocker.join();
  producer.join();
  EXPECT_TRUE(completedAtReturn.load());
  EXPECT_TRUE(hub.DrainOne().queueEmpty) << "the blocked track's present is not queued";
  hub.Unblock(1, -1);
}

TEST(ReplayRenderHub, ADrainThatFindsTheTrackBusyPutsThePacketBack) {
  ReplayRenderHub hub;
  Recorder r;
  r.Submit(hub, Frame(1, 0, 1, 1));
  Gate gate;
  r.gate = &gate;
  std::thread producer([&] { r.Submit(hub, Frame(1, 0, 1, 2)); });
  ASSERT_TRUE(gate.WaitEntered());
  Result busy = hub.DrainOne();
  EXPECT_FALSE(busy.presented);
  EXPECT_FALSE(busy.dropped);
  EXPECT_FALSE(busy.queueEmpty);
  EXPECT_TRUE(r.presented.empty());
  gate.Open();
  producer.join();
  Result later = hub.DrainOne();
  ASSERT_TRUE(later.presented);
  ASSERT_EQ(r.presented.size(), 1u);
  EXPECT_EQ(r.presented[0].sequence, 2u);
  EXPECT_TRUE(hub.DrainOne().queueEmpty);
}

TEST(ReplayRenderHub, CloseWaitsForARunningSubmitAndThenRefusesEverything) {
  ReplayRenderHub hub;
  Gate gate;
  Recorder slow;
  slow.gate = &gate;
  std::thread producer([&] { slow.Submit(hub, Frame(1, 0, 1, 1)); });
  ASSERT_TRUE(gate.WaitEntered());
  std::atomic<bool> completedAtReturn{false};
  std::thread closer([&] {
    hub.Close();
    std::lock_guard lock(slow.mutex);
    completedAtReturn = !slow.completions.empty();
  });
  // Closing has begun once drains are refused.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    if (!hub.TryEnterDrain()) break;
    hub.LeaveDrain();
    std::this_thread::yield();
  }
  gate.Open();
  closer.join();
  producer.join();
  EXPECT_TRUE(completedAtReturn.load());

  int calls = 0;
  Result late = hub.Submit(
      Frame(1, 0, 2, 2), [&](const Packet&) { return ++calls; }, [&] { return ++calls > 0; },
      [&](const Packet&) { return uint64_t(++calls); }, [&](uint64_t) { return ++calls > 0; },
      [&](const Packet&, const Result&) { ++calls; }, false);
  EXPECT_TRUE(late.dropped);
  EXPECT_FALSE(late.rendered);
  EXPECT_EQ(calls, 0);
  Result drained = hub.DrainOne();
  EXPECT_EQ(drained.renderResult, -1);
  EXPECT_TRUE(drained.queueEmpty);
  EXPECT_FALSE(hub.TryEnterDrain());
}

TEST(ReplayRenderHub, AnUndrainedHubPresentsOnTheProducersThread) {
  ReplayRenderHub hub;
  Recorder r;
  Result shown;
  std::thread::id producerId;
  std::thread producer([&] {
    producerId = std::this_thread::get_id();
    shown = r.Submit(hub, Frame(1, 0, 1, 1), /*compositorDrains=*/false);
  });
  producer.join();
  EXPECT_TRUE(shown.rendered);
  EXPECT_TRUE(shown.presented);
  EXPECT_TRUE(shown.hasSurfaceVersion);
  EXPECT_EQ(shown.surfaceVersion, 501u);
  ASSERT_EQ(r.presentThreads.size(), 1u);
  EXPECT_EQ(r.presentThreads[0], producerId);

  Result hidden = r.Submit(hub, Frame(1, 0, 1, 2, /*display=*/false), false);
  EXPECT_TRUE(hidden.rendered);
  EXPECT_FALSE(hidden.presented);
  EXPECT_EQ(r.Presents(), 1u);
  EXPECT_TRUE(hub.DrainOne().queueEmpty);
}

// Producers on several tracks, a drainer and blocks at once. Per track at most one render or
// present runs at a time, presents never go back, and after a channel's block returns nothing of
// the generations it had rendered before the block reaches it again.
TEST(ReplayRenderHub, ProducersDrainsAndBlocksTogether) {
  ReplayRenderHub hub;
  constexpr int kTracks = 4;
  constexpr int kFrames = 400;
  struct TrackLog {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::mutex mutex;
    uint64_t highestRendered = 0;
    uint64_t lastGeneration = 0, lastSequence = 0;
    int regressions = 0;
    uint64_t floor = 0;  // generations up to here are closed to the track for good
    int afterBlock = 0;
    int presents = 0;
  };
  TrackLog logs[kTracks];
  std::atomic<uint64_t> generation{1};
  std::atomic<bool> producing{true};

  auto enter = [](TrackLog& t) {
    if (t.inside.fetch_add(1) != 0) t.overlaps.fetch_add(1);
  };
  std::vector<std::thread> producers;
  for (int c = 0; c < kTracks; ++c) {
    producers.emplace_back([&, c] {
      TrackLog& t = logs[c];
      for (int i = 1; i <= kFrames; ++i) {
        hub.Submit(
            Frame(1, c, generation.load(), uint64_t(i), i % 5 != 0),
            [&](const Packet& packet) {
              enter(t);
              {
                std::lock_guard lock(t.mutex);
                if (packet.generation <= t.floor) ++t.afterBlock;
                t.highestRendered = std::max(t.highestRendered, packet.generation);
              }
              t.inside.fetch_sub(1);
              return 0;
            },
            [] { return true; },
            [&](const Packet& packet) {
              enter(t);
              {
                std::lock_guard lock(t.mutex);
                if (packet.generation < t.lastGeneration ||
                    (packet.generation == t.lastGeneration && packet.sequence < t.lastSequence))
                  ++t.regressions;
                if (packet.generation <= t.floor) ++t.afterBlock;
                t.lastGeneration = packet.generation;
                t.lastSequence = packet.sequence;
                ++t.presents;
              }
              t.inside.fetch_sub(1);
              return packet.sequence;
            },
            nullptr, nullptr, true);
      }
    });
  }
  std::thread drainer([&] {
    while (producing.load()) {
      if (!hub.TryEnterDrain()) break;
      for (int i = 0; i < 8; ++i)
        if (hub.RenderNextPending().queueEmpty) break;
      hub.LeaveDrain();
      std::this_thread::yield();
    }
  });
  std::thread blocker([&] {
    for (int round = 0; round < 40; ++round) {
      if (round % 4 == 3) {
        hub.Block(1, -1, true);
        hub.Unblock(1, -1);
      } else if (round % 2) {
        hub.Block(1, -1, false);
      } else {
        // What the track rendered before the block began is closed to it once the block returns.
        const int channel = (round / 2) % kTracks;
        uint64_t before;
        {
          std::lock_guard lock(logs[channel].mutex);
          before = logs[channel].highestRendered;
        }
        hub.Block(1, channel, false);
        std::lock_guard lock(logs[channel].mutex);
        logs[channel].floor = before;
      }
      generation.fetch_add(1);
      std::this_thread::yield();
    }
  });
  blocker.join();
  for (auto& p : producers) p.join();
  producing = false;
  drainer.join();
  hub.Close();
  for (int c = 0; c < kTracks; ++c) {
    EXPECT_EQ(logs[c].overlaps.load(), 0) << c;
    EXPECT_EQ(logs[c].regressions, 0) << c;
    EXPECT_EQ(logs[c].afterBlock, 0) << c;
  }
}

TEST(ReplayRenderLedger, CommitRules) {
  // Each row acts on one fresh ledger track after the rows before it.
  struct Row {
    const char* what;
    bool present;  // CommitPresent, else CommitRender
    uint64_t generation, operation, sequence;
    uint64_t expected;  // committed sequence, or 1/0 for a present
  };
  const Row rows[] = {
      {"present before any render", true, 1, 1, 1, 0},
      {"first render", false, 1, 1, 3, 3},
      {"same render again", false, 1, 1, 3, 3},
      {"same sequence, other operation", false, 1, 2, 3, 0},
      {"same sequence, other generation", false, 2, 1, 3, 0},
      {"older sequence", false, 1, 1, 2, 0},
      {"present of the render", true, 1, 1, 3, 1},
      {"present past the render", true, 1, 1, 4, 0},
      {"present going back", true, 1, 1, 2, 0},
      {"present repeated", true, 1, 1, 3, 1},
      {"present of sequence 0", true, 1, 1, 0, 0},
      {"present of another operation", true, 1, 9, 3, 0},
      {"sequence 0 takes the counter's next", false, 1, 1, 0, 4},
      {"newer generation", false, 3, 1, 10, 10},
      {"older generation, newer sequence", false, 2, 1, 11, 0},
      {"generation 0 is not compared", false, 0, 1, 11, 11},
      {"present of a render that was replaced", true, 3, 1, 10, 0},
      {"present of the new render", true, 0, 1, 5, 1},
  };
  ReplayRenderLedger ledger;
  for (const Row& row : rows) {
    if (row.present)
      EXPECT_EQ(ledger.CommitPresent(1, 2, row.sequence, row.generation, row.operation), row.expected == 1) << row.what;
    else
      EXPECT_EQ(ledger.CommitRender(1, 2, row.generation, row.operation, row.sequence), row.expected) << row.what;
  }
  // The counter follows committed renders; tracks and modes are apart; ClearMode forgets a mode.
  EXPECT_EQ(ledger.NextSequence(1, 2), 12u);
  EXPECT_EQ(ledger.NextSequence(1, 3), 1u);
  EXPECT_EQ(ledger.NextSequence(2, 2), 1u);
  ledger.ClearMode(1);
  EXPECT_EQ(ledger.NextSequence(1, 2), 1u);
  EXPECT_EQ(ledger.NextSequence(2, 2), 2u);
  EXPECT_FALSE(ledger.CommitPresent(1, 2, 1, 0, 1));
}

}  // namespace
}  // namespace deck_player
