// The receive path fed packet by packet: duplicates, assembly, acknowledgements, and malformed
// packets that must close the session without touching memory they do not own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "cgt_harness.h"
#include "p2p/qv_cgt/cgt_seq.h"

using cgt_harness::SimPair;
using cgt_seq::rd16;
using cgt_seq::wr16;

namespace {

// The defaults describe a valid one-fragment frame on channel 1, so a test sets only what it is
// about. The first payload byte of fragment 0 is the frame's flag byte, which the reader never
// gets; frag_len_delta falsifies the length field alone.
struct Frag {
  uint16_t seq = 0;
  uint8_t ch = 1;
  uint16_t fno = 0, idx = 0, sum = 1;
  std::vector<uint8_t> payload{0, 'x'};
  int frag_len_delta = 0;
};

// Builds the 4-byte transport header (number, channel, zero full bits) and the 8-byte fragment
// header (frame number, length, index, sum). The length counts those 8 bytes but not the first 4:
// the default Frag gives a 14-byte packet with a length field of 10.
std::vector<uint8_t> packet(const Frag& f) {
  std::vector<uint8_t> p(12 + f.payload.size());
  wr16(p.data(), f.seq);
  p[2] = f.ch;
  wr16(p.data() + 4, f.fno);
  wr16(p.data() + 6, uint16_t(8 + f.payload.size() + f.frag_len_delta));
  wr16(p.data() + 8, f.idx);
  wr16(p.data() + 10, f.sum);
  std::copy(f.payload.begin(), f.payload.end(), p.begin() + 12);
  return p;
}

// End b is the receiver under test and gets handmade packets. What it sends back is collected
// without the envelope byte, so offsets into sent match the transport header.
struct CgtReceive : ::testing::Test {
  SimPair pair{{}, {}};
  std::vector<std::vector<uint8_t>> sent;  // what b sends back, envelope stripped
  qv_cgt* c = nullptr;
  void SetUp() override {
    pair.rounds = false;
    c = pair.b.cgt();
    pair.tap = [&](int side, const uint8_t* d, size_t n) {
      if (side == 1) sent.emplace_back(d + 1, d + n);
    };
  }
  bool feed(const Frag& f) {
    auto p = packet(f);
    return _cgt_rcv_data(c, p.data(), int(p.size()));
  }
  // Asks for exactly the bytes already counted as unread, so the zero time-out is enough and a
  // short read shows as a failure.
  std::string read_all(uint8_t ch) {
    int n = _cgt_buffered_bytes(c, ch);
    std::string s(size_t(n), '\0');
    int len = n;
    EXPECT_EQ(0, pair.b.read(ch, reinterpret_cast<uint8_t*>(s.data()), &len, 0));
    return s;
  }
};

// Every fragment but the last must carry exactly 1100 bytes, hence the default. As fragment 0,
// first is the flag byte and only 1099 bytes reach the reader.
std::vector<uint8_t> full(uint8_t first, size_t n = QV_CGT_FRAG_SIZE) {
  std::vector<uint8_t> v(n, uint8_t('a'));
  v[0] = first;
  return v;
}

}  // namespace

// A duplicate usually means that the acknowledgement was lost, so it must be acknowledged again or
// the sender would keep resending. The payload must still be stored only once. In the reply, bytes
// 4..9 hold frame number, packet number and payload length, here 3 for the flag byte and "hi".
TEST_F(CgtReceive, DuplicateIsAcknowledgedTwiceCountedOnceDeliveredOnce) {
  Frag f{.seq = 0, .ch = 1, .fno = 0, .payload = {0, 'h', 'i'}};
  EXPECT_TRUE(feed(f));
  EXPECT_TRUE(feed(f));
  ASSERT_EQ(2u, sent.size());
  for (const auto& ack : sent) {
    EXPECT_EQ(QV_CGT_K_ACK, ack[2]);
    EXPECT_EQ(1, rd16(ack.data()));  // the receive base moved past seq 0
    EXPECT_EQ(0, rd16(ack.data() + 6));
    EXPECT_EQ(3, rd16(ack.data() + 8));
  }
  EXPECT_EQ(1u, c->dups_received);
  EXPECT_EQ(3u, c->pkts_received);  // starts at 1
  EXPECT_EQ("hi", read_all(1));
}

TEST_F(CgtReceive, FragmentsInOrder201CompleteWithTheLast) {
  std::vector<uint8_t> p0 = full(0), p1 = full('b'), p2 = {'c', 'd'};
  EXPECT_TRUE(feed({.seq = 2, .fno = 0, .idx = 2, .sum = 3, .payload = p2}));
  EXPECT_TRUE(feed({.seq = 0, .fno = 0, .idx = 0, .sum = 3, .payload = p0}));
  // Two of the three fragments are in, but bytes count as unread only once the frame is complete.
  EXPECT_EQ(0, _cgt_buffered_bytes(c, 1));
  EXPECT_EQ(1, c->rcv_base);  // seq 1 still missing
  EXPECT_TRUE(feed({.seq = 1, .fno = 0, .idx = 1, .sum = 3, .payload = p1}));
  // Packet 2 was already seen, so filling the gap at 1 moves the base straight from 1 to 3.
  EXPECT_EQ(3, c->rcv_base);
  std::string got = read_all(1);
  ASSERT_EQ(size_t(1099 + 1100 + 2), got.size());
  EXPECT_EQ('b', got[1099]);
  EXPECT_EQ("cd", got.substr(2199));
}

// 130 fragments take pieces of 64, 64 and 2. Feeding them from last to first makes the short last
// fragment open the assembly, and the first byte of each later fragment marks its place, so a
// wrongly joined piece changes the text. The reader gets 129 x 1100 + 500 - 1 = 142399 bytes.
TEST_F(CgtReceive, AFrameLargerThanOnePieceIsJoinedWhole) {
  const int sum = 130;  // three assembly pieces
  std::string expect;
  for (int i = sum - 1; i >= 0; --i) {
    auto p = full(i == 0 ? 0 : uint8_t('A' + i % 26), i == sum - 1 ? 500 : QV_CGT_FRAG_SIZE);
    ASSERT_TRUE(feed({.seq = uint16_t(i), .fno = 0, .idx = uint16_t(i), .sum = sum, .payload = p}));
  }
  for (int i = 0; i < sum; ++i) {
    auto p = full(i == 0 ? 0 : uint8_t('A' + i % 26), i == sum - 1 ? 500 : QV_CGT_FRAG_SIZE);
    expect.append(p.begin() + (i == 0 ? 1 : 0), p.end());
  }
  EXPECT_EQ(expect, read_all(1));
}

// A base above curr_seq acknowledges packets that were never sent, so the whole packet has to be
// ignored, even its entry for packet 0, which really is in flight.
TEST_F(CgtReceive, AcknowledgementBeyondCurrSeqChangesNothing) {
  qv_cgt* a = pair.a.cgt();
  const uint8_t d[] = {1, 2, 3};
  pair.a.write(1, d, 3);
  ASSERT_TRUE(_cgt_snd_se_web(a));  // seq 0 in flight
  ASSERT_EQ(1, a->snd_queues[QV_CGT_CHANNELS].count);
  uint8_t ack[10];
  wr16(ack, 500);  // base far beyond curr_seq 1
  ack[2] = QV_CGT_K_ACK;
  ack[3] = 0;
  wr16(ack + 4, 0);
  wr16(ack + 6, 0);
  wr16(ack + 8, 4);
  EXPECT_TRUE(_cgt_rcv_data(a, ack, 10));
  EXPECT_EQ(1, a->snd_queues[QV_CGT_CHANNELS].count);
  EXPECT_EQ(0, a->rmt_nt_seq);
  // The same packet with base 1, meaning that everything below 1 has arrived, now empties the
  // unacknowledged list, the last of snd_queues.
  wr16(ack, 1);
  EXPECT_TRUE(_cgt_rcv_data(a, ack, 10));
  EXPECT_EQ(0, a->snd_queues[QV_CGT_CHANNELS].count);
  EXPECT_EQ(0, _cgt_unacked_bytes(a, 1));
}

// Three packets are in flight and the expected base is still 0, so even the first answer with base
// 0 counts as a repeat. The count stays at 3, the value at which the pacing backs off.
TEST_F(CgtReceive, RepeatedBaseCountStopsAtThreeAndResets) {
  qv_cgt* a = pair.a.cgt();
  const uint8_t d[] = {1};
  for (int i = 0; i < 3; ++i) {
    pair.a.write(1, d, 1);
    ASSERT_TRUE(_cgt_snd_se_web(a));
  }
  uint8_t answer[4] = {0, 0, QV_CGT_K_ANSWER, 0};
  for (int i = 1; i <= 4; ++i) {
    _cgt_rcv_data(a, answer, 4);
    EXPECT_EQ(std::min(i, 3), a->repeated_base) << i;
  }
  wr16(answer, 2);
  _cgt_rcv_data(a, answer, 4);
  EXPECT_EQ(0, a->repeated_base);
  EXPECT_EQ(2, a->rmt_nt_seq);
  // Base 2 releases packets 0 and 1 and leaves packet 2 waiting.
  EXPECT_EQ(1, a->snd_queues[QV_CGT_CHANNELS].count);
}

TEST_F(CgtReceive, RoundTripSampleSetsTheRetransmissionTimeout) {
  qv_cgt* a = pair.a.cgt();
  const uint8_t d[] = {1};
  pair.a.write(1, d, 1);
  ASSERT_TRUE(_cgt_snd_se_web(a));
  pair.now += 100;
  // Base 1, then frame 0, packet 0 and length 2: one data byte and the flag byte.
  uint8_t ack[10] = {0, 1, QV_CGT_K_ACK, 0, 0, 0, 0, 0, 0, 2};
  ASSERT_TRUE(_cgt_rcv_data(a, ack, 10));
  EXPECT_EQ(100, a->last_rtt);
  // The first sample is taken over as the smoothed time, and half of it becomes the variation. The
  // root of 50 is about 7.07, so 100 + 35.36 is cut to 135 and the time-out becomes 540 ms.
  EXPECT_EQ(100, a->srtt);
  EXPECT_EQ(50, a->rttvar);
  EXPECT_EQ(4 * 135, a->rto);  // 4 x trunc(100 + 5 x sqrt(50))
  EXPECT_EQ(100, a->min_rtt);
}

// Only the last packet of frags has to be refused; earlier ones just set up the state it conflicts
// with.
struct Malformed {
  const char* name;
  std::vector<Frag> frags;
  const char* reason;
};

// Each case must end the session with status -20, its own reason and a single close notice. In the
// last case the first packet is good and stores a frame of 3 fragments, and the second claims 4
// for the same frame.
TEST_F(CgtReceive, MalformedDataPacketsAreProtocolErrors) {
  const std::vector<Malformed> cases = {
      {"length field disagrees", {{.frag_len_delta = 1}}, "recv data len err"},
      {"sum 0", {{.sum = 0}}, "recv pkt sum/idx err"},
      {"sum above 16383", {{.idx = 0, .sum = 16384}}, "recv pkt sum/idx err"},
      {"idx not below sum", {{.idx = 3, .sum = 3, .payload = {'z'}}}, "recv pkt sum/idx err"},
      {"payload over 1100", {{.sum = 1, .payload = full(0, 1101)}}, "recv data len err"},
      {"short middle fragment", {{.idx = 0, .sum = 3, .payload = full(0, 1000)}}, "recv data len err"},
      {"empty fragment", {{.sum = 1, .payload = {}}}, "recv data len err"},
      {"count disagrees with stored frame",
       {{.seq = 0, .idx = 0, .sum = 3, .payload = full(0)}, {.seq = 1, .idx = 1, .sum = 4, .payload = full('b')}},
       "recv pkt sum/idx err"},
  };
  for (const auto& m : cases) {
    // A closed session stays closed, so each case needs a pair of its own.
    SimPair p({}, {});
    p.rounds = false;
    qv_cgt* rc = p.b.cgt();
    bool last = true;
    for (const auto& f : m.frags) {
      auto bytes = packet(f);
      last = _cgt_rcv_data(rc, bytes.data(), int(bytes.size()));
    }
    EXPECT_FALSE(last) << m.name;
    EXPECT_EQ(-20, p.b.closed_status()) << m.name;
    EXPECT_EQ(m.reason, p.b.close_reason()) << m.name;
    EXPECT_EQ(1, p.b.close_notices()) << m.name;
    EXPECT_TRUE(p.b.logged(std::string("_cgt_cls_conn() sess=1 aid=4242 msg=") + m.reason)) << m.name;
    // Closed: later packets are ignored and reads report the failure.
    auto ok = packet({.seq = 9, .fno = 0});
    // This packet is well formed, so only the closed state can be why it is refused.
    EXPECT_FALSE(_cgt_rcv_data(rc, ok.data(), int(ok.size())));
    uint8_t buf[4];
    int len = 4;
    EXPECT_EQ(-20, p.b.read(1, buf, &len, 0)) << m.name;
    EXPECT_EQ(0, len);
  }
}

// The read blocks on another thread while this one feeds the packet that closes the session. Once
// woken, the reader has to return the session's -20, neither the time-out code nor the -11 of a
// merely stopped transport.
TEST_F(CgtReceive, AReaderWaitingWhileAProtocolErrorClosesGetsTheSessionsStatus) {
  pair.b.waiting_reads = true;
  pair.b.close_delay_ms = 50;
  auto read = std::async(std::launch::async, [&] {
    uint8_t buf[4];
    int len = 4;
    return pair.b.read(1, buf, &len, 0);
  });
  // Without this wait the packet could be handled before the read begins, and the test would cover
  // only a read after the close.
  ASSERT_TRUE(pair.b.await_waiting_reader(1));
  EXPECT_FALSE(feed({.frag_len_delta = 1}));
  ASSERT_EQ(std::future_status::ready, read.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(-20, read.get()) << "not a time-out: the reader must see why the session ended";
}

// A frame has to pass three checks after its flag byte: whole 16-byte blocks, the code byte, and a
// declared length that fits. All three failures give the same close reason, so the log line tells
// them apart.
TEST_F(CgtReceive, EncipheredFramesAreChecked) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;  // flag byte + ciphertext
    const char* log;
  };
  const auto& cph = pair.b.cipher;
  // Flag byte 1, then [code][declared length][data][padding] enciphered.
  auto sealed_with = [&](uint8_t code, uint32_t declared, size_t data_len) {
    // Code and length take 5 bytes, and the sum rounds up to whole blocks with at least one byte
    // of padding. Four data bytes give 16, which leaves room for 11, so a declared length of 40
    // cannot fit.
    std::vector<uint8_t> plain(16 * ((data_len + 5) / 16 + 1), 'q');
    plain[0] = code;
    cgt_seq::wr32(plain.data() + 1, declared);
    std::vector<uint8_t> out(1, 1);
    auto enc = cph.encipher(plain);
    out.insert(out.end(), enc.begin(), enc.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"code byte not 250", sealed_with(249, 4, 4), "code check err, code=249 QV_DATA_CODE=250"},
      {"length beyond the frame", sealed_with(250, 40, 4), "enc len check err"},
      {"not whole blocks", std::vector<uint8_t>(1 + 20, 1), "enc len check err"},
  };
  for (const auto& cs : cases) {
    SimPair p({}, {});
    p.rounds = false;
    auto bytes = packet({.seq = 0, .ch = 0, .payload = cs.payload});
    EXPECT_FALSE(_cgt_rcv_data(p.b.cgt(), bytes.data(), int(bytes.size()))) << cs.name;
    EXPECT_EQ("enc code check err", p.b.close_reason()) << cs.name;
    EXPECT_TRUE(p.b.logged(cs.log)) << cs.name;
  }
}

// The sum in a single packet must not decide how much memory is reserved. A piece is 64 x 1100 =
// 70400 bytes; the bitmap for 16383 fragments and the table of 256 pieces add about 2 kB each,
// which stays below 80000.
TEST_F(CgtReceive, AForgedHugeFrameCostsOnePieceAndTheChannelHasALimit) {
  const uint64_t before = pair.b.bytes_live();
  // The last fragment of a frame of 16383 fragments (18 MB if it were reserved whole).
  ASSERT_TRUE(feed({.seq = 0, .fno = 5, .idx = 16382, .sum = 16383, .payload = {'z'}}));
  EXPECT_LT(pair.b.bytes_live() - before, 80000u);
  // Many such frames: the channel's assembly memory stops at its limit and the session closes.
  bool open = true;
  // Each packet opens another frame that never completes. At some 74 kB apiece the 4 MiB assembly
  // limit is reached after fewer than 60 frames, well before the loop runs out.
  for (uint16_t i = 1; i < 200 && open; ++i)
    open = feed({.seq = i, .fno = uint16_t(5 + i), .idx = 16382, .sum = 16383, .payload = {'z'}});
  EXPECT_FALSE(open);
  EXPECT_EQ("qv_frm data over limit", pair.b.close_reason());
  EXPECT_LT(pair.b.bytes_peak() - before, uint64_t(QV_CGT_RASM_LIMIT) + 200000u);
}

// These frames are complete, so the assembly limit alone would not stop them; the limit on
// everything a channel holds does. That is 6291456 bytes, and at 1.1 MB per frame the sixth one
// passes it. None can be read, because the reader waits for frame 0.
TEST_F(CgtReceive, CompleteFramesBehindAMissingFrameNumberHaveALimit) {
  // Frame 0 never comes; frames 1.. of 1000 full fragments each arrive complete and wait for it.
  const uint64_t before = pair.b.bytes_live();
  const std::vector<uint8_t> first = full(0), rest = full('r');
  uint16_t seq = 0;
  bool open = true;
  int frames = 0;
  for (uint16_t fno = 1; fno <= 200 && open; ++fno, ++frames)
    for (uint16_t idx = 0; idx < 1000 && open; ++idx)
      open = feed({.seq = seq++, .fno = fno, .idx = idx, .sum = 1000, .payload = idx == 0 ? first : rest});
  EXPECT_FALSE(open);
  EXPECT_LT(frames, 10);
  EXPECT_EQ(-20, pair.b.closed_status());
  EXPECT_EQ("qv_frm data over limit", pair.b.close_reason());
  // Bounded: the channel's limit, plus one frame's join and the bookkeeping.
  EXPECT_LT(pair.b.bytes_peak() - before, uint64_t(QV_CGT_HELD_LIMIT) + 1500000u);
}

// Channels 1 and 2 are marked full although they hold nothing. The probe makes the receiver look
// at the unread bytes again and drop both bits before it answers with a bare 4-byte header.
TEST_F(CgtReceive, ProbeIsAnsweredAndClearsChannelsBelowTheThreshold) {
  c->rcv_cnl_full = 0x06;
  uint8_t probe[4] = {0, 0, QV_CGT_K_PROBE, 0};
  EXPECT_TRUE(_cgt_rcv_data(c, probe, 4));
  EXPECT_EQ(0, c->rcv_cnl_full);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(4u, sent[0].size());
  EXPECT_EQ(QV_CGT_K_ANSWER, sent[0][2]);
  EXPECT_TRUE(pair.b.logged("rmt ask me,can i send you data rcv_cnl_full=0"));
}

// 300000 lies below the initial estimate of 524288 and is kept as sent, while 900000 is cut down
// to it.
TEST_F(CgtReceive, RateReportIsStoredAndCappedAtTheEstimate) {
  uint8_t r[13] = {0, 0, QV_CGT_K_RATE, 0};
  cgt_seq::wr32(r + 4, 300000);
  cgt_seq::wr32(r + 8, 900000);
  r[12] = 7;
  EXPECT_TRUE(_cgt_rcv_data(c, r, 13));
  EXPECT_EQ(300000u, c->peer_rate_a);
  EXPECT_EQ(524288u, c->peer_rate_b);
  EXPECT_EQ(7, c->peer_loss);
}

// An unknown kind is skipped on an ordinary link but makes the call return false on a TCP link.
// Kind 12 is known and ignored on both. That the same TCP end still accepts it shows that the
// false answer did not stop the transport itself.
TEST_F(CgtReceive, UnknownKindsEndOnlyTcpLinks) {
  uint8_t k13[4] = {0, 0, 13, 0};
  EXPECT_TRUE(_cgt_rcv_data(c, k13, 4));
  SimPair tcp({}, {}, true);
  EXPECT_FALSE(_cgt_rcv_data(tcp.b.cgt(), k13, 4));
  uint8_t k12[4] = {0, 0, 12, 0};
  EXPECT_TRUE(_cgt_rcv_data(tcp.b.cgt(), k12, 4));
}

// Stopping clears the active flag without giving the session a negative status, so the read falls
// back to QV_CGT_INACTIVE, where a protocol error would yield -20.
TEST_F(CgtReceive, ReadOnAStoppedTransportIsAnError) {
  _cgt_stop(c);
  uint8_t buf[4];
  int len = 4;
  EXPECT_EQ(-11, pair.b.read(1, buf, &len, 0));
  EXPECT_EQ(0, len);
}
