// Every parser against malformed input: valid messages cut at every length and with flipped
// bytes, and seeded random datagrams. Under the sanitizer builds any stray read shows up here.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "p2p/qv_p2p/fuzz/parse_all.h"

TEST(QvParsers, SurviveTruncatedAndMutatedMessages) {
  qv_msg_key key{};
  qv_ident id{{'T', 'E', 'S', 'T'}, 12345678, 123456789};
  std::vector<std::vector<uint8_t>> seeds;
  auto add = [&](auto build) {
    uint8_t buf[1400];
    size_t n = build(qv_bytes_out(buf, sizeof buf));
    seeds.emplace_back(buf, buf + n);
  };
  qv_sdp_ans ans{};
  ans.status = 1;
  ans.has_versions = true;
  ans.a_wk = true;
  ans.online_count = 3;
  ans.candidate_count = 16;
  add([&](qv_bytes_out o) { return qv_build_sdp_ans(o, ans); });
  qv_state_ans st{};
  st.addr_count = 3;
  add([&](qv_bytes_out o) { return qv_build_state_ans(o, st); });
  qv_tcp_state_ans tst{};
  tst.addr_count = 3;
  add([&](qv_bytes_out o) { return qv_build_tcp_state_ans(o, tst); });
  qv_sdp_req req{};
  req.id = id;
  req.has_lan = true;
  add([&](qv_bytes_out o) { return qv_build_sdp_req(o, key, req); });
  // A DNS answer whose name points back into the question.
  seeds.push_back({0, 7,    0x81, 0x80, 0, 1, 0, 1, 0, 0, 0,  0, 1, 'a', 0, 0, 1, 0,
                   1, 0xC0, 12,   0,    1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
  add([&](qv_bytes_out o) { return qv_dns_build_query(o, 7, "p2p.example.net"); });

  std::mt19937 rng(20261103);
  for (const auto& seed : seeds) {
    for (size_t cut = 0; cut <= seed.size(); ++cut) qv_fuzz_parse_all(seed.data(), cut);
    for (int i = 0; i < 300; ++i) {
      std::vector<uint8_t> m = seed;
      for (int k = 0; k < 3 && !m.empty(); ++k) m[rng() % m.size()] = uint8_t(rng());
      qv_fuzz_parse_all(m.data(), m.size());
    }
  }
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> m(rng() % 160);
    for (auto& b : m) b = uint8_t(rng());
    if (!m.empty() && i % 2) m[0] = uint8_t(i % 128);  // steer toward known kinds
    qv_fuzz_parse_all(m.data(), m.size());
  }
  SUCCEED();
}
