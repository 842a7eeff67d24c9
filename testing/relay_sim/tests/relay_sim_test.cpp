// The relay simulator against the engine's wire codec: the test plays the app and the camera.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/qv_p2p/qv_bytes.h"
#include "p2p/qv_p2p/qv_cipher.h"
#include "p2p/qv_p2p/qv_config.h"
#include "p2p/qv_p2p/qv_wire.h"
#include "relay_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The simulator and testKey() both load this deployment file. The key the app side builds its
// messages with and the key the relay works from must come from the same settings, so keep both on
// this path.
const std::string kConfig = std::string(TVV_SOURCE_DIR) + "/testing/p2p_cfg/test_deployment.conf";

// Derives the app side's message key: the configuration yields the key material, which opens the
// init string; k1 and the app number come from the parsed string, the iv from the key material.
// The checks are EXPECT rather than ASSERT because a function that returns a value can't use
// ASSERT.
qv_msg_key testKey() {
  qv::EngineConfig cfg;
  std::string error;
  qv_key_material km{};
  EXPECT_TRUE(qv::loadConfig(kConfig, cfg, error)) << error;
  EXPECT_TRUE(qv_key_material_build(cfg, km));
  auto parsed = std::make_unique<qv_initstr>();
  EXPECT_EQ(qv_initstr_parse(km, cfg.engineInitString, *parsed), 0);
  qv_msg_key key{};
  std::memcpy(key.k1, parsed->k1, 16);
  std::memcpy(key.iv, qv_key_bytes(km.iv), 16);
  key.app = parsed->app_number;
  return key;
}

sockaddr_in addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A loopback UDP socket on a port the kernel picks: it binds port 0, then getsockname writes the
// real port into `self`, which port() reports. The destructor closes fd, so pass it by reference;
// a copy would close the same descriptor twice.
struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  Udp() {
    self = addr("127.0.0.1", 0);
    bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    socklen_t len = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  }
  ~Udp() { close(fd); }
  void send(const Bytes& b, const sockaddr_in& to) {
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Returns one datagram, or an empty vector when nothing came within `ms`, so a missing message
  // fails the caller's comparison instead of hanging the test.
  Bytes recv(sockaddr_in* from = nullptr, int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    uint8_t buf[2048];
    sockaddr_in f{};
    socklen_t len = sizeof f;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &len);
    if (from) *from = f;
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }
  std::string port() const { return std::to_string(ntohs(self.sin_port)); }
};

// Prefix and number are fixed because cameraTakes() checks for exactly these values; only `aid`
// differs between sessions.
qv_ident ident(uint32_t aid) {
  qv_ident id{};
  std::memcpy(id.prefix, "TEST", 4);
  id.devnum = 12345678;
  id.aid = aid;
  return id;
}

// The camera takes the relay's open message and acknowledges it: the relay's camera-side address.
sockaddr_in cameraTakes(Udp& camera, uint32_t aid, uint8_t kind) {
  sockaddr_in relaySide{};
  Bytes open = camera.recv(&relaySide);
  // 14 bytes are type 1 + aid 4 + prefix 4 + number 4 + link kind 1. EXPECT doesn't stop the
  // function, so the early return below keeps a short message from being read past its end.
  EXPECT_EQ(open.size(), 14u);
  if (open.size() != 14) return relaySide;
  EXPECT_EQ(open[0], relaysim::kOpen);
  EXPECT_EQ(qv::load_le32(open.data() + 1), aid);
  EXPECT_EQ(std::memcmp(open.data() + 5, "TEST", 4), 0);
  EXPECT_EQ(qv::load_le32(open.data() + 9), 12345678u);
  EXPECT_EQ(open[13], kind);
  Bytes ack(5);
  ack[0] = relaysim::kOpenAck;
  qv::store_le32(ack.data() + 1, aid);
  camera.send(ack, relaySide);
  return relaySide;
}

// Each simulator in these tests gets a loopback address of its own, because the UDP and TCP ports
// are fixed and two relays on one address would compete for them.
relaysim::Options options(const char* ip, const Udp& camera) {
  relaysim::Options o;
  o.address = ip;
  o.engineConfig = kConfig;
  o.device = "127.0.0.1:" + camera.port();
  return o;
}

// Walks one UDP session in order: relay check, relay port request, probes on the session's port,
// then data both ways. Each step uses what the one before returned, hence the ASSERTs on the
// parsed answers.
TEST(RelaySim, UdpRelayCheckPortThenForwardsBothWays) {
  Udp app, camera;
  relaysim::Options o = options("127.0.0.81", camera);
  o.checkPort = true;
  o.bfb = 30;
  o.sons = {{1, 0, 0, 0}, {127, 0, 0, 9}};
  relaysim::RelaySim relay;
  std::string error;
  ASSERT_TRUE(relay.start(o, error)) << error;
  qv_msg_key key = testKey();
  sockaddr_in relayMain = addr("127.0.0.81", QV_PORT_RELAY);

  uint8_t buf[64];
  qv_srly_chk chk{QV_VERSION, {'T', 'E', 'S', 'T'}, 2};
  app.send(Bytes(buf, buf + qv_build_srly_chk(buf, chk)), relayMain);
  qv_srly_chk_ans check;
  ASSERT_TRUE(qv_parse_srly_chk_ans(app.recv(), check));
  EXPECT_EQ(check.cand_idx, 2);
  EXPECT_EQ(check.bfb, 30);
  ASSERT_EQ(check.son_count, 2);
  EXPECT_EQ(check.sons[1][3], 9);

  app.send(Bytes(buf, buf + qv_build_sport_req(buf, key, ident(555), QV_VERSION)), relayMain);
  qv_sport_ans sport{};
  ASSERT_TRUE(qv_parse_sport_ans(app.recv(), sport));
  ASSERT_NE(sport.sport, 0);
  EXPECT_EQ(sport.rver, o.rver);
  sockaddr_in relayPort = addr("127.0.0.81", sport.sport);

  // With checkPort set, the first probe gets 72. After the camera has acknowledged the session,
  // the same probe gets 75.
  app.send({7}, relayPort);
  EXPECT_EQ(app.recv(), Bytes{72});
  sockaddr_in relaySide = cameraTakes(camera, 555, 5);
  app.send({8}, relayPort);
  app.send({7}, relayPort);
  EXPECT_EQ(app.recv(), Bytes{75});

  // Type 0 is stripped and the rest goes on as it is: {0, 13, 1, 2, 3} arrives as {13, 1, 2, 3}.
  // Type 1 below is rewritten to 11 with its payload kept.
  app.send({0, 13, 1, 2, 3}, relayPort);
  EXPECT_EQ(camera.recv(), (Bytes{13, 1, 2, 3}));
  app.send({1, 0, 5}, relayPort);
  EXPECT_EQ(camera.recv(), (Bytes{11, 0, 5}));
  app.send({4, 0, 1, 2, 3, 4}, relayPort);  // relay keep: never reaches the camera
  // Sent right after the keep message, so the camera's next datagram being {12} shows that the
  // keep was not forwarded.
  app.send({2}, relayPort);
  EXPECT_EQ(camera.recv(), Bytes{12});

  sockaddr_in from{};
  // The way back is unchanged, and it must leave from the session's relay port, the address the
  // app has been talking to.
  camera.send({13, 9, 9}, relaySide);
  EXPECT_EQ(app.recv(&from), (Bytes{13, 9, 9}));
  EXPECT_EQ(ntohs(from.sin_port), sport.sport);
}

struct Tcp {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ~Tcp() { close(fd); }
  bool connectTo(const char* ip) {
    sockaddr_in a = addr(ip, QV_PORT_TCP_RELAY);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void send(const Bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Reads exactly n bytes (or what arrived before the stream ended or 2 s passed).
  Bytes read(size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) break;
      uint8_t buf[256];
      // Asks for no more than is still missing, so bytes of a following record stay in the socket
      // for the next read().
      ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // True only for an orderly close by the peer within 2 s. An unread byte makes it false, so read
  // everything expected first.
  bool ended() {
    pollfd p{fd, POLLIN, 0};
    uint8_t b;
    return poll(&p, 1, 2000) == 1 && recv(fd, &b, 1, 0) == 0;
  }
};

TEST(RelaySim, TcpLoginAnswersThenRecordsBothWays) {
  struct Case {
    relaysim::LoginAnswer mode;
    const char* ip;
  };
  for (Case c : {Case{relaysim::LoginAnswer::normal, "127.0.0.82"}, Case{relaysim::LoginAnswer::split, "127.0.0.83"},
                 Case{relaysim::LoginAnswer::joined, "127.0.0.84"}}) {
    SCOPED_TRACE(c.ip);
    Udp camera;
    relaysim::Options o = options(c.ip, camera);
    o.login = c.mode;
    relaysim::RelaySim relay;
    std::string error;
    ASSERT_TRUE(relay.start(o, error)) << error;
    Tcp app;
    ASSERT_TRUE(app.connectTo(c.ip));
    uint8_t login[22];
    ASSERT_EQ(qv_build_tcp_login(login, testKey(), ident(777), QV_APP_SIDE, QV_VERSION), 22u);
    app.send(Bytes(login, login + 22));
    // The camera must acknowledge before the app reads: in normal and joined mode the first record
    // waits for that, and read(6) would otherwise run into its timeout.
    sockaddr_in relaySide = cameraTakes(camera, 777, 6);
    Bytes head = app.read(6);
    ASSERT_EQ(head.size(), 6u);
    uint32_t rver = 0;
    EXPECT_TRUE(qv_parse_login_answer(qv_bytes_in(head.data(), 4), rver));
    EXPECT_EQ(rver, o.rver);
    EXPECT_EQ(head[4], 0);  // the first record: length 0
    EXPECT_EQ(head[5], 0);

    // Length 3 (little-endian), payload 7 8 9, then a zero length as the probe. The camera gets
    // the payload behind a 13, the app gets FF FF.
    app.send({3, 0, 7, 8, 9, 0, 0});  // a record and an alive probe in one segment
    EXPECT_EQ(camera.recv(), (Bytes{13, 7, 8, 9}));
    EXPECT_EQ(app.read(2), (Bytes{0xFF, 0xFF}));
    // The reverse mapping: the leading 13 is dropped and the two bytes left get the length prefix
    // {2, 0}.
    camera.send({13, 4, 5}, relaySide);
    EXPECT_EQ(app.read(4), (Bytes{2, 0, 4, 5}));
    // A 10 from the camera ends the app's TCP connection.
    camera.send({10}, relaySide);
    EXPECT_TRUE(app.ended());
  }
}

TEST(RelaySim, RefusedLoginAndDroppedConnection) {
  Udp camera;
  relaysim::Options o = options("127.0.0.85", camera);
  o.login = relaysim::LoginAnswer::zero;
  relaysim::RelaySim relay;
  std::string error;
  ASSERT_TRUE(relay.start(o, error)) << error;
  Tcp app;
  ASSERT_TRUE(app.connectTo("127.0.0.85"));
  uint8_t login[22];
  qv_build_tcp_login(login, testKey(), ident(888), QV_APP_SIDE, QV_VERSION);
  app.send(Bytes(login, login + 22));
  EXPECT_EQ(app.read(4), (Bytes{0, 0, 0, 0}));
  // Even with the login answered by 0, the camera is still offered the session and the connection
  // stays up, so dropTcp() has something to close.
  cameraTakes(camera, 888, 6);
  relay.dropTcp();
  EXPECT_TRUE(app.ended());
  EXPECT_EQ(camera.recv(), Bytes{10});
}

TEST(RelaySim, ForgedLoginEndsTheConnection) {
  Udp camera;
  relaysim::RelaySim relay;
  std::string error;
  ASSERT_TRUE(relay.start(options("127.0.0.86", camera), error)) << error;
  Tcp app;
  ASSERT_TRUE(app.connectTo("127.0.0.86"));
  // As long as a real login, 22 bytes, so the relay has to refuse it for its contents and not its
  // length.
  app.send(Bytes(22, 0x21));
  EXPECT_TRUE(app.ended());
}

}  // namespace
