// The wire codec: golden header bytes made by an independent implementation over the test
// deployment, a build-parse-build round trip through every builder/parser pair, and the bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "p2p/qv_p2p/qv_wire.h"
#include "p2p/qv_p2p/tests/test_config.h"

using qvtest::hex;

namespace {

// Joins two sources: k1 and the app number come from the parsed init string, the iv straight from
// the key material. It is built once and handed out by reference, so a test that needs a different
// key copies it first, as HeaderForms does.
const qv_msg_key& testKey() {
  static const qv_msg_key key = [] {
    qv_initstr s;
    if (qv_initstr_parse(qvtest::testKeys(), qvtest::testConfig().engineInitString, s) != 0)
      throw std::runtime_error("test init string");
    qv_msg_key k{};
    std::memcpy(k.k1, s.k1, 16);
    std::memcpy(k.iv, qvtest::testKeys().iv, 16);
    k.app = s.app_number;
    return k;
  }();
  return key;
}

// The expected hex strings that carry an identity were made with exactly these values; changing
// one here breaks them.
qv_ident testIdent() {
  qv_ident id{};
  std::memcpy(id.prefix, "TEST", 4);
  id.devnum = 12345678;
  id.aid = 123456789;
  return id;
}

// Runs a builder on a buffer larger than the messages need and returns the bytes it reports as
// hex. A builder that refuses returns 0, which gives an empty string, so the comparison fails
// without uninitialised bytes being read.
std::string built(const std::function<size_t(qv_bytes_out)>& build) {
  uint8_t buf[1400];
  size_t n = build(buf);
  return hex(buf, n);
}

// Build, parse, build again: both encodings must be identical.
template <typename Msg>
void roundTrip(const char* name, const Msg& m, size_t expectedLen,
               const std::function<size_t(qv_bytes_out, const Msg&)>& build,
               const std::function<bool(qv_bytes_in, Msg&)>& parse) {
  // Builders and parsers that need a key are wrapped in lambdas that bind it; the others are
  // passed as they are.
  uint8_t a[1400];
  uint8_t b[1400];
  size_t n = build(a, m);
  ASSERT_EQ(n, expectedLen) << name;
  // Starts from zero, so a field the parser fails to fill goes into the second encoding as zero
  // and shows up as a difference if the first one was not zero.
  Msg back{};
  ASSERT_TRUE(parse(qv_bytes_in(a, n), back)) << name;
  size_t n2 = build(b, back);
  ASSERT_EQ(n2, n) << name;
  // Bytes are compared, not fields: a message type needs no equality operator, and a field that
  // the chosen form leaves out of the encoding does not count.
  EXPECT_EQ(hex(a, n), hex(b, n2)) << name;
  // Every shorter prefix is either refused or parses to something that still fits its bytes.
  for (size_t cut = 0; cut < n; ++cut) {
    // A fresh message for each cut keeps one parse from leaning on the last. The cuts begin at 0,
    // so the parser also meets input without even a kind byte.
    Msg part{};
    parse(qv_bytes_in(a, cut), part);
  }
}

}  // namespace

// Fixes the byte layout itself, which a round trip cannot do: a builder and a parser that share
// the same mistake still agree with each other.
TEST(QvWire, HeaderGoldenVectors) {
  const qv_msg_key& key = testKey();
  qv_ident id = testIdent();
  // Seal, open and mask all put the kind in front unciphered: 119 appears as 77, 76 as 4c and 9 as
  // 09.
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_msg_seal(o, key, id, 119); }), "77b4b7ddf2d97c9c8b62153616da287627");
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_msg_open(o, key, id, 76); }),
            "4c544553544e61bc0015cd5b07b4b7ddf2d97c9c8b");
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_msg_mask(o, key.k1, id, 9); }), "09d41951faa76f708654455354");
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_build_bcast_hello(o, key, 555555555); }),
            "00f7d1db6373e8ccab63f121d0856036de");
  // The first two bytes are a length, low byte first: 0x0012 = 18, the number of bytes after them
  // in this 20-byte message. The index 2 is the last byte.
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_build_tcp_state_req(o, key, id, 2); }),
            "120027ebc26a77ae4518d44b1225c9b41f4e6902");
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_build_tcp_login(o, key, id, QV_APP_SIDE, QV_VERSION); }),
            "150b7aa0b4865e8365b3626690447efc709aef283501");
}

TEST(QvWire, HeaderForms) {
  const qv_msg_key& key = testKey();
  qv_ident id = testIdent();
  uint8_t buf[64];

  ASSERT_EQ(qv_msg_seal(buf, key, id, 121), QV_SEAL_LEN);
  qv_ident back{};
  ASSERT_TRUE(qv_read_seal(qv_bytes_in(buf, QV_SEAL_LEN), key, back));
  EXPECT_EQ(back.aid, id.aid);
  EXPECT_EQ(back.devnum, id.devnum);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.prefix), 4), "TEST");
  // k1 and iv stay the same, so the refusal can only come from the app number.
  qv_msg_key other = key;
  other.app += 1;
  EXPECT_FALSE(qv_read_seal(qv_bytes_in(buf, QV_SEAL_LEN), other, back)) << "another deployment's app number";

  // The open header carries exactly 8 block bytes and leaves the caller's byte 21 alone.
  std::memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(qv_msg_open(buf, key, id, 44), QV_OPEN_LEN);
  // 0xEE is the fill from the memset. The header takes offsets 0 to 20, so 21 is the first byte
  // that belongs to the caller, and an open builder that wrote a whole 16-byte block would
  // overwrite it.
  EXPECT_EQ(buf[21], 0xEE);
  uint8_t sealed[QV_SEAL_LEN];
  qv_msg_seal(sealed, key, id, 44);
  // The block starts at offset 13 in the open header but right after the kind byte in the sealed
  // one; its first eight bytes are the same in both.
  EXPECT_EQ(hex(buf + 13, 8), hex(sealed + 1, 8));
  ASSERT_TRUE(qv_read_open(qv_bytes_in(buf, QV_OPEN_LEN), key, back));
  // Offset 14 is the second of the eight block bytes. One flipped bit there is enough to make the
  // reader refuse the header.
  buf[14] ^= 1;
  EXPECT_FALSE(qv_read_open(qv_bytes_in(buf, QV_OPEN_LEN), key, back));

  // Masking is its own inverse.
  ASSERT_EQ(qv_msg_mask(buf, key.k1, id, 7), QV_MASK_LEN);
  // The buffer already holds the masked form here, so the first extra pass unmasks it and the
  // second masks it again; an odd number of passes would not come back to this string.
  std::string once = hex(buf, QV_MASK_LEN);
  qv_mask_bytes(buf, key.k1);
  qv_mask_bytes(buf, key.k1);
  EXPECT_EQ(hex(buf, QV_MASK_LEN), once);
}

// Most cases change one message step by step, so fields set for an earlier form stay set in the
// later ones. The expected lengths are written as sums where a message has lists: fixed part, then
// entries, then extra data.
TEST(QvWire, RoundTripServerMessages) {
  const qv_msg_key& key = testKey();
  const uint8_t extra[5] = {1, 2, 3, 4, 5};

  qv_sdp_req req{};
  req.id = testIdent();
  req.svr_idx = 2;
  req.cmode = 5;
  req.sock_idx = 1;
  req.relay_known = true;
  req.version = QV_VERSION;
  req.token = 12345678;
  req.uid = 987654321;
  auto buildReq = [&](qv_bytes_out o, const qv_sdp_req& m) { return qv_build_sdp_req(o, key, m); };
  auto parseReq = [&](qv_bytes_in i, qv_sdp_req& m) { return qv_parse_sdp_req(i, key, m); };
  roundTrip<qv_sdp_req>("119 without LAN", req, 32, buildReq, parseReq);
  // The LAN part adds a 4-byte address and a 2-byte port, and the extra data 5 bytes: 32 + 4 + 2 +
  // 5 = 43.
  req.has_lan = true;
  std::memcpy(req.lan_ip, "\x7f\x00\x00\x01", 4);
  req.lan_port = 40000;
  req.extra = extra;
  roundTrip<qv_sdp_req>("119 with LAN and extra", req, 43, buildReq, parseReq);
  // has_lan and the extra data are still set, yet the length falls to 20: the short form leaves
  // them out.
  req.short_form = true;
  req.background = true;
  roundTrip<qv_sdp_req>("119 short", req, 20, buildReq, parseReq);

  qv_sdp_ans ans{};
  ans.hand = 1;
  ans.fast = 2;
  ans.svr_idx = 3;
  ans.status = 1;
  ans.a_wk = true;
  ans.online_count = 2;
  ans.has_lan = true;
  ans.one_cnl = true;
  ans.has_versions = true;
  ans.p_ver = 7;
  ans.d_ver = 20250719;
  std::memcpy(ans.online[0], "\x7f\x00\x00\x02", 4);
  std::memcpy(ans.online[1], "\x7f\x00\x00\x03", 4);
  std::memcpy(ans.lan_ip, "\x7f\x00\x00\x09", 4);
  ans.candidate_count = 2;
  // The first candidate stays 0.0.0.0. It must keep its place in the list, since dropping it would
  // shorten the second encoding by four bytes.
  std::memcpy(ans.candidates[1], "\x7f\x00\x00\x05", 4);
  // 14 fixed bytes including the versions, two online servers of 4 bytes, the LAN address and two
  // candidates of 4 bytes make 34.
  roundTrip<qv_sdp_ans>("119 answer online", ans, 1 + 13 + 8 + 4 + 8, qv_build_sdp_ans, qv_parse_sdp_ans);
  qv_sdp_ans addr{};
  addr.status = 4;
  addr.addr_slot = 2;
  addr.dev_sock = 1;
  addr.has_versions = true;
  addr.dev_port = 50123;
  std::memcpy(addr.dev_ip, "\x7f\x00\x00\x07", 4);
  roundTrip<qv_sdp_ans>("119 answer address", addr, 14, qv_build_sdp_ans, qv_parse_sdp_ans);
  // With neither versions nor lists the answer ends after six bytes, eight fewer than the address
  // form above.
  qv_sdp_ans bare{};
  bare.status = 5;
  roundTrip<qv_sdp_ans>("119 answer bare", bare, 6, qv_build_sdp_ans, qv_parse_sdp_ans);

  qv_rdev_req rreq{};
  rreq.id = testIdent();
  rreq.cmode = 6;
  rreq.svr_idx = 3;
  rreq.sock_idx = 1;
  rreq.background = true;
  roundTrip<qv_rdev_req>(
      "46", rreq, 22, [&](qv_bytes_out o, const qv_rdev_req& m) { return qv_build_rdev_req(o, key, m); },
      [&](qv_bytes_in i, qv_rdev_req& m) { return qv_parse_rdev_req(i, key, m); });
  qv_rdev_ans rans{};
  rans.has_addr = true;
  rans.slot_bits = 5;
  rans.mask_sel = 2;
  rans.selector = 1;
  rans.port = 4242;
  std::memcpy(rans.ip, "\x7f\x00\x00\x08", 4);
  roundTrip<qv_rdev_ans>("46 answer", rans, 8, qv_build_rdev_ans, qv_parse_rdev_ans);
  // Computed from the message as filled in above, not from the parsed copy: mask_sel 2 with
  // selector 1 gives 4.
  EXPECT_EQ(qv_rdev_mask_bit(rans), 1 + 3);

  qv_srly_list_ans list{};
  list.kind = 77;
  list.count = 2;
  std::memcpy(list.ip[0], "\x7f\x00\x00\x0b", 4);
  list.flag[1] = 9;
  // One kind byte and two entries of five bytes, a 4-byte address followed by its flag: 1 + 2 * 5
  // = 11.
  roundTrip<qv_srly_list_ans>("77", list, 11, qv_build_srly_list_ans, qv_parse_srly_list_ans);

  qv_ntfy_srlys ntfy{};
  ntfy.id = testIdent();
  ntfy.has_son = true;
  ntfy.count = 3;
  ntfy.extra = extra;
  // 22 fixed bytes, three 4-byte entries and the 5 bytes of extra data.
  roundTrip<qv_ntfy_srlys>(
      "41", ntfy, 22 + 12 + 5, [&](qv_bytes_out o, const qv_ntfy_srlys& m) { return qv_build_ntfy_srlys(o, key, m); },
      [&](qv_bytes_in i, qv_ntfy_srlys& m) { return qv_parse_ntfy_srlys(i, key, m); });

  qv_state_ans st{};
  st.extra_value = 9;
  st.svr_idx = 4;
  st.online = true;
  st.addr_count = 2;
  st.state_value = 3;
  st.offline_time = 0x1122334455667788ull;
  st.second_time = 42;
  st.extra = extra;
  // Two announced addresses take 8 bytes between the 20 fixed ones and the 5 extra ones;
  // ServerAnswerBounds shows the refusal when they are absent.
  roundTrip<qv_state_ans>("121 answer", st, 20 + 8 + 5, qv_build_state_ans, qv_parse_state_ans);

  qv_report rep{};
  rep.id = testIdent();
  rep.stats.slot[2] = {3, 4, 5, true, false, false, true};
  rep.stats.gsdp = 7;
  rep.stats.wip = 12;
  rep.stats.dsdp = 5;
  rep.stats.rcv_dsip = true;
  rep.stats.relay_count = 3;
  rep.stats.rdev_selector = 2;
  rep.stats.atm = 30000;
  rep.stats.detail = -9;
  auto buildRep = [&](qv_bytes_out o, const qv_report& m) { return qv_build_report(o, key, m); };
  auto parseRep = [&](qv_bytes_in i, qv_report& m) { return qv_parse_report(i, key, m); };
  roundTrip<qv_report>("44", rep, 45, buildRep, parseRep);
  // The peer adds four bytes, 45 to 49. The detail goes from negative to positive at the same
  // time, so both signs pass through the encoding.
  rep.has_peer = true;
  rep.stats.detail = 2;
  roundTrip<qv_report>("44 with peer", rep, 49, buildRep, parseRep);
  qv_report_short shortRep{testIdent(), -3, {127, 0, 0, 7}};
  roundTrip<qv_report_short>(
      "74", shortRep, 26, [&](qv_bytes_out o, const qv_report_short& m) { return qv_build_report_short(o, key, m); },
      [&](qv_bytes_in i, qv_report_short& m) { return qv_parse_report_short(i, key, m); });

  // The remaining messages are built from loose arguments instead of a struct, so roundTrip does
  // not fit them. The index differs from one message to the next, which shows that each parser
  // really wrote it.
  uint8_t buf[64];
  qv_ident id{};
  uint8_t idx = 0;
  ASSERT_EQ(qv_build_online_ntfy(buf, key, testIdent(), 2), 18u);
  ASSERT_TRUE(qv_parse_online_ntfy(qv_bytes_in(buf, 18), key, id, idx));
  EXPECT_EQ(idx, 2);
  ASSERT_EQ(qv_build_state_qry(buf, key, testIdent(), 200), 18u);
  ASSERT_TRUE(qv_parse_state_qry(qv_bytes_in(buf, 18), key, id, idx));
  EXPECT_EQ(idx, 200);
  ASSERT_EQ(qv_build_online_ack(buf, 1), 2u);
  ASSERT_TRUE(qv_parse_online_ack(qv_bytes_in(buf, 2), idx));
  EXPECT_EQ(idx, 1);
  bool one = false;
  ASSERT_EQ(qv_build_dev_asks(buf, 3, true), 2u);
  ASSERT_TRUE(qv_parse_dev_asks(qv_bytes_in(buf, 2), idx, one));
  EXPECT_TRUE(one);
  EXPECT_EQ(idx, 3);
  // This request is a bare open header, so the general header reader takes it without a parser of
  // its own.
  ASSERT_EQ(qv_build_srly_list_req(buf, key, testIdent()), QV_OPEN_LEN);
  ASSERT_TRUE(qv_read_open(qv_bytes_in(buf, QV_OPEN_LEN), key, id));
}

// The same kind numbers over TCP have layouts and lengths of their own: the answer of kind 39
// starts with 21 fixed bytes, against 20 for the UDP state answer.
TEST(QvWire, RoundTripTcpServerMessages) {
  const qv_msg_key& key = testKey();
  const uint8_t extra[3] = {7, 8, 9};

  qv_tcp_sdp_req req{testIdent(), 4, 0, QV_VERSION, 22222222, 333333333, extra};
  roundTrip<qv_tcp_sdp_req>(
      "37 TCP", req, 34 + 3, [&](qv_bytes_out o, const qv_tcp_sdp_req& m) { return qv_build_tcp_sdp_req(o, key, m); },
      [&](qv_bytes_in i, qv_tcp_sdp_req& m) { return qv_parse_tcp_sdp_req(i, key, m); });

  qv_tcp_ntfy_srlys ntfy{testIdent(), 2, {{127, 0, 0, 2}, {127, 0, 0, 3}}, extra};
  // 16 fixed bytes, two 4-byte addresses and 3 bytes of extra data.
  roundTrip<qv_tcp_ntfy_srlys>("38 TCP", ntfy, 16 + 8 + 3, qv_build_tcp_ntfy_srlys, qv_parse_tcp_ntfy_srlys);

  qv_tcp_report rep{};
  rep.id = testIdent();
  rep.stats.istsdp = true;
  rep.stats.tsdpc = 0;
  rep.stats.ptm = 1234;
  roundTrip<qv_tcp_report>("9 TCP", rep, 39, qv_build_tcp_report, qv_parse_tcp_report);
  // As in the UDP report, the peer costs four bytes: 39 to 43.
  rep.has_peer = true;
  roundTrip<qv_tcp_report>("9 TCP with peer", rep, 43, qv_build_tcp_report, qv_parse_tcp_report);

  qv_tcp_state_ans st{};
  st.state = 2;
  st.svr_idx = 1;
  st.online = true;
  st.addr_count = 1;
  st.status = 3;
  st.offline_time = 99;
  st.extra = extra;
  roundTrip<qv_tcp_state_ans>("39 answer", st, 21 + 4 + 3, qv_build_tcp_state_ans, qv_parse_tcp_state_ans);

  uint8_t buf[64];
  qv_ident id{};
  uint8_t idx = 0;
  ASSERT_EQ(qv_build_tcp_state_req(buf, key, testIdent(), 7), 20u);
  ASSERT_TRUE(qv_parse_tcp_state_req(qv_bytes_in(buf, 20), key, id, idx));
  EXPECT_EQ(id.devnum, 12345678u);
  EXPECT_EQ(idx, 7);
}

TEST(QvWire, TcpConnectionDataAnswerBounds) {
  // Status 1, three online servers, five relays: three relays are kept.
  qv_tcp_sdp_ans ans{};
  ans.svr_idx = 2;
  ans.status = 1;
  ans.is_wk = true;
  ans.online_count = 3;
  ans.d_ver = 20250101;
  const uint8_t relays[5][4] = {{127, 0, 1, 1}, {127, 0, 1, 2}, {127, 0, 1, 3}, {127, 0, 1, 4}, {127, 0, 1, 5}};
  uint8_t buf[128];
  size_t n = qv_build_tcp_sdp_ans(buf, ans, relays);
  // 11 fixed bytes, three online servers and five relays of 4 bytes each.
  ASSERT_EQ(n, 11u + 12 + 20);
  qv_tcp_sdp_ans back{};
  ASSERT_TRUE(qv_parse_tcp_sdp_ans(qv_bytes_in(buf, n), back));
  // The relay total is what the length leaves: (43 - 11 - 12) / 4 = 5. It is reported in full
  // while the kept count stops at three, so relay_count, not relay_total, bounds the relays array.
  EXPECT_EQ(back.relay_total, 5);
  EXPECT_EQ(back.relay_count, 3);
  EXPECT_EQ(back.relays[2][3], 3);
  EXPECT_EQ(back.d_ver, 20250101u);

  // A chunk that ends inside the online list is refused instead of counting negative relays.
  EXPECT_FALSE(qv_parse_tcp_sdp_ans(qv_bytes_in(buf, 15), back));
  // Without is_wk the online count carries no addresses: every address is a relay.
  buf[2] &= 0x7F;
  // 19 bytes leave 8 after the fixed part, which makes two relays. Had the three online servers
  // still counted, the message would have needed at least 23 bytes.
  ASSERT_TRUE(qv_parse_tcp_sdp_ans(qv_bytes_in(buf, 19), back));
  EXPECT_EQ(back.relay_total, 2);
}

TEST(QvWire, ServerAnswerBounds) {
  // Seven online servers announced: three are kept, the rest are still skipped over.
  std::vector<uint8_t> msg = {119, 0, 0, 1, 1 | 1 << 6, 7 | 1 << 4, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 7; ++i) msg.insert(msg.end(), {127, 0, 2, uint8_t(i)});
  msg.insert(msg.end(), {127, 0, 0, 9});  // LAN address
  for (int i = 0; i < 40; ++i) msg.insert(msg.end(), {127, 0, 3, uint8_t(i)});
  qv_sdp_ans ans{};
  ASSERT_TRUE(qv_parse_sdp_ans(msg, ans));
  // online_count keeps the announced seven although only three addresses are stored, so it must
  // not be used as the bound of the online array.
  EXPECT_EQ(ans.online_count, 7);
  EXPECT_EQ(ans.online[2][3], 2);
  EXPECT_EQ(ans.lan_ip[3], 9);
  EXPECT_EQ(ans.candidate_count, QV_MAX_RELAY_CANDIDATES);
  // The candidates start after the LAN address; only their entries have 3 as the third byte.
  EXPECT_EQ(ans.candidates[0][2], 3);
  // The same with the online list cut short.
  EXPECT_FALSE(qv_parse_sdp_ans(qv_bytes_in(msg.data(), 20), ans));

  // A state answer announcing addresses it does not carry.
  std::vector<uint8_t> state(20, 0);
  state[0] = 121;
  // The address count sits above the lowest bit of byte 3. Three addresses need 20 + 12 = 32 bytes
  // and the message has 20.
  state[3] = 3 << 1;
  qv_state_ans st{};
  EXPECT_FALSE(qv_parse_state_ans(state, st));
}

TEST(QvWire, RelayListAndRelayCheckLengths) {
  // payload counts the bytes after the kind byte. In the relay list an entry takes five: 4 bytes
  // hold none but are still accepted, 17 hold three with two left over, and 25 hold five, of which
  // three are kept.
  struct Case {
    size_t payload;
    bool ok;
    int kept;
  } lists[] = {{0, true, 0}, {4, true, 0}, {5, true, 1}, {17, true, 3}, {25, true, 3}};
  for (const Case& c : lists) {
    std::vector<uint8_t> msg(1 + c.payload, 1);
    msg[0] = 76;
    qv_srly_list_ans a{};
    EXPECT_EQ(qv_parse_srly_list_ans(msg, a), c.ok) << c.payload;
    EXPECT_EQ(a.count, c.kept) << c.payload;
  }
  // A check answer has six bytes ahead of its 4-byte addresses and must carry at least one. So 9
  // is refused, 10 and 13 give one and 14 gives two, while nine addresses in 42 bytes come back as
  // a count of one.
  Case checks[] = {{9, false, 0}, {10, true, 1}, {13, true, 1}, {14, true, 2}, {6 + 4 * 9, true, 1}};
  for (const Case& c : checks) {
    std::vector<uint8_t> msg(1 + c.payload, 1);
    msg[0] = 112;
    qv_srly_chk_ans a{};
    EXPECT_EQ(qv_parse_srly_chk_ans(msg, a), c.ok) << c.payload;
    EXPECT_EQ(a.son_count, c.kept) << c.payload;
  }
}

TEST(QvWire, RoundTripPeerMessages) {
  const qv_msg_key& key = testKey();
  qv_srly_chk chk{QV_VERSION, {'T', 'E', 'S', 'T'}, 3};
  roundTrip<qv_srly_chk>("112", chk, 18, qv_build_srly_chk, qv_parse_srly_chk);
  uint8_t buf[64];
  qv_build_srly_chk(buf, chk);
  // The round trip would not notice other bytes here, because they belong to no field. buf is not
  // initialised, so the builder has to write these zeros itself.
  EXPECT_EQ(hex(buf + 1, 8), "0000000000000000");

  qv_srly_chk_ans chkAns{20250101, 3, 79, 2, {{1, 0, 0, 0}, {127, 0, 0, 4}}};
  roundTrip<qv_srly_chk_ans>("112 answer", chkAns, 15, qv_build_srly_chk_ans, qv_parse_srly_chk_ans);
  qv_sport_ans sport{40001, 20250101};
  roundTrip<qv_sport_ans>("26 answer", sport, 8, qv_build_sport_ans, qv_parse_sport_ans);
  qv_lan_hello hello{testIdent(), 12345678, QV_VERSION, 555555555};
  roundTrip<qv_lan_hello>("18 hello", hello, 25, qv_build_lan_hello, qv_parse_lan_hello);
  qv_lan_answer lanAns{123456789, 12345678, 7, 20250719};
  roundTrip<qv_lan_answer>("17 answer", lanAns, 15, qv_build_lan_answer, qv_parse_lan_answer);
  qv_lan_echo echo{7, 123456789, 12345678, QV_VERSION, 555555555};
  roundTrip<qv_lan_echo>("17 echo", echo, 18, qv_build_lan_echo, qv_parse_lan_echo);
  qv_lan_confirm confirm{123456789, 12345678, 20250719};
  roundTrip<qv_lan_confirm>("18 confirmation", confirm, 13, qv_build_lan_confirm, qv_parse_lan_confirm);

  // Messages without a struct again; the variables are shared, and each check reads what the parse
  // just before it stored.
  qv_ident id{};
  uint32_t word = 0;
  uint32_t token = 0;
  uint8_t type = 0;
  uint8_t kind = 0;
  ASSERT_EQ(qv_build_sport_req(buf, key, testIdent(), QV_VERSION), 21u);
  ASSERT_TRUE(qv_parse_sport_req(qv_bytes_in(buf, 21), key, id, word));
  EXPECT_EQ(word, QV_VERSION);
  ASSERT_EQ(qv_build_fast_chk(buf, key, testIdent(), QV_VERSION, 2), 22u);
  ASSERT_TRUE(qv_parse_fast_chk(qv_bytes_in(buf, 22), key, id, word, type));
  EXPECT_EQ(type, 2);
  ASSERT_EQ(qv_build_fast_note(buf, 105, 2), 2u);
  ASSERT_TRUE(qv_parse_fast_note(qv_bytes_in(buf, 2), kind, type));
  EXPECT_EQ(kind, 105);
  ASSERT_EQ(qv_build_fast_ack(buf, key.k1, testIdent(), 1), 14u);
  ASSERT_TRUE(qv_parse_fast_ack(qv_bytes_in(buf, 14), key.k1, id, type));
  EXPECT_EQ(id.aid, 123456789u);
  ASSERT_EQ(qv_build_lan_hole(buf, key, testIdent(), 12345678, QV_VERSION), 25u);
  ASSERT_TRUE(qv_parse_lan_hole(qv_bytes_in(buf, 25), key, id, token, word));
  EXPECT_EQ(token, 12345678u);
  ASSERT_EQ(qv_build_lan_probe(buf, key, testIdent(), QV_VERSION), 21u);
  ASSERT_TRUE(qv_parse_lan_probe(qv_bytes_in(buf, 21), key, id, word));
  uint16_t port = 0;
  ASSERT_EQ(qv_build_lan_port(buf, 41000), 3u);
  ASSERT_TRUE(qv_parse_lan_port(qv_bytes_in(buf, 3), port));
  EXPECT_EQ(port, 41000);
  // Builder and parser both take the kind as an argument, so the 9-byte layout is not tied to one
  // kind; bytes built as 21 are refused where 4 is expected.
  uint32_t aid = 0;
  ASSERT_EQ(qv_build_aid_ver(buf, 21, 123456789, 20250719), 9u);
  ASSERT_TRUE(qv_parse_aid_ver(qv_bytes_in(buf, 9), 21, aid, word));
  EXPECT_FALSE(qv_parse_aid_ver(qv_bytes_in(buf, 9), 4, aid, word)) << "another kind";
  uint8_t side = 0;
  ASSERT_EQ(qv_build_tcp_login(buf, key, testIdent(), QV_APP_SIDE, QV_VERSION), 22u);
  ASSERT_TRUE(qv_parse_tcp_login(qv_bytes_in(buf, 22), key, id, side, word));
  EXPECT_EQ(side, QV_APP_SIDE);
  EXPECT_EQ(id.aid, 123456789u);
  // The login answer is a bare 4-byte number with no kind byte, so its length and a value other
  // than zero are all the parser can check.
  ASSERT_EQ(qv_build_u32(buf, 20250101), 4u);
  ASSERT_TRUE(qv_parse_login_answer(qv_bytes_in(buf, 4), word));
  EXPECT_FALSE(qv_parse_login_answer(qv_bytes_in(buf, 3), word));
  qv_build_u32(buf, 0);
  EXPECT_FALSE(qv_parse_login_answer(qv_bytes_in(buf, 4), word)) << "zero version";
  ASSERT_EQ(qv_build_stream_err(buf, 77777777), 6u);
  ASSERT_TRUE(qv_parse_stream_err(qv_bytes_in(buf, 6), token));
  EXPECT_EQ(token, 77777777u);
}

TEST(QvWire, LinkEnvelopes) {
  const uint8_t word[4] = {0, 5, 1, 0};
  const uint8_t body[3] = {0xAA, 0xBB, 0xCC};
  // Links 1 and 2 carry the message as it is, 3 and 4 put 0x39 in front and 5 puts 0x00. The inner
  // kind 13 is the 0d that follows.
  struct Case {
    uint8_t link;
    const char* bytes;
  } cases[] = {
      {1, "0d00050100aabbcc"},   {2, "0d00050100aabbcc"},   {3, "390d00050100aabbcc"},
      {4, "390d00050100aabbcc"}, {5, "000d00050100aabbcc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(built([&](qv_bytes_out o) { return qv_link_wrap(o, c.link, 13, word, body); }), c.bytes) << int(c.link);
    uint8_t buf[32];
    size_t n = qv_link_wrap(buf, c.link, 13, word, body);
    uint8_t inner = 0;
    qv_bytes_in rest;
    // The caller supplies the prefix that belongs to its link. With the prefix and the inner kind
    // taken off, the 4-byte word and the 3-byte body remain, 7 bytes on every link.
    ASSERT_TRUE(qv_link_unwrap(qv_bytes_in(buf, n), qv_link_envelope_byte(c.link), inner, rest));
    EXPECT_EQ(inner, 13);
    EXPECT_EQ(rest.size(), 7u);
  }
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_build_close_notice(o, 5); }), "000a");
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_build_close_notice(o, 2); }), "0a");
  qv_ident id = testIdent();
  // These are the 13 bytes of the masked header from HeaderGoldenVectors followed by 0a, the same
  // closing byte as in the plain notices.
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_build_close_notice_fast(o, testKey().k1, id); }),
            "09d41951faa76f7086544553540a");
  // The probe's counter goes high byte first, 0x1234 as 12 34, whereas the relay keep below writes
  // its number low byte first. The answer kind is one above the probe's: 0x3a = 58 is answered by
  // 59, and 1 by 2.
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_build_alive_probe(o, 3, 0x1234); }), "3a1234");
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_build_alive_probe(o, 5, 7); }), "010007");
  EXPECT_EQ(qv_alive_answer_kind(4), 59);
  EXPECT_EQ(qv_alive_answer_kind(5), 2);
  EXPECT_EQ(qv_alive_answer_kind(1), 12);
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_build_relay_keep(o, 0x01020304); }), "040004030201");
  // The length 7 covers the 4-byte word and the 3-byte body but not the two length bytes
  // themselves.
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_build_tcp_record(o, word, body); }), "070000050100aabbcc");
  EXPECT_EQ(built([&](qv_bytes_out o) { return qv_build_tcp_alive(o, true); }), "ffff");
}

TEST(QvWire, TcpRecordReader) {
  // The reader keeps a partial length or record between calls. Each feed moves the input past what
  // it consumed and returns after one item, so callers feed the same input again until it is
  // empty.
  qv_tcp_reader r{};
  qv_bytes_in rec;
  // A length split over two reads, one byte each.
  const uint8_t a[1] = {10};
  // The leading 0 is the high byte of the length, 10 in all; the ten bytes after it are the
  // record.
  const uint8_t b[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  qv_bytes_in in(a);
  EXPECT_EQ(qv_tcp_reader_feed(r, in, rec), QV_TCP_NEED_MORE);
  in = qv_bytes_in(b);
  ASSERT_EQ(qv_tcp_reader_feed(r, in, rec), QV_TCP_RECORD);
  EXPECT_EQ(rec.size(), 10u);
  EXPECT_EQ(rec[9], 10);
  EXPECT_TRUE(in.empty());

  // One read: a probe, a 10-byte record and the first byte of the next length.
  std::vector<uint8_t> packed = {0, 0, 10, 0};
  for (int i = 0; i < 10; ++i) packed.push_back(uint8_t(i));
  packed.push_back(0xB0);
  in = qv_bytes_in(packed);
  // A length of zero is a probe without a body. The input now stands at the record's length, and
  // the next two feeds carry on from there.
  EXPECT_EQ(qv_tcp_reader_feed(r, in, rec), QV_TCP_PROBE);
  ASSERT_EQ(qv_tcp_reader_feed(r, in, rec), QV_TCP_RECORD);
  EXPECT_EQ(rec.size(), 10u);
  EXPECT_EQ(qv_tcp_reader_feed(r, in, rec), QV_TCP_NEED_MORE);
  const uint8_t rest[1] = {0x04};  // 0x04B0 = 1200: a stream error
  in = qv_bytes_in(rest);
  EXPECT_EQ(qv_tcp_reader_feed(r, in, rec), QV_TCP_BAD_LENGTH);

  // 1199 bytes over three reads are handed over once.
  qv_tcp_reader big{};
  // 0x04AF = 1199, the longest record accepted, one below the length refused above.
  std::vector<uint8_t> stream = {0xAF, 0x04};
  stream.resize(2 + 1199, 0x5A);
  // The stream has 1201 bytes with its length, so the reads bring 500, 500 and 201 bytes.
  size_t cuts[] = {0, 500, 1000, stream.size()};
  int records = 0;
  for (int i = 0; i < 3; ++i) {
    in = qv_bytes_in(stream.data() + cuts[i], cuts[i + 1] - cuts[i]);
    // Ends only because every feed consumes something; a reader that returned without moving the
    // input would loop here forever.
    while (!in.empty())
      if (qv_tcp_reader_feed(big, in, rec) == QV_TCP_RECORD) ++records;
  }
  EXPECT_EQ(records, 1);
  EXPECT_EQ(rec.size(), 1199u);
  const uint8_t answer[2] = {0xFF, 0xFF};
  in = qv_bytes_in(answer);
  // The reader that just finished a record is ready for a new length. 0xFFFF is taken as the
  // probe's answer before the limit applies, although 65535 is far above 1199.
  EXPECT_EQ(qv_tcp_reader_feed(big, in, rec), QV_TCP_PROBE_ANSWER);

  uint8_t out[1300];
  std::vector<uint8_t> body(1200, 1);
  // The builder keeps the same limit as the reader. Without a word the body alone counts, so 1199
  // bytes and the length make 1201.
  EXPECT_EQ(qv_build_tcp_record(out, nullptr, body), 0u) << "1200 bytes never leave";
  EXPECT_EQ(qv_build_tcp_record(out, nullptr, qv_bytes_in(body.data(), 1199)), 1201u);
}

TEST(QvWire, BroadcastHello) {
  const qv_msg_key& key = testKey();
  // Exactly the size of the message, because the array is passed whole to the parser and its size
  // is the length the parser sees.
  uint8_t buf[17];
  ASSERT_EQ(qv_build_bcast_hello(buf, key, 555555555), 17u);
  uint32_t uid = 0;
  ASSERT_TRUE(qv_parse_bcast_hello(buf, key, uid));
  EXPECT_EQ(uid, 555555555u) << "another engine's uid is read as such; the engine compares it";
  qv_msg_key other = key;
  other.app = 1;
  EXPECT_FALSE(qv_parse_bcast_hello(buf, other, uid));
  buf[0] = 70;
  EXPECT_FALSE(qv_parse_bcast_hello(buf, key, uid));
  EXPECT_FALSE(qv_parse_bcast_hello(qv_bytes_in(buf, 16), key, uid));
}

// Each buffer is too short for its message: the seal needs 17 bytes, the TCP state request 20 and
// the LAN hello 25, while 19 is too little even for the short form of the connection request. A
// builder reports refusal by returning 0, so callers must check for it before sending.
TEST(QvWire, BuildersRefuseSmallBuffers) {
  const qv_msg_key& key = testKey();
  uint8_t buf[64];
  qv_sdp_req req{};
  EXPECT_EQ(qv_build_sdp_req(qv_bytes_out(buf, 19), key, req), 0u);
  EXPECT_EQ(qv_msg_seal(qv_bytes_out(buf, 16), key, testIdent(), 1), 0u);
  EXPECT_EQ(qv_build_tcp_state_req(qv_bytes_out(buf, 19), key, testIdent(), 0), 0u);
  qv_lan_hello hello{};
  EXPECT_EQ(qv_build_lan_hello(qv_bytes_out(buf, 24), hello), 0u);
}
