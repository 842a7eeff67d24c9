// Flow control: a receiver past 2 MiB unread holds the sender's channel, the sender probes every
// second, and a peer that stays full for 20 s ends the session.
#include <gtest/gtest.h>

#include "cgt_harness.h"

using cgt_harness::SimPair;

namespace {

// Keeps channel ch of end a writing frames of n bytes while the engine's write accepts them.
void top_up(SimPair& pair, uint8_t ch, int n = 50000) {
  // One shared buffer serves all calls, so n may be at most 200000; its uniform content suits
  // tests that look at counts and not at bytes.
  static std::vector<uint8_t> data(200000, 0x5a);
  while (pair.a.write(ch, data.data(), n) > 0) {
  }
}

}  // namespace

// Nothing reads channel 2 on b, so its unread bytes climb past 2 MiB (2097152) and a learns of it
// through rmt_cnl_full, where bit 0x04 stands for channel 2. The test then checks that the hold is
// per channel, that the probes keep their pace, and that reading undoes the hold.
TEST(CgtFlow, FullChannelIsHeldWhileOthersFlowAndProbesComeEverySecond) {
  SimPair pair({}, {});
  std::vector<uint64_t> probes;
  uint64_t ch1_packets_while_full = 0;
  pair.tap = [&](int side, const uint8_t* d, size_t) {
    // Side 0 is a. Byte 0 is the envelope, 13, so the transport header starts at d[1] and d[3] is
    // its kind byte, which carries the channel number on a data packet.
    if (side != 0 || d[0] != 13) return;
    if (d[3] == QV_CGT_K_PROBE) probes.push_back(pair.now);
    if (d[3] == 1 && (pair.a.cgt()->rmt_cnl_full & 0x04)) ++ch1_packets_while_full;
  };
  // Fill channel 2 on b past the threshold; b never reads it.
  ASSERT_TRUE(pair.run_until(
      [&] {
        top_up(pair, 2);
        return (pair.a.cgt()->rmt_cnl_full & 0x04) != 0;
      },
      60000));
  EXPECT_TRUE(pair.b.cgt()->rcv_cnl_full & 0x04);
  EXPECT_GT(_cgt_buffered_bytes(pair.b.cgt(), 2), QV_CGT_RCV_FULL);

  // Channel 2 stays put; channel 1 still gets through.
  const int32_t held = _cgt_queued_bytes(pair.a.cgt(), 2);
  // This must not be zero, or the comparison after the wait would hold trivially with nothing left
  // to keep back.
  EXPECT_GT(held, 0);
  std::vector<uint8_t> one(30000, 1);
  ASSERT_EQ(30000, pair.a.write(1, one.data(), 30000));
  pair.run_ms(4500);
  EXPECT_EQ(held, _cgt_queued_bytes(pair.a.cgt(), 2));
  EXPECT_EQ(30000, _cgt_buffered_bytes(pair.b.cgt(), 1));
  // 30000 bytes and the flag byte make 30001, which is 27 fragments of 1100 and one of 301. All 28
  // can leave while channel 2 is full.
  EXPECT_GT(ch1_packets_while_full, 20u);
  ASSERT_GE(probes.size(), 4u);
  for (size_t i = 1; i < probes.size(); ++i) {
    EXPECT_GE(probes[i] - probes[i - 1], 1000u);
    EXPECT_LE(probes[i] - probes[i - 1], 1011u);
  }
  EXPECT_TRUE(pair.b.logged("rmt ask me,can i send you data"));
  EXPECT_TRUE(pair.a.logged("tall me local_cnl_full="));

  // Reading lets the next probe clear the bit, and channel 2 resumes.
  std::vector<uint8_t> sink(size_t(_cgt_buffered_bytes(pair.b.cgt(), 2)));
  int len = int(sink.size());
  ASSERT_EQ(0, pair.b.read(2, sink.data(), &len, 0));
  // The bit clears only once a probe has been answered, and the next probe may be a full second
  // away, hence 1100 ms.
  ASSERT_TRUE(pair.run_until([&] { return pair.a.cgt()->rmt_cnl_full == 0; }, 1100));
  EXPECT_EQ(0u, pair.a.cgt()->peer_full_since);
  ASSERT_TRUE(pair.run_until([&] { return _cgt_queued_bytes(pair.a.cgt(), 2) < held; }, 200));
  EXPECT_EQ(0, pair.a.closed_status());
}

// Channel 0's bit acts on the whole transport. An unchanged curr_seq shows that no new packet was
// numbered, so channel 1's frame stays queued although b has room for it.
TEST(CgtFlow, FullChannelZeroHoldsEveryNewPacket) {
  SimPair pair({}, {});
  ASSERT_TRUE(pair.run_until(
      [&] {
        top_up(pair, 0);
        return (pair.a.cgt()->rmt_cnl_full & 0x01) != 0;
      },
      60000));
  std::vector<uint8_t> one(5000, 1);
  ASSERT_EQ(5000, pair.a.write(1, one.data(), 5000));
  const uint16_t seq = pair.a.cgt()->curr_seq;
  pair.run_ms(3000);
  EXPECT_EQ(seq, pair.a.cgt()->curr_seq);
  EXPECT_EQ(0, _cgt_buffered_bytes(pair.b.cgt(), 1));
}

TEST(CgtFlow, PeerFullFor20SecondsEndsTheSession) {
  SimPair pair({}, {});
  ASSERT_TRUE(pair.run_until(
      [&] {
        top_up(pair, 3);
        return (pair.a.cgt()->rmt_cnl_full & 0x08) != 0;
      },
      60000));
  const uint64_t full_at = pair.now;
  ASSERT_TRUE(pair.run_until([&] { return pair.a.closed_status() != 0; }, 25000));
  EXPECT_GE(pair.now - full_at, 20000u);
  EXPECT_LE(pair.now - full_at, 21100u);
  EXPECT_EQ(-15, pair.a.closed_status());
  EXPECT_EQ("long time 120s rmt buff full,neend disconnect", pair.a.close_reason());
  EXPECT_TRUE(
      pair.a.logged("_cgt_cacu_snd_bw() sess=1 aid=4242 rmt_cnl_full=8 long time 120s rmt buff full,neend "
                    "disconnect}"));
  EXPECT_FALSE(_cgt_active(pair.a.cgt()));
  // The length 2 counts the flag byte, so one byte of data is passed. A stopped transport answers
  // QV_CGT_INACTIVE.
  const uint8_t d[] = {1};
  EXPECT_EQ(-11, _cgt_write(pair.a.cgt(), 1, d, 2, 0));
}

// A frame of 2097151 bytes plus its flag byte is exactly 2 MiB, so a single one brings the channel
// to the edge of the full threshold. The channel must go full and recover again and again, with
// neither the memory limits nor the 20 s rule ending the session.
TEST(CgtFlow, ASlowHonestReaderOfLargestFramesIsNeverClosed) {
  SimPair pair({}, {});
  static std::vector<uint8_t> frame(2097151);
  // The pattern steps by 20 (7700 mod 256) from one 1100-byte fragment to the next, so swapped
  // neighbouring fragments show up as a mismatch.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
  bool full_seen = false;
  pair.tap = [&](int side, const uint8_t* d, size_t n) {
    // d[4] is byte 3 of the transport header, in which b reports its full channels.
    if (side == 1 && n >= 5 && d[0] == 13 && (d[4] & 0x04)) full_seen = true;
  };
  // The writer keeps largest frames coming; the reader takes 100 kB every 100 ms.
  std::vector<uint8_t> got(100000);
  size_t read_total = 0;
  bool intact = true;
  // About 16.8 MB; at 100 kB per 100 ms that takes at least some 16.8 s of simulated time.
  const size_t want = 8 * frame.size();
  ASSERT_TRUE(pair.run_until(
      [&] {
        while (pair.a.write(2, frame.data(), int(frame.size())) > 0) {
        }
        if (pair.now % 100 == 0) {
          int len = std::min(int(got.size()), int(_cgt_buffered_bytes(pair.b.cgt(), 2)));
          if (len > 0 && pair.b.read(2, got.data(), &len, 0) == 0) {
            for (int i = 0; i < len && intact; ++i)
              intact = got[size_t(i)] == frame[(read_total + size_t(i)) % frame.size()];
            read_total += size_t(len);
          }
        }
        // Stopping on a close of either end lets the status checks below name the end that failed,
        // without running out the 120 s.
        return read_total >= want || pair.a.closed_status() != 0 || pair.b.closed_status() != 0;
      },
      120000));
  EXPECT_GE(read_total, want);
  EXPECT_TRUE(intact);
  EXPECT_TRUE(full_seen);
  EXPECT_EQ(0, pair.a.closed_status());
  EXPECT_EQ(0, pair.b.closed_status());
}
