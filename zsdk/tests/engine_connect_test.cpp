// Connect and login through the own P2P engine: two p2p_server_sim and camera_sim's engine form
// in a network namespace of this test's own, the SDK in a headless engine with the real plugin.
#include "sdk_world.h"

#include "engine_sims.h"
#include "p2p/qv_p2p/qv_config.h"

#include <cstdio>

namespace {

using toolkit::EncodableList;
using toolkit::EncodableValue;

// A config that fails to load marks the test as failed but does not stop it; the string returned
// is then whatever cfg holds.
std::string engineInitString() {
  qv::EngineConfig cfg;
  std::string error;
  EXPECT_TRUE(qv::loadConfig(kDeployment, cfg, error)) << error;
  return cfg.engineInitString;
}

// A valid id of the test deployment that no camera serves.
std::string unservedId() {
  const std::string command =
      TVV_BUILD_DIR "/p2p_cfg device-id --config " + kDeployment + " --prefix TEST --number 87654321";
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[128];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The tests go in one order: servers, then the camera and a wait for its registration if there is
// one, then the device. The device is a member so that TearDown() can destroy it even after a
// failed ASSERT has left the test early.
struct EngineConnect : SdkWorld {
  engine_sims::SimProcess server2, server3, engineCamera;
  std::shared_ptr<CameraDevice> device;

  // An ASSERT_ returns from this function only, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE; without that a test would go on with no servers.
  void startServers(std::vector<std::string> extra = {}) {
    // The network comes first because the processes started below inherit it from this one.
    ASSERT_TRUE(engine_sims::enterPrivateNetwork());
    for (auto [proc, ip] : {std::pair{&server2, "127.0.0.2"}, std::pair{&server3, "127.0.0.3"}}) {
      proc->setLog(engine_sims::tempFile("p2p_server_sim_log"));
      std::vector<std::string> args = {
          TVV_BUILD_DIR "/p2p_server_sim", "--engine-config", kDeployment, "--address", ip, "--log", proc->logPath()};
      args.insert(args.end(), extra.begin(), extra.end());
      ASSERT_TRUE(proc->start(args, std::string("listening server ") + ip));
    }
    mapPrefix("TEST", engineInitString());
    startEngine();
  }
  void TearDown() override {
    if (device) runTask(device->deviceDestroy());
    SdkWorld::TearDown();
  }
  std::vector<int32_t> connectTypes() {
    std::vector<int32_t> types;
    // The arguments are a list of handle, true, init string, connect type and a last number, so
    // index 3 is the type; the first test below checks the whole list.
    for (const auto &call : recorder->calls("client_connect"))
      types.push_back(*(*call.arguments.getIf<EncodableList>())[3].getIf<int32_t>());
    return types;
  }
  size_t engineRequests(const std::string &cgi) {
    size_t n = 0;
    // Only requests whose login was "ok" count, so one with refused credentials cannot satisfy a
    // wait. A missing field reads as "" and does not match.
    for (const auto &e : engineCamera.events("request")) n += e.value("cgi", "") == cgi && e.value("login", "") == "ok";
    return n;
  }
};

TEST_F(EngineConnect, GoalSequenceThroughTheOwnEngine) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  ASSERT_TRUE(engine_sims::startCamera(engineCamera, TVV_BUILD_DIR "/camera_sim", kDeployment, {{kEngineId, "pw"}}));
  // Without this wait connect() could run before the server knows the camera, and the first
  // attempt could fail.
  ASSERT_TRUE(waitUntil([&] { return !server2.events("register").empty(); }));
  device = CameraDevice::create(kEngineId, "pw");
  EXPECT_EQ(runTask(device->connect()), CameraConnectState::connected);
  const int64_t h = device->cachedClientPtr();
  EXPECT_EQ(recorder->calls("client_create")[0].arguments,
            (EncodableValue(EncodableList{text(kEngineId), EncodableValue()})));
  EXPECT_EQ(recorder->calls("client_setvuid")[0].arguments, (EncodableValue(EncodableList{i64(h), text(kEngineId)})));
  EXPECT_EQ(recorder->calls("client_connect")[0].arguments,
            (EncodableValue(EncodableList{i64(h), EncodableValue(true), text(engineInitString()), i32(126), i32(0)})));
  EXPECT_EQ(recorder->calls("client_login")[0].arguments,
            (EncodableValue(EncodableList{i64(h), text("admin&userId=0"), text("pw")})));
  const auto &status = device->status().getStatus();
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(status->deviceid, QString(kEngineId));
  EXPECT_EQ(status->sys_ver, "10.1.0.1");
  // These requests may still be on their way when connect() returns, so they are waited for.
  ASSERT_TRUE(waitUntil(
      [&] { return engineRequests("trans_cmd_string.cgi") >= 1 && engineRequests("set_datetime.cgi") == 1; }, 20000));
  EXPECT_EQ(engineRequests("get_status.cgi"), 1u);
  expectSixtyFourBitHandles();
}

// The camera answers the status request with result=-4, which is judged illegal and not as a wrong
// password like -1 to -3.
TEST_F(EngineConnect, IllegalDeviceThroughTheOwnEngine) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  ASSERT_TRUE(engine_sims::startCamera(engineCamera, TVV_BUILD_DIR "/camera_sim", kDeployment, {{kEngineId, "pw"}},
                                       {"--status", "result=-4"}));
  ASSERT_TRUE(waitUntil([&] { return !server2.events("register").empty(); }));
  device = CameraDevice::create(kEngineId, "pw");
  EXPECT_EQ(runTask(device->connect()), CameraConnectState::illegal);
}

TEST_F(EngineConnect, AnIdNoServerKnowsIsOffline) {
  const std::string id = unservedId();
  // An empty or cut output of the tool could be offline too and pass for the wrong reason. The
  // expected form is that of TEST-12345678-ASFNP: 4 + 8 + 5 characters and two dashes make 19.
  ASSERT_EQ(id.size(), 19u) << id;
  ASSERT_NO_FATAL_FAILURE(startServers());
  device = CameraDevice::create(QString::fromStdString(id), "pw");
  EXPECT_EQ(runTask(device->connect()), CameraConnectState::offline);
  // The servers were told nothing about this id, so the whole sequence of five attempts is made
  // and offlineKnown() stays false.
  EXPECT_EQ(connectTypes(), (std::vector<int32_t>{126, 126, 121, 126, 126}));
  EXPECT_FALSE(device->offlineKnown());
}

TEST_F(EngineConnect, OfflineForAnHourEndsAfterTheSecondAttempt) {
  const std::string id = unservedId();
  ASSERT_NO_FATAL_FAILURE(startServers({"--offline", id + "=3600"}));
  device = CameraDevice::create(QString::fromStdString(id), "pw");
  EXPECT_EQ(runTask(device->connect()), CameraConnectState::offline);
  // Here the servers have the id as offline for 3600 seconds, so the device stops after the third
  // call of the sequence above and does not make the last two.
  EXPECT_EQ(connectTypes(), (std::vector<int32_t>{126, 126, 121}));
  EXPECT_TRUE(device->offlineKnown());
}

TEST_F(EngineConnect, RebootDropsTheLinkAndTheDeviceComesBack) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  ASSERT_TRUE(engine_sims::startCamera(engineCamera, TVV_BUILD_DIR "/camera_sim", kDeployment, {{kEngineId, "pw"}}));
  ASSERT_TRUE(waitUntil([&] { return !server2.events("register").empty(); }));
  device = CameraDevice::create(kEngineId, "pw");
  ASSERT_EQ(runTask(device->connect()), CameraConnectState::connected);
  device->wakeup().cancelKeepAlive();
  EXPECT_EQ(runTask(device->camera().reboot()), true);
  ASSERT_TRUE(waitUntil([&] { return !engineCamera.events("link_down").empty(); }, 20000));
  EXPECT_EQ(engineCamera.events("link_down")[0].value("reason", ""), "reboot");
  // The device connects and logs in again by itself.
  ASSERT_TRUE(waitUntil([&] { return engineRequests("get_status.cgi") == 2; }, 60000));
  // The camera logs the status request before the SDK has judged the reply, so the state is waited
  // for separately.
  ASSERT_TRUE(waitUntil([&] { return device->connectState() == CameraConnectState::connected; }, 30000));
  EXPECT_EQ(runTask(device->video().getCameraParams()), true);
}

// A camera given a restart time stays away that long once its link is down: the servers see it
// go offline and register again only after that time.
TEST_F(EngineConnect, ARestartKeepsTheCameraAwayForItsTime) {
  constexpr int64_t kAwayMs = 6000;  // longer than the servers' online window
  ASSERT_NO_FATAL_FAILURE(startServers());
  ASSERT_TRUE(engine_sims::startCamera(engineCamera, TVV_BUILD_DIR "/camera_sim", kDeployment, {{kEngineId, "pw"}},
                                       {"--restart-seconds", std::to_string(kAwayMs / 1000)}));
  ASSERT_TRUE(waitUntil([&] { return !server2.events("register").empty(); }));
  device = CameraDevice::create(kEngineId, "pw");
  ASSERT_EQ(runTask(device->connect()), CameraConnectState::connected);
  device->wakeup().cancelKeepAlive();
  EXPECT_EQ(runTask(device->camera().reboot()), true);
  ASSERT_TRUE(waitUntil([&] { return !engineCamera.events("link_down").empty(); }, 20000));
  const int64_t down = engineCamera.events("link_down")[0].value("tm", int64_t(0));
  ASSERT_TRUE(waitUntil([&] { return server2.events("register").size() == 2; }, 60000));
  EXPECT_EQ(server2.events("offline").size(), 1u) << "still registering while it restarts";
  // The link-down time is the camera's and the registration time the server's, so 200 ms of slack
  // is given: at least 5800 ms must lie between them.
  EXPECT_GE(server2.events("register")[1].value("tm", int64_t(0)) - down, kAwayMs - 200) << "back too early";
}

}  // namespace
