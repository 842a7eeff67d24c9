// Leases of a client's shared channels, over a stubbed interface version.
#include "app_source.h"
#include "app_source_channel_lease.h"
#include "client/peer_client.h"
#include "source_fixture.h"

#include <gtest/gtest.h>

namespace {

int g_version = 4;
int stubVersion(uint64_t) { return g_version; }

struct Lease : ::testing::Test {
  const uint64_t client = 0x1000;
  int a = 0, b = 0, live = 0, other = 0;  // owners are compared by address only
  fixture::LogCapture log;
  void SetUp() override {
    g_version = 4;
    app_source_channel_set_version_fn(stubVersion);
  }
  void TearDown() override {
    app_source_channel_timeline_release(client, &a);
    app_source_channel_timeline_release(client, &b);
    app_source_channel_live_detach(client, &live);
    for (uint64_t id = 1; id < 10; ++id) app_source_channel_external_release(client, id);
    EXPECT_EQ(app_source_channel_lease_count(), 0);
    app_source_channel_set_version_fn(nullptr);
  }
};

TEST_F(Lease, TwoTimeLinesNeverHoldOneClient) {
  EXPECT_EQ(app_source_channel_timeline_claim(client, &a), 1);
  EXPECT_EQ(log.count("source.rx.claim client:4096 owner:"), 1);
  EXPECT_EQ(app_source_channel_timeline_claim(client, &a), 1);
  EXPECT_EQ(app_source_channel_timeline_claim(client, &b), -1);
  app_source_channel_timeline_release(client, &a);
  EXPECT_EQ(app_source_channel_timeline_claim(client, &b), 1);
}

TEST_F(Lease, ATimeLineClaimMakesTheLiveSourceYield) {
  ASSERT_TRUE(app_source_channel_live_attach(client, &live));
  EXPECT_EQ(app_source_channel_live_must_yield(client, &live), 0);
  EXPECT_EQ(app_source_channel_live_must_yield(client, &other), 1);
  EXPECT_EQ(app_source_channel_timeline_claim(client, &a), 0);
  EXPECT_EQ(app_source_channel_live_must_yield(client, &live), 1);
  // While the claim is pending the live source cannot attach again, and a second time line is
  // refused.
  app_source_channel_live_detach(client, &live);
  EXPECT_FALSE(app_source_channel_live_attach(client, &live));
  EXPECT_EQ(app_source_channel_timeline_claim(client, &b), -1);
  EXPECT_EQ(app_source_channel_timeline_claim(client, &a), 1);
  EXPECT_FALSE(app_source_channel_live_attach(client, &live));
  app_source_channel_timeline_release(client, &a);
  EXPECT_TRUE(app_source_channel_live_attach(client, &live));
}

TEST_F(Lease, OutsideClaimsByRequestId) {
  EXPECT_EQ(app_source_channel_external_claim(client, 5), 1);
  EXPECT_EQ(app_source_channel_external_claim(client, 7), 1);
  EXPECT_EQ(app_source_channel_external_claim(client, 6), -1);
  EXPECT_TRUE(app_source_channel_external_granted(client, 7));
  EXPECT_FALSE(app_source_channel_external_granted(client, 5));
  EXPECT_FALSE(app_source_channel_live_attach(client, &live));
  app_source_channel_external_release(client, 5);  // not current: nothing
  EXPECT_FALSE(app_source_channel_live_attach(client, &live));
  app_source_channel_external_release(client, 7);
  EXPECT_EQ(app_source_channel_lease_count(), 0);
  EXPECT_TRUE(app_source_channel_live_attach(client, &live));
  // A claim while the live source reads: wait, and the live source is asked to yield.
  EXPECT_EQ(app_source_channel_external_claim(client, 8), 0);
  EXPECT_EQ(app_source_channel_live_must_yield(client, &live), 1);
  EXPECT_FALSE(app_source_channel_external_granted(client, 8));
  app_source_channel_live_detach(client, &live);
  EXPECT_TRUE(app_source_channel_external_granted(client, 8));
}

TEST_F(Lease, OutsideIdSavedByATimeLineGrant) {
  EXPECT_EQ(app_source_channel_external_claim(client, 3), 1);
  EXPECT_EQ(app_source_channel_timeline_claim(client, &a), 1);
  app_source_channel_external_release(client, 3);
  // The saved id still counts as granted while the time line holds the client.
  EXPECT_TRUE(app_source_channel_external_granted(client, 3));
  EXPECT_EQ(app_source_channel_external_claim(client, 3), 1);
  app_source_channel_timeline_release(client, &a);
  EXPECT_FALSE(app_source_channel_external_granted(client, 3));
}

TEST_F(Lease, VersionThreeAndMissingInterfaces) {
  g_version = 3;
  EXPECT_EQ(app_source_channel_external_claim(client, 1), 1);
  EXPECT_TRUE(app_source_channel_external_granted(client, 1));
  EXPECT_EQ(app_source_channel_timeline_claim(client, &a), 1);
  EXPECT_EQ(app_source_channel_lease_count(), 0);
  g_version = -1;
  EXPECT_EQ(app_source_channel_external_claim(client, 2), -1);
  EXPECT_FALSE(app_source_channel_external_granted(client, 2));
  EXPECT_EQ(app_source_channel_timeline_claim(client, &a), -1);
  EXPECT_EQ(app_source_channel_timeline_claim(0, &a), -1);
  EXPECT_FALSE(app_source_channel_live_attach(0, &live));
  EXPECT_EQ(app_source_channel_live_must_yield(client, &live), 1);  // no entry
  EXPECT_EQ(app_source_channel_lease_count(), 0);
}

}  // namespace

// Without a stub: the interface version comes from the client, found among the live clients. A
// handle never made, or one whose client was destroyed, is refused and leaves nothing behind; so
// is every source that would read the client's channels through it.
TEST(LiveClients, HandlesOfNoLiveClientAreRefusedByClaimsAndSources) {
  PeerClient *made = client_create("DECK-0000001-TST", nullptr);
  ASSERT_NE(made, nullptr);
  const uint64_t destroyed = uint64_t(reinterpret_cast<uintptr_t>(made));
  client_retain(made);  // a holder still keeping the record of the destroyed client
  client_retire(made);
  int notAClient = 0;
  const uint64_t neverMade = uint64_t(reinterpret_cast<uintptr_t>(&notAClient));
  for (uint64_t handle : {neverMade, destroyed, uint64_t{0x1234}}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(app_source_channel_external_claim(handle, 7), -1);
    EXPECT_FALSE(app_source_channel_external_granted(handle, 7));
    EXPECT_EQ(app_source_channel_timeline_claim(handle, &notAClient), -1);
    uint64_t client = handle, size = 100;
    int check = 1;
    void *args[] = {&client, &size, &check};
    for (int kind : {APP_SOURCE_KIND_LIVE, APP_SOURCE_KIND_CARD, APP_SOURCE_KIND_TIME_LINE})
      EXPECT_EQ(app_source_create(kind, args, 3, nullptr), nullptr) << kind;
  }
  EXPECT_EQ(app_source_channel_lease_count(), 0);
  EXPECT_EQ(client_reference_count(made), 2);  // no source took a reference
  client_release_for_traffic(made);
  client_release_for_traffic(made);
}
