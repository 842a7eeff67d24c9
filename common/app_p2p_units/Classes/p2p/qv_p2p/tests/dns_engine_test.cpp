// The engine's DNS cache and answer store: only answers to a query sent, from the resolver it
// went to, with its id and name, once.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "p2p/qv_p2p/qv_dns.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_session.h"
#include "p2p/qv_p2p/tests/engine_fixture.h"

using qvtest::eventually;
using qvtest::LogCapture;
using qvtest::QvEngine;

namespace {

// Builds on the engine's own query builder, so the question section has the very layout the engine
// sends. The patched bytes turn the query into a reply: bytes 2 and 3 become the flags 0x8180 and
// byte 7 the low byte of the answer count.
std::vector<uint8_t> answer(uint16_t id, const char* name, std::initializer_list<const char*> ips) {
  uint8_t q[256];
  size_t n = qv_dns_build_query(q, id, name);
  std::vector<uint8_t> b(q, q + n);
  b[2] = 0x81;
  b[3] = 0x80;
  b[7] = uint8_t(ips.size());
  for (const char* ip : ips) {
    // Twelve fixed bytes: a pointer to the question's name at offset 12, type A, class IN, 60 s to
    // live and data length 4. The address fills the last four bytes.
    uint8_t rec[16] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    inet_pton(AF_INET, ip, rec + 12);
    b.insert(b.end(), rec, rec + 16);
  }
  return b;
}

// Port 53 is the default because an answer from another port is not taken.
sockaddr_in from(const char* ip, uint16_t port = 53) {
  sockaddr_in a{};
  qv_make_addr(ip, port, &a);
  return a;
}

// Walks the cache list itself. qv_dns_lookup would not do for checks, since it adds missing names
// and drops old addresses.
qv_dns_entry* find(const char* name) {
  for (qv_dns_entry* d = qv_eng().dns_head; d; d = d->next)
    if (std::strcmp(d->name, name) == 0) return d;
  return nullptr;
}

// A system resolver that answers nothing until the test lets it go.
struct StuckResolver {
  static std::mutex mu;
  static std::condition_variable cv;
  static bool asked, released;
  // Has the signature of getaddrinfo and blocks the calling thread until release(). It leaves the
  // result pointer untouched and returns EAI_AGAIN, so the caller gets an error and no list. The
  // wait's predicate also covers a release that came before the wait.
  static int resolve(const char*, const char*, const addrinfo*, addrinfo**) {
    std::unique_lock lock(mu);
    asked = true;
    cv.wait(lock, [] { return released; });
    return EAI_AGAIN;
  }
  static bool wasAsked() {
    std::lock_guard lock(mu);
    return asked;
  }
  // The flag stays set, so later calls of resolve() return at once. The lock ends before the
  // notify, so the woken thread can take the mutex straight away.
  static void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};
std::mutex StuckResolver::mu;
std::condition_variable StuckResolver::cv;
bool StuckResolver::asked = false;
bool StuckResolver::released = false;

}  // namespace

TEST_F(QvEngine, DnsAnswersOnlyFromResolversAndForAskedNames) {
  start();
  EXPECT_EQ(qv_dns_lookup("p2p.example"), nullptr) << "a first lookup is a miss";
  // The missed lookup leaves an empty entry behind, and this is what an accepted answer fills.
  ASSERT_NE(find("p2p.example"), nullptr);
  ASSERT_GT(_dns_qry("p2p.example", 0, 0), 0);

  // The same bytes are delivered three times and only the sender changes. The last delivery is
  // accepted, which shows that the refused ones did not use up the query.
  auto a = answer(0, "p2p.example", {"127.0.5.1"});
  qv_bcast_received(a.data(), int(a.size()), from("127.0.0.64"));
  EXPECT_EQ(find("p2p.example")->count, 0) << "not a configured resolver";
  qv_bcast_received(a.data(), int(a.size()), from("127.0.0.63", 5353));
  EXPECT_EQ(find("p2p.example")->count, 0) << "not from port 53";

  // Here the id, the resolver and the port are right and only the name differs. No entry may be
  // created for it.
  auto other = answer(0, "other.example", {"127.0.5.2"});
  qv_bcast_received(other.data(), int(other.size()), from("127.0.0.63"));
  EXPECT_EQ(find("other.example"), nullptr) << "a name nobody asked for";

  qv_bcast_received(a.data(), int(a.size()), from("127.0.0.63"));
  ASSERT_EQ(find("p2p.example")->count, 1);
  EXPECT_STREQ(find("p2p.example")->addrs[0], "127.0.5.1");
  EXPECT_TRUE(find("p2p.example")->answered);
}

TEST_F(QvEngine, DnsCacheAges) {
  start();
  qv_dns_lookup("cam.example");
  ASSERT_GT(_dns_qry("cam.example", 0, 0), 0);
  auto a = answer(0, "cam.example", {"127.0.5.3"});
  qv_bcast_received(a.data(), int(a.size()), from("127.0.0.63"));
  // The address is already stored, yet the lookup gives null because the entry is too fresh. The
  // clock is moved by hand below, so no real waiting is needed.
  EXPECT_EQ(qv_dns_lookup("cam.example"), nullptr) << "refreshed moments ago: a miss";
  qv_clock_advance_for_tests(5000);
  qv_dns_entry* hit = qv_dns_lookup("cam.example");
  ASSERT_NE(hit, nullptr) << "5 s old: a hit";
  EXPECT_EQ(hit->count, 1);
  qv_clock_advance_for_tests(11 * 60 * 1000);
  EXPECT_EQ(qv_dns_lookup("cam.example"), nullptr) << "11 minutes old: a miss";
  EXPECT_EQ(find("cam.example")->count, 0) << "and its addresses are dropped";
}

TEST_F(QvEngine, DnsAnswersReachTheAskingSession) {
  start();
  qv_session* s = _se_alloc();
  s->state = QV_ST_ACTIVE;
  // A server the session already has, so that the last address of the answer below is a duplicate.
  std::strcpy(s->servers[0].addr, "127.0.5.9");
  s->server_count = 1;
  int id = _se_table_add(s);
  ASSERT_GT(id, 0);
  qv_dns_lookup("many.example");
  // The session's table id is also the DNS query id; this is how the reply finds its way back to
  // the session.
  ASSERT_GT(_dns_qry("many.example", id, 0), 0);
  std::vector<const char*> ips;
  static char texts[17][24];
  for (int i = 0; i < 16; ++i) std::snprintf(texts[i], sizeof texts[i], "127.0.6.%d", i + 1);
  auto first = answer(uint16_t(id), "many.example",
                      {texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], texts[7], texts[8],
                       texts[9], texts[10], texts[11], texts[12], texts[13], texts[14], texts[15], "127.0.5.9"});
  qv_bcast_received(first.data(), int(first.size()), from("127.0.0.63"));
  EXPECT_EQ(find("many.example")->count, 15) << "a 16th address is not cached";
  EXPECT_EQ(s->server_count, 17) << "but every address reaches the session";
  EXPECT_STREQ(s->servers[16].addr, "127.0.6.16");
  EXPECT_EQ(s->servers[16].flags, QV_SVR_FROM_DNS);
  EXPECT_TRUE(qv_test_bit(s->known, 16));
  EXPECT_EQ(s->servers[0].flags, QV_SVR_FROM_DNS) << "a known address is only flagged";

  // A malformed answer logs its parse error and stores nothing.
  ASSERT_GT(_dns_qry("many.example", id, 0), 0);
  auto bad = answer(uint16_t(id), "many.example", {"127.0.7.1"});
  // The record ends with four address bytes, so the fifth byte from the end is the low byte of the
  // data length. It goes from 4 to 99, far past the end of the datagram.
  bad[bad.size() - 5] = 99;
  qv_bcast_received(bad.data(), int(bad.size()), from("127.0.0.63"));
  EXPECT_TRUE(LogCapture::has("_dns_prs_rpns() i=0 dl=99 len="));
  EXPECT_EQ(s->server_count, 17);
}

TEST_F(QvEngine, DnsAnswersMustMatchAQueryStillOutstanding) {
  start();
  qv_engine& e = qv_eng();
  // With two configured resolvers, an answer can come from a genuine resolver that is still not
  // the one asked.
  std::snprintf(e.resolvers[1], sizeof e.resolvers[1], "127.0.0.64");
  e.resolver_count = 2;
  qv_session* s = _se_alloc();
  s->state = QV_ST_ACTIVE;
  int id = _se_table_add(s);
  ASSERT_GT(id, 0);
  // The lookup only adds the cache entry; no query is outstanding until _dns_qry.
  qv_dns_lookup("svr.example");
  auto forged = answer(uint16_t(id), "svr.example", {"127.0.8.1"});
  qv_bcast_received(forged.data(), int(forged.size()), from("127.0.0.63"));
  EXPECT_EQ(find("svr.example")->count, 0) << "no query was sent";
  EXPECT_EQ(s->server_count, 0);

  ASSERT_GT(_dns_qry("svr.example", id, 1), 0);  // to the second resolver
  qv_bcast_received(forged.data(), int(forged.size()), from("127.0.0.63"));
  EXPECT_EQ(find("svr.example")->count, 0) << "from a resolver the query did not go to";
  auto wrong_id = answer(uint16_t(id + 1), "svr.example", {"127.0.8.2"});
  qv_bcast_received(wrong_id.data(), int(wrong_id.size()), from("127.0.0.64"));
  EXPECT_EQ(find("svr.example")->count, 0) << "an id no query carried";

  // Accepted although two wrong answers came first: they left the query outstanding.
  auto real = answer(uint16_t(id), "svr.example", {"127.0.8.3"});
  qv_bcast_received(real.data(), int(real.size()), from("127.0.0.64"));
  ASSERT_EQ(find("svr.example")->count, 1);
  EXPECT_STREQ(find("svr.example")->addrs[0], "127.0.8.3");
  ASSERT_EQ(s->server_count, 1);
  EXPECT_STREQ(s->servers[0].addr, "127.0.8.3");

  // Same id, name and resolver as the accepted answer, but the query is used up, so neither the
  // cache nor the session changes.
  auto again = answer(uint16_t(id), "svr.example", {"127.0.8.4"});
  qv_bcast_received(again.data(), int(again.size()), from("127.0.0.64"));
  EXPECT_EQ(find("svr.example")->count, 1) << "a query is answered once";
  EXPECT_EQ(s->server_count, 1);
}

// Names the engine's resolvers left unanswered go to the system resolver. One that never answers
// holds up those names only: the TCP thread still makes the TCP relay connects.
TEST_F(QvEngine, TcpConnectsDoNotWaitForTheSystemResolver) {
  start();
  // Set before the lookup, so that the name can't reach the real system resolver first.
  qv_dns_system_resolver_for_tests(StuckResolver::resolve);
  qv_dns_lookup("stuck.example");
  qv_clock_advance_for_tests(1000);  // the engine's own resolvers had their second
  // The connect proves something only if the resolver is already blocked, so wait for that before
  // the session asks for its relay.
  ASSERT_TRUE(eventually(StuckResolver::wasAsked, 5000));

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in relay = from("127.0.9.20", QV_PORT_TCP_RELAY);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&relay), sizeof relay), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  qv_session* s = _se_alloc();
  // The relay and the request flag are filled in before _se_table_add puts the session in the
  // table, where the engine's threads can find it half set up otherwise.
  s->state = QV_ST_ACTIVE;
  s->es.relay_count = 1;
  ASSERT_TRUE(qv_ip_parse("127.0.9.20", s->es.relays[0]));
  s->tcp_relay_req = true;
  ASSERT_GT(_se_table_add(s), 0);
  qv_wake_tcp_thread();

  // A listening socket becomes readable when a connection is waiting, so no accept is needed.
  pollfd p{listener, POLLIN, 0};
  // The result is kept and checked only after the release, so a failure doesn't leave the
  // resolver's thread blocked.
  const bool connected = poll(&p, 1, 5000) == 1;
  StuckResolver::release();
  qv_dns_system_resolver_for_tests(nullptr);
  EXPECT_TRUE(connected) << "the TCP relay connect waited for the system resolver";
  close(listener);
}
