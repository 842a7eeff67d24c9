// The ownership registry, with real devices (their intents are plain
// state) and a stand-in executor that keeps the queued quits until the test runs them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/playback_types.h"
#include "device/qel_device.h"
#include "playback_owner_registry.h"
#include "playback_revision.h"

namespace deck_player {
namespace {

using Binding = PlaybackRetiredBinding;

// Owner ids are accepted once per process: every case takes fresh ones.
std::string FreshOwner(const char* name) {
  static std::atomic<int> counter{0};
  return std::string(name) + "-" + std::to_string(++counter);
}

struct Queued {
  uint64_t key;
  std::function<void()> task;
};

struct Fixture {
  std::vector<Queued> queued;
  std::shared_ptr<PlaybackOwnerRegistry> registry =
      std::make_shared<PlaybackOwnerRegistry>([this](uint64_t key, std::function<void()> task) {
        queued.push_back({key, std::move(task)});
      });

  void RunQueued() {
    auto tasks = std::move(queued);
    queued.clear();
    for (auto& q : tasks) q.task();
  }
  // A start as the front makes it: begin the intent, then record its bindings.
  PlaybackIntentToken Start(int64_t client, const std::shared_ptr<QelDevice>& device, int mode, int64_t revision,
                            uint64_t mask) {
    PlaybackIntentToken token = device->BeginPlaybackIntent(mode, revision, mask, false);
    registry->BindIntent(client, device, token, token.channelMask);
    return token;
  }
};

TEST(OwnerRegistry, OwnersAreAcceptedOnceAndAnEmptyIdNever) {
  Fixture f;
  EXPECT_FALSE(f.registry->ReplaceOwner("").accepted);
  EXPECT_EQ(f.registry->OwnerId(), "");
  EXPECT_TRUE(f.registry->OwnerScopePasses(""));

  const std::string a = FreshOwner("A"), b = FreshOwner("B");
  const uint64_t before = NextPlaybackRevision(0);
  auto first = f.registry->ReplaceOwner(a);
  EXPECT_TRUE(first.accepted);
  EXPECT_TRUE(first.retired.empty());
  EXPECT_GT(f.registry->MinimumRevision(), before);
  EXPECT_TRUE(f.registry->OwnerScopePasses(a));
  EXPECT_FALSE(f.registry->OwnerScopePasses(""));

  EXPECT_TRUE(f.registry->ReplaceOwner(b).accepted);
  const uint64_t minimum = f.registry->MinimumRevision();
  EXPECT_FALSE(f.registry->ReplaceOwner(a).accepted);  // once replaced, never back
  EXPECT_EQ(f.registry->OwnerId(), b);
  EXPECT_EQ(f.registry->MinimumRevision(), minimum);
  EXPECT_TRUE(f.registry->ReplaceOwner(b).accepted);  // the owner may assert itself again
  EXPECT_EQ(f.registry->MinimumRevision(), minimum);

  // Another registry in the same process knows the ids too.
  Fixture other;
  EXPECT_FALSE(other.registry->ReplaceOwner(a).accepted);
  EXPECT_EQ(other.registry->OwnerId(), "");
}

TEST(OwnerRegistry, ANewOwnerRetiresEachBoundChannelWithItsOwnQuit) {
  Fixture f;
  ASSERT_TRUE(f.registry->ReplaceOwner(FreshOwner("A")).accepted);
  auto device = std::make_shared<QelDevice>(5);
  f.Start(5, device, 0, 100, 0b11);

  const std::string b = FreshOwner("B");
  auto result = f.registry->ReplaceOwner(b);
  ASSERT_TRUE(result.accepted);
  EXPECT_EQ(result.retired, (std::vector<Binding>{{5, 0, 0, 100}, {5, 0, 1, 100}}));
  // Stopped on the device at once, one quit per channel under the client's key.
  EXPECT_FALSE(device->QueryPlaybackIntent(0, 0, 100).playing);
  EXPECT_FALSE(device->QueryPlaybackIntent(0, 1, 100).playing);
  ASSERT_EQ(f.queued.size(), 2u);
  EXPECT_EQ(f.queued[0].key, 5u);
  EXPECT_EQ(f.queued[1].key, 5u);

  // Until the quits ran the same owner sees them pending, and nothing is revoked again.
  auto again = f.registry->ReplaceOwner(b);
  EXPECT_TRUE(again.accepted);
  EXPECT_EQ(again.retired.size(), 2u);
  EXPECT_EQ(f.queued.size(), 2u);

  f.RunQueued();
  EXPECT_TRUE(device->QueryPlaybackIntent(0, -1, 0).revision == 100);
  EXPECT_TRUE(device->QueryPlaybackIntent(0, 0, 100).resourcesStopped);
  EXPECT_TRUE(f.registry->ReplaceOwner(b).retired.empty());
}

TEST(OwnerRegistry, AStopOfAllChannelsIsRevokedWithOneQuit) {
  Fixture f;
  auto device = std::make_shared<QelDevice>(7);
  ASSERT_TRUE(device->SetPlaybackIntent(2, 300, true, -1));
  f.registry->RecordStop(7, device, 2, 300, -1);
  auto result = f.registry->ReplaceOwner(FreshOwner("A"));
  EXPECT_EQ(result.retired.size(), 16u);
  ASSERT_EQ(f.queued.size(), 1u);
  f.RunQueued();
  EXPECT_TRUE(device->QueryPlaybackIntent(2, -1, 300).resourcesStopped);
}

// What BindIntent and RecordStop keep, seen through the retired list of the next owner.
struct RecordCase {
  const char* name;
  std::function<void(Fixture&, const std::shared_ptr<QelDevice>&)> record;
  std::vector<Binding> retired;
};

TEST(OwnerRegistry, RecordedBindingsAsTheNextOwnerSeesThem) {
  const std::vector<RecordCase> cases = {
      {"no device, client 0, bad mode, revision 0 or channel 16 record nothing",
       [](Fixture& f, const std::shared_ptr<QelDevice>& d) {
         f.registry->RecordStop(9, nullptr, 0, 10, 0);
         f.registry->RecordStop(0, d, 0, 10, 0);
         f.registry->RecordStop(9, d, 3, 10, 0);
         f.registry->RecordStop(9, d, 0, 0, 0);
         f.registry->RecordStop(9, d, 0, 10, 16);
       },
       {}},
      {"a lower revision for a slot is ignored",
       [](Fixture& f, const std::shared_ptr<QelDevice>& d) {
         f.registry->RecordStop(9, d, 1, 100, 4);
         f.registry->RecordStop(9, d, 1, 90, 4);
       },
       {{9, 1, 4, 100}}},
      {"a newer one replaces it; slots apart by mode and channel stay apart",
       [](Fixture& f, const std::shared_ptr<QelDevice>& d) {
         f.registry->RecordStop(9, d, 1, 100, 4);
         f.registry->RecordStop(9, d, 1, 120, 4);
         f.registry->RecordStop(9, d, 0, 50, 4);
         f.registry->RecordStop(9, d, 1, 60, 3);
       },
       {{9, 0, 4, 50}, {9, 1, 3, 60}, {9, 1, 4, 120}}},
      {"a start binds only the accepted channels of its token",
       [](Fixture& f, const std::shared_ptr<QelDevice>& d) {
         ASSERT_TRUE(d->SetPlaybackIntent(0, 200, false, 2));  // channel 2 stopped at 200
         f.Start(9, d, 0, 200, 0b111);
       },
       {{9, 0, 0, 200}, {9, 0, 1, 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto device = std::make_shared<QelDevice>(9);
    c.record(f, device);
    // Retired entries whose stop the device already confirmed are pruned: keep them playing.
    auto result = f.registry->ReplaceOwner(FreshOwner("owner"));
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.retired, c.retired);
  }
}

TEST(OwnerRegistry, AnEqualRevisionReplacesTheDeviceReference) {
  Fixture f;
  auto first = std::make_shared<QelDevice>(11);
  auto second = std::make_shared<QelDevice>(11);
  f.registry->RecordStop(11, first, 0, 100, 0);
  f.registry->RecordStop(11, second, 0, 100, 0);
  first.reset();  // the slot now holds only the second device, so it is still revoked
  auto result = f.registry->ReplaceOwner(FreshOwner("A"));
  EXPECT_EQ(result.retired, (std::vector<Binding>{{11, 0, 0, 100}}));
  EXPECT_EQ(f.queued.size(), 1u);
}

TEST(OwnerRegistry, RetiredEntriesArePrunedWhenStoppedGoneOrOvertaken) {
  Fixture f;
  auto stopped = std::make_shared<QelDevice>(21);
  auto gone = std::make_shared<QelDevice>(22);
  auto overtaken = std::make_shared<QelDevice>(23);
  auto pending = std::make_shared<QelDevice>(24);
  for (auto& [client, device] : std::vector<std::pair<int64_t, std::shared_ptr<QelDevice>>>{
           {21, stopped}, {22, gone}, {23, overtaken}, {24, pending}})
    f.Start(client, device, 1, 400, 0b1);
  const std::string b = FreshOwner("B");
  ASSERT_EQ(f.registry->ReplaceOwner(b).retired.size(), 4u);

  // The revocation quits are dropped unrun (they hold their devices). Then the stop of client 21
  // is confirmed; client 22's device goes; client 23 starts anew.
  f.queued.clear();
  stopped->QuitPlaybackForIntent(1, 400, 0, -1, false, 0, 0);
  gone.reset();
  f.Start(23, overtaken, 1, 500, 0b1);
  auto result = f.registry->ReplaceOwner(b);
  EXPECT_EQ(result.retired, (std::vector<Binding>{{24, 1, 0, 400}}));
}

// Every camera that comes back has a new client and device, and the old client's slots are never
// bound again: what the registry keeps stays at the devices alive, however many came and went.
TEST(OwnerRegistry, BindingsOfGoneDevicesAreNotKept) {
  Fixture f;
  for (int64_t client = 41; client < 41 + 20; ++client) {
    auto device = std::make_shared<QelDevice>(client);
    f.Start(client, device, 0, 800 + client, 0b11);
    f.registry->RecordStop(client, device, 0, 900 + client, -1);
  }
  auto live = std::make_shared<QelDevice>(99);
  f.Start(99, live, 0, 1000, 0b1);
  EXPECT_EQ(f.registry->Listed(), 1u);
}

TEST(OwnerRegistry, DestroyingTheRegistryStopsEverythingItKnows) {
  Fixture f;
  auto live = std::make_shared<QelDevice>(31);
  auto cloud = std::make_shared<QelDevice>(32);
  f.Start(31, live, 0, 600, 0xffff);   // a whole mode: one quit
  f.Start(32, cloud, 2, 700, 0b1000);  // one channel: one quit
  f.registry.reset();
  std::vector<Queued> quits = std::move(f.queued);
  ASSERT_EQ(quits.size(), 2u);
  EXPECT_EQ(quits[0].key, 31u);
  EXPECT_EQ(quits[1].key, 32u);
  EXPECT_FALSE(live->QueryPlaybackIntent(0, -1, 0).playing);
  EXPECT_FALSE(cloud->QueryPlaybackIntent(2, 3, 0).playing);
  for (auto& q : quits) q.task();
  EXPECT_TRUE(live->QueryPlaybackIntent(0, -1, 600).resourcesStopped);
  EXPECT_TRUE(cloud->QueryPlaybackIntent(2, 3, 700).resourcesStopped);
}

}  // namespace
}  // namespace deck_player
