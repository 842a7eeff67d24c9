// Traffic snapshots, the blocked-id table, the policy close and the qualification probe over the
// scripted backend table.
#include "client/client_connect.h"
#include "client/client_internal.h"
#include "client/client_io.h"
#include "client/client_policy.h"
#include "client/client_traffic.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

constexpr uint64_t kRefusedInfo = uint32_t(CLIENT_REFUSED_BY_POLICY);  // version 0 in the high half

// Detached workers finish on their own; the test polls for their visible effect.
bool eventually(const std::function<bool()> &done) {
  // The limit matters only on failure. The condition is tested before the clock, so one that
  // already holds returns without a sleep.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Detached workers may still log after a case ends: the capture lives for the whole process.
LogCapture &sharedLog() {
  // Never deleted: the destructor would unhook the log callback and free the lines while a worker
  // might still be writing one.
  static LogCapture *capture = new LogCapture;
  return *capture;
}

// Workers change these flags while the test polls them, so a plain read would be a data race.
int32_t loaded(const int32_t &flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }
uint8_t loaded(const uint8_t &flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }

// Each test starts with one unconnected client and an empty block list. The fake backend is a
// member and thus outlives TearDown, which waits for the workers that may still call into it.
struct Policy : ::testing::Test {
  LogCapture &log = sharedLog();
  FakeBackend fake;
  PeerClient *client = nullptr;

  void SetUp() override {
    loadTestSettings();
    // The log and the block list belong to the whole process, so what an earlier test left there
    // would spoil counts and refusals.
    log.clear();
    client_clear_connect_blocked();
    client = client_create("ABCD-1234567-XYZ", nullptr);
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    // A worker may still be using the client and the fake. On a time-out the assertion leaves
    // TearDown here, so the client is not released under a running worker.
    ASSERT_TRUE(eventually(
        [&] { return loaded(client->policy_close_pending) == 0 && loaded(client->probe_disconnect_pending) == 0; }));
    // The session exists only in the fields set by attach(), so it is marked as gone before the
    // reference is given back.
    __atomic_store_n(&client->connect_state, 0, __ATOMIC_RELEASE);
    client_release_for_traffic(client);
    client_clear_connect_blocked();
  }
  // Sets up the second session directly, without a connect. Together with attach() the client then
  // has two sessions to close, 77 and the one given here.
  void openProbeSession(int64_t session) {
    client->did2_iface = &FakeBackend::table;
    client->probe_session = session;
    client->probe_session_open = 1;
  }
};

// Needs no client and so no fixture, which is why it clears the table itself at the start and at
// the end.
TEST(BlockedIds, TableRules) {
  client_clear_connect_blocked();
  std::string id63(63, 'a'), id64(64, 'a');
  EXPECT_TRUE(client_set_connect_blocked(id63.c_str(), true));
  EXPECT_FALSE(client_set_connect_blocked(id64.c_str(), true));
  EXPECT_FALSE(client_set_connect_blocked(nullptr, true));
  EXPECT_FALSE(client_set_connect_blocked("", true));
  EXPECT_TRUE(client_set_connect_blocked(id63.c_str(), true));  // listed once
  EXPECT_EQ(client_connect_blocked_count(), 1);
  EXPECT_FALSE(client_is_connect_blocked(id64.c_str()));
  EXPECT_FALSE(client_is_connect_blocked(""));
  EXPECT_FALSE(client_is_connect_blocked(nullptr));

  client_clear_connect_blocked();
  for (const char *id : {"ONE", "TWO", "THREE"}) ASSERT_TRUE(client_set_connect_blocked(id, true));
  EXPECT_TRUE(client_set_connect_blocked("ONE", false));
  // Removing an id that is not listed succeeds and changes nothing: of three ids only "ONE" has
  // gone.
  EXPECT_TRUE(client_set_connect_blocked("ABSENT", false));
  EXPECT_EQ(client_connect_blocked_count(), 2);
  // The first entry was removed, and the two listed after it must still be found.
  EXPECT_FALSE(client_is_connect_blocked("ONE"));
  EXPECT_TRUE(client_is_connect_blocked("TWO"));
  EXPECT_TRUE(client_is_connect_blocked("THREE"));

  client_clear_connect_blocked();
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(client_set_connect_blocked(("ID-" + std::to_string(i)).c_str(), true));
  // The table holds 512 ids and the 513th is refused. Listing "ID-17" again still succeeds in a
  // full table because it needs no new entry.
  EXPECT_FALSE(client_set_connect_blocked("ID-512", true));
  EXPECT_TRUE(client_set_connect_blocked("ID-17", true));
  EXPECT_EQ(client_connect_blocked_count(), 512);
  client_clear_connect_blocked();
  EXPECT_EQ(client_connect_blocked_count(), 0);
  EXPECT_FALSE(client_is_connect_blocked("ID-17"));
}

TEST_F(Policy, TrafficSnapshotsPerChannel) {
  fake.attach(client);
  ASSERT_EQ(client_write(client, 2, std::string(10, 'x').data(), 10, 100), 10);
  // Starting from 9 shows that a zero was really written and is not just left over.
  uint64_t sent = 9, received = 9;
  ASSERT_TRUE(client_get_traffic_bytes(client, &sent, &received));
  EXPECT_EQ(sent, 0u);  // counting is off at creation

  ASSERT_TRUE(client_set_traffic_accounting(client, true));
  // The counts to follow: 100 bytes sent on channel 2, and 50 sent and 30 received on channel 3.
  ASSERT_EQ(client_write(client, 2, std::string(100, 'x').data(), 100, 100), 100);
  ASSERT_EQ(client_write(client, 3, std::string(50, 'y').data(), 50, 100), 50);
  fake.readable = {std::string(30, 'z')};
  char buffer[30];
  int got = 0;
  ASSERT_EQ(client_read(client, 3, buffer, 30, 100, &got), 30);

  ASSERT_TRUE(client_peek_traffic_snapshot_channel(client, 2, &sent, &received));
  EXPECT_EQ(sent, 100u);
  EXPECT_EQ(received, 0u);
  ASSERT_TRUE(client_take_traffic_snapshot_channel(client, 2, &sent, &received));
  EXPECT_EQ(sent, 100u);
  ASSERT_TRUE(client_peek_traffic_snapshot(client, &sent, &received));
  // Taking channel 2 removed its 100 bytes from the total as well, which leaves the 50 and 30 of
  // channel 3.
  EXPECT_EQ(sent, 50u);
  EXPECT_EQ(received, 30u);
  ASSERT_TRUE(client_peek_traffic_snapshot_channel(client, 2, &sent, &received));
  EXPECT_EQ(sent, 0u);

  sent = received = 9;
  // Refused calls set both outputs to zero too, so a caller that ignores the result does not read
  // stale numbers.
  EXPECT_FALSE(client_peek_traffic_snapshot_channel(client, 7, &sent, &received));
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(received, 0u);
  EXPECT_FALSE(client_take_traffic_snapshot_channel(client, -1, &sent, &received));
  EXPECT_FALSE(client_get_traffic_bytes(client, nullptr, &received));

  // Never waits for counters another thread holds.
  pthread_mutex_lock(&client->traffic_lock);
  sent = 9;
  // This same thread holds the lock, so a call that waited for it would hang the test instead of
  // answering false.
  EXPECT_FALSE(client_get_traffic_bytes(client, &sent, &received));
  EXPECT_EQ(sent, 0u);
  EXPECT_FALSE(client_reset_traffic_bytes(client));
  pthread_mutex_unlock(&client->traffic_lock);

  // The reset refused under the lock cleared nothing: the 50 and 30 bytes are still there to be
  // taken.
  ASSERT_TRUE(client_take_traffic_snapshot(client, &sent, &received));
  EXPECT_EQ(sent, 50u);
  EXPECT_EQ(received, 30u);
  ASSERT_TRUE(client_peek_traffic_snapshot_channel(client, 3, &sent, &received));
  EXPECT_EQ(sent + received, 0u);
  ASSERT_EQ(client_write(client, 3, "abc", 3, 100), 3);
  EXPECT_TRUE(client_reset_traffic_bytes(client));
  ASSERT_TRUE(client_get_traffic_bytes(client, &sent, &received));
  EXPECT_EQ(sent, 0u);

  EXPECT_EQ(client_traffic_connection_state(client), 1);
  client->connect_state = 0;
  EXPECT_EQ(client_traffic_connection_state(client), 0);
}

// The handle points at a real object that is not a client, so these calls have to recognise it by
// address. The connection state separates unknown (-1) from disconnected (0), whereas an error
// info of 0 also stands for no error.
TEST_F(Policy, UnknownHandlesGetTheUnknownAnswers) {
  PeerClient *unknown = reinterpret_cast<PeerClient *>(&fake);  // never a client
  uint64_t sent = 9, received = 9;
  EXPECT_FALSE(client_set_traffic_accounting(unknown, true));
  EXPECT_FALSE(client_get_traffic_bytes(unknown, &sent, &received));
  EXPECT_EQ(sent, 0u);
  EXPECT_FALSE(client_reset_traffic_bytes(unknown));
  EXPECT_EQ(client_traffic_connection_state(unknown), -1);
  EXPECT_EQ(client_get_last_connect_error_info(unknown), 0u);
  EXPECT_FALSE(client_enforce_connect_block(unknown));
  EXPECT_FALSE(client_enforce_connect_block_async(unknown));
  EXPECT_FALSE(client_enable_qualification_probe(unknown, 5));
  EXPECT_FALSE(client_disconnect_qualification_probe_async(unknown));
  EXPECT_FALSE(client_enforce_connect_block(nullptr));
}

TEST_F(Policy, CloseWithoutSessionsOnlyLogs) {
  // Having nothing to close counts as success; false is left for unknown clients and for closes
  // that failed.
  EXPECT_TRUE(client_enforce_connect_block(client));
  EXPECT_EQ(log.count("policy close no active session blocked:0"), 1);
  EXPECT_TRUE(fake.closedSessions().empty());
}

TEST_F(Policy, BlockedClientLosesBothSessions) {
  fake.attach(client);
  openProbeSession(5);
  ASSERT_TRUE(client_enforce_connect_block(client));  // not blocked: nothing to close
  EXPECT_TRUE(fake.closedSessions().empty());

  ASSERT_TRUE(client_set_connect_blocked("ABCD-1234567-XYZ", true));
  EXPECT_TRUE(client_enforce_connect_block(client));
  // The main session is closed before the probe session.
  EXPECT_EQ(fake.closedSessions(), (std::vector<int64_t>{77, 5}));
  EXPECT_EQ(client->connect_state, 0);
  // The mark stays set only while a close still has to be repeated; this one succeeded at once.
  EXPECT_EQ(client->main_closed_by_policy, 0);
  EXPECT_EQ(client->probe_session_open, 0);
  EXPECT_EQ(client_get_last_connect_error_info(client), kRefusedInfo);
  EXPECT_EQ(client_get_last_connect_error(client), CLIENT_REFUSED_BY_POLICY);

  // Unblocked, the refusal is no longer the last error.
  ASSERT_TRUE(client_set_connect_blocked("ABCD-1234567-XYZ", false));
  // The policy close itself clears the old refusal; no new connect is needed for that.
  EXPECT_TRUE(client_enforce_connect_block(client));
  EXPECT_EQ(client_get_last_connect_error_info(client), 0u);
}

// The vuid and the device id each block the client on their own, but only as a whole: "ABCD" is
// merely the start of the device id and does not block.
TEST_F(Policy, VuidOrSecondIdBlockToo) {
  ASSERT_TRUE(client_setvuid(client, "VUID-1"));
  struct Case {
    const char *listed;
    bool blocks;
  } cases[] = {{"VUID-1", true}, {"ABCD-1234567-XYZ", true}, {"ABCD", false}};
  for (const Case &c : cases) {
    client_clear_connect_blocked();
    client_set_connect_blocked(c.listed, true);
    // client_policy_blocks is called with both locks held. The table lock is taken before the
    // client lock, and code that needs both must keep to this order or two threads can deadlock.
    pthread_mutex_lock(&g_blocked_mutex);
    pthread_mutex_lock(&client->lock);
    EXPECT_EQ(client_policy_blocks(client), c.blocks) << c.listed;
    pthread_mutex_unlock(&client->lock);
    pthread_mutex_unlock(&g_blocked_mutex);
  }
}

TEST_F(Policy, FailedCloseIsRepeatedUntilItSucceeds) {
  fake.attach(client);
  client_set_connect_blocked("ABCD-1234567-XYZ", true);
  fake.answerCloseWith(-1);
  EXPECT_FALSE(client_enforce_connect_block(client));
  // The mark outlives the failed close, and it is what makes later calls close the session again
  // whether or not the id is still listed.
  EXPECT_EQ(client->main_closed_by_policy, 1);
  // Even unblocked, the session the policy took down is closed again, and a session that is
  // already gone counts as closed.
  client_set_connect_blocked("ABCD-1234567-XYZ", false);
  // Refused although the id is no longer listed, because the old session still has to be closed.
  // The refusal queues a worker that tries the close again.
  EXPECT_EQ(client_connect(client, 126, "", 0, nullptr), CONNECT_STATUS_OFFLINE);
  fake.answerCloseWith(-12);
  ASSERT_TRUE(
      eventually([&] { return loaded(client->policy_close_pending) == 0 && fake.closedSessions().size() >= 2; }));
  // The worker may have closed before or after the answer changed from -1 to -12, so its own
  // result is not certain. This call runs with -12 in place and settles it.
  EXPECT_TRUE(client_enforce_connect_block(client));
  EXPECT_EQ(client->main_closed_by_policy, 0);
  EXPECT_GE(log.count("policy close async complete success:"), 1);
}

TEST_F(Policy, BlockedConnectIsRefusedAndClosesAsynchronously) {
  fake.attach(client);
  client_set_connect_blocked("ABCD-1234567-XYZ", true);
  EXPECT_EQ(client_connect(client, 126, "", 0, nullptr), CONNECT_STATUS_OFFLINE);
  // The connect returns without waiting for the close. ForceClose is recorded before the worker
  // clears its pending flag, so the test waits for the one and then the other before it reads the
  // results.
  ASSERT_TRUE(eventually([&] { return fake.closedSessions().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return loaded(client->policy_close_pending) == 0; }));
  EXPECT_EQ(fake.closedSessions()[0], 77);
  EXPECT_EQ(client_get_last_connect_error_info(client), kRefusedInfo);
  EXPECT_EQ(log.count("connect blocked by policy"), 1);
  EXPECT_EQ(log.count("blocked connect close accepted:1"), 1);
  EXPECT_EQ(log.count("policy close async queued"), 1);
}

TEST_F(Policy, OnlyOneAsynchronousClosePending) {
  fake.attach(client);
  client_set_connect_blocked("ABCD-1234567-XYZ", true);
  // Holding the client lock keeps the first worker from finishing.
  pthread_mutex_lock(&client->lock);
  EXPECT_TRUE(client_enforce_connect_block_async(client));
  // The second call also answers true, as a close is already on its way, but starts no further
  // worker: one session ends up closed, not two.
  EXPECT_TRUE(client_enforce_connect_block_async(client));
  EXPECT_EQ(log.count("policy close async already pending"), 1);
  pthread_mutex_unlock(&client->lock);
  ASSERT_TRUE(eventually([&] { return loaded(client->policy_close_pending) == 0; }));
  EXPECT_EQ(fake.closedSessions().size(), 1u);
}

TEST_F(Policy, ProbeArmsOnceBeforeTheFirstConnect) {
  // The time must lie between 1 and 60 seconds; 0 and 61 are refused without arming, so the 60
  // that follows is still accepted.
  EXPECT_FALSE(client_enable_qualification_probe(client, 0));
  EXPECT_FALSE(client_enable_qualification_probe(client, 61));
  EXPECT_TRUE(client_enable_qualification_probe(client, 60));
  EXPECT_FALSE(client_enable_qualification_probe(client, 60));  // already armed

  PeerClient *used = client_create("ABCD-7654321-XYZ", nullptr);
  ASSERT_NE(used, nullptr);
  // A generation other than 0 marks a client that has connected before, and such a client can no
  // longer be armed.
  used->connect_generation = 1;  // connected before
  EXPECT_FALSE(client_enable_qualification_probe(used, 5));
  client_release_for_traffic(used);
}

TEST_F(Policy, ProbeRunsOutAndRefusesEverything) {
  // Armed before attach(), which sets the generation to 1 and would make arming fail.
  ASSERT_TRUE(client_enable_qualification_probe(client, 1));
  fake.attach(client);
  EXPECT_TRUE(client_write_cgi(client, "get_status.cgi?", 100));
  EXPECT_FALSE(client_write_cgi(client, "get_camera_params.cgi?", 100));

  // Moves the deadline into the past instead of waiting for it to come.
  client->probe_deadline_ms = client_now_ms() - 1;  // the probe's second is over
  char buffer[4];
  int got = 0;
  // The read answers the policy code, not a time-out, so a read loop can tell that waiting longer
  // is pointless.
  EXPECT_EQ(client_read(client, 0, buffer, 4, 100, &got), CLIENT_REFUSED_BY_POLICY);
  EXPECT_FALSE(client_write_cgi(client, "get_status.cgi?", 100));
  client->connect_state = 0;
  // No id is listed in this test, so the refusal can come only from the probe that ran out.
  EXPECT_EQ(client_connect(client, 126, "", 0, nullptr), CONNECT_STATUS_OFFLINE);
  EXPECT_EQ(client_get_last_connect_error_info(client), kRefusedInfo);
}

TEST_F(Policy, ProbedClientDisconnectsOnAWorker) {
  ASSERT_TRUE(client_enable_qualification_probe(client, 30));
  fake.attach(client);
  // True means that the disconnect was handed to a worker; the session may still be open at this
  // point, hence the wait for both flags.
  EXPECT_TRUE(client_disconnect(client));
  ASSERT_TRUE(
      eventually([&] { return loaded(client->probe_disconnect_pending) == 0 && loaded(client->connect_state) == 0; }));
  EXPECT_EQ(fake.closedSessions(), (std::vector<int64_t>{77}));
  EXPECT_EQ(log.count("qualification probe async disconnect worker complete"), 1);
  EXPECT_FALSE(client_disconnect_qualification_probe_async(nullptr));
}

// The session belongs to the old id, so changing the id closes it first. The second change finds
// connect_state at 0 and leaves the list of closed sessions at one entry.
TEST_F(Policy, ChangeIdClosesTheSessionItOrphans) {
  fake.attach(client);
  ASSERT_TRUE(client_change_id(client, "ABCD-7654321-XYZ"));
  EXPECT_EQ(fake.closedSessions(), (std::vector<int64_t>{77}));
  EXPECT_EQ(client->connect_state, 0);
  ASSERT_TRUE(client_change_id(client, "ABCD-7654322-XYZ"));  // nothing live: nothing closed
  EXPECT_EQ(fake.closedSessions().size(), 1u);
}

}  // namespace
