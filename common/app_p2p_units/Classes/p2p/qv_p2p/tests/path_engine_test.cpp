// The device state check through the engine's API against scripted rendezvous servers, over UDP
// and over TCP (an answer read by its length, however it is cut). The relay check, the UDP and TCP
// relays, the LAN TCP link and the fast link are shown on the core (core_test.cpp,
// core_paths_test.cpp, core_tcp_test.cpp).
#include <gtest/gtest.h>

#include <cstdio>

#include "engine_sims.h"
#include "fake_rendezvous.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/tests/engine_fixture.h"

using namespace qvtest;

namespace {

const char* const kDevice = "TEST-12345678-ASFNP";

// An init string of the test deployment that names only the given servers.
std::string initFor(const std::string& ips) {
  const qv::EngineConfig& cfg = testConfig();
  return qv_initstr_make(testKeys(), cfg.appNumber, "", ips, "all", cfg.initKey, true);
}

qv_msg_key msgKey() { return qv_eng().msg_key; }

Bytes bytes(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

class PathTest : public QvEngine {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_sims::enterPrivateNetwork()) << "a network namespace of its own is needed";
    QvEngine::SetUp();
    start();
  }
};

// The state check: the UDP answer of the only server ends it; with UDP silent, the TCP answer.
TEST_F(PathTest, StateCheckOverUdpAndOverTcp) {
  const uint8_t extra[] = {9, 8, 7};
  FakeServer udpServer("127.0.0.81", [&](FakeServer& sv, const Bytes& m, const sockaddr_in& from) {
    if (m[0] != 121) return;
    qv_state_ans a{};
    a.extra_value = 5;
    a.svr_idx = m[17];
    a.online = true;
    a.offline_time = 123456;
    a.second_time = 77;
    a.extra = qv_bytes_in(extra, 3);
    uint8_t buf[64];
    sv.send(bytes(buf, qv_build_state_ans(buf, a)), from);
  });
  std::string init = initFor("127.0.0.81");
  uint8_t got[99] = {};
  qv_dev_state st{};
  st.extra = got;
  ASSERT_EQ(QVP2P_CheckDevState(kDevice, init.c_str(), nullptr, &st), 0);
  EXPECT_EQ(st.offline_time, 123456u);
  EXPECT_EQ(st.second_time, 77u);
  EXPECT_EQ(st.state, 5);
  EXPECT_EQ(st.status, 0);
  ASSERT_EQ(st.extra_len, 3);
  EXPECT_EQ(got[0], 9);
  EXPECT_FALSE(LogCapture::has("start tcp get"));

  FakeServer tcpServer("127.0.0.82", nullptr, [&](FakeServer&, int fd, const Bytes& m) {
    qv_ident id;
    uint8_t idx = 0;
    if (!qv_parse_tcp_state_req(m, msgKey(), id, idx)) return;
    qv_tcp_state_ans a{};
    a.state = 6;
    a.svr_idx = idx;
    a.status = 3;
    a.offline_time = 999;
    a.second_time = 11;
    uint8_t buf[128];
    size_t n = qv_build_tcp_state_ans(buf, a);
    FakeServer::write(fd, bytes(buf, 3));  // the answer in two pieces: read by its length
    qv_sleep_ms(50);
    FakeServer::write(fd, bytes(buf + 3, n - 3));
  });
  init = initFor("127.0.0.82");
  qv_dev_state st2{};
  ASSERT_EQ(QVP2P_CheckDevState(kDevice, init.c_str(), nullptr, &st2), 0);
  EXPECT_TRUE(LogCapture::has("start tcp get"));
  EXPECT_EQ(st2.offline_time, 999u);
  EXPECT_EQ(st2.status, 3);
  EXPECT_EQ(st2.state, 6);
  EXPECT_EQ(st2.extra_len, 0);
}

TEST_F(PathTest, StateCheckWithoutAnyAnswerTimesOut) {
  std::string init = initFor("127.0.0.84");
  qv_dev_state st{};
  EXPECT_EQ(QVP2P_CheckDevState(kDevice, init.c_str(), nullptr, &st), QV_ERR_TIMEOUT);
  EXPECT_EQ(QVP2P_CheckDevState("", init.c_str(), nullptr, &st), QV_ERR_DEVICE_ID);
  EXPECT_EQ(QVP2P_CheckDevState(kDevice, "KRKJ0123456789", nullptr, &st), QV_ERR_INIT_STRING);
}

}  // namespace

void qvtest::QvEngine::qv_rand_override_for_tests_reset() { qv_rand_override_for_tests(nullptr); }
