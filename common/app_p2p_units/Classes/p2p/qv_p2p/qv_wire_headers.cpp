// Header forms, the statistics record, link envelopes, alive messages, TCP records and the
// engine's broadcast hello.
#include "p2p/qv_p2p/qv_cipher.h"
#include "p2p/qv_p2p/qv_p2p.h"
#include "p2p/qv_p2p/qv_wire_internal.h"

using qv::ByteReader;
using qv::ByteWriter;
using namespace qv::wire;

namespace qv::wire {

// Ciphers the 16 bytes in place under the deployment's key and IV, so callers fill in the whole
// plain block first.
void sealBlock(const qv_msg_key& key, uint8_t block[16]) { qv_block_seal(key.k1, key.iv, block); }

// Deciphers a copy, leaving the received bytes as they were. The app number in the first four
// bytes is the check that the key fits; block is overwritten even when the result is false.
bool unsealBlock(const qv_msg_key& key, const uint8_t* in, uint8_t block[16]) {
  std::memcpy(block, in, 16);
  qv_block_unseal(key.k1, key.iv, block);
  return load_le32(block) == key.app;
}

// The plain layout is app number, aid, prefix, device number at offsets 0, 4, 8 and 12.
// qv_read_seal reads the fields back from these same offsets, so the two must change together.
void identBlock(const qv_msg_key& key, const qv_ident& id, uint8_t block[16]) {
  store_le32(block, key.app);
  store_le32(block + 4, id.aid);
  std::memcpy(block + 8, id.prefix, 4);
  store_le32(block + 12, id.devnum);
  sealBlock(key, block);
}

}  // namespace qv::wire

// ---- headers ---------------------------------------------------------------------------------

size_t qv_msg_seal(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t kind) {
  if (out.size() < QV_SEAL_LEN) return 0;
  out[0] = kind;
  identBlock(key, id, out.data() + 1);
  return QV_SEAL_LEN;
}

size_t qv_msg_open(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t kind) {
  if (out.size() < QV_OPEN_LEN) return 0;
  uint8_t block[16];
  // The clear fields go out as prefix, device number, aid, which is not the order inside the
  // block.
  identBlock(key, id, block);
  out[0] = kind;
  std::memcpy(out.data() + 1, id.prefix, 4);
  store_le32(out.data() + 5, id.devnum);
  store_le32(out.data() + 9, id.aid);
  std::memcpy(out.data() + 13, block, 8);  // the rest of the block is never sent
  return QV_OPEN_LEN;
}

// Covers only bytes 1 to 8, so msg must hold at least nine bytes. In a masked header those are the
// aid and device number; the kind byte and the prefix at 9 to 12 stay readable.
void qv_mask_bytes(uint8_t* msg, const uint8_t k1[16]) {
  for (int i = 1; i <= 8; ++i) msg[i] ^= k1[(i - 1) % 8];
}

size_t qv_msg_mask(qv_bytes_out out, const uint8_t k1[16], const qv_ident& id, uint8_t kind) {
  if (out.size() < QV_MASK_LEN) return 0;
  out[0] = kind;
  store_le32(out.data() + 1, id.aid);
  store_le32(out.data() + 5, id.devnum);
  std::memcpy(out.data() + 9, id.prefix, 4);
  qv_mask_bytes(out.data(), k1);
  return QV_MASK_LEN;
}

bool qv_read_seal(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id) {
  uint8_t block[16];
  if (msg.size() < QV_SEAL_LEN || !unsealBlock(key, msg.data() + 1, block)) return false;
  id.aid = load_le32(block + 4);
  std::memcpy(id.prefix, block + 8, 4);
  id.devnum = load_le32(block + 12);
  return true;
}

// Half a block cannot be deciphered, so the check runs forwards: the block is rebuilt from the
// clear fields and its first eight bytes are compared. id is filled in before that, so it has
// changed even when the result is false.
bool qv_read_open(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id) {
  if (msg.size() < QV_OPEN_LEN) return false;
  std::memcpy(id.prefix, msg.data() + 1, 4);
  id.devnum = load_le32(msg.data() + 5);
  id.aid = load_le32(msg.data() + 9);
  uint8_t block[16];
  identBlock(key, id, block);
  return std::memcmp(block, msg.data() + 13, 8) == 0;
}

bool qv_read_mask(qv_bytes_in msg, const uint8_t k1[16], qv_ident& id) {
  if (msg.size() < QV_MASK_LEN) return false;
  uint8_t head[QV_MASK_LEN];
  // Unmasking happens in a copy because msg is a read-only view.
  std::memcpy(head, msg.data(), QV_MASK_LEN);
  qv_mask_bytes(head, k1);
  id.aid = load_le32(head + 1);
  id.devnum = load_le32(head + 5);
  std::memcpy(id.prefix, head + 9, 4);
  return true;
}

// ---- statistics record -----------------------------------------------------------------------

size_t qv_build_stats(qv_bytes_out out, const qv_stats& s) {
  if (out.size() < QV_STATS_LEN) return 0;
  uint8_t* b = out.data();
  // Bytes 15 and 23 are not assigned below and get their zero from here.
  std::memset(b, 0, QV_STATS_LEN);
  for (int i = 0; i < 4; ++i) {
    const qv_relay_slot_stats& r = s.slot[i];
    b[2 * i] = uint8_t((r.gport & 15) | (r.cport & 15) << 4);
    // With talive 5, uport and tlogin set and the rest clear, this is 5 + 16 + 64 = 85.
    b[2 * i + 1] = uint8_t((r.talive & 15) | r.uport << 4 | r.tconn << 5 | r.tlogin << 6 | r.istconn << 7);
  }
  b[8] = uint8_t((s.gsdp & 15) | (s.wip & 15) << 4);
  // dsdp sits in bits 3 to 5 and the low three bits stay zero: dsdp 5 with rdev_started gives 40 +
  // 128 = 168, and the parser gets 168 >> 3 & 7 = 5 back.
  b[9] = uint8_t((s.dsdp & 7) << 3 | s.frc_ctcp << 6 | s.rdev_started << 7);
  b[10] = uint8_t(s.istsdp | (s.tsdpc & 7) << 1 | (s.tsdpl & 7) << 4 | s.rcv_dsip << 7);
  b[11] = uint8_t((s.gsip & 15) | (s.ntfy_cnl & 15) << 4);
  b[12] = uint8_t((s.relay_count & 15) | (s.rdev_selector & 3) << 4);
  b[13] = uint8_t(s.rcv_s7 & 7);
  b[14] = uint8_t((s.wout_sip & 7) | (s.aasvr & 7) << 3);
  store_le16(b + 16, s.atm);
  store_le16(b + 18, s.rtm);
  store_le16(b + 20, s.ptm);
  b[22] = uint8_t(s.detail);
  return QV_STATS_LEN;
}

bool qv_parse_stats(qv_bytes_in in, qv_stats& s) {
  if (in.size() < QV_STATS_LEN) return false;
  const uint8_t* b = in.data();
  s = qv_stats{};
  for (int i = 0; i < 4; ++i) {
    qv_relay_slot_stats& r = s.slot[i];
    r.gport = b[2 * i] & 15;
    r.cport = b[2 * i] >> 4;
    r.talive = b[2 * i + 1] & 15;
    // The & 1 matters for the bool fields: any non-zero value converts to true, so a higher flag
    // would otherwise set the lower ones too.
    r.uport = b[2 * i + 1] >> 4 & 1;
    r.tconn = b[2 * i + 1] >> 5 & 1;
    r.tlogin = b[2 * i + 1] >> 6 & 1;
    r.istconn = b[2 * i + 1] >> 7 & 1;
  }
  s.gsdp = b[8] & 15;
  s.wip = b[8] >> 4;
  s.dsdp = b[9] >> 3 & 7;
  s.frc_ctcp = b[9] >> 6 & 1;
  s.rdev_started = b[9] >> 7 & 1;
  s.istsdp = b[10] & 1;
  s.tsdpc = b[10] >> 1 & 7;
  s.tsdpl = b[10] >> 4 & 7;
  s.rcv_dsip = b[10] >> 7 & 1;
  s.gsip = b[11] & 15;
  s.ntfy_cnl = b[11] >> 4;
  s.relay_count = b[12] & 15;
  s.rdev_selector = b[12] >> 4 & 3;
  s.rcv_s7 = b[13] & 7;
  s.wout_sip = b[14] & 7;
  s.aasvr = b[14] >> 3 & 7;
  s.atm = load_le16(b + 16);
  s.rtm = load_le16(b + 18);
  s.ptm = load_le16(b + 20);
  // Restores the sign: a detail of -3 travels as 253.
  s.detail = static_cast<int8_t>(b[22]);
  return true;
}

// ---- links -----------------------------------------------------------------------------------

int qv_link_envelope_byte(uint8_t link_kind) {
  switch (link_kind) {
    case 3:
    case 4:
      return 57;
    case 5:
      return 0;
    default:
      return QV_NO_ENVELOPE;
  }
}

size_t qv_link_wrap(qv_bytes_out out, uint8_t link_kind, uint8_t inner_kind, const uint8_t* word4,
                    qv_bytes_in payload) {
  ByteWriter w(out);
  // The test is >= 0 because 0 is a real envelope byte, used by kind 5; testing for non-zero would
  // drop it.
  if (int env = qv_link_envelope_byte(link_kind); env >= 0) w.u8(uint8_t(env));
  w.u8(inner_kind);
  // A null word4 leaves the field out and nothing in the message marks that. qv_link_unwrap
  // returns the word, if sent, as the first four bytes of rest.
  if (word4) w.bytes(word4, 4);
  w.bytes(payload);
  return w.ok() ? w.size() : 0;
}

size_t qv_link_wrap_fast(qv_bytes_out out, const uint8_t k1[16], const qv_ident& id, uint8_t inner_kind,
                         const uint8_t* word4, qv_bytes_in payload) {
  if (!qv_msg_mask(out, k1, id, 9)) return 0;
  // A successful qv_msg_mask has proved that out holds at least 13 bytes, which keeps this subspan
  // in range. Everything from here on is written unmasked.
  ByteWriter w(out.subspan(QV_MASK_LEN));
  w.u8(inner_kind);
  if (word4) w.bytes(word4, 4);
  w.bytes(payload);
  return w.ok() ? QV_MASK_LEN + w.size() : 0;
}

bool qv_link_unwrap(qv_bytes_in msg, int envelope_byte, uint8_t& inner_kind, qv_bytes_in& rest) {
  size_t at = 0;
  if (envelope_byte >= 0) {
    if (msg.empty() || msg[0] != envelope_byte) return false;
    at = 1;
  }
  // An envelope with no inner kind is refused, but an empty rest is fine: [57][10] with envelope
  // 57 gives kind 10 and no further bytes. rest points into msg and lives only as long as that
  // buffer.
  if (msg.size() <= at) return false;
  inner_kind = msg[at];
  rest = msg.subspan(at + 1);
  return true;
}

namespace {
bool deviceRelay(uint8_t link_kind) { return link_kind == QV_LINK_DEVICE_RELAY || link_kind == QV_LINK_PLATFORM_RELAY; }
}  // namespace

// Probe and answer kinds pair up as 58/59, 1/2 and 11/12, so a change to the grouping here must be
// repeated in qv_alive_answer_kind. Link kinds not named fall to the last pair.
uint8_t qv_alive_probe_kind(uint8_t link_kind) {
  return deviceRelay(link_kind) ? 58 : link_kind == QV_LINK_UDP_RELAY ? 1 : QV_K_ALIVE;
}

uint8_t qv_alive_answer_kind(uint8_t link_kind) {
  return deviceRelay(link_kind) ? 59 : link_kind == QV_LINK_UDP_RELAY ? 2 : QV_K_ALIVE_ANSWER;
}

size_t qv_build_alive_probe(qv_bytes_out out, uint8_t link_kind, uint16_t base) {
  ByteWriter w(out);
  // The base is big-endian, unlike the other integers here: 0x1234 goes out as 12 34.
  w.u8(qv_alive_probe_kind(link_kind)).be16(base);
  return w.ok() ? w.size() : 0;
}

size_t qv_build_relay_keep(qv_bytes_out out, uint32_t token) {
  ByteWriter w(out);
  w.u8(4).u8(0).le32(token);
  return w.ok() ? w.size() : 0;
}

size_t qv_build_stream_err(qv_bytes_out out, uint32_t token) {
  ByteWriter w(out);
  w.u8(86).u8(0).le32(token);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_stream_err(qv_bytes_in msg, uint32_t& token) {
  if (!hasKind(msg, 86, 6) || msg[1] != 0) return false;
  token = load_le32(msg.data() + 2);
  return true;
}

size_t qv_build_close_notice(qv_bytes_out out, uint8_t link_kind) {
  // Gives [57][10] for link kinds 3 and 4, [0][10] for 5, and a bare [10] for the others.
  return qv_link_wrap(out, link_kind, 10, nullptr, {});
}

size_t qv_build_close_notice_fast(qv_bytes_out out, const uint8_t k1[16], const qv_ident& id) {
  return qv_link_wrap_fast(out, k1, id, 10, nullptr, {});
}

size_t qv_build_tcp_record(qv_bytes_out out, const uint8_t* word4, qv_bytes_in payload) {
  size_t len = payload.size() + (word4 ? 4 : 0);
  // An empty record would read as an alive probe, and the upper limit keeps lengths clear of the
  // 0xFFFF answer as well as within the reader's body buffer.
  if (len == 0 || len > QV_TCP_RECORD_MAX) return 0;
  ByteWriter w(out);
  w.le16(uint16_t(len));
  if (word4) w.bytes(word4, 4);
  w.bytes(payload);
  return w.ok() ? w.size() : 0;
}

size_t qv_build_tcp_alive(qv_bytes_out out, bool answer) {
  ByteWriter w(out);
  w.le16(answer ? 0xFFFF : 0);
  return w.ok() ? w.size() : 0;
}

// State carries over between calls, so in_body and len_have must be zero before the first one, and
// the caller repeats until QV_TCP_NEED_MORE. Feeding 03 00 41 42 asks for more; then 43 00 00
// yields the record 41 42 43 and leaves 00 00 in the input, which the next call reports as a
// probe.
qv_tcp_event qv_tcp_reader_feed(qv_tcp_reader& r, qv_bytes_in& in, qv_bytes_in& record) {
  while (!in.empty()) {
    if (!r.in_body) {
      r.len_bytes[r.len_have++] = in[0];
      in = in.subspan(1);
      // The two length bytes may arrive in separate reads, so they are gathered one at a time.
      if (r.len_have < 2) continue;
      r.len_have = 0;
      r.len = load_le16(r.len_bytes);
      if (r.len == 0) return QV_TCP_PROBE;
      // Must come before the size limit, which 0xFFFF would also exceed.
      if (r.len == 0xFFFF) return QV_TCP_PROBE_ANSWER;
      // The body is not skipped, so a further feed would read the bytes that follow as a new
      // length; record boundaries are lost from here.
      if (r.len > QV_TCP_RECORD_MAX) return QV_TCP_BAD_LENGTH;
      r.in_body = true;
      r.have = 0;
      continue;
    }
    // Never takes more than this record still lacks, which leaves the next record in the input
    // and, with len capped at 1199, keeps the copy inside body.
    size_t take = std::min<size_t>(in.size(), r.len - r.have);
    std::memcpy(r.body + r.have, in.data(), take);
    r.have = uint16_t(r.have + take);
    in = in.subspan(take);
    if (r.have == r.len) {
      r.in_body = false;
      // The span points into the reader's own buffer, so it must be used or copied before the next
      // feed overwrites it.
      record = qv_bytes_in(r.body, r.len);
      return QV_TCP_RECORD;
    }
  }
  return QV_TCP_NEED_MORE;
}

// ---- broadcast hello -------------------------------------------------------------------------

size_t qv_build_bcast_hello(qv_bytes_out out, const qv_msg_key& key, uint32_t uid) {
  if (out.size() < 17) return 0;
  uint8_t* b = out.data();
  // Supplies the kind byte 0 and the block's last eight zero bytes, and so has to precede the
  // sealing.
  std::memset(b, 0, 17);
  store_le32(b + 1, key.app);
  store_le32(b + 5, uid);
  sealBlock(key, b + 1);
  return 17;
}

bool qv_parse_bcast_hello(qv_bytes_in msg, const qv_msg_key& key, uint32_t& uid) {
  uint8_t block[16];
  if (!hasKind(msg, 0, 17) || !unsealBlock(key, msg.data() + 1, block)) return false;
  uid = load_le32(block + 4);
  return true;
}

size_t qv_build_small(qv_bytes_out out, uint8_t kind) {
  if (out.empty()) return 0;
  out[0] = kind;
  return 1;
}

size_t qv_build_small2(qv_bytes_out out, uint8_t kind, uint8_t value) {
  if (out.size() < 2) return 0;
  out[0] = kind;
  out[1] = value;
  return 2;
}

// Carries no kind byte, just the four little-endian bytes that qv_parse_login_answer expects.
size_t qv_build_u32(qv_bytes_out out, uint32_t value) {
  if (out.size() < 4) return 0;
  store_le32(out.data(), value);
  return 4;
}

bool qv_parse_login_answer(qv_bytes_in msg, uint32_t& version) {
  if (msg.size() != 4) return false;
  version = load_le32(msg.data());
  // version is written even when it is zero and the answer is refused.
  return version != 0;
}
