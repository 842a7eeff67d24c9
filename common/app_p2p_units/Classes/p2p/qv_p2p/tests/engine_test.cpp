// The engine frame: start and stop, the log routine, the session table's lifecycle, the
// session's sockets, the server queries, the link send and the broadcast socket.
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "p2p/qv_p2p/qv_dns.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_session.h"
#include "p2p/qv_p2p/tests/engine_fixture.h"

using qvtest::eventually;
using qvtest::LogCapture;
using qvtest::QvEngine;
using qvtest::testConfig;

// TearDown calls this after each test, so a source such as forcedPort does not stay in force for
// the next one.
void QvEngine::qv_rand_override_for_tests_reset() { qv_rand_override_for_tests(nullptr); }

namespace {

// A UDP socket on a loopback address of its own, to receive what the engine sends.
struct Receiver {
  int fd = -1;
  sockaddr_in addr{};
  explicit Receiver(const char* ip, uint16_t port = 0) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << ip << ':' << port;
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks a free port at bind, so the address is read back and addr holds
    // the real one for the tests to send to.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Bounds next() at 2 s: a datagram that never comes gives an empty vector and a failed check,
    // not a test that hangs.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Receiver() { close(fd); }
  std::vector<uint8_t> next() {
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
  }
  // Does not wait, whatever the receive timeout: it tells that nothing is queued at this moment. A
  // datagram that is queued gets consumed by the check.
  bool quiet() {
    uint8_t buf[64];
    return recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0;
  }
};

// Fills in the identity by hand so that the session functions can be called directly. The prefix
// and devnum repeat the first two parts of did and must stay in step with it. The session is in no
// table until _se_table_add, so a test that keeps it out must destroy or free it itself.
qv_session* newSession(int cmode = 0) {
  qv_session* s = _se_alloc();
  s->app_side = true;
  s->cmode = uint8_t(cmode);
  std::strcpy(s->did, "TEST-12345678-ASFNP");
  std::memcpy(s->prefix, "TEST", 4);
  s->devnum = 12345678;
  s->aid = 123456789;
  s->token = 12345678;
  return s;
}

// The override is a plain function without state of its own, so the port reaches it through this
// global, set before the override is installed.
uint16_t g_forcedPort = 0;
uint32_t forcedPort(uint32_t, uint32_t) { return g_forcedPort; }

}  // namespace

TEST_F(QvEngine, VersionAndHooks) {
  EXPECT_EQ(QVP2P_GetAPIVersion(), 20261103);
  EXPECT_EQ(QVP2P_SetHooks(nullptr), -5);
}

TEST_F(QvEngine, InitializeRefusesBadInitStrings) {
  const std::string good = testConfig().engineInitString;
  std::string short59 = good.substr(0, 59);
  std::string otherPrefix = "ZZZZ" + good.substr(4);
  std::string garbled = good;
  // Swaps one letter behind the prefix, so length and prefix still fit and the damage lies in the
  // content alone. The condition makes sure the character really changes, even where it was an 'A'
  // already.
  garbled[20] = garbled[20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"null", nullptr},
      {"59 characters", short59.c_str()},
      {"another prefix", otherPrefix.c_str()},
      {"garbled cipher text", garbled.c_str()},
  };
  for (const Case& c : cases) EXPECT_EQ(QVP2P_Initialize(c.text), -101) << c.name;
  EXPECT_FALSE(qv_eng().initialized);
  // Skips the four prefix characters, which the engine may show elsewhere, and searches for the 40
  // that follow.
  EXPECT_FALSE(LogCapture::has(good.substr(4, 40))) << "no log line shows an init string";
}

TEST_F(QvEngine, InitializeAndDeInitialize) {
  start();
  EXPECT_TRUE(LogCapture::has("{remly ver=20261103 p2p init succ}"));
  EXPECT_TRUE(LogCapture::has("{remly ver=20261103 dns svr ip=127.0.0.63}"));
  EXPECT_TRUE(LogCapture::has("broadcast socket create succ}"));
  // A second start while the engine runs is refused with a code of its own, and the checks below
  // still find the first start's values.
  EXPECT_EQ(QVP2P_Initialize(testConfig().engineInitString.c_str()), -2);
  EXPECT_GE(qv_eng().uid, 100000000u);
  EXPECT_LE(qv_eng().uid, 999999998u);
  EXPECT_EQ(qv_eng().msg_key.app, 11877370u);
  ASSERT_EQ(qv_eng().def_server_count, 2);
  EXPECT_STREQ(qv_eng().def_servers[1], "127.0.0.3");
  EXPECT_STREQ(qv_eng().def_prefixes, "all");
  EXPECT_EQ(qv_eng().def_hosts, nullptr) << "host names shorter than 11 characters are not kept";

  EXPECT_EQ(QVP2P_DeInitialize(), 0);
  EXPECT_TRUE(LogCapture::has("{remly ver=20261103 p2p deinit start}"));
  EXPECT_TRUE(LogCapture::has("{remly ver=20261103 p2p deinit end}"));
  // Each worker logs a line on entry and one on exit. Finding the end lines right after the stop,
  // without polling, shows that QVP2P_DeInitialize returns after the four threads have finished.
  for (const char* t : {"_thd_alive()", "_thd_select_udp()", "_thd_tcp_conn()", "_thd_send_data()"}) {
    EXPECT_TRUE(LogCapture::has(std::string("{remly ver=20261103 ") + t + " start}")) << t;
    EXPECT_TRUE(LogCapture::has(std::string("{remly ver=20261103 ") + t + " end}")) << t;
  }
  EXPECT_EQ(QVP2P_DeInitialize(), -1);
  EXPECT_FALSE(LogCapture::has(testConfig().engineInitString.substr(4, 40)));

  // The engine starts again after a stop.
  start();
  EXPECT_EQ(QVP2P_DeInitialize(), 0);
}

// Workers woken by every datagram must not take the core of the host's interactive thread on each
// wake-up: they run under batch scheduling, at the starter's nice value, which stays as it was.
TEST_F(QvEngine, WorkersRunBatchScheduledAtTheStartersNiceValue) {
  int policy = -1;
  sched_param param{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
  // The later comparison means something only if the starting thread runs under the normal policy
  // to begin with.
  ASSERT_EQ(policy, SCHED_OTHER);
  // A nice value of -1 is legal and is also what getpriority returns on failure, so errno is
  // cleared first and tells the two apart.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);

  start();
  // Polled per worker, so the test does not depend on the policy being set by the time the start
  // returns.
  for (qv_thread_rec& t : qv_eng().threads) {
    const pthread_t worker = t.handle.native_handle();
    EXPECT_TRUE(eventually([&] {
      int workerPolicy = -1;
      sched_param workerParam{};
      return pthread_getschedparam(worker, &workerPolicy, &workerParam) == 0 && workerPolicy == SCHED_BATCH;
    })) << "worker "
        << &t - qv_eng().threads;
  }
  int workers = 0;
  // Linux keeps a nice value per thread, which a pthread_t does not give access to. The directory
  // lists the kernel's thread ids, and those can be passed to getpriority.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = pid_t(std::stoi(entry.path().filename().string()));
    // Threads under another policy, the test's own among them, are passed over, so the count of 4
    // below must come from the batch-scheduled workers.
    if (sched_getscheduler(tid) != SCHED_BATCH) continue;
    ++workers;
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(tid)), nice) << tid;
  }
  EXPECT_EQ(workers, 4);
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
  EXPECT_EQ(policy, SCHED_OTHER);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice);
}

TEST_F(QvEngine, InitializeWithoutConfiguration) {
  setenv(qv::kConfigEnv, "/nonexistent/qv_p2p.conf", 1);
  EXPECT_EQ(QVP2P_Initialize(testConfig().engineInitString.c_str()), -101);
  EXPECT_TRUE(LogCapture::has("engine configuration unusable: Cannot read the engine configuration"));
  char out[512];
  EXPECT_EQ(qv_p2p_builtin_init_string(out, sizeof out), -1);
  // The same process now finds the file, so the earlier failure must not be remembered.
  setenv(qv::kConfigEnv, qvtest::testConfigPath().c_str(), 1);
  EXPECT_EQ(qv_p2p_builtin_init_string(out, sizeof out), int(testConfig().engineInitString.size()));
  EXPECT_EQ(std::string(out), testConfig().engineInitString);
  // Ten bytes cannot hold the string with its terminator, and the call fails instead of handing
  // out a cut string.
  EXPECT_EQ(qv_p2p_builtin_init_string(out, 10), -1);
}

TEST_F(QvEngine, LogLinesAreCutAndNeedTheHook) {
  std::string longText(2000, 'x');
  qv_log("%s", longText.c_str());
  {
    // The lock ends with this block because LogCapture::has below takes the same mutex, which is
    // not recursive.
    std::lock_guard lock(LogCapture::mu());
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0].size(), 1023u);
  }
  // A hook table with a null log entry turns the writing off; lines captured earlier stay in the
  // vector.
  qv_p2p_hooks none{};
  QVP2P_SetHooks(&none);
  qv_log("not written");
  EXPECT_FALSE(LogCapture::has("not written"));
}

TEST_F(QvEngine, DebugLineIsTheTimeOfDayAtUtcPlus8) {
  // 17:30:05.250 UTC on some day.
  uint64_t utc = (uint64_t(20000) * 86400 + 17 * 3600 + 30 * 60 + 5) * 1000 + 250;
  char line[64];
  qv_dbg_line(line, sizeof line, utc, "hello");
  EXPECT_STREQ(line, "[01:30:05.250] hello\n");
}

TEST_F(QvEngine, SessionCreationFailsWhenNoPortCanBeBound) {
  start();
  Receiver blocker("0.0.0.0");  // holds a port without address reuse
  g_forcedPort = ntohs(blocker.addr.sin_port);
  // From here on a draw returns the occupied port whatever range is asked for, so trying again
  // cannot find a free one.
  qv_rand_override_for_tests(forcedPort);
  qv_session* s = newSession();
  EXPECT_FALSE(_se_crt_fd(s));
  EXPECT_EQ(s->status, -121);
  EXPECT_EQ(s->state, QV_ST_CLOSING);
  EXPECT_EQ(s->udp[0], -1);
  // The session was never added to the table, which is why the line shows sess=0.
  EXPECT_TRUE(
      LogCapture::has("{remly TEST-12345678-ASFNP ver=20261103 _se_cls() sess=0 aid=123456789 "
                      "status=-121 msg=create fd or alloc buff fail}"));
  // A failed _se_crt_fd closes the session but leaves it with the caller, who still has to destroy
  // it.
  EXPECT_TRUE(_se_dty(s));
}

TEST_F(QvEngine, SessionSocketsByMode) {
  start();
  // Mode 0 gives a session two UDP sockets and mode 3 a single one, with -1 in the second place.
  qv_session* two = newSession(0);
  ASSERT_TRUE(_se_crt_fd(two));
  EXPECT_GE(two->udp[0], 0);
  EXPECT_GE(two->udp[1], 0);
  // The accepted range runs from 1125 to 65124, which is 64000 ports.
  EXPECT_GE(two->port0, 1125);
  EXPECT_LE(two->port0, 65124);
  EXPECT_FALSE(two->single_socket);

  qv_session* one = newSession(3);
  ASSERT_TRUE(_se_crt_fd(one));
  EXPECT_TRUE(one->single_socket);
  EXPECT_EQ(one->udp[1], -1);
  _se_renew_sock1(one);
  EXPECT_EQ(one->udp[1], -1) << "single-socket sessions keep one socket";

  int before = two->udp[1];
  _se_renew_sock1(two);
  EXPECT_GE(two->udp[1], 0);
  (void)before;
  EXPECT_TRUE(_se_dty(two));
  EXPECT_TRUE(_se_dty(one));
}

TEST_F(QvEngine, ServerSets) {
  qv_svr_set a{};
  qv_svr_set b{};
  qv_set_bit(a, 0);
  qv_set_bit(a, 255);
  EXPECT_TRUE(qv_test_bit(a, 255));
  EXPECT_FALSE(qv_test_bit(a, 254));
  // Index 300 lies past the last place, 255. Setting, testing and clearing it must neither touch
  // memory outside the set nor change a bit inside, so a ends up with bit 0 alone, like b.
  qv_set_bit(a, 300);
  EXPECT_FALSE(qv_test_bit(a, 300));
  qv_set_bit(b, 0);
  EXPECT_FALSE(qv_set_equal(a, b));
  qv_clear_bit(a, 255);
  qv_clear_bit(a, 300);
  EXPECT_TRUE(qv_set_equal(a, b));
}

TEST_F(QvEngine, StateQueryAsksTheServersThatHaveNotAnswered) {
  start();
  Receiver s0("127.0.9.1", QV_PORT_SERVER);
  Receiver s1("127.0.9.2", QV_PORT_SERVER);
  Receiver s2("127.0.9.3", QV_PORT_SERVER);
  qv_session* s = newSession(0);
  s->state_check = true;
  ASSERT_TRUE(_se_crt_fd(s));
  for (const char* ip : {"127.0.9.1", "127.0.9.2", "127.0.9.3"}) {
    std::strcpy(s->servers[s->server_count].addr, ip);
    // The count serves as the index and is raised afterwards, so an address and its bit in known
    // share one place.
    qv_set_bit(s->known, s->server_count++);
  }
  qv_set_bit(s->answered, 1);
  _se_state_query(s);
  EXPECT_EQ(s->state_passes, 1);
  for (auto* r : {&s0, &s2}) {
    std::vector<uint8_t> msg = r->next();
    qv_ident id{};
    uint8_t idx = 0;
    ASSERT_TRUE(qv_parse_state_qry(msg, qv_eng().msg_key, id, idx));
    // The query carries the server's place in the session's table. Place 1 is skipped but not
    // closed up, so the third server still reads 2.
    EXPECT_EQ(idx, r == &s0 ? 0 : 2);
    EXPECT_EQ(id.aid, 123456789u);
    EXPECT_EQ(id.devnum, 12345678u);
  }
  // Checked last, after the datagrams of the same pass have arrived at the other two servers.
  EXPECT_TRUE(s1.quiet());
  EXPECT_TRUE(_se_dty(s));
}

TEST_F(QvEngine, FirstServersQueryStopsAfterElevenRounds) {
  start();
  Receiver online("127.0.9.5", QV_PORT_SERVER);
  qv_session* s = newSession(0);
  ASSERT_TRUE(_se_crt_fd(s));
  s->first_count = 1;
  s->first_active = true;
  qv_ip_parse("127.0.9.5", s->first_ip[0]);
  int received = 0;
  // Fifteen calls leave room for four that send nothing; such a call costs the 2 s timeout of
  // next() and is not counted.
  for (int i = 0; i < 15; ++i) {
    _se_first_servers_query(s);
    if (!online.next().empty()) ++received;
    if (received == 11) break;
  }
  EXPECT_EQ(received, 11);
  // The call after the eleventh datagram sends nothing and clears first_active, which ends the
  // query.
  _se_first_servers_query(s);
  EXPECT_FALSE(s->first_active);
  EXPECT_TRUE(online.quiet());
  EXPECT_TRUE(_se_dty(s));
}

TEST_F(QvEngine, LinkSendUsesTheEnvelopeOfTheLink) {
  start();
  Receiver peer("127.0.9.6");
  Receiver fast("127.0.9.7");
  qv_session* s = newSession(0);
  ASSERT_TRUE(_se_crt_fd(s));
  s->link.store(peer.addr, 0);
  s->second.store(fast.addr, 0);
  uint8_t buf[QV_RECV_BUF];
  const uint8_t word[4] = {0, 9, 1, 0};
  const uint8_t body[2] = {0xAB, 0xCD};

  // Neither status nor link_up is set yet, so the call returns 0 and no datagram goes out to
  // disturb the later next() calls.
  EXPECT_EQ(_se_link_send(s, buf, 13, word, body, 2), 0) << "no link yet";

  s->status = 5;
  s->link_up = true;
  // The result counts the bytes on the wire: 2 of envelope (0, 13), 4 of word and 2 of body make
  // 8.
  EXPECT_EQ(_se_link_send(s, buf, 13, word, body, 2), 8);
  EXPECT_EQ(peer.next(), (std::vector<uint8_t>{0, 13, 0, 9, 1, 0, 0xAB, 0xCD}));

  // Under status 3 the same link uses another envelope: the notice is the single byte 57 followed
  // by the payload 10.
  s->status = 3;
  _se_send_close_notice(s);
  EXPECT_EQ(peer.next(), (std::vector<uint8_t>{57, 10}));

  // Only a fast link: the masked header of kind 9 goes to the fast server.
  s->status = 5;
  s->link_up = false;
  s->fast_type = 1;
  _se_send_close_notice(s);
  std::vector<uint8_t> msg = fast.next();
  // The masked header takes 13 bytes and the payload byte 10 follows it at offset 13. The bare
  // header sent further down is therefore 13 bytes long.
  ASSERT_EQ(msg.size(), 14u);
  qv_ident id{};
  ASSERT_TRUE(qv_read_mask(msg, qv_eng().msg_key.k1, id));
  EXPECT_EQ(msg[0], 9);
  EXPECT_EQ(msg[13], 10);
  EXPECT_EQ(id.aid, 123456789u);
  EXPECT_EQ(_se_mask_send(s, 7), 13);
  EXPECT_EQ(fast.next().size(), 13u);
  EXPECT_TRUE(_se_dty(s));
}

// A TCP link whose peer stopped reading: the record that finds no room is given up, the session
// lock is let go, and the stream stays whole for when the peer reads again.
TEST_F(QvEngine, TcpLinkSendGivesUpOnAPeerThatStopsReading) {
  start();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int small = 4096;
  // Small buffers let the pair fill up quickly. The kernel may adjust the sizes asked for, so the
  // loop below counts what was really accepted.
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  size_t filled = 0;
  const uint8_t filler[256] = {};
  for (ssize_t n; (n = send(pair[0], filler, sizeof filler, MSG_DONTWAIT)) > 0;) filled += size_t(n);
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  qv_session* s = newSession(0);
  s->status = QV_LINK_TCP;
  s->tcp_link = true;
  s->tcp_logged_in = true;
  s->tcp_fd = pair[0];
  const uint8_t word[4] = {0, 9, 1, 0};
  const uint8_t body[3] = {0xAB, 0xCD, 0xEF};
  auto sendRecord = [s, &word, &body] {
    uint8_t buf[QV_RECV_BUF];
    return _se_link_send(s, buf, 13, word, body, sizeof body);
  };
  // Runs on another thread so that a send that blocks shows as a timeout here and does not hang
  // the test itself.
  auto stuck = std::async(std::launch::async, sendRecord);
  const bool returned = stuck.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  s->tcp_logged_in = false;  // lets a send that still waits go, so the test can end
  EXPECT_TRUE(returned) << "the send waited for the peer, holding the session lock";
  EXPECT_EQ(stuck.get(), -1) << "the record did not go out";

  // The 64 spare bytes make room for any part of the refused record; without them have could never
  // exceed filled and a leftover would go unseen.
  std::vector<uint8_t> got(filled + 64);
  size_t have = 0;
  // On an open, drained stream the last recv gives -1 with EAGAIN, while a closed one would give
  // 0. That is what the errno check below relies on.
  for (ssize_t n; (n = recv(pair[1], got.data() + have, got.size() - have, MSG_DONTWAIT)) > 0;) have += size_t(n);
  EXPECT_EQ(have, filled) << "none of the given-up record";
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "the stream stays open";

  s->tcp_logged_in = true;
  // With room again the same record goes out whole: 2 length bytes, 4 of word and 3 of body make
  // 9. The length counts what follows it, 4 + 3 = 7, low byte first.
  EXPECT_EQ(sendRecord(), 9);
  uint8_t record[16] = {};
  EXPECT_EQ(recv(pair[1], record, sizeof record, MSG_DONTWAIT), 9);
  EXPECT_EQ(std::vector<uint8_t>(record, record + 9), (std::vector<uint8_t>{7, 0, 0, 9, 1, 0, 0xAB, 0xCD, 0xEF}));
  // Just the peer's end is closed here, because pair[0] was handed to the session as tcp_fd.
  close(pair[1]);
  EXPECT_TRUE(_se_dty(s));
}

TEST_F(QvEngine, ClosedSessionsAreReportedAndFreedAfterTheGracePeriod) {
  start();
  int marker = 0;
  qv_session* async = newSession(0);
  async->is_async = true;
  // The address of a local serves as a unique token, to check that the report hands back the very
  // pointer that was stored.
  async->user_token = &marker;
  qv_session* byApi = newSession(0);
  byApi->is_async = true;
  ASSERT_GT(_se_table_add(async), 0);
  ASSERT_GT(_se_table_add(byApi), 0);
  int asyncId = async->id;
  int apiId = byApi->id;
  EXPECT_EQ(apiId, asyncId + 1);

  _se_cls(async, -13, "=== alive timeout,disconnect ===");
  // Status -14 marks a close through the API. This session is asynchronous too, so the status
  // alone must keep it from being reported.
  _se_cls(byApi, -14, "closed");
  EXPECT_TRUE(LogCapture::has("_se_cls() sess=" + std::to_string(asyncId) +
                              " aid=123456789 status=-13 msg==== alive timeout,disconnect ===}"));
  // Nothing happens before the close deadline.
  qv_sleep_ms(100);
  EXPECT_EQ(connectCount(), 0u);
  // Moves the engine's clock past the close deadline without a real wait; the polling that follows
  // gives its threads time to notice.
  qv_clock_advance_for_tests(1000);
  ASSERT_TRUE(eventually([] { return connectCount() == 1; }));
  {
    std::lock_guard lock(LogCapture::mu());
    EXPECT_EQ(connects()[0].session, asyncId);
    EXPECT_EQ(connects()[0].status, -13);
    EXPECT_EQ(connects()[0].socket, -1);
    EXPECT_EQ(connects()[0].token, &marker);
  }
  ASSERT_TRUE(eventually([] { return qv_eng().count.load() == 0; }));
  // Destruction is logged in two steps: this line when the session leaves the table, and one with
  // "end" when it is finally freed.
  EXPECT_TRUE(LogCapture::has("---destroy--- tcp=0 status=-14 time="));
  EXPECT_EQ(_se_get(asyncId), nullptr) << "out of the table";
  // Still on the destroy list: freed no earlier than 2 s after leaving the table.
  qv_sleep_ms(100);
  EXPECT_EQ(LogCapture::count("_se_dty() sess="), 0);
  qv_clock_advance_for_tests(2000);
  ASSERT_TRUE(eventually([] { return LogCapture::count("---destroy--- tcp=0 status=-13 end") == 1; }));
  ASSERT_TRUE(eventually([] { return LogCapture::count("---destroy--- tcp=0 status=-14 end") == 1; }));
  EXPECT_EQ(connectCount(), 1u) << "no report for a session closed by the API";
}

TEST_F(QvEngine, SessionIdsRotateAndTheTableHas800Places) {
  start();
  std::vector<qv_session*> made;
  for (int i = 0; i < QV_SESSION_LIMIT; ++i) {
    made.push_back(newSession(0));
    made.back()->state = QV_ST_WAITING;
    made.back()->state_check = true;
    // A fresh engine hands out ids from 1 upwards, so the session made in round i gets i + 1.
    ASSERT_EQ(_se_table_add(made.back()), i + 1);
  }
  qv_session* extra = newSession(0);
  EXPECT_EQ(_se_table_add(extra), -17);
  // The refused session never entered the table, so the stop below would not reach it and the test
  // has to free it.
  _se_free(extra);
  // A stop with sessions in the table destroys them all.
  EXPECT_EQ(QVP2P_DeInitialize(), 0);
  EXPECT_EQ(qv_eng().count, 0);
  // The test closed none of these sessions, so the -14 in their lines comes from the stop itself.
  EXPECT_EQ(LogCapture::count("---destroy--- tcp=0 status=-14 end"), QV_SESSION_LIMIT);
}

TEST_F(QvEngine, OwnLanAddressFromTheHelloThatCameBack) {
  start();
  auto lan = [] {
    char text[16];
    qv_own_lan(nullptr, text);
    return std::string(text);
  };
  // The engine learns its address when its own broadcast hello is received again, which happens on
  // a worker thread, hence the polling.
  ASSERT_TRUE(eventually([&] { return lan() == "127.0.0.1"; }))
      << "the hello to " << testConfig().broadcastAddress << " comes back from loopback";

  // Another engine's hello teaches nothing.
  uint8_t msg[17];
  qv_build_bcast_hello(msg, qv_eng().msg_key, qv_eng().uid + 1);
  sockaddr_in from{};
  qv_make_addr("127.0.0.77", 40000, &from);
  qv_bcast_received(msg, sizeof msg, from);
  EXPECT_EQ(lan(), "127.0.0.1");
}

TEST_F(QvEngine, DeviceIdCheckUsesTheEnginesAppNumber) {
  start();
  qv_did did{};
  EXPECT_EQ(_did_chk("TEST-12345678-ASFNP", &did), 0);
  EXPECT_EQ(did.number, 12345678u);
  // Only the last letter differs, so the form and the number are still good and the check letters
  // alone cause the -4.
  EXPECT_EQ(_did_chk("TEST-12345678-ASFNQ", &did), -4);
}

TEST_F(QvEngine, StopFreesTheDestroyListWithoutWaiting) {
  start();
  for (int i = 0; i < 20; ++i) {
    qv_session* s = newSession(0);
    // The state is set directly, without _se_cls, so status stays 0 and the log lines counted at
    // the end show status=0.
    s->state = QV_ST_CLOSED;
    ASSERT_GT(_se_table_add(s), 0);
  }
  // The alive thread moves them to the destroy list, where they would wait 2 s.
  ASSERT_TRUE(eventually([] { return qv_eng().count.load() == 0; }));
  auto begin = qv_now_ms();
  EXPECT_EQ(QVP2P_DeInitialize(), 0);
  // Waiting out the grace period of even one of the 20 sessions would bring the stop to about 2 s.
  EXPECT_LT(qv_now_ms() - begin, 2000u);
  EXPECT_EQ(LogCapture::count("---destroy--- tcp=0 status=0 end"), 20);
}
