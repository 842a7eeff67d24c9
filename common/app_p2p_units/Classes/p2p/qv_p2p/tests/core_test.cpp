// The session core's establishment, answers, relay choice and alive on the simulated clock.
#include "p2p/qv_p2p/tests/core_fixture.h"

using namespace qvcore;

namespace {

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

// An asynchronous connect with nothing left to try ends at its overall deadline, not before. When
// the relay had checked the device's port, the device is marked as timed out, at the input's time.
TEST_F(SessionCore, AsyncConnectEndsAtItsOverallDeadline) {
  for (bool portChecked : {false, true}) {
    SCOPED_TRACE(portChecked);
    TearDown();
    SetUp();
    s = nullptr;
    open(4, {"127.0.0.2"});
    s->es.port_check_acked = portChecked;
    qv_dev_mark mark{};
    mark.devnum = int32_t(s->devnum);
    std::memcpy(mark.prefix, s->prefix, 4);
    {
      std::lock_guard lock(qv_eng().lock);
      mark.next = qv_eng().marks;
      qv_eng().marks = &mark;
    }
    EXPECT_EQ(tick(T0), T0 + 30000);
    EXPECT_EQ(tick(T0 + 29999), T0 + 30000);
    EXPECT_EQ(s->state, QV_ST_ACTIVE);
    tick(T0 + 30000);
    EXPECT_EQ(s->state, QV_ST_CLOSING);
    EXPECT_EQ(s->status, QV_ERR_TIMEOUT);
    EXPECT_TRUE(logged("failed,connect timeout"));
    {
      std::lock_guard lock(qv_eng().lock);
      qv_eng().marks = mark.next;
    }
    EXPECT_EQ(mark.mark, portChecked ? 1 : 0);
    EXPECT_EQ(mark.time, portChecked ? T0 + 30000 : 0);
  }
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
  receive(notHere0, "127.0.0.11", QV_PORT_SERVER);          // another server speaking for server 0
  receive(notHere0, "127.0.0.10", 40000);                   // server 0's address, another port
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
  runUntil(T0 + 600);                                       // the check ends after an answer, or after its second round
  ASSERT_TRUE(s->es.relay_list_known);
  ASSERT_GE(s->es.relay_count, 1);
  EXPECT_EQ(s->es.relays[0][3], 93) << "the idle relay is the first chosen";
  EXPECT_GE(to(all, server, QV_PORT_SERVER).size(), 2u) << "the relays are named to the server";
  EXPECT_TRUE(logged(" relay_cnt=1 sip=127.0.0.93"));
  EXPECT_FALSE(logged(" relay_cnt=1 sip=127.0.0.92"));
  // A second after the check the server hears of the chosen relays (kind 41), the idle one first.
  runUntil(now + 1000);
  std::vector<qv_core_send> notices;
  for (const auto& x : to(all, server, QV_PORT_SERVER))
    if (x.bytes[0] == 41) notices.push_back(x);
  ASSERT_FALSE(notices.empty());
  qv_ntfy_srlys named{};
  ASSERT_TRUE(qv_parse_ntfy_srlys(notices[0].bytes, qv_eng().msg_key, named));
  EXPECT_EQ(named.id.aid, s->aid);
  ASSERT_GE(named.count, 1);
  EXPECT_EQ(named.relays[0][3], 93);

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
