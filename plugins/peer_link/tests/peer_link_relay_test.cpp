// The own engine through a relay as the application drives it: the plugin console (real codec,
// headless engine) against the rendezvous servers, the relay simulator and a simulated camera
// that refuses hole punching, all on loopback in a network namespace of this test's own.
#include "console_bytes.h"
#include "engine_sims.h"
#include "plugin_console_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "p2p/qv_p2p/qv_config.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
const char* const kDevice = "TEST-12345678-ASFNP";
const char* const kPassword = "pw-Relay1";
const char* const kRelayIp = "127.0.0.4";
const char* const kCameraRelayPort = "15301";

template <typename F>
bool waitFor(F f, int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 20) {
    if (f()) return true;
    usleep(20000);
  }
  return false;
}

std::string engineInitString() {
  qv::EngineConfig cfg;
  std::string error;
  EXPECT_TRUE(qv::loadConfig(kConfig, cfg, error)) << error;
  return cfg.engineInitString;
}

struct PeerLinkRelay : ::testing::Test {
  fs::path folder = [] {
    char name[] = "/tmp/peer_link_relay.XXXXXX";
    return fs::path(mkdtemp(name));
  }();
  engine_sims::SimProcess server2, server3, relay, camera;
  PluginConsoleProcess console;

  void SetUp() override { ASSERT_TRUE(engine_sims::enterPrivateNetwork()); }

  // Servers naming the relay, the relay, a camera that only relays reach, and the console.
  void startWorld(std::vector<std::string> serverExtra = {}) {
    for (auto [proc, ip] : {std::pair{&server2, "127.0.0.2"}, std::pair{&server3, "127.0.0.3"}}) {
      proc->setLog(engine_sims::tempFile("p2p_server_sim_log"));
      std::vector<std::string> args = {TVV_BUILD_DIR "/p2p_server_sim",
                                       "--engine-config",
                                       kConfig,
                                       "--address",
                                       ip,
                                       "--log",
                                       proc->logPath(),
                                       "--relay",
                                       kRelayIp};
      args.insert(args.end(), serverExtra.begin(), serverExtra.end());
      ASSERT_TRUE(proc->start(args, std::string("listening server ") + ip));
    }
    relay.setLog(engine_sims::tempFile("relay_sim_log"));
    ASSERT_TRUE(relay.start({TVV_BUILD_DIR "/relay_sim", "--engine-config", kConfig, "--address", kRelayIp, "--device",
                             std::string("127.0.0.1:") + kCameraRelayPort, "--check-port", "--log", relay.logPath()},
                            std::string("listening relay ") + kRelayIp));
    ASSERT_TRUE(engine_sims::startCamera(camera, TVV_BUILD_DIR "/camera_sim", kConfig, {{kDevice, kPassword}},
                                         {"--no-hole", "--no-lan", "--relay-port", kCameraRelayPort}));
    ASSERT_TRUE(waitFor([&] { return !server2.events("register").empty(); }, 5000));
    std::ofstream(folder / "p2p_units.conf") << "engine_prefixes = TEST\n"
                                                "fallback_user = admin\n";
    ASSERT_TRUE(console.start(
        TVV_BUILD_DIR "/plugin_console", {"--linger-ms", "300"},
        {"LOCALAPPDATA=" + (folder / "local").string(), "TWK_P2P_UNITS_CONFIG=" + (folder / "p2p_units.conf").string(),
         std::string(qv::kConfigEnv) + "=" + kConfig}));
  }
  void TearDown() override { fs::remove_all(folder); }

  Json call(const std::string& method, const Json& args, int timeoutMs = 10000) {
    return console.reply(console.call("peer_link_channel", method, args), timeoutMs);
  }
};

// The camera refuses hole punching, so the connect goes through the relay (link kind 5, a
// relayed connection); the login reaches the camera, and 1 MB written on channel 1 reaches it
// whole.
TEST_F(PeerLinkRelay, LoginAndAMegabyteOnChannelOneThroughTheRelay) {
  ASSERT_NO_FATAL_FAILURE(startWorld());
  Json created = call("client_create", {kDevice, nullptr});
  ASSERT_TRUE(created["result"].is_number_integer()) << created;
  const int64_t h = created["result"].get<int64_t>();
  EXPECT_EQ(call("client_connect", {h, true, engineInitString(), 126, 0}, 40000)["result"], 3);
  EXPECT_EQ(call("client_check_mode", {h})["result"], (Json{true, 2}));
  EXPECT_EQ(camera.events("relay_open").size(), 1u);
  EXPECT_FALSE(relay.events("port_ack").empty());

  EXPECT_EQ(call("client_login", {h, "admin&userId=0", kPassword})["result"], true);
  ASSERT_TRUE(waitFor([&] { return !camera.events("request").empty(); }, 5000));
  auto requests = camera.events("request");
  EXPECT_EQ(requests[0]["cgi"], "get_status.cgi");
  EXPECT_EQ(requests[0]["login"], "ok");  // the camera took the credentials through the relay

  const int chunk = 64 * 1024;
  std::string block(chunk, '\x5a');
  Json bytes = console_bytes::bytesJson(block);
  int64_t written = 0;
  for (int i = 0; i < 16; ++i) {
    Json r = call("client_write", {h, 1, bytes, chunk});
    ASSERT_TRUE(r["result"].is_number_integer()) << r;
    ASSERT_EQ(r["result"].get<int64_t>(), chunk) << r;
    written += chunk;
  }
  ASSERT_TRUE(waitFor(
      [&] {
        int64_t got = 0;
        for (const auto& e : camera.events("data"))
          if (e.value("channel", -1) == 1) got += e.value("bytes", int64_t(0));
        return got >= written;
      },
      20000))
      << "the camera did not receive the megabyte";
  EXPECT_EQ(call("client_destroy", {h})["result"], "true");
  EXPECT_EQ(console.finish(), 0);
}

// The device-info query is the engine's state check; the servers stay silent on UDP, so it is
// answered over TCP: online while the camera registers, offline once the servers forgot it.
TEST_F(PeerLinkRelay, DeviceInfoFromTheStateCheckOverTcp) {
  ASSERT_NO_FATAL_FAILURE(startWorld({"--silent-udp"}));
  Json created = call("client_create", {kDevice, nullptr});
  ASSERT_TRUE(created["result"].is_number_integer()) << created;
  const int64_t h = created["result"].get<int64_t>();
  EXPECT_EQ(call("client_dev_info", {h, kDevice, engineInitString()})["result"], 1) << "online";
  EXPECT_FALSE(server2.events("tcp_state").empty());
  camera.kill();  // the servers forget the device after 3 s
  ASSERT_TRUE(waitFor([&] { return !server2.events("offline").empty() && !server3.events("offline").empty(); }, 6000));
  EXPECT_EQ(call("client_dev_info", {h, kDevice, engineInitString()})["result"], 4) << "offline";
  EXPECT_EQ(call("client_destroy", {h})["result"], "true");
  EXPECT_EQ(console.finish(), 0);
}

}  // namespace
