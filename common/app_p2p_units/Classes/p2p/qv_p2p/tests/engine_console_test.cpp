// peer_link_channel as the application drives it, through the plugin console, to simulated
// cameras of the own engine: by device id, over the LAN or through the rendezvous servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_sims.h"
#include "console_bytes.h"
#include "p2p/qv_p2p/tests/test_config.h"
#include "plugin_console_process.h"
#include "request_digest.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const char* const kDevice = "TEST-12345678-ASFNP";
const char* const kPassword = "Cam3ra-pw";
const char* const kConnectChannel = "peer_link_event_channel/connect";
const char* const kCommandChannel = "peer_link_event_channel/command";
const std::string kServerExe = TVV_BUILD_DIR "/p2p_server_sim";
const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";

// Gives each test a new temporary folder and its own simulators and console. A test starts the
// simulators it needs, then the console, and drives the client by the handle that create()
// returns.
struct EngineConsole : ::testing::Test {
  fs::path folder = [] {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a literal.
    char name[] = "/tmp/engine_console.XXXXXX";
    return fs::path(mkdtemp(name));
  }();
  engine_sims::SimProcess server2, server3, camera;
  PluginConsoleProcess console;

  void SetUp() override {
    ASSERT_TRUE(engine_sims::enterPrivateNetwork()) << "a network namespace of its own is needed";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // console reads it. The fallback user and password turn up again in the request the camera
    // receives.
    std::ofstream(folder / "p2p_units.conf") << "engine_prefixes = TEST\n"
                                                "fallback_user = admin\n"
                                                "fallback_password = 135790\n";
  }
  void TearDown() override { fs::remove_all(folder); }

  // LOCALAPPDATA points into the test's folder, which is where ipsMap() looks for the server
  // cache. Both channels are listened to before any call, so that early events are not lost.
  void startConsole() {
    ASSERT_TRUE(console.start(
        TVV_BUILD_DIR "/plugin_console", {"--linger-ms", "300"},
        {"LOCALAPPDATA=" + (folder / "local").string(), "TWK_P2P_UNITS_CONFIG=" + (folder / "p2p_units.conf").string(),
         std::string(qv::kConfigEnv) + "=" + qvtest::testConfigPath()}));
    console.send({{"listen", kConnectChannel}, {"args", "connect"}});
    console.send({{"listen", kCommandChannel}, {"args", "command"}});
  }
  void startServers() {
    ASSERT_TRUE(engine_sims::startServer(server2, kServerExe, qvtest::testConfigPath(), "127.0.0.2"));
    ASSERT_TRUE(engine_sims::startServer(server3, kServerExe, qvtest::testConfigPath(), "127.0.0.3"));
  }
  void startCamera(std::vector<std::string> extra = {}) {
    ASSERT_TRUE(engine_sims::startCamera(camera, kCameraExe, qvtest::testConfigPath(), {{kDevice, kPassword}}, extra));
  }
  // Waits up to about 3 s (300 times 10 ms) until both servers have seen the camera. A connect
  // made earlier could be told that the device is not here.
  void awaitRegistered() {
    for (int i = 0; i < 300 && (server2.events("register").empty() || server3.events("register").empty()); ++i)
      usleep(10000);
    ASSERT_FALSE(server2.events("register").empty());
    ASSERT_FALSE(server3.events("register").empty());
  }
  Json call(const std::string& method, const Json& args, int timeoutMs = 40000) {
    return console.reply(console.call("peer_link_channel", method, args), timeoutMs);
  }
  // The handle is the first argument of the client calls and the first item of their events.
  int64_t create() {
    Json reply = call("client_create", {kDevice, nullptr});
    EXPECT_TRUE(reply["result"].is_number_integer()) << reply;
    return reply["result"].get<int64_t>();
  }
  // Gives the state in which the connect ended; the tests below see 3 for connected, 7 for offline
  // and 9 for too many sessions.
  Json connect(int64_t h) {
    return call("client_connect", {h, true, qvtest::testConfig().engineInitString, 126, 0})["result"];
  }
  // A file that doesn't exist reads as an empty string, so callers can poll this before the cache
  // is written.
  std::string ipsMap() {
    std::ifstream in(folder / "local" / "peer_link" / "ips.map");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// No servers are started here, so the camera can only be found over the LAN.
TEST_F(EngineConsole, ConnectLoginCommandEventAndFramesOverTheLan) {
  ASSERT_NO_FATAL_FAILURE(startCamera());
  ASSERT_NO_FATAL_FAILURE(startConsole());
  const int64_t h = create();
  ASSERT_NE(h, 0);
  EXPECT_EQ(connect(h), 3);
  EXPECT_EQ(call("client_check_mode", {h})["result"], (Json{true, 1}));
  EXPECT_EQ(call("client_login", {h, "admin&userId=0", kPassword})["result"], true);

  // An event carries the handle, the command number and the data bytes; the filter skips anything
  // for another handle.
  Json reply = console.event(kCommandChannel, [h](const Json& d) { return d.size() == 3 && d[0] == h; });
  ASSERT_EQ(reply.size(), 3u) << "no command event";
  EXPECT_EQ(reply[1], 0x6001);
  const std::vector<uint8_t> data = console_bytes::bytesOf(reply[2]);
  const std::string text(data.begin(), data.end());
  // rfind limited to position 0 tests whether the text starts with this prefix.
  EXPECT_EQ(text.rfind("result=0;deviceid=" + std::string(kDevice) + ";", 0), 0u) << text;

  // The camera deciphered exactly the request the units wrote.
  const std::string request =
      "GET /get_status.cgi?name=admin&loginuse=admin&userId=0&loginpas=" + std::string(kPassword) +
      "&user=admin&pwd=135790&";
  auto requests = camera.events("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["sha256"], requestSha256Hex(request)) << requests[0]["text"];
  EXPECT_EQ(requests[0]["login"], "ok");

  // Frames the camera writes on channel 1 wait there to be read.
  EXPECT_EQ(call("client_write_cig", {h, "livestream.cgi?streamid=10&", 5})["result"], true);
  Json buffer;
  // The frames arrive some time after the write call returns, so poll for up to 200 rounds with 20
  // ms between them. The size check keeps an unexpected reply from being indexed.
  for (int i = 0; i < 200; ++i) {
    buffer = call("client_check_buffer", {h, 1})["result"];
    if (buffer.size() == 3 && buffer[2].get<int64_t>() > 0) break;
    usleep(20000);
  }
  ASSERT_EQ(buffer.size(), 3u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_GT(buffer[2].get<int64_t>(), 0) << "nothing readable on channel 1";
  EXPECT_EQ(ipsMap(), "") << "a LAN link reports no servers";
  // This call answers with the string "true", unlike client_login, which gives a boolean.
  EXPECT_EQ(call("client_destroy", {h})["result"], "true");
  EXPECT_EQ(console.finish(), 0);
}

TEST_F(EngineConsole, ThroughTheServersThePeerToPeerLinkAndTheServerCache) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  // With the LAN switched off at the camera, the servers are the only way to it.
  ASSERT_NO_FATAL_FAILURE(startCamera({"--no-lan"}));
  ASSERT_NO_FATAL_FAILURE(awaitRegistered());
  ASSERT_NO_FATAL_FAILURE(startConsole());
  const int64_t h = create();
  EXPECT_EQ(connect(h), 3);
  EXPECT_EQ(call("client_check_mode", {h})["result"], (Json{true, 1}));
  // Read from the camera's own events: the link kind is checked at the other end too, not only by
  // what the client reports.
  EXPECT_EQ(camera.events("link_up").at(0)["kind"], 2);
  // The servers at which the device is online go to the cache for the next connect.
  std::string map;
  // The cache file may appear only after the connect has returned, so wait up to about 2 s for it.
  for (int i = 0; i < 200 && map.empty(); ++i) {
    map = ipsMap();
    usleep(10000);
  }
  // Either server may be the only one recorded by the time the file is read, so each alone is
  // accepted as well as both. The line is the device id, a tab and the addresses split by commas.
  EXPECT_TRUE(map == std::string(kDevice) + "\t127.0.0.2,127.0.0.3\n" ||
              map == std::string(kDevice) + "\t127.0.0.2\n" || map == std::string(kDevice) + "\t127.0.0.3\n")
      << map;
  EXPECT_EQ(call("client_login", {h, "admin&userId=0", kPassword})["result"], true);
  EXPECT_FALSE(
      console.event(kCommandChannel, [h](const Json& d) { return d.size() == 3 && d[1] == 0x6001; }).is_null());
  EXPECT_EQ(call("client_destroy", {h})["result"], "true");
  EXPECT_EQ(console.finish(), 0);
}

TEST_F(EngineConsole, TheCamerasCloseNoticeEndsWithStateEleven) {
  ASSERT_NO_FATAL_FAILURE(startCamera());
  ASSERT_NO_FATAL_FAILURE(startConsole());
  const int64_t h = create();
  ASSERT_EQ(connect(h), 3);
  camera.terminate();  // a close notice to every app
  // The whole event must equal the handle and 11, so state events from the connect itself don't
  // match.
  EXPECT_FALSE(console.event(kConnectChannel, [h](const Json& d) { return d == Json{h, 11}; }).is_null());
  EXPECT_EQ(call("client_destroy", {h})["result"], "true");
  EXPECT_EQ(console.finish(), 0);
}

// The servers' answers become the client's states.
TEST_F(EngineConsole, SessionLimitAndOfflineStates) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  // A limit of 0 sessions makes the camera refuse even the first one, while it stays registered at
  // the servers.
  ASSERT_NO_FATAL_FAILURE(startCamera({"--no-lan", "--max-sessions", "0"}));
  ASSERT_NO_FATAL_FAILURE(awaitRegistered());
  ASSERT_NO_FATAL_FAILURE(startConsole());
  const int64_t h = create();
  EXPECT_EQ(connect(h), 9) << "status 5: too many sessions";
  // Unlike terminate(), which lets the camera send its close notice, this leaves the servers to
  // find out by its silence.
  camera.kill();  // the servers forget the device after 3 s
  // Each server forgets on its own clock: wait for both.
  for (int i = 0; i < 500 && (server2.events("offline").empty() || server3.events("offline").empty()); ++i)
    usleep(10000);
  ASSERT_FALSE(server2.events("offline").empty());
  ASSERT_FALSE(server3.events("offline").empty());
  // The same handle is used again: a refused connect doesn't prevent another try.
  EXPECT_EQ(connect(h), 7) << "every server: not here";
  EXPECT_EQ(call("client_destroy", {h})["result"], "true");
  EXPECT_EQ(console.finish(), 0);
}

}  // namespace
