/*
 * Exercises the choice of a backend table by device id, the settings text behind that choice, and
 * the error codes and callbacks of the tables themselves. The fixture loads one settings text
 * before each test, so prefixes and init strings are known on entry. Callback tests install a
 * recorder that appends to a global vector, call the engine's hooks or a table's connect, then
 * compare what was recorded. They set the callback back to null at the end, since it is
 * process-wide state.
 */
#include "p2p/p2p_api.h"
#include "p2p/p2p_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A refused load fails the ASSERT, and googletest then skips the test body, so no test runs
// against settings left by another.
struct P2pApi : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(p2p_config_load_text("direct_prefix = DSKT\n"
                                   "engine_prefixes = TEST, QVEN\n"
                                   "v2_prefixes = XQAA\n"
                                   "init_string = ABC FIRSTROWINITSTRING:KEY1\n"
                                   "init_string = ABCD SECONDROWNEVERSEEN\n"
                                   "default_init_string = DEFAULTINITSTRING\n"),
              0);
  }
};

// A listed prefix wins over the digit count: DSKT-12345678-XY has eight digits yet gives 3. An
// unlisted prefix gives 4 with exactly eight digits, while seven or nine fall to 1. Matching is
// case-sensitive, as test-1 shows.
TEST_F(P2pApi, DeviceIdPicksTheTable) {
  struct Case {
    const char *did;
    int version;
  } cases[] = {
      {"ABCD-12345678-XYZ", 4},  // eight digits in all
      {"ABCD-1234567-XYZ", 1},  {"ABCD-123456789-XYZ", 1}, {"", 1},    {"TEST-1-AB", 4}, {"QVEN-1", 4}, {"test-1", 1},
      {"DSKT-12345678-XY", 3},  {"XQAA-12345678", 2},      {"DSK", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(GetIface(c.did)->version, c.version) << c.did;
  EXPECT_EQ(GetIface(nullptr)->version, 1);
}

// ABCD-1 fits both the ABC and the ABCD row. The earlier row wins, not the longer prefix, so the
// order of init_string lines matters.
TEST_F(P2pApi, InitStringsByPrefixInRowOrder) {
  EXPECT_STREQ(init_string_lookup("ABCD-1"), "FIRSTROWINITSTRING:KEY1");
  EXPECT_STREQ(init_string_lookup("ZZZZ-1"), "DEFAULTINITSTRING");
  EXPECT_STREQ(init_string_lookup(nullptr), "DEFAULTINITSTRING");
}

TEST_F(P2pApi, SettingsTextIsCheckedWhole) {
  EXPECT_EQ(p2p_config_load_text("unknown_key = 1\n"), -2);
  // 70000 is above 65535, the highest port.
  EXPECT_EQ(p2p_config_load_text("direct_address = 127.0.0.1:70000\n"), -2);
  EXPECT_EQ(p2p_config_load_text("engine_prefixes = A,B,C,D,E,F,G,H,I\n"), -2);
  // A refused text leaves the settings in force.
  EXPECT_STREQ(init_string_lookup("ZZZZ"), "DEFAULTINITSTRING");
  // A file that cannot be read gives -1, distinct from the -2 of a text that was read and refused.
  EXPECT_EQ(p2p_config_load_file("/nonexistent/p2p_units.conf"), -1);
}

// A missing port, an empty port and an empty host all give -21, while a null parameter gives -5.
TEST_F(P2pApi, DirectSocketParameterNamesHostAndPort) {
  int64_t session = 0;
  EXPECT_EQ(p2pIfaceVtable_V3.ConnectByServer("DSKT-1", 126, 0, "127.0.0.1", &session, nullptr), -21);
  EXPECT_EQ(p2pIfaceVtable_V3.ConnectByServer("DSKT-1", 126, 0, "127.0.0.1:", &session, nullptr), -21);
  EXPECT_EQ(p2pIfaceVtable_V3.ConnectByServer("DSKT-1", 126, 0, ":15203", &session, nullptr), -21);
  EXPECT_EQ(p2pIfaceVtable_V3.ConnectByServer("DSKT-1", 126, 0, nullptr, &session, nullptr), -5);
  EXPECT_EQ(p2pIfaceVtable_V3.Listen("DSKT-1", 100, 0, 0, "127.0.0.1"), -21);
  EXPECT_EQ(p2pIfaceVtable_V3.Listen("DSKT-1", 100, 0, 0, "127.0.0.1:15203"), -1);
  // A session that is not a live link.
  int32_t length = 4;
  char buffer[4];
  // Length goes in as the buffer's capacity, 4, and must come back 0, so that a caller does not
  // take old buffer bytes for received data.
  EXPECT_EQ(p2pIfaceVtable_V3.Read(12345, 0, buffer, &length, 10), -11);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(p2pIfaceVtable_V3.Close(12345), -11);
  EXPECT_EQ(p2pIfaceVtable_V3.CheckConnectMode(12345), 3);
  EXPECT_EQ(p2pIfaceVtable_V3.Initialize(), 0);
}

TEST_F(P2pApi, ConnectTypeToEngineMode) {
  struct Case {
    uint8_t type;
    int mode;
  } cases[] = {{63, 1}, {123, 4}, {148, 4}, {126, 0}, {149, 3}, {121, 5}, {0, 5}};
  // The cast makes a failure print the type as a number; a uint8_t would be streamed as a
  // character.
  for (const Case &c : cases) EXPECT_EQ(connect_mode_to_cmode(c.type), c.mode) << int(c.type);
}

struct Report {
  int session;
  int status;
  void *user;
};
std::vector<Report> g_reports;
void recordReport(int session, int status, void *user) { g_reports.push_back({session, status, user}); }

// The user pointer travels through the engine as a token. The first report consumes it, so the
// second call with the same token finds nothing to deliver.
TEST_F(P2pApi, EngineReportReachesTheCallbackOnce) {
  g_reports.clear();
  p2p_set_connect_callback(recordReport);
  int user = 0;
  uint64_t token = p2p_token_push(&user);
  ASSERT_NE(token, 0u);
  qv_p2p_connect_func(5, 1, 0, reinterpret_cast<void *>(uintptr_t(token)));
  qv_p2p_connect_func(5, 1, 0, reinterpret_cast<void *>(uintptr_t(token)));  // repeated: ignored
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].session, 5);
  EXPECT_EQ(g_reports[0].user, &user);
  EXPECT_NE(p2p_token_push(&user), token);  // ids are not reused
  p2p_set_connect_callback(nullptr);
}

TEST_F(P2pApi, UnavailableBackendsFailAndStillReport) {
  g_reports.clear();
  p2p_set_connect_callback(recordReport);
  int64_t session = 0;
  EXPECT_EQ(p2pIfaceVtable_V2.GetAPIVersion(), 0);
  EXPECT_EQ(p2pIfaceVtable_V2.ConnectByServer("ABCD-1", 126, 0, "x", &session, nullptr), -1);
  // This entry is null, so a caller must test it before calling through the table.
  EXPECT_EQ(p2pIfaceVtable_V1.ConnectAsync, nullptr);
  p2p_set_connect_callback(nullptr);
}

TEST_F(P2pApi, EngineTableBeforeTheEngineStarts) {
  g_reports.clear();
  p2p_set_connect_callback(recordReport);
  EXPECT_EQ(p2pIfaceVtable_V4.GetAPIVersion(), 20261103);
  int64_t session = 0;
  // Type 121 asks for offline time and returns 0 here even without a running engine, whereas the
  // real connect on the next line fails with -1.
  EXPECT_EQ(p2pIfaceVtable_V4.ConnectByServer("TEST-1", 121, 0, "x", &session, nullptr), 0);
  EXPECT_EQ(p2pIfaceVtable_V4.ConnectByServer("TEST-1", 126, 0, "x", &session, nullptr), -1);
  int user = 0;
  EXPECT_EQ(p2pIfaceVtable_V4.ConnectAsync("TEST-1", 121, 0, "x", nullptr, nullptr, &user), 0);
  EXPECT_TRUE(g_reports.empty());  // the offline-time query reports nothing
  EXPECT_EQ(p2pIfaceVtable_V4.ConnectAsync("TEST-1", 126, 0, "x", nullptr, nullptr, nullptr), -20);
  EXPECT_TRUE(g_reports.empty());  // no user data: no report
  // The engine refuses at once: the token is taken back and the failure reported once.
  EXPECT_EQ(p2pIfaceVtable_V4.ConnectAsync("TEST-1", 126, 0, "x", nullptr, nullptr, &user), -1);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].session, -1);
  EXPECT_EQ(g_reports[0].status, -1);
  EXPECT_EQ(g_reports[0].user, &user);
  EXPECT_EQ(p2pIfaceVtable_V4.Write(1, 0, "x", 1), -1);
  EXPECT_EQ(p2pIfaceVtable_V4.CheckConnectMode(1), 0);
  p2p_set_connect_callback(nullptr);
}

std::vector<std::pair<std::string, std::string>> g_infos;
// Builds a std::string from each pointer, which is undefined for null, so null texts have to be
// dropped before the callback is reached.
void recordInfo(const char *did, const char *ips) { g_infos.emplace_back(did, ips); }

// Of the four reports only the first is recorded: the second has an empty address text, the third
// a null id, and the fourth arrives after the callback was removed.
TEST_F(P2pApi, ServerAddressesNeedBothTexts) {
  p2p_set_info_callback(recordInfo);
  qv_p2p_ips_func("TEST-1", "127.0.0.2,127.0.0.3");
  qv_p2p_ips_func("TEST-1", "");
  qv_p2p_ips_func(nullptr, "127.0.0.2");
  p2p_set_info_callback(nullptr);
  qv_p2p_ips_func("TEST-1", "127.0.0.4");
  ASSERT_EQ(g_infos.size(), 1u);
  EXPECT_EQ(g_infos[0].second, "127.0.0.2,127.0.0.3");
}

}  // namespace
