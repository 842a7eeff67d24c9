// Sessions of the engine against simulated cameras and rendezvous servers on loopback: the LAN
// link, the link through the servers, silence, the peer's close notice, the alive time-out and
// data on the channels. The establishment's answer rules, the TCP stream and the TCP connection-data
// path with unreachable servers are shown on the core (core_paths_test.cpp, core_tcp_test.cpp).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/tests/session_fixture.h"
#include "p2p/qv_p2p/tests/session_io.h"

using namespace qvtest;

TEST_F(EngineWorld, LanLinkAndALoginOverIt) {
  ASSERT_NO_FATAL_FAILURE(startCamera());
  int session = QVP2P_ConnectByServer(kDevice, kModeDefault, nullptr, init().c_str());
  ASSERT_GT(session, 0);
  EXPECT_EQ(linkKind(session), 1);
  EXPECT_TRUE(captured().has("msg=succeed,lan connected"));
  EXPECT_EQ(camera.events("lan_hole").size(), 1u);  // several broadcasts, one answer
  // A LAN link reports no server addresses.
  EXPECT_TRUE(captured().addresses.empty());

  ASSERT_NO_FATAL_FAILURE(statusRequestAnswered(session));
  auto requests = camera.events("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["login"], "ok");
  EXPECT_EQ(requests[0]["cgi"], "get_status.cgi");
  EXPECT_TRUE(captured().has("enc=1"));  // channel 0 goes enciphered to a current device

  EXPECT_EQ(QVP2P_Close(session), 0);
  const uint8_t byte = 1;
  EXPECT_EQ(QVP2P_Write(session, 1, &byte, 1), QV_ERR_CLOSED_BY_API);
  ASSERT_TRUE(waitFor([&] { return !camera.events("link_down").empty(); }, 30000));
  EXPECT_EQ(camera.events("link_down")[0]["reason"], "remote_close");
}

TEST_F(EngineWorld, LinkThroughTheServersByHolePunching) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  ASSERT_NO_FATAL_FAILURE(startCamera({"--no-lan"}));
  ASSERT_NO_FATAL_FAILURE(awaitRegistered());
  int session = QVP2P_ConnectByServer(kDevice, kModeDefault, nullptr, init().c_str());
  ASSERT_GT(session, 0);
  EXPECT_EQ(linkKind(session), 2);
  EXPECT_TRUE(captured().has("msg=succeed,p2p connected"));
  EXPECT_TRUE(captured().has("===dev hole succ==="));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(captured().mu);
    return !captured().addresses.empty();
  }));
  {
    std::lock_guard lock(captured().mu);
    EXPECT_EQ(captured().addresses[0].first, kDevice);
    // The servers that reported the device online by then (one or both answered first).
    std::string ips = captured().addresses[0].second;
    EXPECT_TRUE(ips == "127.0.0.2" || ips == "127.0.0.3" || ips == "127.0.0.2,127.0.0.3") << ips;
  }
  auto link = camera.events("link_up");
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0]["kind"], 2);
  uint16_t number = 0;
  std::string text;
  ASSERT_GT(writeText(session, "GET /get_status.cgi?loginuse=admin&loginpas=" + std::string(kPassword) + "&"), 0);
  ASSERT_TRUE(readReply(session, number, text));
  EXPECT_EQ(number, 0x6001);
}

TEST_F(EngineWorld, CloseNoticeOfTheCameraEndsWith12) {
  ASSERT_NO_FATAL_FAILURE(startCamera());
  int session = QVP2P_ConnectByServer(kDevice, kModeDefault, nullptr, init().c_str());
  ASSERT_GT(session, 0);
  // The camera says goodbye to every app as it ends; the session leaves the table a second after
  // the notice, so it is read while the camera is still ending (which may take longer).
  std::thread ending([&] { camera.terminate(); });
  uint8_t buf[16];
  int rc = 0;
  const bool ended = waitFor([&] {
    int len = sizeof buf;
    rc = QVP2P_Read(session, 0, buf, &len, 50);
    return rc != QV_ERR_TIMEOUT;
  });
  const int closed = ended ? QVP2P_Close(session) : 0;
  ending.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(rc, QV_ERR_CLOSED_BY_PEER);
  EXPECT_TRUE(captured().has("=== rmt close me ==="));
  EXPECT_EQ(closed, QV_ERR_CLOSED_BY_PEER);  // the failure is sticky
}

TEST_F(EngineWorld, SilentCameraEndsInTheAliveTimeOut) {
  ASSERT_NO_FATAL_FAILURE(startCamera());
  int session = QVP2P_ConnectByServer(kDevice, kModeDefault, nullptr, init().c_str());
  ASSERT_GT(session, 0);
  camera.pause();
  // Ten probes without an answer: the clock moves a second on once the alive thread sent the last.
  auto probes = [&] { return sessionField(session, [](qv_session* s) { return s->es.alive_count.load(); }); };
  for (int i = 0; i < 15 && !captured().has("=== alive timeout,disconnect ==="); ++i) {
    const int sent = probes();
    qv_clock_advance_for_tests(1000);
    ASSERT_TRUE(waitFor([&] { return probes() != sent || captured().has("=== alive timeout,disconnect ==="); }));
  }
  ASSERT_TRUE(captured().has("=== alive timeout,disconnect ==="));
  uint8_t buf[4];
  int len = sizeof buf;
  EXPECT_EQ(QVP2P_Read(session, 0, buf, &len, 10), QV_ERR_CLOSED_TIMEOUT);
  EXPECT_TRUE(captured().has("cnt=10 === alive timeout,disconnect ==="));
}

TEST_F(EngineWorld, OneMegabyteOnChannelOneArrivesIntact) {
  std::string file = engine_sims::tempFile("qv_push");
  std::string content(1 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : content) c = char(rng());
  std::ofstream(file, std::ios::binary) << content;
  ASSERT_NO_FATAL_FAILURE(startCamera({"--push-file", file, "--frame-bytes", "65536", "--frame-interval-ms", "5"}));
  int session = QVP2P_ConnectByServer(kDevice, kModeDefault, nullptr, init().c_str());
  ASSERT_GT(session, 0);
  ASSERT_GT(
      writeText(session, "GET /livestream.cgi?streamid=10&loginuse=admin&loginpas=" + std::string(kPassword) + "&"), 0);
  std::string got = readExactly(session, 1, content.size(), 20000);
  std::remove(file.c_str());
  ASSERT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
}

TEST_F(EngineWorld, ConnectArgumentChecksAndTheBreak) {
  const std::string shortInit(59, 'K');
  uint8_t extra[513] = {};
  static int token;
  const struct {
    const char* did;
    int mode;
    const char* init;
    int extraLen;
    int expected;
  } cases[] = {
      {"", 0, nullptr, 0, QV_ERR_DEVICE_ID},
      {kDevice, 0, shortInit.c_str(), 0, QV_ERR_INIT_STRING},
      {kDevice, 8, nullptr, 0, QV_ERR_INVALID_ARG},
      {kDevice, 0, nullptr, 513, QV_ERR_INVALID_ARG},
      {"TEST-12345678-ASFNQ", 0, nullptr, 0, QV_ERR_DEVICE_ID},  // wrong check code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.did);
    EXPECT_EQ(QVP2P_ConnectAsync(c.did, c.mode, nullptr, c.init, extra, c.extraLen, &token), c.expected);
  }
  int session = QVP2P_ConnectAsync(kDevice, kModeServers, nullptr, nullptr, extra, 512, &token);
  EXPECT_GT(session, 0) << "512 bytes of extra data are accepted";
  EXPECT_EQ(QVP2P_Close(session), QV_ERR_INVALID_SESSION) << "still connecting";

  int result = 0;
  std::atomic<bool> returned{false};
  std::thread connect([&] {
    result = QVP2P_ConnectByServer(kDevice, kModeServers, nullptr, init().c_str());
    returned = true;
  });
  ASSERT_TRUE(waitFor([] { return captured().count("_app_conn_dev()") >= 2; }));
  // The connect's wait takes back a break that came before it began: the break is repeated until
  // the connect returns.
  EXPECT_TRUE(waitFor(
      [&] {
        EXPECT_EQ(QVP2P_Connect_Break(), 0);
        return returned.load();
      },
      20000));
  connect.join();
  EXPECT_EQ(result, QV_ERR_BREAK);
  EXPECT_TRUE(captured().has("is_conn_break=1"));
}
