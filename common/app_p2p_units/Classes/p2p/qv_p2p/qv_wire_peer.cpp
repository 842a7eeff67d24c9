// Messages to relay servers, the fast server and the device on the LAN paths.
#include "p2p/qv_p2p/qv_wire_internal.h"

#include <algorithm>

using qv::ByteReader;
using qv::ByteWriter;
using namespace qv::wire;

namespace {

// A sealed header followed by one u32 and optionally one byte.
size_t sealedWith(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t kind, uint32_t word,
                  int byte = -1) {
  // The seal fills the first 17 bytes (QV_SEAL_LEN) and the word goes behind them in the clear,
  // which is why the reader can load it straight from that offset. A failed seal ends the build
  // with 0, the failure result of the builders here.
  if (!qv_msg_seal(out, key, id, kind)) return 0;
  ByteWriter w(out.subspan(QV_SEAL_LEN));
  w.le32(word);
  // The default of -1 means no extra byte, so the message is 21 bytes long; a value from 0 to 255
  // makes it 22.
  if (byte >= 0) w.u8(uint8_t(byte));
  return w.ok() ? QV_SEAL_LEN + w.size() : 0;
}

// Counterpart of sealedWith without the extra byte. The len argument is the whole message length,
// seal and word included.
bool readSealedWith(qv_bytes_in msg, const qv_msg_key& key, uint8_t kind, size_t len, qv_ident& id, uint32_t& word) {
  // hasKind treats len as a minimum, so the second test makes it exact. Both run before the seal
  // is read, so a message of the wrong shape is turned down without touching the key.
  if (!hasKind(msg, kind, len) || msg.size() != len || !qv_read_seal(msg, key, id)) return false;
  word = load_le32(msg.data() + QV_SEAL_LEN);
  return true;
}

}  // namespace

// ---- relay servers ---------------------------------------------------------------------------

size_t qv_build_srly_chk(qv_bytes_out out, const qv_srly_chk& m) {
  ByteWriter w(out);
  // The message is 18 bytes: kind, eight zeros, version at 9, prefix at 13 and index at 17. The
  // parser uses these fixed offsets, so a change here must be made there too.
  w.u8(112).zeros(8).le32(m.version).bytes(m.prefix, 4).u8(m.cand_idx);
  return w.ok() ? w.size() : 0;
}

// The result is cleared before the checks, so after a failure the caller sees default values and
// not those of an earlier message.
bool qv_parse_srly_chk(qv_bytes_in msg, qv_srly_chk& m) {
  m = qv_srly_chk{};
  if (!hasKind(msg, 112, 18) || msg.size() != 18) return false;
  m.version = load_le32(msg.data() + 9);
  copy4(m.prefix, msg.data() + 13);
  m.cand_idx = msg[17];
  return true;
}

// The answer shares kind 112 with the request but has another layout: seven fixed bytes, then four
// per son. No count is sent; the parser works it out from the length.
size_t qv_build_srly_chk_ans(qv_bytes_out out, const qv_srly_chk_ans& m) {
  ByteWriter w(out);
  w.u8(112).le32(m.rver).u8(m.cand_idx).u8(m.bfb);
  for (size_t i = 0; i < std::min<size_t>(m.son_count, QV_MAX_SONS); ++i) w.bytes(m.sons[i], 4);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_srly_chk_ans(qv_bytes_in msg, qv_srly_chk_ans& m) {
  m = qv_srly_chk_ans{};
  if (!hasKind(msg, 112, 11)) return false;  // payload of at least 10 bytes
  qv_bytes_in p = msg.subspan(1);
  m.rver = load_le32(p.data());
  m.cand_idx = p[4];
  m.bfb = p[5];
  // Six payload bytes come before the addresses, so 14 bytes of payload give (14 - 6) / 4 = 2
  // sons, and an incomplete address at the end is dropped. The remainder keeps the count within 0
  // to 7, so eight addresses would give 0.
  m.son_count = uint8_t(((p.size() - 6) / 4) % 8);
  for (size_t i = 0; i < m.son_count; ++i) copy4(m.sons[i], p.data() + 6 + 4 * i);
  return true;
}

size_t qv_build_sport_req(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint32_t version) {
  return sealedWith(out, key, id, 26, version);
}

// The expected 21 bytes are the 17 of the seal plus the version word.
bool qv_parse_sport_req(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint32_t& version) {
  return readSealedWith(msg, key, 26, 21, id, version);
}

size_t qv_build_sport_ans(qv_bytes_out out, const qv_sport_ans& m) {
  ByteWriter w(out);
  // The zero byte at offset 3 puts rver at offset 4, where the parser loads it; the parser does
  // not look at the zero itself.
  w.u8(26).le16(m.sport).u8(0).le32(m.rver);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_sport_ans(qv_bytes_in msg, qv_sport_ans& m) {
  if (!hasKind(msg, 26, 8)) return false;
  m.sport = load_le16(msg.data() + 1);
  m.rver = load_le32(msg.data() + 4);
  return true;
}

size_t qv_build_tcp_login(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t side, uint32_t version) {
  if (out.size() < 22) return 0;
  uint8_t* b = out.data();
  b[0] = 21;
  b[1] = side;
  // The 16 bytes from offset 2 to 17 are laid out in plain form first and then sealed in place, so
  // the four fields must be complete before sealBlock runs. Kind, side and version stay outside
  // the block.
  store_le32(b + 2, key.app);  // this block orders prefix and number before the aid
  std::memcpy(b + 6, id.prefix, 4);
  store_le32(b + 10, id.devnum);
  store_le32(b + 14, id.aid);
  sealBlock(key, b + 2);
  store_le32(b + 18, version);
  return 22;
}

bool qv_parse_tcp_login(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint8_t& side, uint32_t& version) {
  uint8_t block[16];
  // The length test has to come first: it makes the kind byte and the 16 sealed bytes readable.
  // The outputs are written after unsealing succeeds, so a rejected login leaves the caller's
  // variables alone.
  if (msg.size() != 22 || msg[0] != 21 || !unsealBlock(key, msg.data() + 2, block)) return false;
  side = msg[1];
  std::memcpy(id.prefix, block + 4, 4);
  id.devnum = load_le32(block + 8);
  id.aid = load_le32(block + 12);
  version = load_le32(msg.data() + 18);
  return true;
}

// ---- fast server -----------------------------------------------------------------------------

size_t qv_build_fast_chk(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint32_t version, uint8_t type) {
  // The type is an unsigned byte, so it cannot become the -1 that means "no byte" and the message
  // is 22 bytes long even for type 0.
  return sealedWith(out, key, id, 5, version, type);
}

bool qv_parse_fast_chk(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint32_t& version, uint8_t& type) {
  // The exact length matters because the LAN probe also uses kind 5 with a seal and a version, but
  // is 21 bytes long.
  if (msg.size() != 22 || !hasKind(msg, 5, 22) || !qv_read_seal(msg, key, id)) return false;
  version = load_le32(msg.data() + QV_SEAL_LEN);
  type = msg[21];
  return true;
}

size_t qv_build_fast_note(qv_bytes_out out, uint8_t kind, uint8_t type) {
  // Just the two low bits of the type are sent, so 6 goes out as 2. The parser applies the same
  // mask and ignores the other bits.
  return qv_build_small2(out, kind, uint8_t(type & 3));
}

bool qv_parse_fast_note(qv_bytes_in msg, uint8_t& kind, uint8_t& type) {
  if (msg.size() < 2 || (msg[0] != 103 && msg[0] != 104 && msg[0] != 105 && msg[0] != 106)) return false;
  kind = msg[0];
  type = msg[1] & 3;
  return true;
}

size_t qv_build_fast_ack(qv_bytes_out out, const uint8_t k1[16], const qv_ident& id, uint8_t type) {
  // This header is masked with k1, not sealed with the message key, and is shorter: the type
  // follows at offset 13. The room for all 14 bytes is checked before anything is written.
  if (out.size() < 14 || !qv_msg_mask(out, k1, id, 6)) return 0;
  out[13] = type;
  return 14;
}

bool qv_parse_fast_ack(qv_bytes_in msg, const uint8_t k1[16], qv_ident& id, uint8_t& type) {
  if (!hasKind(msg, 6, 14) || !qv_read_mask(msg, k1, id)) return false;
  type = msg[13];
  return true;
}

// ---- LAN paths -------------------------------------------------------------------------------

size_t qv_build_lan_hole(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint32_t token,
                         uint32_t version) {
  // With 17 bytes of seal, the token lands at offset 17 and the version at 21, 25 bytes in total,
  // which the parser demands exactly.
  if (!qv_msg_seal(out, key, id, 2)) return 0;
  ByteWriter w(out.subspan(QV_SEAL_LEN));
  w.le32(token).le32(version);
  return w.ok() ? QV_SEAL_LEN + w.size() : 0;
}

bool qv_parse_lan_hole(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint32_t& token, uint32_t& version) {
  if (msg.size() != 25 || !hasKind(msg, 2, 25) || !qv_read_seal(msg, key, id)) return false;
  token = load_le32(msg.data() + 17);
  version = load_le32(msg.data() + 21);
  return true;
}

// One plain nine-byte layout serves several kinds; the caller picks the kind here and must pass
// the same one to the parser.
size_t qv_build_aid_ver(qv_bytes_out out, uint8_t kind, uint32_t aid, uint32_t d_ver) {
  ByteWriter w(out);
  w.u8(kind).le32(aid).le32(d_ver);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_aid_ver(qv_bytes_in msg, uint8_t kind, uint32_t& aid, uint32_t& d_ver) {
  if (!hasKind(msg, kind, 9)) return false;
  aid = load_le32(msg.data() + 1);
  d_ver = load_le32(msg.data() + 5);
  return true;
}

size_t qv_build_lan_probe(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint32_t version) {
  return sealedWith(out, key, id, 5, version);
}

// Asking for exactly 21 bytes keeps out the fast server check, which has the same kind and one
// byte more.
bool qv_parse_lan_probe(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint32_t& version) {
  return readSealedWith(msg, key, 5, 21, id, version);
}

size_t qv_build_lan_port(qv_bytes_out out, uint16_t port) {
  ByteWriter w(out);
  w.u8(5).le16(port);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_lan_port(qv_bytes_in msg, uint16_t& port) {
  if (!hasKind(msg, 5, 3)) return false;
  port = load_le16(msg.data() + 1);
  return true;
}

size_t qv_build_lan_hello(qv_bytes_out out, const qv_lan_hello& m) {
  ByteWriter w(out);
  // The identity travels in the clear here, prefix first and aid last. One kind byte and six
  // four-byte fields make 25 bytes, a length the parsers rely on to tell this message from the
  // confirmation.
  w.u8(18).bytes(m.id.prefix, 4).le32(m.id.devnum).le32(m.id.aid).le32(m.token).le32(m.version).le32(m.uid);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_lan_hello(qv_bytes_in msg, qv_lan_hello& m) {
  m = qv_lan_hello{};
  // Kind 18 is shared with the confirmation, which is built with 13 bytes, so the length decides.
  // It also leaves exactly the 24 bytes that the reads below consume.
  if (msg.size() != 25 || msg[0] != 18) return false;
  ByteReader r(msg.subspan(1));
  r.bytes(m.id.prefix, 4);
  m.id.devnum = r.le32();
  m.id.aid = r.le32();
  m.token = r.le32();
  m.version = r.le32();
  m.uid = r.le32();
  return r.ok();
}

size_t qv_build_lan_answer(qv_bytes_out out, const qv_lan_answer& m) {
  ByteWriter w(out);
  // The zero after v is a filler at offset 10, which puts d_ver at 11; the parser skips it.
  w.u8(17).le32(m.aid).le32(m.token).u8(m.v).u8(0).le32(m.d_ver);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_lan_answer(qv_bytes_in msg, qv_lan_answer& m) {
  m = qv_lan_answer{};
  if (!hasKind(msg, 17, 15)) return false;
  m.aid = load_le32(msg.data() + 1);
  m.token = load_le32(msg.data() + 5);
  m.v = msg[9];
  m.d_ver = load_le32(msg.data() + 11);
  return true;
}

size_t qv_build_lan_echo(qv_bytes_out out, const qv_lan_echo& m) {
  ByteWriter w(out);
  w.u8(17).u8(m.v).le32(m.aid).le32(m.token).le32(m.version).le32(m.uid);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_lan_echo(qv_bytes_in msg, qv_lan_echo& m) {
  m = qv_lan_echo{};
  // The echo shares kind 17 with the answer, but v comes before the aid and the length must be
  // exactly 18, so a 15-byte answer is not read with the wrong offsets.
  if (msg.size() != 18 || msg[0] != 17) return false;
  m.v = msg[1];
  m.aid = load_le32(msg.data() + 2);
  m.token = load_le32(msg.data() + 6);
  m.version = load_le32(msg.data() + 10);
  m.uid = load_le32(msg.data() + 14);
  return true;
}

size_t qv_build_lan_confirm(qv_bytes_out out, const qv_lan_confirm& m) {
  ByteWriter w(out);
  w.u8(18).le32(m.aid).le32(m.token).le32(m.d_ver);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_lan_confirm(qv_bytes_in msg, qv_lan_confirm& m) {
  m = qv_lan_confirm{};
  if (!hasKind(msg, 18, 13) || msg.size() == 25) return false;  // 25 bytes is the app's hello
  m.aid = load_le32(msg.data() + 1);
  m.token = load_le32(msg.data() + 5);
  m.d_ver = load_le32(msg.data() + 9);
  return true;
}
