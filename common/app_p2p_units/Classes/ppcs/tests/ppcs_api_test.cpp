// The stand-in library without a device: id mapping, server parameters, the calls' answers and
// codes before and after Initialize, and the version-1 table over it.
#include "p2p/p2p_api.h"
#include "p2p/p2p_config.h"
#include <stdexcept>

#include "p2p/qv_p2p/tests/test_config.h"
#include "ppcs/ppcs_api.h"
#include "ppcs/ppcs_ids.h"
#include "ppcs/ppcs_param.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns a non-zero result into the word "refused", so that good and bad ids can both be checked by
// comparing strings.
std::string engineIdOf(const char *id) {
  char out[PPCS_ENGINE_ID_SIZE];
  if (ppcs_engine_id(qvtest::testKeys(), qvtest::testConfig().appNumber, id, out) != 0) return "refused";
  return out;
}

TEST(PpcsIds, OutsideIdsBecomeEngineIds) {
  std::string mapped = engineIdOf("ABCD-1234567-XYZ");
  // 4 letters, 8 digits, 5 code characters and 2 dashes make 19; with the NUL they fill
  // PPCS_ENGINE_ID_SIZE exactly.
  ASSERT_EQ(mapped.size(), 19u);
  EXPECT_EQ(mapped.substr(0, 14), "ABCD-01234567-");
  // The engine accepts it: the check code is its own.
  qv_did did{};
  EXPECT_EQ(qv_did_check(qvtest::testKeys(), qvtest::testConfig().appNumber, mapped.c_str(), &did), 0);
  EXPECT_EQ(did.number, 1234567u);
  // Case and dashes do not make another device.
  EXPECT_EQ(engineIdOf("abcd1234567xyz"), mapped);
  EXPECT_EQ(engineIdOf("ABCD-1234567"), mapped);
  // Eight digits need no padding, and the QQQQQ is dropped for the engine's own code, so only the
  // first 14 characters are compared.
  EXPECT_EQ(engineIdOf("ABCD-00000001-QQQQQ").substr(0, 14), "ABCD-00000001-");

  // The refusals cover too few and too many letters, nine digits, no digits at all, a digit after
  // the number has ended, a missing prefix and a space.
  for (const char *bad : {"", "ABC-1234567-XYZ", "ABCDE-1234567-XYZ", "ABCD-123456789-XYZ", "ABCD--XYZ", "ABCD-123-4",
                          "ABCD-123-X1", "12345678", "ABCD-12 34"})
    EXPECT_EQ(engineIdOf(bad), "refused") << bad;
  EXPECT_EQ(engineIdOf(nullptr), "refused");
  // The form itself fits, but 6 + 62 = 68 characters reach the limit of 64, so the length alone
  // refuses it.
  EXPECT_EQ(engineIdOf(("ABCD-1" + std::string(62, 'X')).c_str()), "refused");
}

TEST(PpcsParam, InitTextOrLanScanForm) {
  PpcsServerParam p;
  ASSERT_TRUE(ppcs_parse_server_param(nullptr, p));
  EXPECT_TRUE(p.init.empty());
  ASSERT_TRUE(ppcs_parse_server_param("ABCDEFGH:KEY", p));
  EXPECT_EQ(p.init, "ABCDEFGH:KEY");
  EXPECT_FALSE(p.lanScan);
  // The leading blank is skipped before the parser looks for '{'.
  ASSERT_TRUE(ppcs_parse_server_param(" {\"InitString\":\"ABC\",\"0x7X_Timeout\":20,\"SkipP2P\":1}", p));
  EXPECT_EQ(p.init, "ABC");
  EXPECT_TRUE(p.lanScan);
  EXPECT_TRUE(p.skipP2P);
  EXPECT_EQ(p.timeoutSeconds, 20);
  // p still holds SkipP2P from the parse before, so this also shows that each parse starts from
  // the defaults.
  ASSERT_TRUE(ppcs_parse_server_param("{\"InitString\":\"ABC\"}", p));
  EXPECT_FALSE(p.skipP2P);
  for (const char *bad : {"{", "{\"InitString\":3}", "{\"SkipP2P\":1}", "{\"InitString\":\"A\",\"SkipP2P\":\"1\"}",
                          "{\"InitString\":\"A\",\"0x7X_Timeout\":1e9}"})
    EXPECT_FALSE(ppcs_parse_server_param(bad, p)) << bad;
}

// The order of the steps matters: the answers before Initialize can only be seen first, as
// PPCS_DeInitialize answers a failure and does not bring that state back.
TEST(PpcsLayer, AnswersBeforeAndAfterInitialize) {
  setenv("TWK_QV_P2P_CONFIG", qvtest::testConfigPath().c_str(), 1);
  // One byte for each part: 0x01020300 is 1.2.3.0. It is answered before Initialize too.
  EXPECT_EQ(PPCS_GetAPIVersion(), 0x01020300u);
  EXPECT_EQ(PPCS_ConnectByServer("ABCD-1234567-XYZ", 126, 0, ""), PPCS_ERR_FAILURE);
  // Starts above zero so that the 0 expected below must have been written by the failing read.
  int32_t length = 9;
  char buffer[4];
  EXPECT_EQ(PPCS_Read(1, 0, buffer, &length, 10), PPCS_ERR_FAILURE);
  EXPECT_EQ(length, 0);

  // A refused null does not count as the first call: the next Initialize still succeeds.
  EXPECT_EQ(PPCS_Initialize(nullptr), PPCS_ERR_BAD_ARGUMENT);
  ASSERT_EQ(PPCS_Initialize("an opaque text of the outside library"), PPCS_OK);
  EXPECT_EQ(PPCS_Initialize(""), PPCS_ERR_ALREADY_INITIALIZED);

  // Calls the client units never make.
  ppcs_net_info net{};
  char text[32];
  EXPECT_EQ(PPCS_DeInitialize(), PPCS_ERR_FAILURE);
  EXPECT_EQ(PPCS_NetworkDetect(&net, 0), PPCS_ERR_FAILURE);
  EXPECT_EQ(PPCS_QueryDID("name", text, sizeof text), PPCS_ERR_FAILURE);
  EXPECT_EQ(PPCS_Share_Bandwidth(1), PPCS_ERR_FAILURE);
  EXPECT_EQ(PPCS_Listen("ABCD-1234567-XYZ", 10, 0, 1, ""), PPCS_ERR_FAILURE);
  EXPECT_EQ(PPCS_Listen_Break(), PPCS_ERR_FAILURE);
  EXPECT_EQ(PPCS_LoginStatus_Check(text), PPCS_ERR_FAILURE);
  EXPECT_EQ(PPCS_Connect("ABCD-1234567-XYZ", 126, 0), PPCS_ERR_FAILURE);
  EXPECT_EQ(PPCS_Close(1), PPCS_ERR_FAILURE);

  EXPECT_EQ(PPCS_ConnectByServer("ABCDE-1234567", 126, 0, ""), PPCS_ERR_INVALID_ID);
  EXPECT_EQ(PPCS_ConnectByServer(nullptr, 126, 0, ""), PPCS_ERR_INVALID_ID);
  // The '{' selects the LAN-scan form, which must have an InitString.
  EXPECT_EQ(PPCS_ConnectByServer("ABCD-1234567-XYZ", 123, 0, "{\"SkipP2P\":1}"), PPCS_ERR_BAD_SERVER_PARAMETER);

  // Sessions this layer did not open are not reachable through it.
  ppcs_session_info info{};
  uint32_t w = 0, r = 0;
  length = 4;
  EXPECT_EQ(PPCS_Check(7, &info), PPCS_ERR_INVALID_SESSION);
  // Handle 7 is unknown as well, yet the null pointer decides the code: arguments are checked
  // before the session.
  EXPECT_EQ(PPCS_Check(7, nullptr), PPCS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(PPCS_Write(7, 0, "x", 1), PPCS_ERR_INVALID_SESSION);
  EXPECT_EQ(PPCS_Read(7, 0, buffer, &length, 10), PPCS_ERR_INVALID_SESSION);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(PPCS_Check_Buffer(7, 0, &w, &r), PPCS_ERR_INVALID_SESSION);
  EXPECT_EQ(PPCS_ForceClose(7), PPCS_ERR_INVALID_SESSION);
  EXPECT_EQ(PPCS_ForceClose(0), PPCS_ERR_INVALID_SESSION);
  EXPECT_EQ(PPCS_ForceClose(100000), PPCS_ERR_INVALID_SESSION);

  EXPECT_EQ(PPCS_NetworkDetectByServer(nullptr, 0, ""), PPCS_ERR_BAD_ARGUMENT);
  ASSERT_EQ(PPCS_NetworkDetectByServer(&net, 0, "opaque"), PPCS_OK);
  EXPECT_EQ(net.host_resolved, 1);  // the configured servers
  EXPECT_EQ(net.nat_type, 0);
  EXPECT_EQ(PPCS_NetworkDetectByServer(&net, 0, "{\"InitString\":1}"), PPCS_ERR_BAD_SERVER_PARAMETER);
}

TEST(PpcsLayer, VersionOneTableRidesOnIt) {
  setenv("TWK_QV_P2P_CONFIG", qvtest::testConfigPath().c_str(), 1);
  const p2pIfaceVtable *v1 = GetIface("ABCD-1234567-XYZ");
  ASSERT_EQ(v1->version, 1);
  EXPECT_EQ(v1->GetAPIVersion(), 0x01020300);
  ASSERT_EQ(v1->Initialize(), 0);
  // Unlike PPCS_Initialize, which answers -2 the second time, the version-1 table answers 0 again.
  EXPECT_EQ(v1->Initialize(), 0);  // once per process
  EXPECT_EQ(v1->CheckConnectMode(7), 0);
  EXPECT_EQ(v1->Listen("x", 1, 0, 0, ""), -1);
  int64_t connection = 0;
  // The layer's own code comes through the table unchanged.
  EXPECT_EQ(v1->ConnectByServer("ABCDE-1", 126, 0, "", &connection, nullptr), PPCS_ERR_INVALID_ID);
  // This table has no asynchronous connect, so callers must test the pointer before using it.
  EXPECT_EQ(v1->ConnectAsync, nullptr);
}

}  // namespace
