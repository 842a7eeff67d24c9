// CgtPace driven round by round on a fake clock: the probing cycle, the floors, the close rules.
#include <gtest/gtest.h>

#include <functional>

#include "cgt_harness.h"
#include "p2p/qv_cgt/cgt_seq.h"

using cgt_harness::SimPair;

namespace {

// Automatic rounds are switched off, so each test calls _cgt_cacu_snd_bw itself and hands it a
// time. That time is the fixture's own now, which does not move with pair.now.
struct CgtPace : ::testing::Test {
  SimPair pair{{}, {}};
  qv_cgt* c = nullptr;
  uint64_t now = 5000;
  void SetUp() override {
    pair.rounds = false;
    c = pair.a.cgt();
  }
  // Something has to be queued before a pacing test, as a transport with nothing to send counts as
  // idle and gets no budget. Frames pile up across calls, because computing a round sends nothing.
  void queue(int frames = 1) {
    const uint8_t d[] = {1, 2, 3};
    for (int i = 0; i < frames; ++i) ASSERT_EQ(3, pair.a.write(1, d, 3));
  }
};

}  // namespace

// Each step of 101 ms is long enough to count as a new tick. With an estimate of 524288 the
// targets run 655360, 524288 three times, 393216, 524288 three times, and the second eight ticks
// must repeat the first.
TEST_F(CgtPace, ProbingCycleOverEightTicks) {
  queue();
  for (uint32_t estimate : {524288u, 40000000u}) {  // the second would wrap 32-bit arithmetic
    c->bw_estimate = estimate;
    // Clears the growth step so that each estimate starts at the 125 % tick, and leaves the
    // attached bit in the high half alone.
    c->step_byte &= 0xf0;
    std::vector<uint32_t> targets;
    for (int i = 0; i < 16; ++i) {
      now += 101;
      _cgt_cacu_snd_bw(c, now, 10);
      targets.push_back(c->target_rate);
    }
    const int pct[] = {125, 100, 100, 100, 75, 100, 100, 100};
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(uint32_t(uint64_t(estimate) * pct[i % 8] / 100), targets[size_t(i)]) << estimate << " tick " << i;
  }
}

// A repeated-base count of 3 puts the rate state (bits 1..3 of rate_byte) to 1 and the target to
// 393216. The back-off starts at 5101; at 5202 only 101 ms have passed, at 5303 it is 202 ms and
// the state returns to 0.
TEST_F(CgtPace, RepeatedBasesBackOffForTwiceTheMinimumRtt) {
  queue();
  c->repeated_base = 3;
  now += 101;
  _cgt_cacu_snd_bw(c, now, 10);
  EXPECT_EQ(524288u * 75 / 100, c->target_rate);
  EXPECT_EQ(1, (c->rate_byte >> 1) & 7);
  c->repeated_base = 0;
  now += 101;  // 2 x min RTT (200) = 400, capped to 200 ms: still backing off
  _cgt_cacu_snd_bw(c, now, 10);
  EXPECT_EQ(1, (c->rate_byte >> 1) & 7);
  now += 101;
  _cgt_cacu_snd_bw(c, now, 10);
  EXPECT_EQ(0, (c->rate_byte >> 1) & 7);
}

TEST_F(CgtPace, FloorsUnderLightAndHeavyLoad) {
  queue(10);
  c->bw_estimate = c->target_rate = 1000;
  // The estimate, the target and the history all go down to 1000, far below both floors, so the
  // budgets checked here can come only from the floors.
  for (auto& h : c->rate_history) h = 1000;
  EXPECT_EQ(5, _cgt_cacu_snd_bw(c, now += 101, 10));  // 10 packets, budget 5242 -> 5
  // The light-load floor is 524288 bytes per second, which over a 10 ms round gives 5242.
  EXPECT_EQ(5242u, c->round_budget);

  // Nothing was sent, so 70 packets now wait and the lower floor applies: 51200 bytes per second
  // gives 512 for the round, still enough for one packet.
  queue(60);
  c->bw_estimate = c->target_rate = 1000;
  EXPECT_EQ(1, _cgt_cacu_snd_bw(c, now += 101, 10));
  EXPECT_EQ(512u, c->round_budget);
  EXPECT_EQ(51200u, c->cur_rate);
}

// Loss, duplicates and a long-full peer would each close a busy transport, as CloseRules shows;
// with nothing queued none of them may.
TEST_F(CgtPace, IdleTransportReportsNothingAndIsNeverClosed) {
  c->peer_loss = 90;
  c->dups_received = c->pkts_received = 100;
  c->rmt_cnl_full = 1;
  c->peer_full_since = 1;
  EXPECT_EQ(0, _cgt_cacu_snd_bw(c, now += 30000, 10));
  EXPECT_TRUE(c->flags & QV_CGT_F_IDLE);
  EXPECT_EQ(0u, c->round_budget);
  EXPECT_FALSE(_cgt_wants_send(c));
  EXPECT_EQ(0, pair.a.closed_status());
}

// Thresholds are tested from both sides. Loss closes at 70 itself, while duplicates close only
// above 70 %, so 71 of 100 closes and 70 of 100 does not.
TEST_F(CgtPace, CloseRules) {
  struct Case {
    const char* name;
    std::function<void(qv_cgt*, SimPair&)> setup;
    int status;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"peer loss 70", [](qv_cgt* c, SimPair&) { c->peer_loss = 70; }, -13, "12s alive need close"},
      {"peer loss 69", [](qv_cgt* c, SimPair&) { c->peer_loss = 69; }, 0, ""},
      {"71 % duplicates",
       [](qv_cgt* c, SimPair&) {
         c->pkts_received = 100;
         c->dups_received = 71;
       },
       -13, "12s alive need close"},
      {"70 % duplicates",
       [](qv_cgt* c, SimPair&) {
         c->pkts_received = 100;
         c->dups_received = 70;
       },
       0, ""},
      {"silent TCP link", [](qv_cgt*, SimPair& p) { p.a.tcp_silent = true; }, -13, "12s alive need close"},
      {"peer full 20 s",
       [](qv_cgt* c, SimPair& p) {
         c->rmt_cnl_full = 2;
         c->peer_full_since = p.now - 20001;
       },
       -15, "long time 120s rmt buff full,neend disconnect"},
      {"peer full 19 s",
       [](qv_cgt* c, SimPair& p) {
         c->rmt_cnl_full = 2;
         c->peer_full_since = p.now - 19000;
       },
       0, ""},
  };
  for (const auto& k : cases) {
    SimPair p({}, {});
    p.rounds = false;
    p.now += 5000;  // past the first second
    const uint8_t d[] = {1};
    // Without this frame the transport would be idle and no rule would apply.
    p.a.write(1, d, 1);
    k.setup(p.a.cgt(), p);
    _cgt_cacu_snd_bw(p.a.cgt(), p.now, 10);
    EXPECT_EQ(k.status, p.a.closed_status()) << k.name;
    EXPECT_EQ(k.reason, p.a.close_reason()) << k.name;
    EXPECT_EQ(k.status == 0, _cgt_active(p.a.cgt())) << k.name;
  }
  SimPair p({}, {});
  p.rounds = false;
  p.now += 5000;
  const uint8_t d[] = {1};
  p.a.write(1, d, 1);
  p.a.tcp_silent = true;
  _cgt_cacu_snd_bw(p.a.cgt(), p.now, 10);
  EXPECT_FALSE(p.a.tcp_up_);  // the TCP socket was closed too
}

TEST_F(CgtPace, PeerRateAboveTheEstimateLiftsTheNextSample) {
  queue();
  // After the 4-byte header come two 32-bit rates at 4 and 8 and the loss at 12. The second rate,
  // 900000, is stored as 524288 because it is capped at the current estimate.
  uint8_t r[13] = {0, 0, QV_CGT_K_RATE, 0};
  cgt_seq::wr32(r + 4, 300000);
  cgt_seq::wr32(r + 8, 900000);
  ASSERT_TRUE(_cgt_rcv_data(c, r, 13));
  EXPECT_EQ(524288u, c->peer_rate_b);
  now += 101;
  _cgt_cacu_snd_bw(c, now, 10);
  c->round_bytes = c->round_budget + 100;  // the round spent its budget
  // 40000 bytes in 101 ms is about 396000 per second, below the estimate, so the sample alone
  // cannot explain a result of 629145 or more; the peer's figure has to lift it.
  c->acked_in_tick = 40000;
  now += 101;
  _cgt_cacu_snd_bw(c, now, 10);
  EXPECT_GE(c->bw_estimate, 524288u * 120 / 100);
}

TEST_F(CgtPace, TrafficReportOncePerSecondWithData) {
  queue();
  // 50 steps of 100 ms cover 5 s. The bounds of 4 and 6 leave room for where the first second
  // starts, and the unsent frame keeps the transport busy throughout.
  for (int i = 0; i < 50; ++i) _cgt_cacu_snd_bw(c, now += 100, 10);
  EXPECT_GE(pair.a.traffic_reports(), 4);
  EXPECT_LE(pair.a.traffic_reports(), 6);
}
