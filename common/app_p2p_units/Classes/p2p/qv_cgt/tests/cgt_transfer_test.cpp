// Two transport ends on a fake clock over seeded lossy paths: data arrives byte-identical and in
// order, whatever the path does to it.
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "cgt_harness.h"
#include "p2p/qv_cgt/cgt_seq.h"

using cgt_harness::SimEnd;
using cgt_harness::SimPair;

namespace {

// The standard fixes the output of mt19937, so a seed gives the same bytes on any platform and a
// failing input can be made again.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& b : v) b = uint8_t(r());
  return v;
}

lossy::Impairment rough(uint64_t seed) {
  lossy::Impairment i;
  i.loss_pct = 5;
  i.dup_pct = 2;
  i.reorder_pct = 3;
  i.reorder_ms = 15;
  i.delay_ms = 5;
  i.jitter_ms = 3;
  i.seed = seed;
  return i;
}

// Reads whatever whole bytes the channel holds (never waits).
void drain(SimEnd& end, uint8_t ch, std::vector<uint8_t>& out) {
  int have = _cgt_buffered_bytes(end.cgt(), ch);
  if (have <= 0) return;
  size_t at = out.size();
  out.resize(at + size_t(have));
  int len = have;
  // Asking for exactly the buffered count lets the read finish at once. A failed ASSERT returns
  // from drain only, so the caller's loop carries on.
  ASSERT_EQ(0, end.read(ch, out.data() + at, &len, 0));
  ASSERT_EQ(have, len);
}

}  // namespace

TEST(CgtTransfer, BulkAndCgiFramesSurviveLossDuplicationAndReordering) {
  SimPair pair(rough(11), rough(12));
  // 4 MiB is twice what may wait in the channel, so at 60000 bytes a write the writer can be
  // refused part way through its 70 writes and must resume from bulk_sent.
  const auto bulk = pattern(4 << 20, 1);
  std::vector<std::vector<uint8_t>> cgi;
  for (int i = 0; i < 40; ++i) cgi.push_back(pattern(size_t(60 + i * 37), uint32_t(100 + i)));

  size_t bulk_sent = 0, cgi_sent = 0;
  std::vector<uint8_t> bulk_got, cgi_got;
  const size_t cgi_total =
      std::accumulate(cgi.begin(), cgi.end(), size_t(0), [](size_t s, const auto& f) { return s + f.size(); });
  bool ok = pair.run_until(
      [&] {
        // The writer keeps at most 2 MiB waiting, as the engine's write does.
        while (bulk_sent < bulk.size()) {
          int n = int(std::min<size_t>(60000, bulk.size() - bulk_sent));
          int r = pair.a.write(1, bulk.data() + bulk_sent, n);
          if (r == -102) break;
          EXPECT_EQ(n, r);
          bulk_sent += size_t(n);
        }
        // Small frames go out on channel 0 at multiples of 50 ms on the fake clock, every second
        // one enciphered, so both kinds mix with the bulk on channel 1.
        if (cgi_sent < cgi.size() && pair.now % 50 == 0) {
          EXPECT_GT(pair.a.write(0, cgi[cgi_sent].data(), int(cgi[cgi_sent].size()), cgi_sent % 2 == 1), 0);
          ++cgi_sent;
        }
        drain(pair.b, 1, bulk_got);
        drain(pair.b, 0, cgi_got);
        return bulk_got.size() == bulk.size() && cgi_got.size() == cgi_total;
      },
      300000);
  ASSERT_TRUE(ok) << "bulk " << bulk_got.size() << " cgi " << cgi_got.size() << " closed " << pair.a.close_reason()
                  << pair.b.close_reason();
  EXPECT_TRUE(bulk_got == bulk);
  std::vector<uint8_t> cgi_all;
  for (const auto& f : cgi) cgi_all.insert(cgi_all.end(), f.begin(), f.end());
  EXPECT_TRUE(cgi_got == cgi_all);
  // Shows that the path really did damage, or the test would prove nothing. The bulk makes about
  // 3,800 fragments of 1100 bytes, so 5% loss gives near 190 drops and 2% duplication near 76,
  // well above these floors.
  EXPECT_GT(pair.path(0).counters().dropped, 100u);
  EXPECT_GT(pair.path(0).counters().duplicated, 20u);
  EXPECT_GT(pair.b.cgt()->dups_received, 0u);
  EXPECT_EQ(0, pair.a.closed_status());
  EXPECT_EQ(0, pair.b.closed_status());
}

// One flag byte travels ahead of the data, so 1099 bytes fill a 1100-byte fragment exactly, 1100
// spill one byte into a second, 2199 make two full ones and a single byte makes a payload of 2.
TEST(CgtTransfer, FragmentEdgesAt1099And1100DataBytes) {
  struct Case {
    int data;
    std::vector<int> payloads;  // fragment payload lengths on the wire
  };
  for (const Case& c : {Case{1099, {1100}}, Case{1100, {1100, 1}}, Case{2199, {1100, 1100}}, Case{1, {2}}}) {
    SimPair pair({}, {});
    std::vector<int> seen;
    pair.tap = [&](int side, const uint8_t* d, size_t n) {
      if (side == 0 && d[0] == 13 && d[3] < 8) seen.push_back(int(n) - 13);
    };
    const auto data = pattern(size_t(c.data), 7);
    ASSERT_EQ(c.data, pair.a.write(3, data.data(), c.data));
    pair.run_ms(200);
    EXPECT_EQ(c.payloads, seen) << c.data;
    std::vector<uint8_t> got(size_t(c.data));
    int len = c.data;
    ASSERT_EQ(0, pair.b.read(3, got.data(), &len, 0));
    EXPECT_TRUE(got == data);
  }
}

TEST(CgtTransfer, SequenceAndFrameNumbersWrapPast65534) {
  SimPair pair(rough(21), rough(22));
  // Both ends are moved to the same point, or the receiver would expect other numbers than the
  // sender uses.
  for (SimEnd* e : {&pair.a, &pair.b}) {
    qv_cgt* c = e->cgt();
    c->curr_seq = c->rmt_nt_seq = c->rcv_base = 65500;
    for (int ch = 0; ch < QV_CGT_CHANNELS; ++ch) c->next_wfno[ch] = c->rfno[ch] = 65530;
  }
  std::set<uint16_t> seqs, fnos;
  pair.tap = [&](int side, const uint8_t* d, size_t n) {
    if (side == 0 && d[0] == 13 && d[3] < 8) {
      seqs.insert(cgt_seq::rd16(d + 1));
      fnos.insert(cgt_seq::rd16(d + 5));
    }
  };
  std::vector<uint8_t> sent, got;
  // Each frame is 2501 bytes with its flag byte, hence three fragments. Twenty frames use 60
  // sequence numbers, 65500 to 65534 and then 0 to 24, and 20 frame numbers, 65530 to 65534 and
  // then 0 to 14.
  for (int i = 0; i < 20; ++i) {
    auto f = pattern(2500, uint32_t(i));
    sent.insert(sent.end(), f.begin(), f.end());
    ASSERT_EQ(2500, pair.a.write(2, f.data(), 2500));
  }
  ASSERT_TRUE(pair.run_until(
      [&] {
        drain(pair.b, 2, got);
        return got.size() == sent.size();
      },
      60000));
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(0u, seqs.count(65535));
  EXPECT_EQ(0u, fnos.count(65535));
  EXPECT_TRUE(seqs.count(65534) && seqs.count(0) && seqs.count(1));
  EXPECT_TRUE(fnos.count(65534) && fnos.count(0));
  // The receive base meets the sender's next number only when nothing is left missing in between.
  EXPECT_EQ(pair.a.cgt()->curr_seq, pair.b.cgt()->rcv_base);
}

TEST(CgtTransfer, EncipheredFramesOf10And11BytesArriveExactly) {
  SimPair pair({}, {});
  std::vector<int> payloads;
  pair.tap = [&](int side, const uint8_t* d, size_t n) {
    if (side == 0 && d[0] == 13 && d[3] == 0) payloads.push_back(int(n) - 13);
  };
  const auto ten = pattern(10, 1), eleven = pattern(11, 2);
  // Ten bytes still fit in one 16-byte block and eleven need a second, so the payloads are 1 + 16
  // = 17 and 1 + 32 = 33.
  ASSERT_EQ(10, pair.a.write(0, ten.data(), 10, true));
  ASSERT_EQ(11, pair.a.write(0, eleven.data(), 11, true));
  pair.run_ms(100);
  // Flag byte, then one or two enciphered blocks.
  EXPECT_EQ((std::vector<int>{17, 33}), payloads);
  // Counts the deciphered bytes, 10 + 11, not the 50 that travelled.
  EXPECT_EQ(21, _cgt_buffered_bytes(pair.b.cgt(), 0));
  std::vector<uint8_t> got(21);
  int len = 21;
  ASSERT_EQ(0, pair.b.read(0, got.data(), &len, 0));
  EXPECT_TRUE(std::equal(ten.begin(), ten.end(), got.begin()));
  EXPECT_TRUE(std::equal(eleven.begin(), eleven.end(), got.begin() + 10));
  EXPECT_EQ(0, _cgt_buffered_bytes(pair.b.cgt(), 0));
}

TEST(CgtTransfer, ReadSpansFramesAndKeepsTheRest) {
  SimPair pair({}, {});
  const uint8_t four[] = {1, 2, 3, 4}, eight[] = {5, 6, 7, 8, 9, 10, 11, 12};
  pair.a.write(5, four, 4);
  pair.a.write(5, eight, 8);
  pair.run_ms(50);
  uint8_t buf[10];
  int len = 10;
  ASSERT_EQ(0, pair.b.read(5, buf, &len, 0));
  EXPECT_EQ(10, len);
  // The string holds octal escapes, so \10\11\12 are 8, 9 and 10: the buffer has all of the first
  // frame and six bytes of the second.
  EXPECT_EQ(0, memcmp(buf, "\1\2\3\4\5\6\7\10\11\12", 10));
  len = 10;
  // Two bytes are left for a request of ten, so the read times out, yet it hands over what it has
  // and sets len to 2.
  EXPECT_EQ(-3, pair.b.read(5, buf, &len, 100));
  EXPECT_EQ(2, len);
  EXPECT_EQ(11, buf[0]);
  EXPECT_EQ(12, buf[1]);
}

TEST(CgtTransfer, IdleReadTimesOutAfterItsTimeout) {
  SimPair pair({}, {});
  uint8_t buf[8];
  int len = 8;
  const uint64_t start = pair.now;
  EXPECT_EQ(-3, pair.b.read(1, buf, &len, 500));
  EXPECT_EQ(0, len);
  EXPECT_GE(pair.now - start, 500u);
  EXPECT_LE(pair.now - start, 520u);
}

TEST(CgtTransfer, ReadBreakEndsAWaitingRead) {
  SimPair pair({}, {});
  // There is one bit per channel, bit 4 for channel 4. The read that it ends also clears it, so a
  // break serves once.
  pair.b.cgt()->read_break = 1u << 4;
  uint8_t buf[8];
  int len = 8;
  EXPECT_EQ(-3, pair.b.read(4, buf, &len, 0));
  EXPECT_EQ(0, pair.b.cgt()->read_break);
}

TEST(CgtTransfer, TcpModeCarriesDataThroughAStreamThatBlocks) {
  SimPair pair({}, {}, /*tcp=*/true);
  pair.a.tcp_room = 3000;  // a socket buffer that fills after two records
  const auto data = pattern(300000, 5);
  std::vector<uint8_t> got;
  size_t sent = 0;
  ASSERT_TRUE(pair.run_until(
      [&] {
        while (sent < data.size()) {
          int n = int(std::min<size_t>(20000, data.size() - sent));
          if (pair.a.write(1, data.data() + sent, n) < 0) break;
          sent += size_t(n);
        }
        drain(pair.b, 1, got);
        return got.size() == data.size();
      },
      120000));
  EXPECT_TRUE(got == data);
  EXPECT_EQ(nullptr, pair.a.cgt()->snd_queues[QV_CGT_CHANNELS].head);  // TCP keeps no copies
  EXPECT_EQ(0, pair.a.closed_status());
}
