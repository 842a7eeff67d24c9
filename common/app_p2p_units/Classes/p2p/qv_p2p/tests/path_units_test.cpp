// Pure parts of the fallback paths: the choice of relay servers and the state answers' merge.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_estab.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_path_parts.h"
#include "p2p/qv_p2p/qv_path_state.h"
#include "p2p/qv_p2p/qv_relay_select.h"
#include "p2p/qv_p2p/qv_state_check.h"

namespace {

struct Ip {
  uint8_t b[4];
};
Ip ip(int last) { return Ip{{10, 0, 0, uint8_t(last)}}; }

// Candidate i gets the address 10.0.0.(i + 1). A hand at or above count means that the server
// proposed no relay; the tests use 9 for that.
void setCandidates(qv_estab& es, int count, int hand) {
  // Destroyed and built anew in place, so an object used for several checks keeps nothing of the
  // previous one, one_socket included.
  es.~qv_estab();
  new (&es) qv_estab();
  es.cand_count = uint8_t(count);
  es.hand = uint8_t(hand);
  for (int i = 0; i < count; ++i) std::memcpy(es.cands[i].ip, ip(i + 1).b, 4);
  if (hand < count) {  // the server's proposal is the first chosen relay
    std::memcpy(es.relays[0], es.cands[hand].ip, 4);
    es.relay_count = 1;
  }
}

// Builds a relay's answer. A son n stands for 10.0.0.n, and 0 is written as 1.0.0.0.
qv_srly_chk_ans answer(int idx, int bfb, std::vector<int> sons) {
  qv_srly_chk_ans a{};
  a.rver = 1;
  a.cand_idx = uint8_t(idx);
  a.bfb = uint8_t(bfb);
  a.son_count = uint8_t(sons.size());
  for (size_t k = 0; k < sons.size(); ++k) {
    if (sons[k] == 0)
      std::memcpy(a.sons[k], (const uint8_t[4]){1, 0, 0, 0}, 4);  // the relay itself
    else
      std::memcpy(a.sons[k], ip(sons[k]).b, 4);
  }
  return a;
}

// Reduces each chosen relay to its last address byte, the number given to ip(), so candidate index
// 2 shows up as 3.
std::vector<int> chosen(const qv_estab& es) {
  std::vector<int> out;
  for (int i = 0; i < es.relay_count; ++i) out.push_back(es.relays[i][3]);
  return out;
}

std::vector<std::string> lines;
void logLine(void*, const char* what, const uint8_t* a) {
  lines.push_back(std::string(what) + " " + std::to_string(a[3]));
}

TEST(RelayChoice, AnswersTakenByTheRules) {
  struct Case {
    const char* name;
    int count, hand;
    std::vector<qv_srly_chk_ans> answers;
    std::vector<int> relays;
    bool complete;
  };
  // The numbers from 50 up are sons and the small ones candidates. In the third case candidate
  // index 2 names itself as its son, so the chosen relay is its own address, 3.
  const Case cases[] = {
      {"first answer with one son adds the son", 3, 9, {answer(1, 10, {50})}, {50}, false},
      {"first answer with sons takes up to three, list complete",
       3,
       9,
       {answer(0, 10, {50, 51, 52, 53})},
       {50, 51, 52},
       true},
      {"the relay itself stands for 1.0.0.0", 3, 9, {answer(2, 10, {0})}, {3}, false},
      {"load 80 is never the first answer", 3, 9, {answer(0, 80, {50}), answer(1, 79, {51})}, {51}, false},
      {"a proposed candidate: no answer counts as the first", 3, 0, {answer(1, 10, {50, 51})}, {1, 50, 51}, true},
      {"later answers add sons until three",
       4,
       9,
       {answer(0, 10, {50}), answer(1, 10, {51, 52, 53})},
       {50, 51, 52},
       true},
      {"every candidate answered: last places from unused sons",
       2,
       9,
       {answer(0, 10, {50}), answer(1, 90, {60, 61})},
       {50, 60, 61},
       true},
      {"a second answer from the same candidate is ignored",
       3,
       9,
       {answer(0, 10, {50}), answer(0, 10, {51})},
       {50},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv_estab es;
    setCandidates(es, c.count, c.hand);
    // Lives outside the answer loop so that one answer can affect how the next is taken; a new
    // check must begin with false.
    bool first = false;
    for (const auto& a : c.answers) qv_relay_take_answer(es, first, a, 5, logLine, nullptr);
    EXPECT_EQ(chosen(es), c.relays);
    EXPECT_EQ(es.relay_list_complete, c.complete);
  }
}

TEST(RelayChoice, OneSocketStopsAtOneAndFailFillUsesOwnAddresses) {
  qv_estab es;
  setCandidates(es, 3, 9);
  es.one_socket = true;
  bool first = false;
  // Two sons are offered, but a session with one socket takes 50 and stops there.
  qv_relay_take_answer(es, first, answer(0, 10, {50, 51}), 5, nullptr, nullptr);
  EXPECT_EQ(chosen(es), std::vector<int>{50});

  setCandidates(es, 3, 9);
  first = false;
  // Index 1 is address 2. With load 90 and no sons it adds no relay, but the check now knows it as
  // loaded, which puts it behind 1 and 3 in the fill.
  qv_relay_take_answer(es, first, answer(1, 90, {}), 5, nullptr, nullptr);  // answered, overloaded
  lines.clear();
  qv_relay_fill(es, true, logLine, nullptr);           // the check failed: candidates count as themselves
  EXPECT_EQ(chosen(es), (std::vector<int>{1, 3, 2}));  // the loaded one last
  EXPECT_EQ(lines.front(), "diudi sip 1");

  // Whatever answered before the check ended: unloaded first, then unknown, loaded last.
  setCandidates(es, 4, 9);
  first = false;
  qv_relay_take_answer(es, first, answer(0, 95, {}), 5, nullptr, nullptr);
  qv_relay_take_answer(es, first, answer(2, 20, {60, 61}), 5, nullptr, nullptr);
  qv_relay_fill(es, true, nullptr, nullptr);
  // Index 2 answered with load 20, so its sons 60 and 61 take two places. The third goes to
  // address 2, which never answered, and the loaded address 1 gets none.
  EXPECT_EQ(chosen(es), (std::vector<int>{60, 61, 2}));
}

// The servers' answer naming the candidates may come twice (one per socket); the second, coming
// after a relay answer was taken, must not start the check over and lose that answer.
TEST(RelayChoice, ARepeatedCandidateListKeepsTheAnswersTaken) {
  qv_session* s = _se_alloc();
  s->server_count = 1;
  std::strcpy(s->servers[0].addr, "10.0.0.1");
  qv_set_bit(s->known, 0);
  s->sdp_pending = true;
  sockaddr_in server{}, busy{}, idle{};
  ASSERT_TRUE(qv_make_addr("10.0.0.1", QV_PORT_SERVER, &server));
  ASSERT_TRUE(qv_make_addr("10.0.0.7", QV_PORT_RELAY, &busy));
  ASSERT_TRUE(qv_make_addr("10.0.0.8", QV_PORT_RELAY, &idle));
  qv_sdp_ans a{};
  a.status = 1;
  a.hand = a.fast = 9;
  a.has_versions = true;  // the candidates follow the versions
  a.p_ver = 1;
  a.d_ver = 20250301;
  a.candidate_count = 2;
  qv_ip_parse("10.0.0.7", a.candidates[0]);
  qv_ip_parse("10.0.0.8", a.candidates[1]);
  uint8_t sdp[256];
  const size_t sdpLen = qv_build_sdp_ans(sdp, a);
  auto relayAnswer = [&](int idx, int bfb, const sockaddr_in& from) {
    qv_srly_chk_ans r{};
    r.rver = 1;
    r.cand_idx = uint8_t(idx);
    r.bfb = uint8_t(bfb);
    r.son_count = 1;
    std::memcpy(r.sons[0], (const uint8_t[4]){1, 0, 0, 0}, 4);
    uint8_t msg[64];
    _se_rcv_relay(s, 0, 112, qv_bytes_in(msg, qv_build_srly_chk_ans(msg, r)), &from);
  };

  _se_rcv_sdp(s, 0, qv_bytes_in(sdp, sdpLen), &server);
  relayAnswer(1, 5, idle);
  ASSERT_EQ(chosen(s->es), std::vector<int>{8});
  _se_rcv_sdp(s, 1, qv_bytes_in(sdp, sdpLen), &server);  // the same list, late
  // Load 90 is too high for a first answer, so relay 7 can join only if the answer of relay 8 is
  // still remembered after the repeated list.
  relayAnswer(0, 90, busy);
  EXPECT_EQ(chosen(s->es), (std::vector<int>{8, 7}));  // every candidate answered: filled from sons
  EXPECT_TRUE(s->es.relay_list_complete);
  EXPECT_TRUE(s->es.cands[1].answered);

  // A different list is a new check: the first-answer rule applies to it again.
  qv_ip_parse("10.0.0.9", a.candidates[1]);
  const size_t otherLen = qv_build_sdp_ans(sdp, a);
  // The finished check left the list complete, so both flags are cleared by hand before the
  // changed list is delivered.
  s->es.relay_list_known = s->es.relay_list_complete = false;
  _se_rcv_sdp(s, 0, qv_bytes_in(sdp, otherLen), &server);
  // Relays 8 and 7 belonged to the old list and must be gone, along with the marks that an answer
  // was seen and taken.
  EXPECT_EQ(s->es.relay_count, 0);
  EXPECT_FALSE(s->ps.first_taken);
  EXPECT_FALSE(s->ps.answer_seen);
  _se_free(s);
}

class StateMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    s = _se_alloc();
    s->server_count = 2;
    std::strcpy(s->servers[0].addr, "10.0.0.1");
    std::strcpy(s->servers[1].addr, "10.0.0.2");
    qv_set_bit(s->known, 0);
    qv_set_bit(s->known, 1);
  }
  void TearDown() override { _se_free(s); }
  qv_session* s = nullptr;
};

TEST_F(StateMerge, KeepsLargestTimesAndStatusAndTheNewestStateByte) {
  const uint8_t extraA[] = {1, 2, 3};
  // The values stand for server index, online, status, state byte, offline time, second time,
  // address count, addresses and extra data.
  qv_state_answer a{0, true, 0, 7, 1000, 50, 0, {}, qv_bytes_in(extraA, 3)};
  qv_state_answer b{1, false, 3, 9, 900, 80, 1, {{10, 0, 0, 9}}, {}};
  qv_state_merge(s, a);
  // Each value is merged by itself: b loses on offline time (900 against 1000), so its state byte
  // 9 is dropped, yet its second time 80 and status 3 still win.
  qv_state_merge(s, b);
  EXPECT_EQ(s->ps.offline_time, 1000u);
  EXPECT_EQ(s->ps.dev_state, 7);  // from the answer with the newest offline time
  EXPECT_EQ(s->ps.second_time, 80u);
  EXPECT_EQ(s->ps.dev_status, 3);
  EXPECT_EQ(s->ps.online_answers, 1);
  ASSERT_EQ(s->ps.extra_len, 3);  // an answer without extra data keeps the earlier one
  EXPECT_EQ(s->ps.extra[2], 3);
  ASSERT_EQ(s->server_count, 3);  // the named server joins as a learned one
  EXPECT_STREQ(s->servers[2].addr, "10.0.0.9");
  EXPECT_EQ(s->servers[2].flags, QV_SVR_FROM_STATE);
  EXPECT_TRUE(qv_test_bit(s->known, 2));
  EXPECT_TRUE(qv_test_bit(s->answered, 0));
  EXPECT_TRUE(qv_test_bit(s->answered, 1));
  // The learned server has not sent an answer of its own, so it is known but still open to be
  // asked.
  EXPECT_FALSE(qv_test_bit(s->answered, 2));
}

TEST_F(StateMerge, AddressesAlreadyListedAndAFullListAddNothing) {
  EXPECT_EQ(qv_state_add_server(s, (const uint8_t[4]){10, 0, 0, 2}), 1);
  // Raising the count alone makes the list look full; a new address then gets -1 and is not
  // written.
  s->server_count = QV_MAX_SERVERS;
  EXPECT_EQ(qv_state_add_server(s, (const uint8_t[4]){10, 0, 0, 77}), -1);
}

}  // namespace
