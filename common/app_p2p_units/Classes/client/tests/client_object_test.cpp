#include "client/client_connect.h"
#include "client/peer_client.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ClientObject : ::testing::Test {
    void SetUp() override { loadTestSettings(); }
};

TEST_F(ClientObject, IdLengths)
{
    std::string id63(63, 'A');
    std::string id64(64, 'A');
    PeerClient *client = client_create(id63.c_str(), nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client_interface_version(client), -1); // no interface before a connect
    EXPECT_TRUE(client_setvuid(client, id63.c_str()));
    EXPECT_FALSE(client_setvuid(client, id64.c_str()));
    EXPECT_FALSE(client_setvuid(client, ""));
    client_release_for_traffic(client);
    EXPECT_EQ(client_create(id64.c_str(), nullptr), nullptr);
    EXPECT_EQ(client_create("", nullptr), nullptr);
    EXPECT_EQ(client_create(nullptr, nullptr), nullptr);
}

TEST_F(ClientObject, SecondIdOnlyWithSeventeenCharacters)
{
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

TEST_F(ClientObject, ChangeIdPicksTheTableOfTheNewId)
{
    PeerClient *client = client_create("ABCD-1234567-XYZ", nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->did_iface, &p2pIfaceVtable_V1);
    // An own-engine id replaces the second interface and leaves the device-id interface.
    ASSERT_TRUE(client_change_id(client, "TEST-00000001-AAAAA"));
    EXPECT_EQ(client->did_iface, &p2pIfaceVtable_V1);
    EXPECT_EQ(client->did2_iface, &p2pIfaceVtable_V4);
    EXPECT_EQ(client_interface_version(client), 4);
    ASSERT_TRUE(client_change_id(client, "DSKT-1"));
    EXPECT_EQ(client->did_iface, &p2pIfaceVtable_V3);
    EXPECT_EQ(client_interface_version(client), 3);
    EXPECT_FALSE(client_change_id(client, ""));
    EXPECT_FALSE(client_change_id(nullptr, "DSKT-1"));
    EXPECT_STREQ(client->did, "DSKT-1");
    client_release_for_traffic(client);
}

TEST_F(ClientObject, FreedAtTheFinalReferenceOnly)
{
    LogCapture log;
    PeerClient *client = client_create("ABCD-1234567-XYZ", nullptr);
    ASSERT_NE(client, nullptr);
    client_retain(client);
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
    EXPECT_EQ(client_get_last_connect_error(client), 0);
    EXPECT_EQ(client_release_for_traffic(nullptr), 0);
}

TEST_F(ClientObject, CopyIdPrefersTheSecondId)
{
    PeerClient *client = client_create("ABCD-1234567-XYZ", "TEST-1234567-ABCD");
    ASSERT_NE(client, nullptr);
    char id[64];
    ASSERT_TRUE(client_copy_id(client, id, sizeof id));
    EXPECT_STREQ(id, "TEST-1234567-ABCD");
    ASSERT_TRUE(client_copy_id(client, id, 5));
    EXPECT_STREQ(id, "TEST");
    ASSERT_TRUE(client_copy_id(client, id, 1));
    EXPECT_STREQ(id, "");
    EXPECT_FALSE(client_copy_id(client, id, 0));
    EXPECT_FALSE(client_copy_id(client, nullptr, 8));
    client_release_for_traffic(client);
}

} // namespace
