// The session core's TCP paths on the simulated clock: the stream of a TCP link as it is read, cut
// anywhere, with its answers written by the driver on a socket pair that stands for the connection.
#include <fcntl.h>

#include <array>
#include <thread>

#include "p2p/qv_p2p/qv_bytes.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/qv_path_parts.h"
#include "p2p/qv_p2p/qv_session.h"
#include "p2p/qv_p2p/tests/core_fixture.h"

using namespace qvcore;

namespace {

constexpr uint32_t kNewDevice = 20260101;  // above every version threshold below the fast link's

// A server's connection-data answer over TCP: `status` 1 with the relays, 2 "go to the TCP relay".
Bytes tcpAnswer(uint8_t status, std::vector<std::string> relays) {
  qv_tcp_sdp_ans a{};
  a.status = status;
  a.is_wk = true;
  a.online_count = 1;
  qv_ip_parse("127.0.0.200", a.online[0]);
  a.p_ver = 1;
  a.d_ver = kNewDevice;
  std::vector<std::array<uint8_t, 4>> ips(relays.size());
  for (size_t i = 0; i < relays.size(); ++i) qv_ip_parse(relays[i].c_str(), ips[i].data());
  uint8_t buf[256];
  size_t n = qv_build_tcp_sdp_ans(
      buf, a, std::span<const uint8_t[4]>(reinterpret_cast<const uint8_t(*)[4]>(ips.data()), ips.size()));
  return Bytes(buf, buf + n);
}

Bytes le32(uint32_t v) {
  Bytes b(4);
  qv::store_le32(b.data(), v);
  return b;
}

class CoreTcp : public SessionCore {
 protected:
  // A started session whose TCP socket is one end of a socket pair; the test holds the other.
  void withStream() {
    open(4, {"127.0.0.2"});
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    fcntl(pair_[1], F_SETFL, O_NONBLOCK);
    s->tcp_fd = pair_[0];
  }
  void TearDown() override {
    if (s && s->tcp_fd >= 0) close(s->tcp_fd.exchange(-1));
    if (s) s->tcp_slot[0] = -1;
    for (int* fd : {&pair_[1], &server_[0], &server_[1]})
      if (*fd >= 0) close(std::exchange(*fd, -1));
    pair_[0] = -1;
    SessionCore::TearDown();
  }
  // Bytes read from the stream, handled as the driver does: the outbox written, then the reports.
  void feed(std::initializer_list<uint8_t> bytes) { feed(Bytes(bytes)); }
  // The FF FF answers that arrived at the far end since the last look.
  int answersArrived() {
    uint8_t buf[64];
    int n = 0;
    for (ssize_t r; (r = recv(pair_[1], buf, sizeof buf, 0)) > 0;)
      for (ssize_t i = 0; i + 1 < r; i += 2) n += buf[i] == 0xFF && buf[i + 1] == 0xFF;
    return n;
  }
  static int lines(const std::string& part) {
    std::lock_guard lock(seen().mu);
    int n = 0;
    for (const auto& l : seen().lines) n += l.find(part) != std::string::npos;
    return n;
  }
  void feed(const Bytes& v) {
    out = qv_core_out{};
    qv_core_tcp_data(s, s->tcp_fd, v.data(), int(v.size()), now, out);
    all.insert(all.end(), out.sends.begin(), out.sends.end());
    closedNow(out);
    qv_core_flush(s, out, qv_now_ms());
  }
  // Server 0's TCP connection as the connection-data thread leaves it: connected, one end of a
  // socket pair (the other end is never read).
  void serverConnected() {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server_), 0);
    s->tcp_slot[0] = server_[0];
    s->ps.tcp_connected[0] |= 1;
  }
  void fromServer(const Bytes& v) {
    out = qv_core_out{};
    qv_core_tcp_slot(s, 0, v.data(), int(v.size()), now, out);
    all.insert(all.end(), out.sends.begin(), out.sends.end());
    closedNow(out);
    qv_core_flush(s, out, qv_now_ms());
  }
  // The TCP thread's part of a job the core asked for: the connect (its result given), the
  // socket published and the first bytes written on it. The bytes are returned.
  Bytes tcpJob(int target, const std::string& ip, uint16_t port, bool connects = true, bool written = true) {
    EXPECT_EQ(qv_core_tcp_job(s), target);
    qv_tcp_connect c{};
    c.target = target;
    out = qv_core_out{};
    if (!qv_core_tcp_start(s, c, now, out)) {
      ADD_FAILURE() << "no connect";
      return {};
    }
    EXPECT_EQ(std::string(c.ip), ip);
    EXPECT_EQ(c.port, port);
    if (!connects) {
      qv_core_tcp_connected(s, c, -1, -1, ECONNREFUSED, now, out);
      EXPECT_FALSE(c.publish);
      all.insert(all.end(), out.sends.begin(), out.sends.end());
      closedNow(out);
      qv_core_flush(s, out, qv_now_ms());
      s->tcp_job = 0;
      return {};
    }
    if (pair_[1] >= 0) close(pair_[1]);  // the session's end is the session's to close
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    fcntl(pair_[1], F_SETFL, O_NONBLOCK);
    qv_core_tcp_connected(s, c, pair_[0], 0, 0, now, out);
    EXPECT_TRUE(c.publish);
    s->tcp_fd = pair_[0];
    qv_core_tcp_hello_sent(s, c, pair_[0], written, written ? 0 : EPIPE, now, out);
    all.insert(all.end(), out.sends.begin(), out.sends.end());
    closedNow(out);
    qv_core_flush(s, out, qv_now_ms());
    s->tcp_job = 0;
    ++connects_;
    return Bytes(c.hello, c.hello + c.hello_len);
  }
  int slotSends(uint8_t kind) const {
    int n = 0;
    for (const auto& x : all) n += x.via == QV_VIA_TCP_SLOT && x.bytes.size() > 2 && x.bytes[2] == kind;
    return n;
  }
  // The relay's login: the session's identity in the engine's message key.
  void isLogin(const Bytes& hello) {
    qv_ident id{};
    uint8_t side = 0;
    uint32_t version = 0;
    ASSERT_TRUE(qv_parse_tcp_login(hello, qv_eng().msg_key, id, side, version));
    EXPECT_EQ(id.aid, s->aid);
  }
  // A session that learnt relays over TCP from server 0, which then sends it to the TCP relay.
  void sentToTheTcpRelay(const std::vector<std::string>& relays) {
    open(4, {"127.0.0.2"});
    serverConnected();
    fromServer(tcpAnswer(1, relays));
    EXPECT_GE(slotSends(38), 1) << "the server hears of the relays";
    all.clear();
    fromServer(tcpAnswer(2, {}));
    EXPECT_TRUE(logged("dev get relay svr list,go conn tcp"));
    EXPECT_TRUE(out.tcp_job || s->tcp_relay_req);
  }
  int pair_[2] = {-1, -1};
  int server_[2] = {-1, -1};
  int connects_ = 0;
};

// The 4-byte login answer, then records of a 16-bit length (0 a probe, answered FF FF, that brings
// the link up as kind 6; 0xFFFF an answer; 1..1199 a transport packet), however the reads cut them.
TEST_F(CoreTcp, StreamIsReadByLength) {
  withStream();
  const std::vector<int> udp{s->udp[0], s->udp[1]};
  // The login answer in two reads is one answer of value 0x01020304.
  feed({0x04, 0x03});
  EXPECT_EQ(lines("recv login result"), 0);
  feed({0x02, 0x01});
  EXPECT_EQ(lines("recv login result len=4 ver_relay=16909060"), 1);
  EXPECT_TRUE(logged("---tcp login succ----"));
  EXPECT_TRUE(s->tcp_logged_in);
  EXPECT_EQ(s->es.r_ver, 16909060u);

  // A probe, a 10-byte packet and the first byte of a further length in one read; the length
  // completes in the next.
  feed({0x00, 0x00, 10, 0x00, 0, 0, 9, 0, 1, 2, 3, 4, 5, 6, 0x00});
  EXPECT_EQ(s->status, QV_LINK_TCP);
  EXPECT_TRUE(s->link_up);
  EXPECT_TRUE(logged("msg=succeed,svr tcp relay connected"));
  EXPECT_EQ(closed, udp) << "the TCP link needs neither UDP socket";
  EXPECT_TRUE(s->es.tcp_reader.len_have == 1 && !s->es.tcp_reader.in_body) << "the waiting length byte is kept";
  // The answer is an action on this stream, written once the input is handled.
  int answers = 0;
  for (const auto& x : all)
    answers += x.via == QV_VIA_TCP && x.fd == pair_[0] && x.stream_answer && x.bytes == Bytes{0xFF, 0xFF};
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(answersArrived(), 1);
  // Probes of the link itself (00 00) may be in the stream too.
  feed({0x00});  // completes a length of 0: answered again, the link stays up
  EXPECT_TRUE(s->link_up);
  EXPECT_EQ(answersArrived(), 1);
  feed({0xFF, 0xFF});  // an answer to the app's own probe: nothing to answer
  EXPECT_EQ(answersArrived(), 0);
  EXPECT_EQ(s->state, QV_ST_ACTIVE);
}

// A linked stream ends on a length of 1200 or more (error 2), or when the answer to its probe
// cannot be written (error 1): the socket is dropped and the lost TCP link closes the session with
// -12.
TEST_F(CoreTcp, StreamEndsOnABadLengthOrAnAnswerThatCannotBeWritten) {
  struct Case {
    Bytes bytes;
    bool farEndClosed;
    const char* line;
  };
  for (const Case& c : {Case{{0xB0, 0x04}, false, "_err=2"}, Case{{0x00, 0x00}, true, "_err=1"}}) {
    SCOPED_TRACE(c.line);
    TearDown();
    SetUp();
    s = nullptr;
    withStream();
    feed({0x04, 0x03, 0x02, 0x01, 0x00, 0x00});
    ASSERT_TRUE(s->link_up);
    ASSERT_EQ(s->status, QV_LINK_TCP);
    const int fd = pair_[0];
    if (c.farEndClosed) {
      close(pair_[1]);
      pair_[1] = -1;
    }
    out = qv_core_out{};
    qv_core_tcp_data(s, fd, c.bytes.data(), int(c.bytes.size()), now, out);
    if (!c.farEndClosed) {
      EXPECT_EQ(out.closes, std::vector<int>{fd});  // else once the answer could not be written
    }
    closedNow(out);
    qv_core_flush(s, out, qv_now_ms());
    EXPECT_EQ(s->tcp_fd, -1);
    EXPECT_EQ(lines(c.line), 1);
    EXPECT_TRUE(logged("tcp disconnect"));
    EXPECT_EQ(s->state, QV_ST_CLOSING);
    EXPECT_EQ(s->status, QV_ERR_CLOSED_BY_PEER);
  }
}

// The server sends the session to the TCP relay: the TCP thread connects and writes the login once;
// the relay's login answer, split in two or joined with its first record, brings the link up as
// kind 6 either way.
TEST_F(CoreTcp, TcpRelayLinkWithSplitAndJoinedLoginAnswer) {
  for (bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "joined" : "split");
    TearDown();
    SetUp();
    s = nullptr;
    all.clear();
    connects_ = 0;
    sentToTheTcpRelay({"127.0.0.72"});
    ASSERT_NO_FATAL_FAILURE(isLogin(tcpJob(QV_TCP_TO_RELAY, "127.0.0.72", QV_PORT_TCP_RELAY)));
    EXPECT_TRUE(logged("start conn tcp svr=127.0.0.72"));
    Bytes answer = le32(20250601);
    if (joined) {
      answer.insert(answer.end(), {0x00, 0x00});
      feed(answer);
    } else {
      feed(Bytes(answer.begin(), answer.begin() + 2));
      EXPECT_FALSE(logged("---tcp login succ----"));
      feed(Bytes(answer.begin() + 2, answer.end()));
      feed({0x00, 0x00});
    }
    EXPECT_TRUE(logged("---tcp login succ----"));
    EXPECT_TRUE(logged("succeed,svr tcp relay connected"));
    EXPECT_TRUE(s->link_up);
    EXPECT_EQ(s->status, QV_LINK_TCP);
    EXPECT_EQ(connects_, 1) << "one login";
    EXPECT_EQ(qv_core_tcp_job(s), QV_TCP_NO_JOB);
  }
}

// A refused login (value 0), a failed connect, a login that cannot be written and a connect that
// runs out of time each end that relay's connection and move to the next relay; losing the TCP
// link once it is up ends the session with -12.
TEST_F(CoreTcp, TcpRelayFailuresMoveToTheNextRelayAndALostLinkCloses) {
  enum Failure { refused, unreachable, unwritable, late };
  for (Failure f : {refused, unreachable, unwritable, late}) {
    SCOPED_TRACE(int(f));
    TearDown();
    SetUp();
    s = nullptr;
    all.clear();
    sentToTheTcpRelay({"127.0.0.76", "127.0.0.77"});
    if (f == unreachable) {
      tcpJob(QV_TCP_TO_RELAY, "127.0.0.76", QV_PORT_TCP_RELAY, false);
      EXPECT_TRUE(logged("connect result ret=-1 errno=111"));
    } else if (f == unwritable) {
      tcpJob(QV_TCP_TO_RELAY, "127.0.0.76", QV_PORT_TCP_RELAY, true, false);
      EXPECT_TRUE(logged("send login len=22 errno=32"));
      EXPECT_TRUE(logged("timeout,tcp conn fail,need close")) << "the published socket goes at once";
    } else {
      tcpJob(QV_TCP_TO_RELAY, "127.0.0.76", QV_PORT_TCP_RELAY);
    }
    if (f == refused) {
      feed(le32(0));
      EXPECT_TRUE(logged("disconn,need close"));
    }
    if (f == late) {
      runUntil(now + 5000);
      EXPECT_TRUE(logged("timeout,tcp conn fail,need close"));
    }
    EXPECT_EQ(s->tcp_fd, -1);
    EXPECT_TRUE(logged("last svr connect fail,enter next svr: 1"));
    ASSERT_EQ(s->state, QV_ST_ACTIVE);
    ASSERT_NO_FATAL_FAILURE(isLogin(tcpJob(QV_TCP_TO_RELAY, "127.0.0.77", QV_PORT_TCP_RELAY)));
    feed(le32(20250601));
    feed({0x00, 0x00});
    ASSERT_TRUE(s->link_up);
    EXPECT_TRUE(logged("succeed,svr tcp relay connected"));

    close(s->tcp_fd.exchange(-1));  // the relay dropped the connection: the driver saw it end
    out = qv_core_out{};
    qv_core_tcp_closed(s, now, out);
    EXPECT_EQ(s->state, QV_ST_CLOSING);
    EXPECT_EQ(s->status, QV_ERR_CLOSED_BY_PEER);
    EXPECT_TRUE(logged("tcp link lost"));
  }
}

// A relay that sent half of its login answer and then ran out of time leaves nothing behind: the
// next relay's answer is read whole.
TEST_F(CoreTcp, ANewConnectionReadsItsOwnLoginAnswer) {
  sentToTheTcpRelay({"127.0.0.76", "127.0.0.77"});
  tcpJob(QV_TCP_TO_RELAY, "127.0.0.76", QV_PORT_TCP_RELAY);
  const int first = s->tcp_fd;
  feed({0x04, 0x03});
  runUntil(now + 5000);
  ASSERT_TRUE(logged("timeout,tcp conn fail,need close"));
  EXPECT_EQ(closed, std::vector<int>{first}) << "the timed-out socket is let go, for the driver to close";
  tcpJob(QV_TCP_TO_RELAY, "127.0.0.77", QV_PORT_TCP_RELAY);
  feed(le32(20250601));
  EXPECT_EQ(lines("recv login result len=4 ver_relay=20250601"), 1);
  EXPECT_EQ(s->es.r_ver, 20250601u);
  EXPECT_TRUE(s->tcp_logged_in);
}

// The receive thread reads a login answer while the connection it came on ends and the TCP thread
// starts the next one: whichever comes first, the next connection starts logged out with an empty
// answer, and the reader and the start never touch the login state at once.
TEST_F(CoreTcp, LoginAnswerRacingTheNextConnectionsStart) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    s = nullptr;
    all.clear();
    sentToTheTcpRelay({"127.0.0.76", "127.0.0.77"});
    tcpJob(QV_TCP_TO_RELAY, "127.0.0.76", QV_PORT_TCP_RELAY);
    const int fd = s->tcp_fd;
    const Bytes answer = le32(20250601);
    std::thread reader([&] {
      qv_core_out o;
      qv_core_tcp_data(s, fd, answer.data(), int(answer.size()), now, o);
    });
    // The driver saw the connection end (its descriptor stays open until the reader is done).
    s->tcp_fd = -1;
    qv_core_out o;
    qv_core_tcp_closed(s, now, o);
    ASSERT_EQ(qv_core_tcp_job(s), QV_TCP_TO_RELAY);
    qv_tcp_connect c{};
    c.target = QV_TCP_TO_RELAY;
    EXPECT_TRUE(qv_core_tcp_start(s, c, now, o));
    reader.join();
    closedNow(o);
    close(fd);
    pair_[0] = -1;
    s->tcp_job = 0;
    EXPECT_EQ(std::string(c.ip), "127.0.0.77");
    EXPECT_FALSE(s->tcp_logged_in);
    EXPECT_EQ(s->es.r_ver, 0u);
    EXPECT_EQ(s->es.login_have, 0);
  }
}

// A connection-data thread starts only once the session's previous one has ended, woken by its
// end. With every server answered over UDP a thread connects to none: the first ends the attempt
// as a time-out, the second finds the session closing.
TEST_F(CoreTcp, ConnectionDataThreadsRunOneAfterTheOther) {
  open(4, {"127.0.0.2"});
  qv_set_bit(s->answered, 0);
  ASSERT_TRUE(_se_tcp_sdp_start(s));
  ASSERT_TRUE(_se_tcp_sdp_start(s));
  ASSERT_TRUE(_se_tcp_sdp_wait(s, 60000));
  std::vector<std::string> ends;
  {
    std::lock_guard lock(seen().mu);
    for (const auto& l : seen().lines)
      for (const char* part : {"_se_tcp_sdp_thd() sess=7 aid=123456789 start", " 5 end", " 2 end"})
        if (l.find(part) != std::string::npos) ends.push_back(part);
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"_se_tcp_sdp_thd() sess=7 aid=123456789 start", " 5 end",
                                            "_se_tcp_sdp_thd() sess=7 aid=123456789 start", " 2 end"}));
  EXPECT_EQ(s->status, QV_ERR_TIMEOUT);
  EXPECT_TRUE(logged("msg=failed,conn timeout"));
  EXPECT_EQ(s->ps.sdp_thread, QV_SDP_THREAD_ENDED);
}

// The device invites the app to its LAN TCP listener (kind 4): the app connects, says 10, and the
// device's version with the first record (in one read) brings the link up as kind 6; the record of
// length 0 is answered FF FF.
TEST_F(CoreTcp, LanTcpLinkAfterInvitation) {
  open(0, {});
  uint8_t msg[16];
  receive(Bytes(msg, msg + qv_build_aid_ver(msg, QV_K_LAN_TCP_INVITE, s->aid, kNewDevice)), "127.0.0.79", 5000);
  EXPECT_TRUE(out.tcp_job);
  const Bytes hello = tcpJob(QV_TCP_TO_LAN, "127.0.0.79", QV_PORT_LAN_TCP);
  EXPECT_EQ(hello, le32(10));
  Bytes answer = le32(20250601);
  answer.insert(answer.end(), {0x00, 0x00});
  feed(answer);
  EXPECT_TRUE(logged("succeed,svr tcp relay connected"));
  EXPECT_TRUE(s->link_up);
  EXPECT_EQ(s->status, QV_LINK_TCP);
  EXPECT_EQ(answersArrived(), 1);
}

// No server answers over UDP: after its rounds the session starts the TCP connection-data thread,
// which connects to each server in turn. When none can be reached the attempt ends as a time-out
// at once (before the connect wait runs out); when one can, it gets the request (kind 37) and the
// resend step takes over.
TEST_F(CoreTcp, UnreachableServersOverTcpEndInATimeOut) {
  for (bool firstReachable : {false, true}) {
    SCOPED_TRACE(firstReachable);
    TearDown();
    SetUp();
    s = nullptr;
    all.clear();
    open(4, {"127.0.0.2", "127.0.0.3"});
    _se_arm_phases(s);
    tick(T0);
    while (!out.sdp_thread && s->state == QV_ST_ACTIVE && now < T0 + 30000) tick(std::max(next, now + 1));
    ASSERT_TRUE(out.sdp_thread) << "the thread is an action of the pass";
    EXPECT_TRUE(logged("udp not all up svr, start tcp get sdp"));
    EXPECT_LT(now, T0 + 10000);

    // The thread's part, with the connects' results given.
    out = qv_core_out{};
    qv_core_sdp_begin(s, now, out);
    EXPECT_TRUE(logged("_se_tcp_sdp_thd() sess=7 aid=123456789 start"));
    uint8_t req[64];
    bool any = false;
    std::vector<int> asked;
    for (int i = qv_core_sdp_next(s, 0); i >= 0; i = qv_core_sdp_next(s, i + 1)) {
      asked.push_back(i);
      out = qv_core_out{};
      if (firstReachable && i == 0) {
        serverConnected();
        s->tcp_slot[0] = -1;
        any |= qv_core_sdp_connected(s, i, server_[0], 0, 0, true, req, now, out);
        all.insert(all.end(), out.sends.begin(), out.sends.end());
      } else {
        any |= qv_core_sdp_connected(s, i, -1, -1, ECONNREFUSED, false, req, now, out);
      }
    }
    EXPECT_EQ(asked, (std::vector<int>{0, 1}));
    EXPECT_TRUE(logged("idx=1 sip=127.0.0.3 tcp conn result ret=-1 errno=111"));
    out = qv_core_out{};
    qv_core_sdp_end(s, any, now, out);
    int result = 0;
    qv_connect_wait w{T0, 0};
    if (!firstReachable) {
      EXPECT_EQ(s->status, QV_ERR_TIMEOUT);
      EXPECT_TRUE(logged("msg=failed,conn timeout"));
      EXPECT_TRUE(logged("5 end"));
      std::lock_guard lock(s->lock);
      EXPECT_EQ(qv_core_connect_look(s, now, w, &result), QV_WAIT_DONE);
      EXPECT_EQ(result, QV_ERR_TIMEOUT);
      continue;
    }
    EXPECT_EQ(s->tcp_slot[0], server_[0]);
    EXPECT_EQ(slotSends(QV_K_DEV_ASKS), 1) << "the request to the reachable server";
    EXPECT_TRUE(logged("tcp sdp conn succ,start get tcp sdp"));
    EXPECT_EQ(s->state, QV_ST_ACTIVE);
    tick(now);
    runUntil(now + 600);
    EXPECT_TRUE(logged("----idx=0---- 1/5 send tcp login"));
    EXPECT_EQ(slotSends(QV_K_DEV_ASKS), 2);
    std::lock_guard lock(s->lock);
    EXPECT_EQ(qv_core_connect_look(s, now, w, &result), QV_WAIT_GOING);
  }
}

// The device state check: state queries over UDP (kind 121) until the passes are done; an answer
// with a state ends it there. Servers silent over UDP are then asked over TCP one after the other
// (their index in the request); an answer with a status ends the check, one without goes on to
// the next server.
TEST_F(CoreTcp, StateCheckAsksTheSilentServersOverTcp) {
  enum Case { udpAnswer, tcpAnswerEnds, tcpAnswerGoesOn };
  for (Case c : {udpAnswer, tcpAnswerEnds, tcpAnswerGoesOn}) {
    SCOPED_TRACE(int(c));
    TearDown();
    SetUp();
    s = nullptr;
    all.clear();
    open(0, {"127.0.0.81", "127.0.0.82"});
    s->state_check = true;
    tick(T0);
    EXPECT_EQ(qv_core_state_look(s), QV_STATE_GOING);
    EXPECT_GE(kindCount(to(all, "127.0.0.81", QV_PORT_SERVER), QV_K_STATE), 1);
    if (c == udpAnswer) {
      qv_state_ans a{};
      a.extra_value = 5;
      a.svr_idx = 0;
      a.online = true;
      a.state_value = 2;
      a.offline_time = 123456;
      uint8_t buf[64];
      receive(Bytes(buf, buf + qv_build_state_ans(buf, a)), "127.0.0.81", QV_PORT_SERVER);
      EXPECT_EQ(qv_core_state_look(s), QV_STATE_DONE);
      EXPECT_EQ(s->ps.offline_time, 123456u);
      EXPECT_EQ(s->ps.dev_state, 5);
      continue;
    }
    while (qv_core_state_look(s) == QV_STATE_GOING && now < T0 + 10000) tick(std::max(next, now + 1));
    ASSERT_EQ(qv_core_state_look(s), QV_STATE_ASK_TCP);
    EXPECT_FALSE(logged("start tcp get"));

    uint8_t req[QV_STATE_TCP_REQ];
    ASSERT_TRUE(qv_core_state_tcp_begin(s, req));
    EXPECT_TRUE(logged("start tcp get"));
    char ip[16];
    std::vector<std::string> asked;
    for (int i = qv_core_state_tcp_next(s, 0, ip, req); i >= 0; i = qv_core_state_tcp_next(s, i + 1, ip, req)) {
      asked.push_back(ip);
      qv_ident id{};
      uint8_t idx = 99;
      ASSERT_TRUE(qv_parse_tcp_state_req(Bytes(req, req + sizeof req), qv_eng().msg_key, id, idx));
      EXPECT_EQ(idx, i);
      if (i == 1) {
        EXPECT_FALSE(qv_core_state_tcp_answer(s, i, nullptr, 0)) << "no answer read";
        continue;
      }
      qv_tcp_state_ans a{};
      a.state = 6;
      a.svr_idx = uint8_t(i);
      a.status = c == tcpAnswerEnds ? 3 : 0;
      a.offline_time = 999;
      a.second_time = 11;
      uint8_t buf[QV_TCP_STATE_ANS_MAX];
      const size_t n = qv_build_tcp_state_ans(buf, a);
      const bool done = qv_core_state_tcp_answer(s, i, buf, int(n));
      EXPECT_EQ(done, c == tcpAnswerEnds);
      if (done) break;
    }
    const std::vector<std::string> expected = c == tcpAnswerEnds ? std::vector<std::string>{"127.0.0.81"}
                                                                 : std::vector<std::string>{"127.0.0.81", "127.0.0.82"};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(s->ps.offline_time, 999u);
    EXPECT_EQ(s->ps.second_time, 11u);
    EXPECT_EQ(s->ps.dev_state, 6);
    EXPECT_EQ(s->ps.dev_status, c == tcpAnswerEnds ? 3 : 0);
    EXPECT_TRUE(qv_test_bit(s->answered, 0));
    EXPECT_FALSE(qv_test_bit(s->answered, 1));
  }
}

}  // namespace
