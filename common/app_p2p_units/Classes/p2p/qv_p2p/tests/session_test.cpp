// Sessions of the engine against simulated cameras and rendezvous servers on loopback: the LAN
// link, the link through the servers, silence, the peer's close notice, the alive time-out, the
// TCP stream and data on the channels. The establishment's answer rules are shown on the core
// (core_paths_test.cpp).
#include <arpa/inet.h>
#include <fcntl.h>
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

namespace {

// A UDP socket of the test playing a server, a device or a forger.
class FakePeer {
public:
    FakePeer(const char* ip, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        qv_make_addr(ip, port, &a);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{0, 20000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~FakePeer() { close(fd_); }
    uint16_t port() const { return port_; }

    // The next datagram of this kind (others are skipped) within waitMs.
    bool receive(uint8_t kind, int waitMs, std::vector<uint8_t>* data = nullptr, sockaddr_in* from = nullptr) {
        uint8_t buf[1500];
        for (uint64_t end = qv_now_ms() + uint64_t(waitMs); qv_now_ms() < end;) {
            sockaddr_in sender{};
            socklen_t n = sizeof sender;
            ssize_t r = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &n);
            if (r <= 0 || buf[0] != kind) continue;
            if (data) data->assign(buf, buf + r);
            if (from) *from = sender;
            return true;
        }
        return false;
    }
    void send(const sockaddr_in& to, const uint8_t* data, size_t len) {
        sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    void send(const sockaddr_in& to, std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> v(bytes);
        send(to, v.data(), v.size());
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The app's first connection-data request at a fake server: where it came from and what it asked.
bool firstRequest(FakePeer& server, sockaddr_in& app, qv_sdp_req& req) {
    std::vector<uint8_t> msg;
    return server.receive(119, 3000, &msg, &app) && qv_parse_sdp_req(msg, qv_eng().msg_key, req);
}

int g_token;

// An asynchronous connect through the servers only (one socket), its first request seen at the
// fake server: the session id, or 0.
int connectThrough(FakePeer& server, sockaddr_in& app, qv_sdp_req& req) {
    int session = QVP2P_ConnectAsync(kDevice, kModeServers, nullptr, testConfig().engineInitString.c_str(), nullptr,
                                     0, &g_token);
    return session > 0 && firstRequest(server, app, req) ? session : 0;
}

}  // namespace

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
    ASSERT_TRUE(waitFor([&] { return !camera.events("link_down").empty(); }, 3000));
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

TEST_F(EngineWorld, UnreachableServersEndInATimeOut) {
    // No server answers over UDP, and over TCP none can be reached: the TCP connection-data path
    // ends the attempt as a time-out before the connect wait runs out.
    int result = QVP2P_ConnectByServer(kDevice, kModeServers, nullptr, init().c_str());
    EXPECT_EQ(result, QV_ERR_TIMEOUT);
    EXPECT_TRUE(captured().has("udp not all up svr, start tcp get sdp"));
    EXPECT_TRUE(waitFor([] { return captured().has("msg=failed,conn timeout"); }, 2000));
}

TEST_F(EngineWorld, CloseNoticeOfTheCameraEndsWith12) {
    ASSERT_NO_FATAL_FAILURE(startCamera());
    int session = QVP2P_ConnectByServer(kDevice, kModeDefault, nullptr, init().c_str());
    ASSERT_GT(session, 0);
    camera.terminate();  // says goodbye to every app
    uint8_t buf[16];
    int rc = 0;
    ASSERT_TRUE(waitFor([&] {
        int len = sizeof buf;
        rc = QVP2P_Read(session, 0, buf, &len, 50);
        return rc != QV_ERR_TIMEOUT;
    }));
    EXPECT_EQ(rc, QV_ERR_CLOSED_BY_PEER);
    EXPECT_TRUE(captured().has("=== rmt close me ==="));
    EXPECT_EQ(QVP2P_Close(session), QV_ERR_CLOSED_BY_PEER);  // the failure is sticky
}

TEST_F(EngineWorld, SilentCameraEndsInTheAliveTimeOut) {
    ASSERT_NO_FATAL_FAILURE(startCamera());
    int session = QVP2P_ConnectByServer(kDevice, kModeDefault, nullptr, init().c_str());
    ASSERT_GT(session, 0);
    camera.pause();
    // Ten probes without an answer: move the clock a second at a time.
    ASSERT_TRUE(waitFor([&] {
        qv_clock_advance_for_tests(1000);
        qv_sleep_ms(30);
        return captured().has("=== alive timeout,disconnect ===");
    }));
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
    ASSERT_GT(writeText(session, "GET /livestream.cgi?streamid=10&loginuse=admin&loginpas=" + std::string(kPassword) +
                                     "&"),
              0);
    std::string got = readExactly(session, 1, content.size(), 20000);
    std::remove(file.c_str());
    ASSERT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
}


// The stream of a TCP link is read by length, however the reads cut it: the 4-byte login answer,
// then records of a 16-bit length (0 a probe, answered FF FF, that brings the link up as kind 6;
// 0xFFFF an answer; 1..1199 a transport packet; anything else ends the socket).
TEST_F(EngineWorld, TcpStreamIsReadByLength) {
    sockaddr_in app{};
    qv_sdp_req req{};
    FakePeer server("127.0.0.2", QV_PORT_SERVER);
    int session = connectThrough(server, app, req);
    ASSERT_GT(session, 0);
    int pair[2];
    auto newSocket = [&] {  // the session's TCP socket, the test at the other end
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        fcntl(pair[1], F_SETFL, O_NONBLOCK);
    };
    newSocket();
    qv_session* s = _se_get(session);
    ASSERT_NE(s, nullptr);
    s->tcp_fd = pair[0];
    auto feed = [&](std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> v(bytes);
        _se_rcv_tcp_data_win(s, v.data(), pair[0], int(v.size()));
    };

    // The login answer in two reads is one answer of value 0x01020304.
    feed({0x04, 0x03});
    EXPECT_FALSE(captured().has("recv login result"));
    feed({0x02, 0x01});
    EXPECT_EQ(captured().count("recv login result len=4 ver_relay=16909060"), 1);

    // Logged in: records follow. A probe, a 10-byte packet and the first byte of a further length
    // in one read; the length completes in the next.
    close(pair[1]);  // the answer's handler ends this socket until a relay path takes it
    newSocket();
    s->tcp_fd = pair[0];
    s->tcp_logged_in = true;
    s->es.r_ver = 16909060;
    s->es.tcp_reader = qv_tcp_reader{};
    feed({0x00, 0x00, 10, 0x00, 0, 0, 9, 0, 1, 2, 3, 4, 5, 6, 0x00});
    EXPECT_EQ(s->status, 6);
    EXPECT_TRUE(s->link_up);
    EXPECT_TRUE(s->es.tcp_reader.len_have == 1 && !s->es.tcp_reader.in_body) << "the waiting length byte is kept";
    // Probes of the link itself (00 00) may be in the stream too; the answers are FF FF.
    auto answers = [&] {
        uint8_t buf[64];
        int n = 0;
        for (ssize_t r; (r = recv(pair[1], buf, sizeof buf, 0)) > 0;)
            for (ssize_t i = 0; i + 1 < r; i += 2) n += buf[i] == 0xFF && buf[i + 1] == 0xFF;
        return n;
    };
    EXPECT_EQ(answers(), 1);
    feed({0x00});  // completes a length of 0: answered again, the link stays up
    EXPECT_TRUE(s->link_up);
    EXPECT_EQ(answers(), 1);
    // A length of 1200 is a stream error: the socket is dropped.
    feed({0xB0, 0x04});
    EXPECT_EQ(s->tcp_fd, -1);
    EXPECT_TRUE(captured().has("_err=2"));
    _se_put(s);
    close(pair[1]);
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
    std::thread connect([&] { result = QVP2P_ConnectByServer(kDevice, kModeServers, nullptr, init().c_str()); });
    ASSERT_TRUE(waitFor([] { return captured().count("_app_conn_dev()") >= 2; }));
    qv_sleep_ms(100);
    EXPECT_EQ(QVP2P_Connect_Break(), 0);
    connect.join();
    EXPECT_EQ(result, QV_ERR_BREAK);
    EXPECT_TRUE(captured().has("is_conn_break=1"));
}
