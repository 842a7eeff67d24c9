/*
 * Follows a client record from creation to its last reference: which ids are accepted, which
 * interface table an id gets, how references are counted, and how a retired client disappears from
 * lookups by handle. client_create hands out the first reference, and a retain or a live lookup
 * adds another that the test must give back. The fixture loads the unit settings before a test
 * makes a client, because the choice of table depends on the id prefixes in them.
 */
#include "client/client_connect.h"
#include "client/peer_client.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ClientObject : ::testing::Test {
  void SetUp() override { loadTestSettings(); }
};

// The longest id accepted is 63 characters, both for the device id and for the vuid. An empty id
// is refused as well, and at creation a null one.
TEST_F(ClientObject, IdLengths) {
  std::string id63(63, 'A');
  std::string id64(64, 'A');
  PeerClient *client = client_create(id63.c_str(), nullptr);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client_interface_version(client), -1);  // no interface before a connect
  EXPECT_TRUE(client_setvuid(client, id63.c_str()));
  EXPECT_FALSE(client_setvuid(client, id64.c_str()));
  EXPECT_FALSE(client_setvuid(client, ""));
  // Gives back the reference from client_create, the only one here. The refused creations below
  // answer null and so leave nothing to release.
  client_release_for_traffic(client);
  EXPECT_EQ(client_create(id64.c_str(), nullptr), nullptr);
  EXPECT_EQ(client_create("", nullptr), nullptr);
  EXPECT_EQ(client_create(nullptr, nullptr), nullptr);
}

// "TEST-1234567-ABCD" has 4+1+7+1+4 = 17 characters and is kept; the other two have 16 and 18. A
// second id of the wrong length does not fail the creation: the client is made with an empty did2
// and no second interface.
TEST_F(ClientObject, SecondIdOnlyWithSeventeenCharacters) {
  struct Case {
    const char *did2;
    bool kept;
  } cases[] = {{"TEST-1234567-ABCD", true}, {"TEST-1234567-ABC", false}, {"TEST-1234567-ABCDE", false}};
  for (const Case &c : cases) {
    PeerClient *client = client_create("ABCD-1234567-XYZ", c.did2);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->did2_iface != nullptr, c.kept) << c.did2;
    EXPECT_EQ(std::string(client->did2), c.kept ? c.did2 : "") << c.did2;
    client_release_for_traffic(client);
  }
}

TEST_F(ClientObject, ChangeIdPicksTheTableOfTheNewId) {
  PeerClient *client = client_create("ABCD-1234567-XYZ", nullptr);
  ASSERT_NE(client, nullptr);
  // "ABCD" is not among the direct, engine or v2 prefixes of the settings, so the id falls to the
  // V1 table.
  ASSERT_EQ(client->did_iface, &p2pIfaceVtable_V1);
  // An own-engine id replaces the second interface and leaves the device-id interface.
  ASSERT_TRUE(client_change_id(client, "TEST-00000001-AAAAA"));
  EXPECT_EQ(client->did_iface, &p2pIfaceVtable_V1);
  EXPECT_EQ(client->did2_iface, &p2pIfaceVtable_V4);
  // Both interfaces are set now, V1 and V4, and the version comes from the second one.
  EXPECT_EQ(client_interface_version(client), 4);
  ASSERT_TRUE(client_change_id(client, "DSKT-1"));
  EXPECT_EQ(client->did_iface, &p2pIfaceVtable_V3);
  EXPECT_EQ(client_interface_version(client), 3);
  EXPECT_FALSE(client_change_id(client, ""));
  EXPECT_FALSE(client_change_id(nullptr, "DSKT-1"));
  // A refused change leaves the id of the last accepted one in place.
  EXPECT_STREQ(client->did, "DSKT-1");
  client_release_for_traffic(client);
}

TEST_F(ClientObject, FreedAtTheFinalReferenceOnly) {
  LogCapture log;
  PeerClient *client = client_create("ABCD-1234567-XYZ", nullptr);
  ASSERT_NE(client, nullptr);
  client_retain(client);
  // Three references are held from here: one from creation and one from each retain. The first two
  // releases must not free the record, the third must.
  ASSERT_TRUE(client_retain_for_traffic(client));
  client_release_for_traffic(client);
  client_release_for_traffic(client);
  EXPECT_EQ(log.count("free after final reference"), 0);
  client_release_for_traffic(client);
  EXPECT_EQ(log.count("free after final reference"), 1);
  // The handle is unknown now; lookups compare addresses and never touch the freed record.
  EXPECT_FALSE(client_retain_for_traffic(client));
  int notAClient = 0;
  EXPECT_FALSE(client_retain_for_traffic(reinterpret_cast<PeerClient *>(&notAClient)));
  // An unknown handle answers 0, the same as a client without an error, so 0 does not show that
  // the client exists.
  EXPECT_EQ(client_get_last_connect_error(client), 0);
  EXPECT_EQ(client_release_for_traffic(nullptr), 0);
}

// The identity is kept beside the handle because a handle is an address, which a later client may
// be given again.
struct RetireNotice {
  int64_t handle;
  uint64_t identity;
};

// The context is the vector given at registration. It is read right after client_retire returns,
// so the listener has to be called before that.
void RecordRetire(void *context, int64_t handle, uint64_t identity) {
  static_cast<std::vector<RetireNotice> *>(context)->push_back({handle, identity});
}

TEST_F(ClientObject, LiveLookupFindsOnlyMadeClientsNotRetiredAndTellsThemApart) {
  std::vector<RetireNotice> notices;
  ASSERT_TRUE(client_add_retire_listener(RecordRetire, &notices));
  // Both clients get the same id, so only the handle and the identity can tell them apart.
  PeerClient *first = client_create("ABCD-1234567-XYZ", nullptr);
  PeerClient *second = client_create("ABCD-1234567-XYZ", nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const int64_t handle = int64_t(reinterpret_cast<uintptr_t>(first));

  uint64_t identity = 0;
  PeerClient *found = client_acquire_live(handle, &identity);
  ASSERT_EQ(found, first);
  EXPECT_EQ(identity, first->identity);
  EXPECT_NE(first->identity, second->identity);
  // One reference from creation and one taken by the lookup.
  EXPECT_EQ(client_reference_count(first), 2);
  client_release_for_traffic(found);
  int notAClient = 0;
  EXPECT_EQ(client_acquire_live(int64_t(reinterpret_cast<uintptr_t>(&notAClient)), nullptr), nullptr);
  EXPECT_EQ(client_acquire_live(0, nullptr), nullptr);

  // Retired: still valid for the reference held, but no live lookup finds it; the listener hears
  // of it once.
  client_retain(first);
  client_retire(first);
  client_retire(first);
  EXPECT_EQ(client_acquire_live(handle, nullptr), nullptr);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].handle, handle);
  EXPECT_EQ(notices[0].identity, first->identity);
  // Creation and the retain account for both references: retiring twice dropped none, so each
  // holder still has to release its own.
  EXPECT_EQ(client_reference_count(first), 2);
  client_release_for_traffic(first);
  client_release_for_traffic(first);
  EXPECT_EQ(client_reference_count(first), 0);  // freed: no record there

  // A removed listener hears nothing more.
  client_remove_retire_listener(RecordRetire, &notices);
  client_retire(second);
  EXPECT_EQ(notices.size(), 1u);
  client_release_for_traffic(second);

  // A client made later never takes an identity given before, whatever its address.
  PeerClient *third = client_create("ABCD-1234567-XYZ", nullptr);
  ASSERT_NE(third, nullptr);
  // The third client may land at the address of the freed first one, so the check is on the
  // growing identity and not on the pointer.
  EXPECT_GT(third->identity, notices[0].identity);
  uint64_t thirdIdentity = 0;
  PeerClient *live = client_acquire_live(int64_t(reinterpret_cast<uintptr_t>(third)), &thirdIdentity);
  EXPECT_EQ(live, third);
  EXPECT_EQ(thirdIdentity, third->identity);
  client_release_for_traffic(live);
  client_release_for_traffic(third);
}

TEST_F(ClientObject, CopyIdPrefersTheSecondId) {
  PeerClient *client = client_create("ABCD-1234567-XYZ", "TEST-1234567-ABCD");
  ASSERT_NE(client, nullptr);
  char id[64];
  ASSERT_TRUE(client_copy_id(client, id, sizeof id));
  EXPECT_STREQ(id, "TEST-1234567-ABCD");
  // The size includes the terminator: 5 bytes hold "TEST", 1 byte holds only the empty string, and
  // 0 bytes have no room even for that and are refused.
  ASSERT_TRUE(client_copy_id(client, id, 5));
  EXPECT_STREQ(id, "TEST");
  ASSERT_TRUE(client_copy_id(client, id, 1));
  EXPECT_STREQ(id, "");
  EXPECT_FALSE(client_copy_id(client, id, 0));
  EXPECT_FALSE(client_copy_id(client, nullptr, 8));
  client_release_for_traffic(client);
}

}  // namespace
