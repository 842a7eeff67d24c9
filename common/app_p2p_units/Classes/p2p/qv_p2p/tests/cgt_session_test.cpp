// The transport attached to a real engine session record: its closes reach the session.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "p2p/qv_p2p/qv_cgt_session.h"
#include "p2p/qv_cgt/qv_cgt.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_session.h"
#include "p2p/qv_cgt/cgt_seq.h"

TEST(CgtSession, ProtocolErrorClosesTheSessionAndFreeReleasesEverything) {
  qv_session* s = _se_alloc();
  ASSERT_NE(nullptr, s);
  s->id = 7;
  s->state = QV_ST_ACTIVE;
  s->status = 0;  // no link: the close notice and acknowledgements go nowhere
  qv_cgt* c = _cgt_attach(s);
  ASSERT_NE(nullptr, c);
  s->cgt = c;
  ASSERT_NE(nullptr, _cgt_session_info(c));
  _cgt_session_info(c)->peer_version = 20250315;

  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(0, _cgt_write(c, 1, data, 4, 0));
  uint8_t bad[12 + 2] = {0, 0, 1, 0, 0, 0, 0, 11, 0, 0, 0, 1, 0, 'x'};  // length field off by one
  EXPECT_FALSE(_cgt_rcv_data(c, bad, sizeof bad));
  EXPECT_EQ(-20, s->status);
  EXPECT_EQ(QV_ST_CLOSING, s->state);
  EXPECT_FALSE(_cgt_active(c));
  uint8_t buf[4];
  int len = 4;
  EXPECT_EQ(-20, _cgt_read(c, 1, buf, &len, 0));

  _cgt_free(c);
  s->cgt = nullptr;
  _se_free(s);
}

namespace {

// A linked session's record with its transport; nothing is sent anywhere (no link).
struct Linked {
  qv_session* s = _se_alloc();
  qv_cgt* c = nullptr;
  Linked() {
    s->id = 8;
    s->state = QV_ST_ACTIVE;
    s->status = 0;
    c = _cgt_attach(s);
    s->cgt = c;
  }
  ~Linked() {
    _cgt_free(c);
    s->cgt = nullptr;
    _se_free(s);
  }
  // One data fragment of an unenciphered frame (flag byte 0 before the frame's bytes).
  bool feed(uint16_t seq, uint8_t channel, uint16_t fno, uint16_t idx, uint16_t sum, const std::string& bytes,
            bool first = true) {
    std::vector<uint8_t> payload;
    if (first) payload.push_back(0);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    std::vector<uint8_t> p(12 + payload.size());
    cgt_seq::wr16(p.data(), seq);
    p[2] = channel;
    cgt_seq::wr16(p.data() + 4, fno);
    cgt_seq::wr16(p.data() + 6, uint16_t(8 + payload.size()));
    cgt_seq::wr16(p.data() + 8, idx);
    cgt_seq::wr16(p.data() + 10, sum);
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return _cgt_rcv_data(c, p.data(), int(p.size()));
  }
};

struct ReadResult {
  int rc = 0;
  std::string bytes;
};

// A read on a thread of its own, with no time limit unless one is given.
std::future<ReadResult> readLater(qv_cgt* c, uint8_t channel, int wanted, int timeoutMs = 0) {
  return std::async(std::launch::async, [=] {
    std::string buf(size_t(wanted), '\0');
    int len = wanted;
    ReadResult r;
    r.rc = _cgt_read(c, channel, reinterpret_cast<uint8_t*>(buf.data()), &len, timeoutMs);
    r.bytes = buf.substr(0, size_t(len < 0 ? 0 : len));
    return r;
  });
}

// Ends a read that never returned, so that the test fails instead of hanging.
ReadResult settle(std::future<ReadResult>& f, qv_cgt* c) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "a waiting read was never woken";
    _cgt_stop(c);
  }
  return f.get();
}

}  // namespace

// Readers of a live session wait for their frames: what arrives, or ends the transport, while a
// read waits reaches it, each byte once and in the order of the frames.
TEST(CgtSession, WaitingReadsGetWhatArrivesInOrderAndEndWithTheTransport) {
  struct Case {
    const char* name;
    std::function<void(Linked&)> whileWaiting;
    uint8_t channel;
    int wanted;
    int timeoutMs;
    int rc;
    std::string bytes;
  };
  const Case cases[] = {
      {"frames in order", [](Linked& l) { EXPECT_TRUE(l.feed(0, 1, 0, 0, 1, "abc")); }, 1, 3, 0, 0, "abc"},
      {"a later frame completes first, an earlier one arrives in two fragments, last fragment first",
       [](Linked& l) {
         const std::string head(QV_CGT_FRAG_SIZE - 1, 'x');
         EXPECT_TRUE(l.feed(0, 2, 0, 0, 1, "ab"));
         EXPECT_TRUE(l.feed(1, 2, 2, 0, 1, "ef"));
         EXPECT_TRUE(l.feed(2, 2, 1, 1, 2, "cd", false));
         EXPECT_TRUE(l.feed(3, 2, 1, 0, 2, head));
       },
       2, int(2 + QV_CGT_FRAG_SIZE - 1 + 2 + 2), 0, 0, "ab" + std::string(QV_CGT_FRAG_SIZE - 1, 'x') + "cdef"},
      {"a frame for another channel does not end the read, the time-out does",
       [](Linked& l) { EXPECT_TRUE(l.feed(0, 4, 0, 0, 1, "zz")); }, 3, 2, 300, QV_CGT_TIMEOUT, ""},
      {"a stop breaks the read", [](Linked& l) { _cgt_stop(l.c); }, 1, 4, 0, QV_CGT_TIMEOUT, ""},
      {"a protocol error ends the read with the session's status",
       [](Linked& l) {
         const uint8_t bad[12 + 2] = {0, 0, 1, 0, 0, 0, 0, 11, 0, 0, 0, 1, 0, 'x'};  // length field off by one
         EXPECT_FALSE(_cgt_rcv_data(l.c, bad, sizeof bad));
       },
       1, 4, 0, -20, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Linked l;
    ASSERT_NE(nullptr, l.c);
    auto read = readLater(l.c, k.channel, k.wanted, k.timeoutMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let it find nothing and wait
    k.whileWaiting(l);
    const ReadResult r = settle(read, l.c);
    EXPECT_EQ(k.rc, r.rc);
    EXPECT_EQ(k.bytes, r.bytes);
  }
}

// Two reads wait on one channel: one frame that arrives serves both, each byte once.
TEST(CgtSession, TwoWaitingReadsOfOneChannelShareItsBytes) {
  Linked l;
  ASSERT_NE(nullptr, l.c);
  auto first = readLater(l.c, 1, 4);
  auto second = readLater(l.c, 1, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(l.feed(0, 1, 0, 0, 1, "abcdefgh"));
  const ReadResult a = settle(first, l.c);
  const ReadResult b = settle(second, l.c);
  EXPECT_EQ(0, a.rc);
  EXPECT_EQ(0, b.rc);
  EXPECT_TRUE(a.bytes + b.bytes == "abcdefgh" || b.bytes + a.bytes == "abcdefgh") << a.bytes << ' ' << b.bytes;

  // And a frame that arrives after one of them has taken its bytes goes to the one still waiting.
  auto third = readLater(l.c, 1, 2);
  auto fourth = readLater(l.c, 1, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(l.feed(1, 1, 1, 0, 1, "ij"));
  EXPECT_TRUE(l.feed(2, 1, 2, 0, 1, "kl"));
  const ReadResult c = settle(third, l.c);
  const ReadResult d = settle(fourth, l.c);
  EXPECT_TRUE(c.bytes + d.bytes == "ijkl" || d.bytes + c.bytes == "ijkl") << c.bytes << ' ' << d.bytes;
}
