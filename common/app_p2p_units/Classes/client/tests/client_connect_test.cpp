// Connect attempts through a backend that cannot be reached (the outside library's stand-in without
// an engine configuration answers -1): result mapping, records and what the log may show.
#include "client/client_connect.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

struct UnreachableBackend : ::testing::Test {
  LogCapture log;
  RecordFile records;
  PeerClient *client = nullptr;
  void SetUp() override {
    loadTestSettings();
    client = client_create("ABCD-1234567-XYZ", nullptr);  // version 1 by its id
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override { client_release_for_traffic(client); }
};

TEST_F(UnreachableBackend, FailedConnectIsMappedAndRecorded) {
  EXPECT_EQ(client_connect(nullptr, 126, "", 0, nullptr), CONNECT_STATUS_INVALID_CLIENT);
  EXPECT_EQ(client_connect(client, 126, "", 0, nullptr), CONNECT_STATUS_CONNECT_FAILED);
  EXPECT_EQ(client_get_last_connect_error_info(client), (uint64_t(1) << 32) | uint32_t(-1));
  std::vector<std::string> lines = records.records();
  ASSERT_EQ(lines.size(), 2u);
  auto end = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(end["conn_type"], 1);
  EXPECT_EQ(end["status"], -1);
  EXPECT_EQ(end["a_ver"], 123);  // version-1 formula over the library's version 1.2.3.0
  EXPECT_FALSE(client_login(client, "admin", "pw"));
  EXPECT_FALSE(client_disconnect(client));  // never connected: no interface
  // The offline-time query answers the backend's raw result on the device-id path.
  EXPECT_EQ(client_connect(client, 121, "", 0, nullptr), -1);
}

TEST_F(UnreachableBackend, InitStringsAndParametersAreMaskedInTheLog) {
  ASSERT_EQ(p2p_config_load_text("lan_scan_prefixes = ABCD\n"
                                 "init_string = ABCD ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP:SERVICEKEY42\n"),
            0);
  client_connect(client, 126, "", 0, nullptr);
  client_connect(client, 123, "", 0, nullptr);  // the LAN-scan parameter form
  client_connect(client, 126, "PARAMETERTEXT:PARAMKEY99", 0, nullptr);
  EXPECT_EQ(log.count("ppcs lan_scan ===123"), 1);
  EXPECT_GT(log.count("serverParam:ABCD***("), 0);
  EXPECT_EQ(log.count("SERVICEKEY42"), 0);
  EXPECT_EQ(log.count("PARAMKEY99"), 0);
  EXPECT_EQ(log.count("EFGHIJKLMNOP"), 0);
}

}  // namespace
