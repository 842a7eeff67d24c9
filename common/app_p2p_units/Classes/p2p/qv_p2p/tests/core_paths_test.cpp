// The session core's ways to the device on the simulated clock, with the datagrams a server, a
// device, a relay, a fast server or a forger would send: answers count only from the address and
// port they belong to.
#include <atomic>
#include <thread>

#include "p2p/qv_p2p/qv_cipher.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/qv_session.h"
#include "p2p/qv_p2p/tests/core_fixture.h"

using namespace qvcore;

namespace {

constexpr uint32_t kNewDevice = 20260101;  // above every version threshold below the fast link's
const std::string kServer = "127.0.0.2";
const std::string kDeviceIp = "127.0.0.1";

// A status-4 answer of server `svr` naming ip:port as the device's address.
Bytes addressAnswer(uint8_t svr, const std::string& ip, uint16_t port) {
  qv_sdp_ans a{};
  a.svr_idx = svr;
  a.status = 4;
  a.has_versions = true;
  a.dev_port = port;
  qv_ip_parse(ip.c_str(), a.dev_ip);
  uint8_t out[64];
  return Bytes(out, out + qv_build_sdp_ans(out, a));
}

// A status-1 answer with relay candidates; `hand` 9 asks for the relay check first.
Bytes candidateAnswer(uint32_t dver, std::vector<std::string> candidates, uint8_t hand) {
  qv_sdp_ans a{};
  a.hand = hand;
  a.fast = 9;
  a.status = 1;
  a.has_versions = true;
  a.p_ver = 1;
  a.d_ver = dver;
  a.candidate_count = uint8_t(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) qv_ip_parse(candidates[i].c_str(), a.candidates[i]);
  uint8_t buf[256];
  return Bytes(buf, buf + qv_build_sdp_ans(buf, a));
}

Bytes devAsks() {
  uint8_t ask[2];
  return Bytes(ask, ask + qv_build_dev_asks(ask, 0, false));
}

Bytes portAnswer(uint16_t port) {
  qv_sport_ans a{port, 7};
  uint8_t buf[16];
  return Bytes(buf, buf + qv_build_sport_ans(buf, a));
}

class CorePaths : public SessionCore {
 protected:
  // A session asking the one server on both sockets, its first round out.
  void openThroughServer(const std::string& server = kServer, int cmode = 4) {
    open(cmode, {server});
    _se_arm_phases(s);  // as the start of a session does
    tick(T0);
    ASSERT_EQ(kindCount(to(out.sends, server, QV_PORT_SERVER), QV_K_CONNECTION_DATA), 2);
    now = T0 + 5;
  }
  // The sends of `kind` to ip:port so far.
  int sentTo(const std::string& ip, uint16_t port, uint8_t kind) const { return kindCount(to(all, ip, port), kind); }
  std::vector<int> results() {
    std::lock_guard lock(seen().mu);
    return seen().results;
  }
  // A session linked to the device at ip:port over the LAN (socket 0).
  void linkedOverLan(const std::string& ip, uint16_t port) {
    open(1, {});
    uint8_t msg[16];
    receive(Bytes(msg, msg + qv_build_aid_ver(msg, QV_K_LAN_HOLE_ANSWER, s->aid, kNewDevice)), ip, port);
    ASSERT_TRUE(s->link_up);
    ASSERT_EQ(s->status, QV_LINK_LAN);
  }
};

// A device answering the LAN broadcast counts only from a version on; an older one is ignored and
// the attempt ends as offline after its three rounds.
TEST_F(CorePaths, LanAnswerCountsFromTheDeviceVersionOn) {
  for (uint32_t dver : {QV_LAN_ACK_MIN_DVER, QV_LAN_ACK_MIN_DVER + 1}) {
    SCOPED_TRACE(dver);
    TearDown();
    SetUp();
    all.clear();
    s = nullptr;
    open(1, {});
    const int sock1 = s->udp[1];
    _se_arm_phases(s);
    tick(T0);
    uint8_t msg[16];
    receive(Bytes(msg, msg + qv_build_aid_ver(msg, QV_K_LAN_HOLE_ANSWER, s->aid + 1, dver + 1)), kDeviceIp, 5000);
    EXPECT_FALSE(s->link_up) << "another session's answer";
    receive(Bytes(msg, msg + qv_build_aid_ver(msg, QV_K_LAN_HOLE_ANSWER, s->aid, dver)), kDeviceIp, 5000);
    const bool counts = dver > QV_LAN_ACK_MIN_DVER;
    EXPECT_EQ(logged("recv dev lan hole ack"), counts);
    EXPECT_EQ(bool(s->link_up), counts);
    if (counts) {
      EXPECT_EQ(s->status, QV_LINK_LAN);
      EXPECT_EQ(closed, std::vector<int>{sock1}) << "the LAN link keeps socket 0 only";
      EXPECT_TRUE(logged("msg=succeed,lan connected"));
      EXPECT_EQ(results(), std::vector<int>{QV_LINK_LAN});
      continue;
    }
    runUntil(T0 + 1500);
    EXPECT_EQ(s->status, -6);
    EXPECT_TRUE(logged("msg=failed,device offline"));
  }
}

// Every server saying "not here" ends the attempt as offline; a server at its session limit ends
// it with -119.
TEST_F(CorePaths, ServersRefusalsEndTheAttempt) {
  struct Case {
    uint8_t status;
    int result;
    const char* line;
  };
  for (Case c :
       {Case{0, -6, "msg=failed,device offline"}, Case{5, QV_ERR_SESSION_LIMIT, "msg=failed,session max exceed"}}) {
    SCOPED_TRACE(int(c.status));
    TearDown();
    SetUp();
    s = nullptr;
    openThroughServer();
    receive(sdpAnswer(0, c.status), kServer, QV_PORT_SERVER);
    EXPECT_EQ(s->status, c.result);
    EXPECT_EQ(s->state, QV_ST_CLOSING);
    EXPECT_TRUE(logged(c.line));
    if (c.status == 0) {
      EXPECT_TRUE(logged("dev offline,need dty"));
    }
  }
}

// The server's answer, the device's hole byte and its channel confirmation count only from the
// server's port and the punched device address: forged ones from elsewhere take no link.
TEST_F(CorePaths, ForgedDatagramsDoNotTakeTheLink) {
  openThroughServer();
  const int sock1 = s->udp[1];
  const uint16_t device = 5000, forger = 5001;
  receive(addressAnswer(0, kDeviceIp, forger), kDeviceIp, forger);  // not from the server's port
  runUntil(now + 1000);
  EXPECT_EQ(sentTo(kDeviceIp, forger, QV_K_HOLE_BYTE), 0);
  receive(addressAnswer(0, kDeviceIp, device), kServer, QV_PORT_SERVER);
  runUntil(now + 100);
  EXPECT_GE(sentTo(kDeviceIp, device, QV_K_HOLE_BYTE), 1) << "the device is punched";

  receive({QV_K_HOLE_SUCCESS}, kDeviceIp, forger);  // from an address never punched
  runUntil(now + 600);
  EXPECT_EQ(kindCount(all, QV_K_CHANNEL_CHOICE), 0);
  receive({QV_K_HOLE_SUCCESS}, kDeviceIp, device);
  runUntil(now + 600);
  EXPECT_GE(sentTo(kDeviceIp, device, QV_K_CHANNEL_CHOICE), 1) << "the channel choice goes to the device";
  EXPECT_EQ(sentTo(kDeviceIp, forger, QV_K_CHANNEL_CHOICE), 0);
  EXPECT_TRUE(logged("===dev hole succ==="));

  receive({QV_K_CHANNEL_CHOICE}, kDeviceIp, forger);  // a confirmation from elsewhere
  EXPECT_FALSE(s->link_up);
  EXPECT_TRUE(results().empty());
  receive({QV_K_CHANNEL_CHOICE}, kDeviceIp, device);
  ASSERT_TRUE(s->link_up);
  EXPECT_EQ(s->status, QV_LINK_P2P);
  EXPECT_EQ(ntohs(s->link.addr().sin_port), device);
  EXPECT_EQ(closed, std::vector<int>{sock1}) << "the socket the channel was not confirmed on";
  EXPECT_TRUE(logged("msg=succeed,p2p connected"));
  EXPECT_EQ(results(), std::vector<int>{QV_LINK_P2P});
  // The session report goes to the server on the engine's broadcast socket, with the link kind.
  std::vector<qv_core_send> reports;
  for (const auto& x : to(all, kServer, QV_PORT_SERVER))
    if (x.via == QV_VIA_BCAST) reports.push_back(x);
  ASSERT_EQ(reports.size(), 1u);
  qv_report report{};
  ASSERT_TRUE(qv_parse_report(reports[0].bytes, qv_eng().msg_key, report));
  EXPECT_EQ(report.id.aid, s->aid);
  EXPECT_EQ(report.stats.detail, QV_LINK_P2P);
  std::lock_guard lock(seen().mu);
  EXPECT_EQ(seen().tokens, std::vector<void*>{&token});
}

// No hole to the device: after the rounds the server is asked for a relay device (kind 46), which
// is punched with 55, answers the relay hole (51) and confirms the relay channel (50): kind 3.
TEST_F(CorePaths, RelayDeviceLinkAfterTheHoleFailed) {
  openThroughServer();
  receive(addressAnswer(0, kDeviceIp, 5000), kServer, QV_PORT_SERVER);  // a device that never answers
  // Until the first relay-device request (the real server answers it at once).
  while (sentTo(kServer, QV_PORT_SERVER, QV_K_RELAY_DEVICE) == 0 && s->state == QV_ST_ACTIVE && now < T0 + 6000)
    runUntil(now + 10);
  std::vector<qv_core_send> asks;
  for (const auto& x : to(all, kServer, QV_PORT_SERVER))
    if (x.bytes[0] == QV_K_RELAY_DEVICE) asks.push_back(x);
  ASSERT_FALSE(asks.empty());
  qv_rdev_req rdev{};
  ASSERT_TRUE(qv_parse_rdev_req(asks[0].bytes, qv_eng().msg_key, rdev));
  EXPECT_EQ(rdev.id.aid, s->aid);
  EXPECT_TRUE(logged("hole fail,start get relay dev sdp"));

  const uint16_t relay = 6000;
  qv_rdev_ans a{};
  a.has_addr = true;
  a.selector = 1;
  a.port = relay;
  qv_ip_parse(kDeviceIp.c_str(), a.ip);
  uint8_t buf[16];
  receive(Bytes(buf, buf + qv_build_rdev_ans(buf, a)), "127.0.0.9", QV_PORT_SERVER);  // not a server
  runUntil(now + 100);
  EXPECT_EQ(sentTo(kDeviceIp, relay, 55), 0);
  receive(Bytes(buf, buf + qv_build_rdev_ans(buf, a)), kServer, QV_PORT_SERVER);
  runUntil(now + 100);
  EXPECT_GE(sentTo(kDeviceIp, relay, 55), 1) << "punched with the relay hole byte";

  all.clear();
  receive({QV_K_RELAY_HOLE}, kDeviceIp, relay);  // an empty 51 is answered [55, 0]
  ASSERT_EQ(to(all, kDeviceIp, relay).size(), 1u);
  EXPECT_EQ(to(all, kDeviceIp, relay)[0].bytes, (Bytes{55, 0}));
  all.clear();
  receive({QV_K_RELAY_HOLE, 1}, kDeviceIp, relay);
  runUntil(now + 100);
  ASSERT_GE(sentTo(kDeviceIp, relay, 54), 1);
  for (const auto& x : to(all, kDeviceIp, relay))
    if (x.bytes[0] == 54) {
      EXPECT_EQ(x.bytes, (Bytes{54, 3}));
    }
  receive({QV_K_RELAY_CHANNEL_CONFIRM}, kDeviceIp, relay + 1);  // from elsewhere
  EXPECT_FALSE(s->link_up);
  receive({QV_K_RELAY_CHANNEL_CONFIRM}, kDeviceIp, relay);
  ASSERT_TRUE(s->link_up);
  EXPECT_EQ(s->status, QV_LINK_DEVICE_RELAY);
  EXPECT_TRUE(logged("msg=succeed,dev relay connected"));
  EXPECT_EQ(results(), std::vector<int>{QV_LINK_DEVICE_RELAY});
  all.clear();
  runUntil(now + 1000);
  EXPECT_GE(sentTo(kDeviceIp, relay, 58), 1) << "alive probes of a device-relay link";
}

// The device is online at the server and asks for the relays: the session goes through the relay's
// port. A device above the port-check version gets the relay's port check (72) acknowledged with
// the single byte 8 and links on the relay's 75; for an older one the check itself is the link.
TEST_F(CorePaths, UdpRelayLinkWithAndWithoutPortCheck) {
  const std::string server = "127.0.0.61", relay = "127.0.0.62";
  const uint16_t port = 40000;
  for (uint32_t dver : {kNewDevice, 20250301u}) {
    SCOPED_TRACE(dver);
    TearDown();
    s = nullptr;
    SetUp();
    all.clear();
    const bool acked = dver == kNewDevice;
    openThroughServer(server);
    const int sock1 = s->udp[1];
    receive(candidateAnswer(dver, {relay}, 0), server, QV_PORT_SERVER);
    receive(devAsks(), server, QV_PORT_SERVER);
    runUntil(now + 600);
    ASSERT_GE(sentTo(relay, QV_PORT_RELAY, QV_K_RELAY_PORT), 1);
    receive(portAnswer(port), relay, QV_PORT_RELAY);
    runUntil(now + 100);
    EXPECT_GE(sentTo(relay, port, QV_K_RELAY_PORT_PROBE), 1);
    all.clear();
    receive({QV_K_RELAY_PORT_CHECK}, relay, port);
    std::vector<qv_core_send> acks;
    for (const auto& x : to(all, relay, port))
      if (x.bytes == Bytes{QV_K_RELAY_PORT_ACK}) acks.push_back(x);
    EXPECT_EQ(acks.size(), acked ? 1u : 0u);
    EXPECT_EQ(logged("Dev check port,reply ack"), acked);
    if (acked) {
      EXPECT_FALSE(s->link_up) << "the check alone is no link for a current device";
      receive({QV_K_RELAY_LINK}, relay, port);
    }
    ASSERT_TRUE(s->link_up);
    EXPECT_EQ(s->status, QV_LINK_UDP_RELAY);
    EXPECT_EQ(closed, std::vector<int>{sock1}) << "the relay link is on socket 0";
    EXPECT_TRUE(logged("succeed,svr udp relay connected"));
    EXPECT_EQ(results(), std::vector<int>{QV_LINK_UDP_RELAY});
  }
}

// 15 s into a relay link the background attempt punches the device and moves the link to it. The
// transport meanwhile sends on the link and checks the sender of its packets against it, without
// the session lock: each datagram leaves on the old link's socket and address or on the new one's,
// never a mix, and after the move only the device's packets count.
TEST_F(CorePaths, BackgroundHoleMovesTheLinkUnderTheTransport) {
  const std::string server = "127.0.0.63", relay = "127.0.0.64";
  const uint16_t port = 40000, device = 5000;
  openThroughServer(server, 6);
  receive(candidateAnswer(kNewDevice, {relay}, 0), server, QV_PORT_SERVER);
  receive(addressAnswer(0, kDeviceIp, device), server, QV_PORT_SERVER);  // silent for now
  receive(devAsks(), server, QV_PORT_SERVER);
  // With both sockets the relay path waits for the hole attempt to end.
  while (sentTo(relay, QV_PORT_RELAY, QV_K_RELAY_PORT) == 0 && s->state == QV_ST_ACTIVE && now < T0 + 20000)
    runUntil(now + 100);
  EXPECT_TRUE(logged("hole fail,get relay sport"));
  receive(portAnswer(port), relay, QV_PORT_RELAY);
  runUntil(now + 100);
  receive({QV_K_RELAY_PORT_CHECK}, relay, port);
  receive({QV_K_RELAY_LINK}, relay, port);
  ASSERT_TRUE(s->link_up);
  ASSERT_EQ(s->status, QV_LINK_UDP_RELAY);
  for (int i = 0; i < 16 && !logged("need lib p2p hole"); ++i) {  // the relay answers its probes
    runUntil(now + 1000);
    receive({QV_K_ALIVE_ANSWER}, relay, port);
  }
  ASSERT_TRUE(logged("need lib p2p hole"));
  EXPECT_EQ(renewals, 1) << "socket 1 is made anew by the driver, once";
  EXPECT_GE(s->udp[1], 0);

  struct Seen {
    int sock;
    std::string ip;
    uint16_t port;
  };
  std::mutex mu;
  std::vector<Seen> sent;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  const sockaddr_in relayAddr = addr(relay, port);
  const sockaddr_in stranger = addr("127.0.0.99", port);  // its packets are dropped on the peer check
  const uint64_t at = now;                                // the transport's clock stands still
  std::thread transport([&] {
    const uint8_t word[4] = {0, 9, 1, 0}, body[2] = {0xAB, 0xCD};
    while (!stop) {
      qv_core_out o;
      {
        qv_core_scope scope(o);
        uint8_t buf[QV_RECV_BUF];
        _se_link_send(s, buf, QV_K_TRANSPORT, word, body, 2);
      }
      _se_recv_work(s, 0, QV_K_TRANSPORT, body, 2, &stranger, at);
      std::lock_guard lock(mu);
      for (const auto& x : o.sends) sent.push_back({x.sock, ipOf(x.to), ntohs(x.to.sin_port)});
      ++rounds;
    }
  });
  auto waitRounds = [&](int n) {
    for (uint64_t end = qv_now_ms() + 20000; rounds < n && qv_now_ms() < end;) std::this_thread::yield();
  };
  waitRounds(50);

  receive({QV_K_LIB_HOLE}, relay, port);  // the device takes part
  EXPECT_TRUE(logged("dev known lib p2p hole"));
  for (int i = 0; i < 20 && sentTo(server, QV_PORT_SERVER, QV_K_CONNECTION_DATA) < 3; ++i) runUntil(now + 100);
  receive(addressAnswer(0, kDeviceIp, device), server, QV_PORT_SERVER);
  runUntil(now + 100);
  EXPECT_GE(sentTo(kDeviceIp, device, QV_K_HOLE_BYTE), 1);
  receive({QV_K_HOLE_SUCCESS}, kDeviceIp, device, 1);
  runUntil(now + 600);
  receive({QV_K_CHANNEL_CHOICE}, kDeviceIp, device, 1);
  const int movedAt = rounds;
  waitRounds(movedAt + 50);
  stop = true;
  transport.join();

  EXPECT_EQ(s->status, QV_LINK_P2P);
  sockaddr_in peer;
  EXPECT_EQ(s->link.load(peer), 1);
  EXPECT_EQ(ipOf(peer), kDeviceIp);
  EXPECT_EQ(ntohs(peer.sin_port), device);
  int before = 0, after = 0;
  for (const Seen& x : sent) {
    const bool old = x.sock == 0 && x.ip == relay && x.port == port;
    const bool moved = x.sock == 1 && x.ip == kDeviceIp && x.port == device;
    EXPECT_TRUE(old || moved) << x.sock << " " << x.ip << ":" << x.port;
    before += old;
    after += moved;
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  // The relay's transport packets no longer keep the link alive; the device's do.
  s->es.alive_count = 3;
  _se_recv_work(s, 0, QV_K_TRANSPORT, (const uint8_t[]){1, 2}, 2, &relayAddr, now);
  EXPECT_EQ(s->es.alive_count, 3);
  const sockaddr_in deviceAddr = addr(kDeviceIp, device);
  _se_recv_work(s, 1, QV_K_TRANSPORT, (const uint8_t[]){1, 2}, 2, &deviceAddr, now);
  EXPECT_EQ(s->es.alive_count, 0);
}

// A relay port answer or link notice from the server's address (not the relay's) never brings the
// link up.
TEST_F(CorePaths, RelayAnswersCountOnlyFromTheCurrentRelay) {
  const std::string server = "127.0.0.65", relay = "127.0.0.66";
  openThroughServer(server);
  receive(candidateAnswer(20250301, {relay}, 0), server, QV_PORT_SERVER);
  receive(devAsks(), server, QV_PORT_SERVER);
  runUntil(now + 600);
  EXPECT_TRUE(logged("_se_get_sport()"));
  EXPECT_GE(sentTo(relay, QV_PORT_RELAY, QV_K_RELAY_PORT), 1);
  receive(portAnswer(4000), server, QV_PORT_SERVER);
  receive({QV_K_RELAY_LINK}, server, QV_PORT_SERVER);
  runUntil(now + 600);
  EXPECT_EQ(s->es.sport, 0);
  EXPECT_FALSE(logged("getted relay"));
  EXPECT_FALSE(s->link_up);
  EXPECT_EQ(s->status, 0);
  EXPECT_TRUE(results().empty());
}

// The fast server proposed by a server's answer: the app asks it (kind 5, fast type 1); its check
// is answered with the masked kind 6 and its success brings the fast link up at once, reported as
// status 5. A success from another port is ignored.
TEST_F(CorePaths, FastLinkFromTheFastServerOnly) {
  const std::string server = "127.0.0.86", fast = "127.0.0.87";
  openThroughServer(server);
  Bytes answer = candidateAnswer(kNewDevice, {fast, "127.0.0.88"}, 9);
  answer[2] = 0;  // the first candidate is the fast server
  receive(answer, server, QV_PORT_SERVER);
  runUntil(now + 600);
  std::vector<qv_core_send> asks = to(all, fast, QV_PORT_FAST);
  ASSERT_FALSE(asks.empty());
  ASSERT_EQ(asks[0].bytes.size(), 22u);
  EXPECT_EQ(asks[0].bytes[0], 5);
  EXPECT_EQ(asks[0].bytes[21], 1);  // fast type 1

  const Bytes success = {QV_K_FAST_SUCCESS_A, 1};
  receive(success, fast, 40000);
  EXPECT_FALSE(logged("fast succ"));
  all.clear();
  receive({QV_K_FAST_CHECK_A, 1}, fast, QV_PORT_FAST);
  std::vector<qv_core_send> acks = to(all, fast, QV_PORT_FAST);
  ASSERT_EQ(acks.size(), 1u);
  ASSERT_EQ(acks[0].bytes.size(), 14u);
  EXPECT_EQ(acks[0].bytes[0], QV_K_FAST_ANSWER);
  EXPECT_EQ(acks[0].bytes[13], 1);
  EXPECT_FALSE(logged("fast succ"));
  receive(success, fast, QV_PORT_FAST);
  EXPECT_TRUE(logged("===== fast succ ====="));
  EXPECT_EQ(s->status, QV_LINK_UDP_RELAY);
  EXPECT_EQ(results(), std::vector<int>{QV_LINK_UDP_RELAY});
}

// The peer's close notice ends a link with -12, and the transport's reader gets that status; a
// notice from another port is ignored.
TEST_F(CorePaths, ClosedByThePeerOnlyFromThePeer) {
  linkedOverLan(kDeviceIp, 5000);
  receive({QV_K_CLOSE}, kDeviceIp, 5001);
  EXPECT_EQ(s->state, QV_ST_ACTIVE);
  receive({QV_K_CLOSE}, kDeviceIp, 5000);
  EXPECT_EQ(s->state, QV_ST_CLOSING);
  EXPECT_EQ(s->status, QV_ERR_CLOSED_BY_PEER);
  EXPECT_TRUE(logged("=== rmt close me ==="));
  ASSERT_NE(s->cgt, nullptr);
  uint8_t buf[4];
  int len = sizeof buf;
  EXPECT_EQ(_cgt_read(s->cgt, 0, buf, &len, 0), QV_ERR_CLOSED_BY_PEER);
  EXPECT_EQ(len, 0);
}

// A silent peer: a probe a second, the tenth unanswered one ends the link with -13.
TEST_F(CorePaths, SilentPeerEndsInTheAliveTimeOut) {
  linkedOverLan(kDeviceIp, 5000);
  const uint64_t up = now;
  all.clear();
  tick(up);
  runUntil(up + 9999);
  EXPECT_EQ(s->state, QV_ST_ACTIVE);
  EXPECT_EQ(sentTo(kDeviceIp, 5000, QV_K_ALIVE), 10);
  runUntil(up + 10000);
  EXPECT_EQ(s->status, QV_ERR_CLOSED_TIMEOUT);
  EXPECT_TRUE(logged("cnt=10 === alive timeout,disconnect ==="));
  uint8_t buf[4];
  int len = sizeof buf;
  EXPECT_EQ(_cgt_read(s->cgt, 0, buf, &len, 0), QV_ERR_CLOSED_TIMEOUT);
}

// A TCP relay login: the alive probe is a record of length 0 on the TCP stream, an action of the
// pass that the driver writes once the pass is over.
TEST_F(CorePaths, AliveOverTcpIsARecordOfLengthZero) {
  openThroughServer();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  {
    std::lock_guard lock(s->lock);
    s->tcp_fd = pair[0];
    s->tcp_logged_in = true;
    s->es.connected = true;
    s->es.alive_deadline = now;
  }
  tick(now);
  std::vector<qv_core_send> tcp;
  for (const auto& x : out.sends)
    if (x.via == QV_VIA_TCP) tcp.push_back(x);
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0].bytes, (Bytes{0, 0}));
  EXPECT_EQ(s->es.stats.slot[0].talive, 1);
  uint8_t got[4];
  EXPECT_LT(recv(pair[1], got, sizeof got, MSG_DONTWAIT), 0) << "nothing is written inside the pass";
  qv_core_flush(s, out, qv_now_ms());
  ASSERT_EQ(recv(pair[1], got, sizeof got, MSG_DONTWAIT), 2);
  EXPECT_EQ(got[0] | got[1], 0);
  s->tcp_fd = -1;
  close(pair[0]);
  close(pair[1]);
}

// The device invites the app to its LAN TCP listener (kind 4, the session's aid): the core flags the
// job and asks the driver to wake the TCP thread; it connects nothing itself. Another session's
// invitation is ignored.
TEST_F(CorePaths, LanTcpInvitationIsAJobForTheTcpThread) {
  openThroughServer();
  uint8_t msg[16];
  receive(Bytes(msg, msg + qv_build_aid_ver(msg, QV_K_LAN_TCP_INVITE, s->aid + 1, kNewDevice)), kDeviceIp, 5000);
  EXPECT_FALSE(out.tcp_job);
  EXPECT_FALSE(s->lan_tcp_req);
  receive(Bytes(msg, msg + qv_build_aid_ver(msg, QV_K_LAN_TCP_INVITE, s->aid, kNewDevice)), kDeviceIp, 5000);
  EXPECT_TRUE(out.tcp_job);
  EXPECT_TRUE(s->lan_tcp_req);
  EXPECT_EQ(std::string(s->es.rmt_ip), kDeviceIp);
  EXPECT_TRUE(logged("flag lan tcp conn"));
  EXPECT_EQ(s->tcp_fd, -1);
  // While the job is pending the connection-data answers are no longer taken.
  receive(addressAnswer(0, kDeviceIp, 5000), kServer, QV_PORT_SERVER);
  runUntil(now + 100);
  EXPECT_EQ(sentTo(kDeviceIp, 5000, QV_K_HOLE_BYTE), 0);
}

// The API's synchronous connect wait, one look at a time on the simulated clock: a link (and only a
// link) ends it with the session id, a failure with the failure; 30 s without either time it out,
// 10 s after a TCP relay login; the start gate's wait and a TCP relay connect's extra time do not
// count against it.
TEST_F(CorePaths, ConnectWaitLooks) {
  openThroughServer();
  int result = 0;
  qv_connect_wait w{T0, 0};
  EXPECT_EQ(qv_core_connect_look(s, T0 + 100, w, &result), QV_WAIT_GOING);
  s->status = QV_LINK_LAN;
  EXPECT_EQ(qv_core_connect_look(s, T0 + 200, w, &result), QV_WAIT_GOING) << "a status without the link";
  s->link_up = true;
  EXPECT_EQ(qv_core_connect_look(s, T0 + 300, w, &result), QV_WAIT_DONE);
  EXPECT_EQ(result, s->id);
  EXPECT_EQ(s->es.stats_deadline, T0 + 800);
  EXPECT_TRUE(logged("_app_connect_timeout() sess=7 uid="));
  EXPECT_TRUE(logged("succ conn_status=1 time=300ms"));

  s->link_up = false;
  s->status = QV_ERR_SESSION_LIMIT;
  EXPECT_EQ(qv_core_connect_look(s, T0 + 400, w, &result), QV_WAIT_DONE);
  EXPECT_EQ(result, QV_ERR_SESSION_LIMIT);
  EXPECT_TRUE(s->settled);
  EXPECT_TRUE(logged("fail conn_status=-119 time=400ms"));

  s->status = 0;
  s->settled = false;
  w = qv_connect_wait{T0, 0};
  EXPECT_EQ(qv_core_connect_look(s, T0 + 30000, w, &result), QV_WAIT_GOING);
  s->es.wait_bonus_ms = 7000;  // a TCP relay connect started
  EXPECT_EQ(qv_core_connect_look(s, T0 + 37000, w, &result), QV_WAIT_GOING);
  s->state = QV_ST_WAITING;  // held at the start gate: the wait starts again
  EXPECT_EQ(qv_core_connect_look(s, T0 + 50000, w, &result), QV_WAIT_GOING);
  s->state = QV_ST_ACTIVE;
  s->es.tcp_login_ok = true;  // a TCP relay login: ten seconds
  EXPECT_EQ(qv_core_connect_look(s, T0 + 60000, w, &result), QV_WAIT_GOING);
  EXPECT_EQ(qv_core_connect_look(s, T0 + 60001, w, &result), QV_WAIT_TIMED_OUT);
  EXPECT_EQ(s->status, QV_ERR_TIMEOUT);
  EXPECT_EQ(s->report_code, 247);
  EXPECT_TRUE(logged("timeout time=10001ms"));
  EXPECT_TRUE(logged("msg=failed,connect timeout"));

  s->status = 0;
  s->cmode = 7;
  s->status = QV_LINK_P2P;  // mode 7 ends at a status, without the link
  EXPECT_EQ(qv_core_connect_look(s, T0 + 70000, w, &result), QV_WAIT_DONE);
  EXPECT_EQ(result, 1);
}

}  // namespace
