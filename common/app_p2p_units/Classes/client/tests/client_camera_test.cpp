// The client units against the simulated camera over the direct socket.
#include "camera_sim_process.h"
#include "client/client_connect.h"
#include "client/client_io.h"
#include "request_digest.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

// The "&" and "=" make escaping matter: the password has to travel as s3cret%26%3Dpw.
const char *const kPassword = "s3cret&=pw";

// Gives each test its own camera process and a client that is not yet connected; the test calls
// connect() itself.
struct WithCamera : ::testing::Test {
  LogCapture log;
  RecordFile records;
  CameraSimProcess camera;
  PeerClient *client = nullptr;

  void SetUp() override {
    loadTestSettings();
    ASSERT_TRUE(camera.start(TVV_BUILD_DIR "/camera_sim", kPassword));
    client = client_create("DSKT-00000001-SIMUL", nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client_setvuid(client, "VUID0001"));
  }
  void TearDown() override {
    // The client is still null when an assertion in SetUp failed early, because TearDown runs even
    // then. The disconnect needs the record, so it comes before the reference is dropped.
    if (client != nullptr) {
      client_disconnect(client);
      client_release_for_traffic(client);
    }
  }
  int connect() { return client_connect(client, 126, camera.address().c_str(), 0, nullptr); }

  // One reply of the direct socket: 22-byte header (command, 32-bit length), then the text.
  bool readReply(uint16_t &command, std::string &text) {
    unsigned char head[22];
    int got = 0;
    // Header and text are read separately, each with its own 3-second limit, and a short read of
    // either gives false.
    if (client_read(client, 0, head, 22, 3000, &got) != 22) return false;
    command = uint16_t(head[0] | head[1] << 8);
    // Low byte first: 2C 01 00 00 gives 300. The top byte is made unsigned before its shift, since
    // a value of 128 or more shifted by 24 does not fit a signed int.
    uint32_t length = head[2] | head[3] << 8 | head[4] << 16 | uint32_t(head[5]) << 24;
    text.assign(length, '\0');
    return client_read(client, 0, text.data(), int(length), 3000, &got) == int(length);
  }
};

TEST_F(WithCamera, ConnectGoesOnlineAndWritesTheStartAndEndRecords) {
  ASSERT_EQ(connect(), CONNECT_STATUS_ONLINE);
  EXPECT_EQ(client_interface_version(client), 3);
  int mode = 0;
  EXPECT_TRUE(client_check_connect_mode(client, &mode));
  EXPECT_EQ(mode, 3);
  // The version sits in the upper 32 bits and the code in the lower, so a success on version 3
  // reads as 3 << 32 with code 0.
  EXPECT_EQ(client_get_last_connect_error_info(client), uint64_t(3) << 32);

  std::vector<std::string> lines = records.records();
  // One attempt writes two records: the start with the placeholder status -1000, then the end with
  // the real result.
  ASSERT_EQ(lines.size(), 2u);
  auto start = nlohmann::json::parse(lines[0]);
  auto end = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(start["conn_type"], 0);
  EXPECT_EQ(start["status"], -1000);
  EXPECT_EQ(start["a_ver"], 20250320);
  EXPECT_EQ(end["conn_type"], 1);
  EXPECT_EQ(end["status"], 3);
  EXPECT_EQ(end["a_ver"], 511);
  for (auto *record : {&start, &end}) {
    EXPECT_EQ((*record)["vuid"], "VUID0001");
    EXPECT_EQ((*record)["syid"], "DSKT-00000001-SIMUL");
    EXPECT_EQ((*record)["vpid"], "");
    EXPECT_EQ((*record)["vmode"], 126);
    EXPECT_EQ((*record)["smode"], 126);
    EXPECT_GT((*record)["tm"].get<int64_t>(), 0);
  }
  // The shared cid is what ties the two records to the same attempt.
  EXPECT_EQ(start["cid"], end["cid"]);

  // Already online: no new attempt, no record.
  EXPECT_EQ(connect(), CONNECT_STATUS_ONLINE);
  EXPECT_EQ(records.records().size(), 2u);
  // The server parameter is never logged in full.
  EXPECT_EQ(log.count(camera.address()), 0);
}

TEST_F(WithCamera, LoginWritesTheStatusRequestAndGetsTheStatus) {
  ASSERT_EQ(connect(), CONNECT_STATUS_ONLINE);
  ASSERT_TRUE(client_login(client, "admin&userId=0", kPassword));
  uint16_t command = 0;
  std::string text;
  ASSERT_TRUE(readReply(command, text));
  EXPECT_EQ(command, 0x6001);
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(text.rfind("result=0;", 0), 0u) << text;

  // The user string goes in unescaped, so its "&userId=0" becomes a parameter of its own, while
  // the password is escaped.
  std::string expected =
      "GET /get_status.cgi?name=admin&loginuse=admin&userId=0&loginpas=s3cret%26%3Dpw"
      "&user=admin&pwd=246810&";
  auto requests = camera.events("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["magic"], 0x0A01);
  EXPECT_EQ(requests[0]["command"], 0);
  EXPECT_EQ(requests[0]["reserved"], 0);
  EXPECT_EQ(requests[0]["length"], expected.size());
  // The event's text has the passwords masked, so the digest is what proves the exact bytes the
  // camera received.
  EXPECT_EQ(requests[0]["sha256"], requestSha256Hex(expected));
  EXPECT_EQ(requests[0]["text"],
            "GET /get_status.cgi?name=admin&loginuse=admin&userId=0&loginpas=***&user=admin&pwd=***&");
  EXPECT_EQ(requests[0]["login"], "ok");
}

TEST_F(WithCamera, WrongPasswordIsRefusedByTheCamera) {
  ASSERT_EQ(connect(), CONNECT_STATUS_ONLINE);
  // The login call still answers true: it reports that the request went out, and the refusal comes
  // later as a reply on channel 0.
  ASSERT_TRUE(client_login(client, "admin&userId=0", "not-it"));
  uint16_t command = 0;
  std::string text;
  ASSERT_TRUE(readReply(command, text));
  EXPECT_EQ(command, 0x6001);
  EXPECT_EQ(text, "result=-1;");
  EXPECT_EQ(camera.events("request").at(0)["login"], "bad_password");
}

TEST_F(WithCamera, ClosedPortGivesConnectFailed) {
  // Copied before the kill so that the attempt goes to the port that has just closed.
  std::string address = camera.address();
  camera.kill();
  EXPECT_EQ(client_connect(client, 126, address.c_str(), 0, nullptr), CONNECT_STATUS_CONNECT_FAILED);
  EXPECT_EQ(client_get_last_connect_error(client), -5);
  EXPECT_EQ(client_get_last_connect_error_info(client) >> 32, 3u);
  std::vector<std::string> lines = records.records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["status"], -5);
  // The failed attempt leaves no active interface, hence -1 here, although the stored error info
  // still names version 3.
  EXPECT_EQ(client_interface_version(client), -1);
  // A parameter without a port is refused before any connect.
  EXPECT_EQ(client_connect(client, 126, "127.0.0.1", 0, nullptr), CONNECT_STATUS_CONNECT_FAILED);
  EXPECT_EQ(client_get_last_connect_error(client), -21);
}

TEST_F(WithCamera, KilledCameraMakesReadsFail) {
  ASSERT_EQ(connect(), CONNECT_STATUS_ONLINE);
  camera.kill();
  char buffer[16];
  int got = 0;
  int result = -3;
  // The loss may show only after some time-outs (-3), so up to 20 reads of 250 ms, about 5
  // seconds, wait for a different result.
  for (int i = 0; i < 20 && result == -3; ++i) result = client_read(client, 0, buffer, sizeof buffer, 250, &got);
  EXPECT_LT(result, 0);
  EXPECT_NE(result, -3);
  EXPECT_LT(client_check_buffer(client, 0, nullptr, nullptr), 0);
  EXPECT_FALSE(client_write_cgi(client, "get_status.cgi?", 500));
}

TEST_F(WithCamera, LiveStreamFramesArriveOnChannelOne) {
  // The byte pattern of the transport tests instead of real media.
  camera.kill();
  // The client from SetUp can be kept because it has not connected yet, and connect() asks for the
  // address of the restarted camera.
  ASSERT_TRUE(camera.start(TVV_BUILD_DIR "/camera_sim", kPassword, {"--media", "pattern"}));
  ASSERT_EQ(connect(), CONNECT_STATUS_ONLINE);
  ASSERT_TRUE(client_login(client, "admin&userId=0", kPassword));
  ASSERT_TRUE(client_write_cgi(client, "livestream.cgi?streamid=10&substream=1&", 5000));
  unsigned char frame[1024];
  int got = 0;
  ASSERT_EQ(client_read(client, 1, frame, sizeof frame, 3000, &got), 1024);
  EXPECT_EQ(frame[0] | frame[1] << 8 | frame[2] << 16 | frame[3] << 24, 0);  // first frame
  EXPECT_EQ(frame[10], 10);
}

}  // namespace
