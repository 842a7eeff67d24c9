/*
 * Runs one input through the wire, stream, DNS, frame, init-string and configuration parsers in
 * turn and ignores their results, so a failure shows only as a crash, a hang or a sanitizer
 * report. The parsers share a fixed key, fixed key material and one private copy of the input.
 * Those that need the bytes split, writable or zero-terminated get them in that form near the end.
 */
#pragma once
// Hands one input to every parser of the engine's codec: the fuzz target and the robustness test
// share it. Parsers must never read or write out of bounds, whatever the bytes.
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "p2p/qv_p2p/qv_cipher.h"
#include "p2p/qv_p2p/qv_config.h"
#include "p2p/qv_p2p/qv_dns.h"
#include "p2p/qv_p2p/qv_wire.h"

inline void qv_fuzz_parse_all(const uint8_t* data, size_t size) {
  static const qv_msg_key key = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                 {'6', '0', '8', '6', '8', 'A', '1', '8', '7', '4', '0', '4', '4', '9', '6', 'F'},
                                 11877370};
  // Built once on the first call and kept for later ones. The memcpy lengths leave out the
  // terminating zero, since these fields are filled as plain bytes and k{} has zeroed the rest.
  static const qv_key_material km = [] {
    qv_key_material k{};
    std::memcpy(k.k0, "16D1AC1B1A542471", 16);
    std::memcpy(k.iv, "60868A187404496F", 16);
    std::memcpy(k.salt, "22AE3206", 8);
    std::memcpy(k.marker, "E9C49207", 8);
    std::memcpy(k.init_prefix, "KRKJ", 4);
    std::memcpy(k.init_tag, "PUZ", 3);
    std::memcpy(k.check_text, "C5U75", 5);
    std::memcpy(k.letters, "SFNMKVBPURROEEARWFX", 19);
    return k;
  }();
  // An exact-size copy, so that any read past the end is caught by the sanitizers.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  // memcpy must not be given a null pointer even for zero bytes, and data may be null for empty
  // input. The one-byte allocation still gives the view a valid pointer then.
  if (size) std::memcpy(copy.get(), data, size);
  qv_bytes_in in(copy.get(), size);
  qv_ident id{};
  uint8_t b8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0, v32 = 0;
  bool flag = false;

  qv_read_seal(in, key, id);
  qv_read_open(in, key, id);
  qv_read_mask(in, key.k1, id);
  {
    qv_stats m;
    qv_parse_stats(in, m);
  }
  {
    qv_sdp_req m;
    qv_parse_sdp_req(in, key, m);
  }
  {
    qv_sdp_ans m;
    qv_parse_sdp_ans(in, m);
  }
  {
    qv_rdev_req m;
    qv_parse_rdev_req(in, key, m);
  }
  {
    qv_rdev_ans m;
    qv_parse_rdev_ans(in, m);
  }
  {
    qv_srly_list_ans m;
    qv_parse_srly_list_ans(in, m);
  }
  {
    qv_ntfy_srlys m;
    qv_parse_ntfy_srlys(in, key, m);
  }
  qv_parse_online_ntfy(in, key, id, b8);
  qv_parse_online_ack(in, b8);
  qv_parse_state_qry(in, key, id, b8);
  {
    qv_state_ans m;
    qv_parse_state_ans(in, m);
  }
  {
    qv_report m;
    qv_parse_report(in, key, m);
  }
  {
    qv_report_short m;
    qv_parse_report_short(in, key, m);
  }
  qv_parse_dev_asks(in, b8, flag);
  {
    qv_tcp_sdp_req m;
    qv_parse_tcp_sdp_req(in, key, m);
  }
  {
    qv_tcp_sdp_ans m;
    qv_parse_tcp_sdp_ans(in, m);
  }
  {
    qv_tcp_ntfy_srlys m;
    qv_parse_tcp_ntfy_srlys(in, m);
  }
  {
    qv_tcp_report m;
    qv_parse_tcp_report(in, m);
  }
  qv_parse_tcp_state_req(in, key, id, b8);
  {
    qv_tcp_state_ans m;
    qv_parse_tcp_state_ans(in, m);
  }
  {
    qv_srly_chk m;
    qv_parse_srly_chk(in, m);
  }
  {
    qv_srly_chk_ans m;
    qv_parse_srly_chk_ans(in, m);
  }
  qv_parse_sport_req(in, key, id, u32);
  {
    qv_sport_ans m;
    qv_parse_sport_ans(in, m);
  }
  qv_parse_tcp_login(in, key, id, b8, u32);
  qv_parse_login_answer(in, u32);
  qv_parse_fast_chk(in, key, id, u32, b8);
  qv_parse_fast_note(in, b8, b8);
  qv_parse_fast_ack(in, key.k1, id, b8);
  qv_parse_lan_hole(in, key, id, u32, v32);
  qv_parse_aid_ver(in, 21, u32, v32);
  qv_parse_lan_probe(in, key, id, u32);
  qv_parse_lan_port(in, u16);
  {
    qv_lan_hello m;
    qv_parse_lan_hello(in, m);
  }
  {
    qv_lan_answer m;
    qv_parse_lan_answer(in, m);
  }
  {
    qv_lan_echo m;
    qv_parse_lan_echo(in, m);
  }
  {
    qv_lan_confirm m;
    qv_parse_lan_confirm(in, m);
  }
  qv_parse_stream_err(in, u32);
  qv_parse_bcast_hello(in, key, u32);
  for (int env : {-1, 0, 57}) {
    qv_bytes_in rest;
    qv_link_unwrap(in, env, b8, rest);
  }
  {
    // The stream reader, fed in pieces of every size from 1 to 7 bytes.
    auto reader = std::make_unique<qv_tcp_reader>();
    size_t at = 0;
    // Piece sizes cycle from 1 to 7, so record boundaries fall in many places. Twenty bytes go in
    // as 1, 2, 3, 4, 5 and 5, the last cut short by the end of the input.
    for (size_t step = 1; at < size; step = step % 7 + 1) {
      qv_bytes_in piece = in.subspan(at, std::min(step, size - at));
      at += piece.size();
      qv_bytes_in record;
      // One piece can finish a record and start another, so feed is called until the piece is used
      // up. After a bad length a fresh reader takes the rest of the piece.
      while (!piece.empty())
        if (qv_tcp_reader_feed(*reader, piece, record) == QV_TCP_BAD_LENGTH) *reader = qv_tcp_reader{};
    }
  }
  {
    auto reply = std::make_unique<qv_dns_reply>();
    qv_dns_parse_reply(in, *reply);
  }
  {
    // Opening takes a writable buffer, so it gets its own copy and the text parsers below still
    // see the input unchanged.
    std::vector<uint8_t> frame(copy.get(), copy.get() + size);
    const uint8_t* out = nullptr;
    size_t outLen = 0;
    qv_enc_frame_open(key.k1, key.iv, frame.data(), frame.size(), &out, &outLen);
  }
  {
    std::string_view text(reinterpret_cast<const char*>(copy.get()), size);
    auto fields = std::make_unique<qv_initstr>();
    qv_initstr_parse(km, text, *fields);
    // Few random inputs begin with the prefix held in km, so the text is also tried behind it.
    std::string prefixed = std::string("KRKJ") + std::string(text);
    qv_initstr_parse(km, prefixed, *fields);
    qv::EngineConfig cfg;
    std::string error;
    qv::parseConfig(text, cfg, error);
    // A string_view has no terminating zero, so the text is copied, cut to 40 characters; a zero
    // byte inside it ends the C string earlier still.
    std::string did(text.substr(0, std::min<size_t>(text.size(), 40)));
    qv_did_check(km, 11877370, did.c_str(), nullptr);
  }
}
