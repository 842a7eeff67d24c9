// The fallback paths of a session against a scripted rendezvous server, the relay simulator and a
// scripted camera: the relay check and the state check. The UDP relay, its answer rules and the
// fast link are shown on the core (core_paths_test.cpp), the TCP relay and the LAN TCP link too
// (core_tcp_test.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "engine_sims.h"
#include "fake_rendezvous.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/tests/engine_fixture.h"
#include "relay_sim.h"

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

Bytes sdpAnswer(uint8_t status, uint32_t dver, std::vector<std::string> candidates, uint8_t hand) {
    qv_sdp_ans a{};
    a.hand = hand;
    a.fast = 9;
    a.status = status;
    a.has_versions = true;
    a.p_ver = 1;
    a.d_ver = dver;
    a.candidate_count = uint8_t(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) qv_ip_parse(candidates[i].c_str(), a.candidates[i]);
    uint8_t buf[256];
    return bytes(buf, qv_build_sdp_ans(buf, a));
}

int relayEvents(const std::string& log, const std::string& ev) {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"event\":\"" + ev + "\"") != std::string::npos;
    return n;
}

struct TempLog {
    std::string path;
    TempLog() {
        char t[] = "/tmp/relay_log.XXXXXX";
        close(mkstemp(t));
        path = t;
    }
    ~TempLog() { std::remove(path.c_str()); }
};

class PathTest : public QvEngine {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine_sims::enterPrivateNetwork()) << "a network namespace of its own is needed";
        camera = std::make_unique<FakeRelayCamera>();  // its socket in this namespace
        QvEngine::SetUp();
        start();
    }
    int connect(const std::string& servers, int mode = 0) {
        std::string init = initFor(servers);
        return QVP2P_ConnectAsync(kDevice, mode, nullptr, init.c_str(), nullptr, 0, this);
    }
    std::unique_ptr<FakeRelayCamera> camera;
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


// Several relay candidates: the relay check asks each (kind 112), the loaded one is passed over,
// the other becomes the chosen relay, the servers hear of it (kind 41) and the link goes through it.
TEST_F(PathTest, RelayCheckChoosesTheUnloadedRelay) {
    TempLog busyLog, freeLog;
    relaysim::RelaySim busy, idle;
    relaysim::Options o;
    o.engineConfig = testConfigPath();
    o.device = camera->address();
    std::string error;
    o.address = "127.0.0.92";
    o.bfb = 90;
    o.logPath = busyLog.path;
    ASSERT_TRUE(busy.start(o, error)) << error;
    o.address = "127.0.0.93";
    o.bfb = 5;
    o.sons = {{1, 0, 0, 0}};
    o.logPath = freeLog.path;
    ASSERT_TRUE(idle.start(o, error)) << error;
    FakeServer server("127.0.0.91", [&](FakeServer& sv, const Bytes& m, const sockaddr_in& from) {
        if (m[0] == 119) sv.send(sdpAnswer(1, 20250301, {"127.0.0.92", "127.0.0.93"}, 9), from);
        if (m[0] == 41) {  // the app names its relays: the device asks for them
            uint8_t ask[2];
            sv.send(bytes(ask, qv_build_dev_asks(ask, 0, false)), from);
        }
    });
    int id = connect("127.0.0.91");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(eventually([&] { return LogCapture::has("succeed,svr udp relay connected"); }, 8000));
    // The idle relay is the first chosen, by the first-answer rule or, when the check ended with
    // only the busy relay's answer in, by the fallback that puts a loaded relay last.
    EXPECT_TRUE(LogCapture::has(" relay_cnt=1 sip=127.0.0.93"));
    EXPECT_FALSE(LogCapture::has(" relay_cnt=1 sip=127.0.0.92"));
    EXPECT_GE(server.seen(41), 1);
    EXPECT_GE(relayEvents(busyLog.path, "check"), 1);  // asked, and passed over
    EXPECT_EQ(relayEvents(busyLog.path, "sport"), 0);
    // The relay notes the link after its answer went out.
    EXPECT_TRUE(eventually([&] { return relayEvents(freeLog.path, "link") == 1; }));
}

}  // namespace

void qvtest::QvEngine::qv_rand_override_for_tests_reset() { qv_rand_override_for_tests(nullptr); }
