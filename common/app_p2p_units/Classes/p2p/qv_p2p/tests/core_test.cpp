// The session core on a simulated clock: passes and datagrams go in at chosen times, the
// datagrams it wants sent come out. No socket is read or written and nothing waits, so the order
// of events is the test's, whatever the machine's load.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/qv_cgt/qv_cgt.h"
#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_net.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t T0 = 1'000'000;  // the simulated clock's start (ms)

struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<int> results;  // statuses of the connect-result hook
};
Seen& seen() {
    static Seen s;
    return s;
}

sockaddr_in addr(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    EXPECT_TRUE(qv_make_addr(ip.c_str(), port, &a)) << ip;
    return a;
}

std::string ipOf(const sockaddr_in& a) {
    char text[16];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

Bytes sdpAnswer(uint8_t svr, uint8_t status, std::vector<std::string> candidates = {}) {
    qv_sdp_ans a{};
    a.svr_idx = svr;
    a.status = status;
    a.hand = a.fast = 9;
    a.has_versions = true;
    a.p_ver = 1;
    a.d_ver = 20250301;
    a.candidate_count = uint8_t(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) qv_ip_parse(candidates[i].c_str(), a.candidates[i]);
    uint8_t buf[256];
    return Bytes(buf, buf + qv_build_sdp_ans(buf, a));
}

Bytes relayAnswer(int candidate, int load) {
    qv_srly_chk_ans r{};
    r.rver = 1;
    r.cand_idx = uint8_t(candidate);
    r.bfb = uint8_t(load);
    r.son_count = 1;
    std::memcpy(r.sons[0], (const uint8_t[4]){1, 0, 0, 0}, 4);  // the relay itself
    uint8_t buf[64];
    return Bytes(buf, buf + qv_build_srly_chk_ans(buf, r));
}

class SessionCore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(qv_eng().initialized) << "the core runs without the engine's threads";
        savedHooks_ = qv_eng().hooks;
        savedBroadcast_ = qv_eng().cfg.broadcastAddress;
        qv_eng().bcast_fd = -1;
        {
            // An engine test earlier in this process may have learnt the own LAN address (its hello
            // came back): the rounds here are those of a host that knows none.
            std::lock_guard lock(qv_eng().net_mu);
            std::memset(qv_eng().lan_ip, 0, sizeof qv_eng().lan_ip);
            std::memset(qv_eng().lan_ip4, 0, sizeof qv_eng().lan_ip4);
        }
        {
            std::lock_guard lock(seen().mu);
            seen().lines.clear();
            seen().results.clear();
        }
        qv_eng().hooks = qv_p2p_hooks{};
        qv_eng().hooks.log = [](int, const char* text) {
            std::lock_guard lock(seen().mu);
            seen().lines.emplace_back(text);
        };
        qv_eng().hooks.connect_result = [](int, int status, int, void*) {
            std::lock_guard lock(seen().mu);
            seen().results.push_back(status);
        };
    }
    void TearDown() override {
        if (s) {
            if (s->cgt) _cgt_free(s->cgt);
            for (auto& fd : s->udp)
                if (int old = fd.exchange(-1); old >= 0) close(old);
            _se_free(s);
        }
        qv_eng().hooks = savedHooks_;
        qv_eng().cfg.broadcastAddress = savedBroadcast_;
    }

    // A started session of `cmode` asking `servers`; its sockets are real but never used.
    void open(int cmode, const std::vector<std::string>& servers) {
        s = _se_alloc();
        ASSERT_NE(s, nullptr);
        std::strcpy(s->did, "TEST-12345678-ASFNP");
        std::memcpy(s->prefix, "TEST", 4);
        s->devnum = 12345678;
        s->id = 7;
        s->aid = 123456789;
        s->token = 12345678;
        s->cmode = uint8_t(cmode);
        s->is_async = true;
        for (auto& fd : s->udp) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (const auto& ip : servers) {
            std::strcpy(s->servers[s->server_count].addr, ip.c_str());
            qv_set_bit(s->known, s->server_count++);
        }
        s->state = QV_ST_ACTIVE;
        s->connect_start = T0;
        now = T0;
    }

    // One pass at t; what it sent is in `out` (and in `all`).
    uint64_t tick(uint64_t t) {
        now = t;
        out = qv_core_out{};
        next = qv_core_tick(s, t, out);
        delivered();
        return next;
    }
    // Passes at each deadline the core answers, until t (the clock then stands at t).
    void runUntil(uint64_t t) {
        std::vector<qv_core_send> sends;
        while (s->state == QV_ST_ACTIVE && next <= t) {
            tick(std::max(next, now + 1));
            sends.insert(sends.end(), out.sends.begin(), out.sends.end());
        }
        out.sends = sends;
        now = std::max(now, t);
    }
    void receive(const Bytes& msg, const std::string& ip, uint16_t port, int sock = 0) {
        sockaddr_in from = addr(ip, port);
        out = qv_core_out{};
        qv_core_datagram(s, sock, msg.data(), int(msg.size()), &from, now, out);
        delivered();
    }
    // What the driver does with an input's outbox, with the sends recorded instead of sent.
    void delivered() {
        all.insert(all.end(), out.sends.begin(), out.sends.end());
        if (out.reports) _se_flush_reports(s);
    }

    static std::vector<qv_core_send> to(const std::vector<qv_core_send>& sends, const std::string& ip, uint16_t port) {
        std::vector<qv_core_send> r;
        for (const auto& x : sends)
            if (ipOf(x.to) == ip && ntohs(x.to.sin_port) == port) r.push_back(x);
        return r;
    }
    static int kindCount(const std::vector<qv_core_send>& sends, uint8_t kind) {
        int n = 0;
        for (const auto& x : sends) n += !x.bytes.empty() && x.bytes[0] == kind;
        return n;
    }
    static bool logged(const std::string& part) {
        std::lock_guard lock(seen().mu);
        for (const auto& l : seen().lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    qv_session* s = nullptr;
    qv_core_out out;
    std::vector<qv_core_send> all;
    uint64_t now = T0, next = T0;

private:
    qv_p2p_hooks savedHooks_{};
    std::string savedBroadcast_;
};

// LAN only: three broadcast rounds 500 ms apart, then the device counts as offline.
TEST_F(SessionCore, LanOnlyConnectGivesUpAfterThreeRounds) {
    qv_eng().cfg.broadcastAddress = "127.255.255.255";
    open(1, {});
    s->lan_hole_pending = true;
    for (uint64_t round = 0; round < 3; ++round) {
        EXPECT_EQ(tick(T0 + 500 * round), T0 + 500 * (round + 1));
        ASSERT_EQ(out.sends.size(), 4u) << "round " << round;
        EXPECT_EQ(ntohs(out.sends[0].to.sin_port), QV_PORT_LAN_A);
        EXPECT_EQ(ntohs(out.sends[3].to.sin_port), QV_PORT_LAN_B);
        for (const auto& x : out.sends) EXPECT_EQ(x.not_before, T0 + 500 * round);
        tick(T0 + 500 * round + 499);
        EXPECT_TRUE(out.sends.empty()) << "nothing before the next round";
    }
    EXPECT_EQ(tick(T0 + 1500), UINT64_MAX);
    EXPECT_TRUE(out.sends.empty());
    EXPECT_EQ(s->state, QV_ST_CLOSING);
    EXPECT_EQ(s->status, -6);
    EXPECT_EQ(s->detail, -2);
    EXPECT_TRUE(logged("failed,device offline"));
}

// An asynchronous connect with nothing left to try ends at its overall deadline, not before.
TEST_F(SessionCore, AsyncConnectEndsAtItsOverallDeadline) {
    open(4, {"127.0.0.2"});
    EXPECT_EQ(tick(T0), T0 + 30000);
    EXPECT_EQ(tick(T0 + 29999), T0 + 30000);
    EXPECT_EQ(s->state, QV_ST_ACTIVE);
    tick(T0 + 30000);
    EXPECT_EQ(s->state, QV_ST_CLOSING);
    EXPECT_EQ(s->status, QV_ERR_TIMEOUT);
    EXPECT_TRUE(logged("failed,connect timeout"));
}

// The connection-data rounds ask every server on both sockets, ten at a time 10 ms apart; an
// answer counts only from the server it names, at that server's own address and port.
TEST_F(SessionCore, ServerRoundsArePacedAndAnswersCountOnlyFromTheirServer) {
    std::vector<std::string> servers;
    for (int i = 0; i < 12; ++i) servers.push_back("127.0.0." + std::to_string(10 + i));
    open(4, servers);
    s->sdp_pending = true;
    EXPECT_EQ(tick(T0), T0 + 500);
    ASSERT_EQ(out.sends.size(), 24u);
    EXPECT_EQ(kindCount(out.sends, QV_K_CONNECTION_DATA), 24);
    for (size_t i = 0; i < out.sends.size(); ++i) {
        EXPECT_EQ(out.sends[i].not_before, T0 + 10 * (i / 10)) << i;
        EXPECT_EQ(out.sends[i].sock, i < 12 ? 0 : 1);
        EXPECT_EQ(ntohs(out.sends[i].to.sin_port), QV_PORT_SERVER);
    }

    const Bytes notHere0 = sdpAnswer(0, 0);
    receive(notHere0, "127.0.0.11", QV_PORT_SERVER);  // another server speaking for server 0
    receive(notHere0, "127.0.0.10", 40000);           // server 0's address, another port
    receive(sdpAnswer(12, 0), "127.0.0.10", QV_PORT_SERVER);  // no such server
    EXPECT_FALSE(qv_set_any(s->answered));
    receive(notHere0, "127.0.0.10", QV_PORT_SERVER);
    EXPECT_TRUE(qv_test_bit(s->answered, 0));
    EXPECT_TRUE(qv_test_bit(s->not_here, 0));
    for (int i = 1; i < 12; ++i) receive(sdpAnswer(uint8_t(i), 0), servers[size_t(i)], QV_PORT_SERVER);
    EXPECT_EQ(s->state, QV_ST_CLOSING);  // not here anywhere: offline
    EXPECT_EQ(s->status, -6);
    EXPECT_TRUE(logged("failed,device offline"));
}

// Servers that know the device but give no address: ten rounds, then a time-out.
TEST_F(SessionCore, RoundsWithoutAnAddressEndInATimeout) {
    open(4, {"127.0.0.2", "127.0.0.3"});
    s->sdp_pending = true;
    tick(T0);
    receive(sdpAnswer(0, 1), "127.0.0.2", QV_PORT_SERVER);
    receive(sdpAnswer(1, 1), "127.0.0.3", QV_PORT_SERVER);
    // The first round is the short one (500 ms); the answers widen the rest to a second.
    runUntil(T0 + 9499);
    EXPECT_EQ(kindCount(all, QV_K_CONNECTION_DATA), 10 * 4);
    EXPECT_EQ(s->state, QV_ST_ACTIVE);
    runUntil(T0 + 9500);
    EXPECT_EQ(s->state, QV_ST_CLOSING);
    EXPECT_EQ(s->status, QV_ERR_TIMEOUT);
    EXPECT_TRUE(logged("donot get one sdp, connect timeout"));
}

// The relay check: two candidates, one loaded (90) and one idle (5). Whatever order their answers
// come in, and whether the servers' candidate list comes again in between, the relay port request
// goes to the idle relay only. Then the relay link, alive, and its time-out.
struct Order {
    const char* name;
    std::vector<char> events;  // 'b' busy answers, 'i' idle answers, 'r' the list again
};

class RelayChoice : public SessionCore, public ::testing::WithParamInterface<Order> {};

TEST_P(RelayChoice, TheIdleRelayIsChosenWhateverTheOrder) {
    const std::string server = "127.0.0.91", busy = "127.0.0.92", idle = "127.0.0.93";
    open(4, {server});
    s->sdp_pending = true;
    tick(T0);
    now = T0 + 5;
    const Bytes list = sdpAnswer(0, 1, {busy, idle});
    receive(list, server, QV_PORT_SERVER);
    EXPECT_EQ(to(out.sends, busy, QV_PORT_RELAY).size(), 1u) << "the check asks both candidates";
    EXPECT_EQ(to(out.sends, idle, QV_PORT_RELAY).size(), 1u);
    EXPECT_EQ(kindCount(out.sends, QV_K_RELAY_CHECK), 2);

    for (char ev : GetParam().events) {
        now += 3;
        if (ev == 'b') receive(relayAnswer(0, 90), busy, QV_PORT_RELAY);
        if (ev == 'i') receive(relayAnswer(1, 5), idle, QV_PORT_RELAY);
        if (ev == 'r') receive(list, server, QV_PORT_SERVER, 1);
    }
    receive(relayAnswer(1, 5), "127.0.0.94", QV_PORT_RELAY);  // not a candidate's address
    runUntil(T0 + 600);  // the check ends after an answer, or after its second round
    ASSERT_TRUE(s->es.relay_list_known);
    ASSERT_GE(s->es.relay_count, 1);
    EXPECT_EQ(s->es.relays[0][3], 93) << "the idle relay is the first chosen";
    EXPECT_GE(to(all, server, QV_PORT_SERVER).size(), 2u) << "the relays are named to the server";

    // The device asks for the relays: the port request goes to the first chosen relay.
    uint8_t ask[2];
    receive(Bytes(ask, ask + qv_build_dev_asks(ask, 0, false)), server, QV_PORT_SERVER);
    runUntil(now + 600);
    EXPECT_GE(kindCount(to(all, idle, QV_PORT_RELAY), QV_K_RELAY_PORT), 1);
    EXPECT_EQ(kindCount(to(all, busy, QV_PORT_RELAY), QV_K_RELAY_PORT), 0);

    // The relay gives a port; the probes go there; only the relay at that port brings the link.
    qv_sport_ans port{40000, 1};
    uint8_t buf[32];
    receive(Bytes(buf, buf + qv_build_sport_ans(buf, port)), busy, QV_PORT_RELAY);
    EXPECT_EQ(s->es.sport, 0) << "a port from a relay that was not asked";
    receive(Bytes(buf, buf + qv_build_sport_ans(buf, port)), idle, QV_PORT_RELAY);
    EXPECT_EQ(s->es.sport, 40000);
    EXPECT_EQ(to(out.sends, idle, 40000).size(), 1u);
    const Bytes link = {QV_K_RELAY_LINK};
    receive(link, idle, 40001);
    receive(link, busy, 40000);
    EXPECT_FALSE(s->link_up);
    receive(link, idle, 40000);
    ASSERT_TRUE(s->link_up);
    EXPECT_EQ(s->status, QV_LINK_UDP_RELAY);
    {
        std::lock_guard lock(seen().mu);
        EXPECT_EQ(seen().results, std::vector<int>{QV_LINK_UDP_RELAY});
    }
    EXPECT_TRUE(logged("succeed,svr udp relay connected"));

    // Alive: a probe a second; an answer from the relay's port counts, one from another port not.
    all.clear();
    const uint64_t up = now;
    tick(up);
    runUntil(up + 3000);
    EXPECT_EQ(to(all, idle, 40000).size(), 4u);
    EXPECT_EQ(s->es.alive_count.load(), 4);
    receive({QV_K_ALIVE_ANSWER}, idle, 40001);
    EXPECT_EQ(s->es.alive_count.load(), 4);
    receive({QV_K_ALIVE_ANSWER}, idle, 40000);
    EXPECT_EQ(s->es.alive_count.load(), 0);
    runUntil(up + 13999);
    EXPECT_EQ(s->state, QV_ST_ACTIVE);
    runUntil(up + 14000);  // ten probes unanswered since the answer
    EXPECT_EQ(s->state, QV_ST_CLOSING);
    EXPECT_EQ(s->status, QV_ERR_CLOSED_TIMEOUT);
    EXPECT_TRUE(logged("=== alive timeout,disconnect ==="));
}

INSTANTIATE_TEST_SUITE_P(Orders, RelayChoice,
                         ::testing::Values(Order{"IdleFirst", {'i', 'b'}}, Order{"BusyFirst", {'b', 'i'}},
                                           Order{"BusyThenListAgainThenIdle", {'b', 'r', 'i'}},
                                           Order{"IdleThenListAgainThenBusy", {'i', 'r', 'b'}},
                                           Order{"OnlyBusy", {'b'}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
