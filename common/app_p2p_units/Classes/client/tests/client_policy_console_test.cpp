// Connect blocking, the qualification probe and traffic snapshots as a host drives them: the
// client exports called in the plugin console's process beside the plugin's channel, against the
// simulated camera.
#include "camera_sim_process.h"
#include "console_bytes.h"
#include "plugin_console_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const char *const kPassword = "pw4sim";
// Starts with the direct prefix written to the configuration in SetUp, which is why a successful
// connect reports interface version 3.
const char *const kDeviceId = "DSKT-00000001-SIMUL";
const char *const kConnectChannel = "peer_link_event_channel/connect";
const char *const kCommandChannel = "peer_link_event_channel/command";
// The version sits in the upper 32 bits and the code in the lower. The cast to 32 bits comes
// first, or the sign of -10001 would fill the upper half too; the value is 4294957295.
const uint64_t kRefusedInfo = uint32_t(-10001);  // interface version 0, code -10001

// Each test gets its own folder, simulated camera and console process, so block lists, counters
// and logs start empty. Tests act through call() and native() and judge the outcome from events,
// from what the camera recorded and from the native log.
struct PolicyConsole : ::testing::Test {
  // mkdtemp writes the final name into its argument, so the template has to be a writable array.
  // nativeLog is built from this member, which must therefore stay declared before it.
  fs::path folder = [] {
    char name[] = "/tmp/policy_console.XXXXXX";
    return fs::path(mkdtemp(name));
  }();
  fs::path nativeLog = folder / "native.log";
  CameraSimProcess camera;
  PluginConsoleProcess console;

  void SetUp() override {
    // The temporary stream is closed at the end of this statement, so the settings are complete on
    // disk before the console starts and reads them.
    std::ofstream(folder / "p2p_units.conf") << "direct_prefix = DSKT\n"
                                                "direct_address = 127.0.0.1:1\n"
                                                "fallback_user = admin\n"
                                                "fallback_password = 135790\n";
    ASSERT_TRUE(camera.start(TVV_BUILD_DIR "/camera_sim", kPassword));
    ASSERT_TRUE(console.start(TVV_BUILD_DIR "/plugin_console", {"--log", nativeLog.string(), "--linger-ms", "300"},
                              {"LOCALAPPDATA=" + (folder / "local").string(),
                               "TWK_P2P_UNITS_CONFIG=" + (folder / "p2p_units.conf").string()}));
    // Both channels are listened to before a test makes its first call, so that no connect or
    // command event is missed.
    console.send({{"listen", kConnectChannel}, {"args", "connect"}});
    console.send({{"listen", kCommandChannel}, {"args", "command"}});
  }
  void TearDown() override { fs::remove_all(folder); }

  Json call(const std::string &method, const Json &args) {
    return console.reply(console.call("peer_link_channel", method, args))["result"];
  }
  // Calls an export by its name, past the plugin's method channel; both ways reach the same
  // clients because they run in one process.
  Json native(const std::string &name, const Json &args = Json::array()) {
    return console.reply(console.native(name, args))["result"];
  }
  int64_t create() { return call("client_create", {kDeviceId, nullptr}).get<int64_t>(); }
  Json connect(int64_t h) { return call("client_connect", {h, true, camera.address(), 126, 0}); }
  // Waits for the event [h, 5] on the connect channel. The braces make a JSON array because the
  // first element is not a string.
  bool dropped(int64_t h) {
    return !console.event(kConnectChannel, [h](const Json &d) { return d == Json{h, 5}; }).is_null();
  }
  // Reads the log from its start on each call and counts matching lines, so a loop can poll it
  // while the console is still writing.
  size_t logCount(const std::string &needle) {
    size_t n = 0;
    std::ifstream in(nativeLog);
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
  size_t requests(const std::string &cgi) {
    size_t n = 0;
    for (auto &r : camera.events("request")) n += r.value("cgi", "") == cgi;
    return n;
  }
};

// Blocks the id first without a session and then with one open. In both cases the id has to be
// unblocked before a connect succeeds again.
TEST_F(PolicyConsole, BlockedIdIsRefusedAndItsSessionClosed) {
  const int64_t h = create();
  EXPECT_EQ(native("client_set_connect_blocked", {kDeviceId, true}), true);
  EXPECT_EQ(connect(h), 7);
  EXPECT_EQ(native("client_get_last_connect_error_info", {h}), kRefusedInfo);
  EXPECT_EQ(native("client_get_last_connect_error", {h}), -10001);
  EXPECT_TRUE(camera.events("connect").empty()) << "a blocked id never reaches the camera";

  EXPECT_EQ(native("client_set_connect_blocked", {kDeviceId, false}), true);
  EXPECT_EQ(native("client_connect_blocked_count"), 0);
  // The refused connect queued a policy close on a worker; connects stay refused until it ran.
  for (int i = 0; i < 500 && logCount("policy close async complete") == 0; ++i) usleep(10000);
  EXPECT_EQ(connect(h), 3);
  EXPECT_EQ(call("client_login", {h, "admin", kPassword}), true);
  EXPECT_EQ(native("client_traffic_connection_state", {h}), 1);

  // Listing the id touches no session; the policy close takes it down.
  EXPECT_EQ(native("client_set_connect_blocked", {kDeviceId, true}), true);
  // Still connected: the list is consulted at a connect or a policy close, not when an id is
  // added.
  EXPECT_EQ(native("client_traffic_connection_state", {h}), 1);
  EXPECT_EQ(native("client_enforce_connect_block", {h}), true);
  EXPECT_TRUE(dropped(h)) << "the read loop saw the session end";
  EXPECT_EQ(native("client_traffic_connection_state", {h}), 0);
  EXPECT_EQ(native("client_get_last_connect_error_info", {h}), kRefusedInfo);
  // The close queued by the first refusal found no session, so this one line belongs to the close
  // just made.
  EXPECT_EQ(logCount("policy close ForceClose end"), 1u);

  EXPECT_EQ(native("client_set_connect_blocked", {kDeviceId, false}), true);
  EXPECT_EQ(connect(h), 3);
  // A successful connect replaces the refusal: version 3 in the upper half and code 0 in the
  // lower.
  EXPECT_EQ(native("client_get_last_connect_error_info", {h}), uint64_t(3) << 32);
  EXPECT_EQ(call("client_destroy", {h}), "true");
  EXPECT_EQ(console.finish(), 0);
  // Read after the console has finished, so the log is complete. A worker or refusal that kept its
  // reference would leave the count at 0.
  EXPECT_EQ(logCount("clientPtr:" + std::to_string(h) + " free after final reference"), 1u)
      << "every close and refusal dropped its reference";
}

TEST_F(PolicyConsole, ProbeLetsStatusRequestsThroughUntilItRunsOut) {
  const int64_t h = create();
  EXPECT_EQ(native("client_enable_qualification_probe", {h, 0}), false);
  // Three seconds: a loaded or instrumented machine takes more than one to connect and log in.
  const auto armed = std::chrono::steady_clock::now();
  // The clock is read just before this call, so the probe's time starts slightly later than
  // `armed`; waiting until 3100 ms leaves 100 ms for that gap.
  ASSERT_EQ(native("client_enable_qualification_probe", {h, 3}), true);
  EXPECT_EQ(native("client_enable_qualification_probe", {h, 3}), false);
  ASSERT_EQ(connect(h), 3);
  EXPECT_EQ(call("client_login", {h, "admin", kPassword}), true);
  ASSERT_FALSE(console.event(kCommandChannel, [h](const Json &d) { return d.size() == 3 && d[0] == h; }).is_null())
      << "the status reply came back through the probe";
  EXPECT_EQ(call("client_write_cig", {h, "get_camera_params.cgi?", 1000}), false);
  // The raw write answers the policy code itself, while the request call can only answer false.
  EXPECT_EQ(call("client_write", {h, 1, console_bytes::bytesJson("data"), 1000}), -10001);
  // No status request was written by hand up to here: the one the camera saw came with the login.
  // The refused parameter request never reached it.
  EXPECT_EQ(requests("get_status.cgi"), 1u);
  EXPECT_EQ(requests("get_camera_params.cgi"), 0u);

  // The probe's second is a wall-clock rule of the feature itself.
  std::this_thread::sleep_until(armed + std::chrono::milliseconds(3100));
  EXPECT_EQ(call("client_write_cig", {h, "get_status.cgi?", 1000}), false);
  EXPECT_EQ(connect(h), 7);
  EXPECT_TRUE(dropped(h));
  EXPECT_EQ(native("client_get_last_connect_error_info", {h}), kRefusedInfo);
  // Still one: the status request made after the time ran out was refused before it was sent.
  EXPECT_EQ(requests("get_status.cgi"), 1u);

  EXPECT_EQ(call("client_disconnect", {h}), true);  // through the probe's worker
  EXPECT_EQ(console.finish(), 0);
  EXPECT_GE(logCount("qualification probe async disconnect worker complete"), 1u);
}

TEST_F(PolicyConsole, TrafficSnapshotsAfterKnownByteCounts) {
  const int64_t h = create();
  ASSERT_EQ(connect(h), 3);
  EXPECT_EQ(call("client_write", {h, 2, console_bytes::bytesJson(std::string(40, 'a')), 1000}), 40);
  // The 40 bytes above were written before accounting was switched on and must not turn up in any
  // later count.
  EXPECT_EQ(native("client_get_traffic_bytes", {h}), (Json{true, 0, 0})) << "off until switched on";

  ASSERT_EQ(native("client_set_traffic_accounting", {h, true}), true);
  EXPECT_EQ(call("client_write", {h, 2, console_bytes::bytesJson(std::string(100, 'b')), 1000}), 100);
  EXPECT_EQ(call("client_write", {h, 1, console_bytes::bytesJson(std::string(50, 'c')), 1000}), 50);
  EXPECT_EQ(call("client_login", {h, "admin", kPassword}), true);
  ASSERT_FALSE(console.event(kCommandChannel, [h](const Json &d) { return d.size() == 3 && d[0] == h; }).is_null());

  // Carries the login given above and, after it, the fallback user and password from the
  // configuration. Its length is needed for the byte count of channel 0.
  const std::string request = "GET /get_status.cgi?name=admin&loginuse=admin&loginpas=pw4sim&user=admin&pwd=135790&";
  // The camera logs its reply after sending it.
  auto replies = camera.events("reply");
  for (int i = 0; i < 500 && replies.empty(); ++i) {
    usleep(10000);
    replies = camera.events("reply");
  }
  ASSERT_EQ(replies.size(), 1u);
  // The count is 22 bytes larger than the length the camera logs for its reply.
  const uint64_t replyBytes = 22 + replies[0]["length"].get<uint64_t>();
  EXPECT_EQ(native("client_peek_traffic_snapshot_channel", {h, 2}), (Json{true, 100, 0}));
  EXPECT_EQ(native("client_peek_traffic_snapshot_channel", {h, 0}), (Json{true, 8 + request.size(), replyBytes}));
  // Peeking leaves the counters alone, taking clears them. Once the 100 bytes of channel 2 are
  // taken, the total is the 50 of channel 1 plus the request and its 8 extra bytes on channel 0.
  EXPECT_EQ(native("client_take_traffic_snapshot_channel", {h, 2}), (Json{true, 100, 0}));
  EXPECT_EQ(native("client_peek_traffic_snapshot", {h}), (Json{true, 50 + 8 + request.size(), replyBytes}));
  // A channel that is not counted answers false with both numbers set to zero.
  EXPECT_EQ(native("client_peek_traffic_snapshot_channel", {h, 7}), (Json{false, 0, 0}));
  EXPECT_EQ(native("client_take_traffic_snapshot", {h}), (Json{true, 50 + 8 + request.size(), replyBytes}));
  EXPECT_EQ(native("client_get_traffic_bytes", {h}), (Json{true, 0, 0}));
  EXPECT_EQ(console.finish(), 0);
}

}  // namespace
