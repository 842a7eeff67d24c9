// Sessions through the relay simulator to a simulated camera that refuses hole punching: the
// server UDP relay (kind 5) and, with the servers silent on UDP, the TCP relay (kind 6); a login
// and 1 MB on channel 1 over each.
#include <fstream>
#include <random>

#include "p2p/qv_p2p/tests/session_fixture.h"
#include "p2p/qv_p2p/tests/session_io.h"

using namespace qvtest;

namespace {

const std::string kRelayExe = TVV_BUILD_DIR "/relay_sim";
const char* const kRelayIp = "127.0.0.4";
const char* const kCameraRelayPort = "15300";

class RelayWorld : public EngineWorld {
 protected:
  void TearDown() override {
    if (HasFailure()) {  // the engine's own account of what happened
      std::lock_guard lock(captured().mu);
      for (const auto& line : captured().lines) std::fprintf(stderr, "%s\n", line.c_str());
    }
    EngineWorld::TearDown();
  }
  // Servers naming the relay, the relay, and a camera that only relays reach.
  void startWorld(std::vector<std::string> serverExtra, std::vector<std::string> relayExtra,
                  std::vector<std::string> cameraExtra = {}) {
    for (auto [proc, ip] : {std::pair{&server2, "127.0.0.2"}, std::pair{&server3, "127.0.0.3"}}) {
      proc->setLog(engine_sims::tempFile("p2p_server_sim_log"));
      std::vector<std::string> args = {kServerExe, "--engine-config", testConfigPath(), "--address", ip,
                                       "--log",    proc->logPath(),   "--relay",        kRelayIp};
      args.insert(args.end(), serverExtra.begin(), serverExtra.end());
      ASSERT_TRUE(proc->start(args, std::string("listening server ") + ip));
    }
    relay.setLog(engine_sims::tempFile("relay_sim_log"));
    std::vector<std::string> args = {kRelayExe,
                                     "--engine-config",
                                     testConfigPath(),
                                     "--address",
                                     kRelayIp,
                                     "--device",
                                     std::string("127.0.0.1:") + kCameraRelayPort,
                                     "--log",
                                     relay.logPath()};
    args.insert(args.end(), relayExtra.begin(), relayExtra.end());
    ASSERT_TRUE(relay.start(args, std::string("listening relay ") + kRelayIp));
    cameraExtra.insert(cameraExtra.end(), {"--no-hole", "--no-lan", "--relay-port", kCameraRelayPort});
    ASSERT_NO_FATAL_FAILURE(startCamera(cameraExtra));
    ASSERT_NO_FATAL_FAILURE(awaitRegistered());
  }

  // A login on channel 0, then 1 MB of the camera's frames on channel 1, intact.
  void loginAndMegabyte(int session, const std::string& content) {
    ASSERT_NO_FATAL_FAILURE(statusRequestAnswered(session));
    ASSERT_GT(
        writeText(session, "GET /livestream.cgi?streamid=10&loginuse=admin&loginpas=" + std::string(kPassword) + "&"),
        0);
    std::string got = readExactly(session, 1, content.size(), 30000);
    ASSERT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
  }

  std::string pushFile(std::string& content) {
    std::string file = engine_sims::tempFile("qv_push");
    content.assign(1 << 20, '\0');
    std::mt19937 rng(11);
    for (char& c : content) c = char(rng());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  engine_sims::SimProcess relay;
};

// The camera refuses hole punching: the punch fails and the session goes through the relay's
// port; the relay's first answer is a port check that the app acknowledges.
TEST_F(RelayWorld, ForcedServerUdpRelayCarriesALoginAndAMegabyte) {
  std::string content;
  std::string file = pushFile(content);
  ASSERT_NO_FATAL_FAILURE(
      startWorld({}, {"--check-port"}, {"--push-file", file, "--frame-bytes", "65536", "--frame-interval-ms", "5"}));
  int session = QVP2P_ConnectByServer(kDevice, kModeDefault, nullptr, init().c_str());
  ASSERT_GT(session, 0);
  EXPECT_EQ(linkKind(session), 5);
  EXPECT_TRUE(captured().has("msg=succeed,svr udp relay connected"));
  EXPECT_TRUE(captured().has("hole fail,get relay sport"));
  EXPECT_FALSE(relay.events("port_ack").empty());
  EXPECT_EQ(camera.events("relay_open").size(), 1u);
  ASSERT_NO_FATAL_FAILURE(loginAndMegabyte(session, content));
  std::remove(file.c_str());
  EXPECT_EQ(QVP2P_Close(session), 0);
  ASSERT_TRUE(waitFor([&] { return !camera.events("link_down").empty(); }, 30000));
  EXPECT_EQ(camera.events("link_down")[0]["reason"], "remote_close");
}

// The servers stay silent on UDP: the TCP connection-data path names the relay and sends the
// session to it over TCP; the relay's login answer comes joined with the first record.
TEST_F(RelayWorld, TcpRelayCarriesALoginAndAMegabyte) {
  std::string content;
  std::string file = pushFile(content);
  ASSERT_NO_FATAL_FAILURE(startWorld({"--silent-udp"}, {"--login", "joined"},
                                     {"--push-file", file, "--frame-bytes", "65536", "--frame-interval-ms", "5"}));
  int session = QVP2P_ConnectByServer(kDevice, kModeDefault, nullptr, init().c_str());
  ASSERT_GT(session, 0);
  EXPECT_EQ(linkKind(session), 6);
  EXPECT_TRUE(captured().has("---tcp login succ----"));
  EXPECT_TRUE(captured().has("msg=succeed,svr tcp relay connected"));
  EXPECT_FALSE(server2.events("tcp_sdp").empty());
  ASSERT_NO_FATAL_FAILURE(loginAndMegabyte(session, content));
  std::remove(file.c_str());
  EXPECT_EQ(QVP2P_Close(session), 0);
}

// The device state check with the servers silent on UDP is answered over TCP.
TEST_F(RelayWorld, StateCheckOverTcpWhenUdpIsSilent) {
  ASSERT_NO_FATAL_FAILURE(startWorld({"--silent-udp"}, {}));
  qv_dev_state st{};
  ASSERT_EQ(QVP2P_CheckDevState(kDevice, init().c_str(), nullptr, &st), 0);
  EXPECT_EQ(st.status, 1);  // online; an online device has no offline time (nor its state byte)
  EXPECT_EQ(st.offline_time, 0u);
  EXPECT_FALSE(server2.events("tcp_state").empty());
}

// 15 s after the relay link came up the background attempt starts (a fresh socket 1 and the
// library hole notice); the camera never answers it, the attempt gives up after six notices and
// the relay link stays. The engine's clock is moved, not waited for.
TEST_F(RelayWorld, BackgroundAttemptAfterTheRelayLinkGivesUp) {
  ASSERT_NO_FATAL_FAILURE(startWorld({}, {}));
  int session = QVP2P_ConnectByServer(kDevice, kModeDefault, nullptr, init().c_str());
  ASSERT_GT(session, 0);
  ASSERT_EQ(linkKind(session), 5);
  ASSERT_TRUE(waitFor([] { return captured().has("_se_hole_fail() sess="); }));
  EXPECT_FALSE(captured().has("need lib p2p hole"));
  qv_clock_advance_for_tests(15000);
  ASSERT_TRUE(waitFor([] { return captured().has("===================need lib p2p hole tm=1"); }));
  // A notice a second: the clock moves on once the alive thread sent the last.
  auto notices = [&] { return sessionField(session, [](qv_session* s) { return s->es.lib_hole_rounds; }); };
  for (int i = 0; i < 10 && !captured().has("tell dev lib hole fail"); ++i) {
    const int sent = notices();
    qv_clock_advance_for_tests(1000);
    ASSERT_TRUE(waitFor([&] { return notices() != sent || captured().has("tell dev lib hole fail"); }));
  }
  EXPECT_TRUE(captured().has("cnt=6 tell dev lib hole fail"));
  EXPECT_EQ(linkKind(session), 5);
  ASSERT_NO_FATAL_FAILURE(statusRequestAnswered(session));
}

}  // namespace
