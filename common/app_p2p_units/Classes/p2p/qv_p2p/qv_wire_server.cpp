// Messages to and from the rendezvous servers: UDP on port 65200 and TCP on port 65527.
#include "p2p/qv_p2p/qv_wire_internal.h"

#include <algorithm>

using qv::ByteReader;
using qv::ByteWriter;
using namespace qv::wire;

namespace {

// Reads n IPv4 addresses, keeping at most `keep` of them.
template <size_t N>
void readAddrs(ByteReader& r, size_t n, uint8_t (&dst)[N][4], size_t keep) {
  // Addresses beyond the limit are still read, just not stored, so that the reader ends up at the
  // field behind the list. Stopping early would shift whatever follows. Running out of bytes is
  // not reported here; the callers test r.ok() afterwards.
  for (size_t i = 0; i < n; ++i) {
    uint8_t a[4];
    r.bytes(a, 4);
    if (i < keep && i < N) copy4(dst[i], a);
  }
}

// The part both state answers (UDP 121 and TCP) share: flags (online, the address count, a
// 3-bit value), the offline and second times, then up to three addresses.
template <class M>
void writeStateBody(ByteWriter& w, const M& m, uint8_t M::*value) {
  // The count has two bits in the flag byte, so more than three addresses cannot be announced.
  size_t n = std::min<size_t>(m.addr_count, 3);
  // Online with two addresses and a value of 5 gives 1 | 4 | 40 = 45; the reader gets back 45 & 1
  // = 1, 45 >> 1 & 3 = 2 and 45 >> 3 & 7 = 5.
  w.u8(uint8_t(m.online | n << 1 | (m.*value & 7) << 3));
  w.le64(m.offline_time).le64(m.second_time);
  for (size_t i = 0; i < n; ++i) w.bytes(m.addrs[i], 4);
}

// The member pointer names the field that takes the 3-bit value, since the two answer types call
// it differently. The caller must test r.ok() before it uses the result.
template <class M>
void readStateBody(ByteReader& r, M& m, uint8_t M::*value) {
  uint8_t f = r.u8();
  m.online = f & 1;
  m.addr_count = f >> 1 & 3;
  m.*value = f >> 3 & 7;
  m.offline_time = r.le64();
  m.second_time = r.le64();
  readAddrs(r, m.addr_count, m.addrs, 3);
}

// A sealed header followed by one byte.
size_t sealedByte(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t kind, uint8_t value) {
  // The room for the extra byte is tested before sealing, so a buffer that is too short gives 0
  // and the write behind the seal stays in range.
  if (out.size() < QV_SEAL_LEN + 1 || !qv_msg_seal(out, key, id, kind)) return 0;
  out[QV_SEAL_LEN] = value;
  return QV_SEAL_LEN + 1;
}

// Longer messages are accepted and the bytes after the value ignored.
bool readSealedByte(qv_bytes_in msg, const qv_msg_key& key, uint8_t kind, qv_ident& id, uint8_t& value) {
  if (!hasKind(msg, kind, QV_SEAL_LEN + 1) || !qv_read_seal(msg, key, id)) return false;
  value = msg[QV_SEAL_LEN];
  return true;
}

}  // namespace

// ---- 119 -------------------------------------------------------------------------------------

size_t qv_build_sdp_req(qv_bytes_out out, const qv_msg_key& key, const qv_sdp_req& m) {
  if (!qv_msg_seal(out, key, m.id, QV_K_CONNECTION_DATA)) return 0;
  ByteWriter w(out.subspan(QV_SEAL_LEN));
  // The short form has no place for a LAN address, so its flag is held back there; otherwise the
  // flag would announce bytes that are not sent.
  bool lan = m.has_lan && !m.short_form;
  w.u8(m.svr_idx).u8(m.cmode);
  // Socket 1 with a LAN address and dev_asked set gives 1 | 4 | 16 = 21. The short form ends after
  // this byte, at 17 + 3 = 20 bytes.
  w.u8(uint8_t((m.sock_idx & 1) | m.background << 1 | lan << 2 | m.relay_known << 3 | m.dev_asked << 4));
  if (!m.short_form) {
    w.le32(m.version).le32(m.token).le32(m.uid);
    if (lan) w.bytes(m.lan_ip, 4).le16(m.lan_port);
    w.bytes(m.extra);
  }
  return w.ok() ? QV_SEAL_LEN + w.size() : 0;
}

bool qv_parse_sdp_req(qv_bytes_in msg, const qv_msg_key& key, qv_sdp_req& m) {
  m = qv_sdp_req{};
  if (!hasKind(msg, QV_K_CONNECTION_DATA, 20) || !qv_read_seal(msg, key, m.id)) return false;
  ByteReader r(msg.subspan(QV_SEAL_LEN));
  m.svr_idx = r.u8();
  m.cmode = r.u8();
  uint8_t f = r.u8();
  m.sock_idx = f & 1;
  m.background = f >> 1 & 1;
  m.has_lan = f >> 2 & 1;
  m.relay_known = f >> 3 & 1;
  m.dev_asked = f >> 4 & 1;
  // A length of exactly 20 is what marks the short form; no flag says so. The LAN flag is cleared
  // because no address can follow.
  if (msg.size() == 20) {
    m.short_form = true;
    m.has_lan = false;
    return true;
  }
  m.version = r.le32();
  m.token = r.le32();
  m.uid = r.le32();
  if (m.has_lan) {
    r.bytes(m.lan_ip, 4);
    m.lan_port = r.le16();
  }
  // The fixed fields must be complete before the rest counts as extra: 32 bytes without a LAN
  // address, 38 with one.
  if (!r.ok()) return false;
  m.extra = r.rest();
  return true;
}

size_t qv_build_sdp_ans(qv_bytes_out out, const qv_sdp_ans& m) {
  ByteWriter w(out);
  // The count is cut to its three bits and then to the array size, and the same number goes into
  // the flags and drives the loop below, so the two agree.
  size_t online = std::min<size_t>(m.online_count & 7, QV_MAX_ONLINE);
  w.u8(QV_K_CONNECTION_DATA).u8(m.hand).u8(m.fast).u8(m.svr_idx);
  // Status 1, address slot 2 and socket 1 with the other flags off give 1 | 16 | 32 = 49.
  w.u8(uint8_t((m.status & 7) | (m.addr_slot & 3) << 3 | (m.dev_sock & 1) << 5 | m.a_wk << 6 | m.is_low << 7));
  w.u8(uint8_t(online | m.is_tcp_conn << 3 | m.has_lan << 4 | m.dev_has_relay << 5 | m.one_cnl << 6));
  // Without versions the answer stops after six bytes, though the flags may still mention
  // addresses. The parser recognises this form by its length.
  if (!m.has_versions) return w.ok() ? w.size() : 0;
  // Both branches write eight bytes, so the address lists begin at offset 14 whatever the status;
  // the two zeros fill up the shorter one.
  if (m.status == 4)
    w.le16(m.dev_port).bytes(m.dev_ip, 4).zeros(2);
  else
    w.le32(m.p_ver).le32(m.d_ver);
  for (size_t i = 0; i < online; ++i) w.bytes(m.online[i], 4);
  if (m.has_lan) w.bytes(m.lan_ip, 4);
  // The candidates have no count on the wire. They must stay last, because the parser takes what
  // is left of the message as their number.
  if ((m.status & 7) == 1)
    for (size_t i = 0; i < std::min<size_t>(m.candidate_count, QV_MAX_RELAY_CANDIDATES); ++i)
      w.bytes(m.candidates[i], 4);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_sdp_ans(qv_bytes_in msg, qv_sdp_ans& m) {
  m = qv_sdp_ans{};
  if (!hasKind(msg, QV_K_CONNECTION_DATA, 6)) return false;
  ByteReader r(msg.subspan(1));
  m.hand = r.u8();
  m.fast = r.u8();
  m.svr_idx = r.u8();
  uint8_t b3 = r.u8();
  uint8_t b4 = r.u8();
  m.status = b3 & 7;
  m.addr_slot = b3 >> 3 & 3;
  m.dev_sock = b3 >> 5 & 1;
  m.a_wk = b3 >> 6 & 1;
  m.is_low = b3 >> 7 & 1;
  m.online_count = b4 & 7;
  m.is_tcp_conn = b4 >> 3 & 1;
  m.has_lan = b4 >> 4 & 1;
  m.dev_has_relay = b4 >> 5 & 1;
  m.one_cnl = b4 >> 6 & 1;
  // The online count and LAN flag may be set already although no addresses came with them, so a
  // caller should look at has_versions before it uses those addresses.
  if (r.left() < 8) return true;  // a bare status answer
  m.has_versions = true;
  if (m.status == 4) {
    m.dev_port = r.le16();
    r.bytes(m.dev_ip, 4);
    r.skip(2);
  } else {
    m.p_ver = r.le32();
    m.d_ver = r.le32();
  }
  // The three-bit count can exceed QV_MAX_ONLINE; the surplus is skipped so that the LAN address
  // is read from the right place.
  readAddrs(r, m.online_count, m.online, QV_MAX_ONLINE);
  if (m.has_lan) r.bytes(m.lan_ip, 4);
  // The announced fields are checked before the candidates, which are optional: none at all is
  // still a valid answer.
  if (!r.ok()) return false;
  if (m.status == 1) {
    // Dividing the remaining bytes by four drops an incomplete address, so 14 bytes left give
    // three candidates if the limit allows that many.
    size_t n = std::min(r.left() / 4, QV_MAX_RELAY_CANDIDATES);
    for (size_t i = 0; i < n; ++i) r.bytes(m.candidates[i], 4);
    m.candidate_count = uint8_t(n);
  }
  return true;
}

// ---- 46 --------------------------------------------------------------------------------------

size_t qv_build_rdev_req(qv_bytes_out out, const qv_msg_key& key, const qv_rdev_req& m) {
  if (out.size() < 22 || !qv_msg_open(out, key, m.id, QV_K_RELAY_DEVICE)) return 0;
  // The open header takes 21 bytes and this byte completes the 22. Mode 5, server 2 and socket 1
  // in the foreground give 5 | 32 | 64 = 101.
  out[21] = uint8_t((m.cmode & 15) | (m.svr_idx & 3) << 4 | (m.sock_idx & 1) << 6 | m.background << 7);
  return 22;
}

bool qv_parse_rdev_req(qv_bytes_in msg, const qv_msg_key& key, qv_rdev_req& m) {
  m = qv_rdev_req{};
  if (!hasKind(msg, QV_K_RELAY_DEVICE, 22) || !qv_read_open(msg, key, m.id)) return false;
  uint8_t b = msg[21];
  m.cmode = b & 15;
  m.svr_idx = b >> 4 & 3;
  m.sock_idx = b >> 6 & 1;
  m.background = b >> 7 & 1;
  return true;
}

size_t qv_build_rdev_ans(qv_bytes_out out, const qv_rdev_ans& m) {
  ByteWriter w(out);
  // The answer is two bytes long, or eight when has_addr adds a port and an address. The selectors
  // are masked to two bits so that they cannot spill into their neighbours.
  w.u8(QV_K_RELAY_DEVICE)
      .u8(uint8_t((m.slot_bits & 7) | m.has_addr << 3 | (m.mask_sel & 3) << 4 | (m.selector & 3) << 6));
  if (m.has_addr) w.le16(m.port).bytes(m.ip, 4);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_rdev_ans(qv_bytes_in msg, qv_rdev_ans& m) {
  m = qv_rdev_ans{};
  if (!hasKind(msg, QV_K_RELAY_DEVICE, 2)) return false;
  uint8_t b = msg[1];
  m.slot_bits = b & 7;
  m.has_addr = b >> 3 & 1;
  m.mask_sel = b >> 4 & 3;
  m.selector = b >> 6 & 3;
  // Without an address the two bytes are a complete answer. With the flag set, eight bytes are
  // required, and a shorter message fails even though the flag fields are already filled in.
  if (!m.has_addr) return true;
  if (msg.size() < 8) return false;
  m.port = load_le16(msg.data() + 2);
  copy4(m.ip, msg.data() + 4);
  return true;
}

// ---- 76 / 77 ---------------------------------------------------------------------------------

size_t qv_build_srly_list_req(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id) {
  // The request is the open header and nothing more, so the result of qv_msg_open is passed on as
  // the message length.
  return qv_msg_open(out, key, id, QV_K_RELAY_LIST);
}

size_t qv_build_srly_list_ans(qv_bytes_out out, const qv_srly_list_ans& m) {
  ByteWriter w(out);
  w.u8(m.kind);
  // An entry is five bytes, four of address and one flag, with no count in front; the parser
  // divides the length by five.
  for (size_t i = 0; i < std::min<size_t>(m.count, QV_MAX_RELAYS); ++i) w.bytes(m.ip[i], 4).u8(m.flag[i]);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_srly_list_ans(qv_bytes_in msg, qv_srly_list_ans& m) {
  m = qv_srly_list_ans{};
  if (msg.empty() || (msg[0] != QV_K_RELAY_LIST && msg[0] != QV_K_RELAY_LIST_MORE)) return false;
  m.kind = msg[0];
  size_t total = (msg.size() - 1) / 5;
  // total tells how many entries the message held, capped at 255 to fit its byte, while count
  // tells how many were kept. A 26-byte message holds 25 / 5 = 5; a lone kind byte is a valid
  // empty list.
  m.total = uint8_t(std::min<size_t>(total, 255));
  m.count = uint8_t(std::min(total, QV_MAX_RELAYS));
  for (size_t i = 0; i < m.count; ++i) {
    copy4(m.ip[i], msg.data() + 1 + 5 * i);
    m.flag[i] = msg[1 + 5 * i + 4];
  }
  return true;
}

// ---- 41 --------------------------------------------------------------------------------------

size_t qv_build_ntfy_srlys(qv_bytes_out out, const qv_msg_key& key, const qv_ntfy_srlys& m) {
  if (!qv_msg_open(out, key, m.id, QV_K_SERVER_RELAYS)) return 0;
  // Seven is the most that the three count bits can express. A son flag and three relays without
  // tcp give 1 | 12 = 13.
  size_t n = std::min<size_t>(m.count, 7);
  ByteWriter w(out.subspan(QV_OPEN_LEN));
  w.u8(uint8_t(m.has_son | m.tcp << 1 | n << 2));
  for (size_t i = 0; i < n; ++i) w.bytes(m.relays[i], 4);
  w.bytes(m.extra);
  return w.ok() ? QV_OPEN_LEN + w.size() : 0;
}

bool qv_parse_ntfy_srlys(qv_bytes_in msg, const qv_msg_key& key, qv_ntfy_srlys& m) {
  m = qv_ntfy_srlys{};
  if (!hasKind(msg, QV_K_SERVER_RELAYS, 22) || !qv_read_open(msg, key, m.id)) return false;
  ByteReader r(msg.subspan(QV_OPEN_LEN));
  uint8_t b = r.u8();
  m.has_son = b & 1;
  m.tcp = b >> 1 & 1;
  m.count = b >> 2 & 7;
  readAddrs(r, m.count, m.relays, 7);
  // The announced relays must be there in full, or the extra data would start in the wrong place.
  if (!r.ok()) return false;
  m.extra = r.rest();
  return true;
}

// ---- 124 -------------------------------------------------------------------------------------

size_t qv_build_online_ntfy(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t idx) {
  return sealedByte(out, key, id, QV_K_ONLINE_NOTICE, idx);
}

bool qv_parse_online_ntfy(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint8_t& idx) {
  return readSealedByte(msg, key, QV_K_ONLINE_NOTICE, id, idx);
}

size_t qv_build_online_ack(qv_bytes_out out, uint8_t idx) { return qv_build_small2(out, QV_K_ONLINE_NOTICE, idx); }

bool qv_parse_online_ack(qv_bytes_in msg, uint8_t& idx) {
  // An acknowledgement is plain, not sealed, and an index above 2 is refused before it reaches the
  // caller.
  if (!hasKind(msg, QV_K_ONLINE_NOTICE, 2) || msg[1] > 2) return false;
  idx = msg[1];
  return true;
}

// ---- 121 -------------------------------------------------------------------------------------

size_t qv_build_state_qry(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t svr_idx) {
  return sealedByte(out, key, id, QV_K_STATE, svr_idx);
}

bool qv_parse_state_qry(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint8_t& svr_idx) {
  return readSealedByte(msg, key, QV_K_STATE, id, svr_idx);
}

size_t qv_build_state_ans(qv_bytes_out out, const qv_state_ans& m) {
  ByteWriter w(out);
  w.u8(QV_K_STATE).u8(m.extra_value).u8(m.svr_idx);
  writeStateBody(w, m, &qv_state_ans::state_value);
  // The extra data is cut to 255 bytes without an error, so a longer value is shortened on its way
  // out.
  w.bytes(m.extra.first(std::min<size_t>(m.extra.size(), 255)));
  return w.ok() ? w.size() : 0;
}

bool qv_parse_state_ans(qv_bytes_in msg, qv_state_ans& m) {
  m = qv_state_ans{};
  // Twenty bytes is the answer without addresses: kind, two single bytes, the flag byte and two
  // eight-byte times. Announced addresses are covered by the r.ok() test below.
  if (!hasKind(msg, QV_K_STATE, 20)) return false;
  ByteReader r(msg.subspan(1));
  m.extra_value = r.u8();
  m.svr_idx = r.u8();
  readStateBody(r, m, &qv_state_ans::state_value);
  if (!r.ok()) return false;
  m.extra = r.rest().first(std::min<size_t>(r.left(), 255));
  return true;
}

// ---- 44 / 74 ---------------------------------------------------------------------------------

size_t qv_build_report(qv_bytes_out out, const qv_msg_key& key, const qv_report& m) {
  if (!qv_msg_open(out, key, m.id, QV_K_REPORT)) return 0;
  size_t n = qv_build_stats(out.subspan(QV_OPEN_LEN), m.stats);
  // Zero from the statistics builder is passed on as failure; going on would put the peer address
  // where the statistics belong.
  if (!n) return 0;
  ByteWriter w(out.subspan(QV_OPEN_LEN + n));
  if (m.has_peer) w.bytes(m.peer_ip, 4);
  return w.ok() ? QV_OPEN_LEN + n + w.size() : 0;
}

bool qv_parse_report(qv_bytes_in msg, const qv_msg_key& key, qv_report& m) {
  m = qv_report{};
  // No flag announces the peer address, so the length has to: 21 bytes of header and 24 of
  // statistics make 45, and the address makes 49. Lengths in between are refused.
  if (!hasKind(msg, QV_K_REPORT, 45) || (msg.size() != 45 && msg.size() != 49) || !qv_read_open(msg, key, m.id))
    return false;
  qv_parse_stats(msg.subspan(QV_OPEN_LEN), m.stats);
  m.has_peer = msg.size() == 49;
  if (m.has_peer) copy4(m.peer_ip, msg.data() + 45);
  return true;
}

size_t qv_build_report_short(qv_bytes_out out, const qv_msg_key& key, const qv_report_short& m) {
  if (out.size() < 26 || !qv_msg_open(out, key, m.id, QV_K_REPORT_SHORT)) return 0;
  // The signed detail is sent as its byte value and cast back by the parser, so -20 travels as 236
  // and arrives as -20.
  out[21] = uint8_t(m.detail);
  copy4(out.data() + 22, m.peer_ip);
  return 26;
}

bool qv_parse_report_short(qv_bytes_in msg, const qv_msg_key& key, qv_report_short& m) {
  m = qv_report_short{};
  if (!hasKind(msg, QV_K_REPORT_SHORT, 26) || !qv_read_open(msg, key, m.id)) return false;
  m.detail = static_cast<int8_t>(msg[21]);
  copy4(m.peer_ip, msg.data() + 22);
  return true;
}

// ---- 37 from a server ------------------------------------------------------------------------

size_t qv_build_dev_asks(qv_bytes_out out, uint8_t svr_idx, bool one_cnl) {
  // The server index takes bits 0 and 1 and one_cnl bit 3, with bit 2 left at zero. Server 2 with
  // one_cnl set gives 2 | 8 = 10.
  return qv_build_small2(out, QV_K_DEV_ASKS, uint8_t((svr_idx & 3) | one_cnl << 3));
}

bool qv_parse_dev_asks(qv_bytes_in msg, uint8_t& svr_idx, bool& one_cnl) {
  if (!hasKind(msg, QV_K_DEV_ASKS, 2)) return false;
  svr_idx = msg[1] & 3;
  one_cnl = msg[1] >> 3 & 1;
  return true;
}

// ---- TCP -------------------------------------------------------------------------------------

size_t qv_build_tcp_sdp_req(qv_bytes_out out, const qv_msg_key& key, const qv_tcp_sdp_req& m) {
  // The 32 bytes are the seal (17), three single bytes and three words (12). The length sent in
  // front does not count its own two bytes.
  size_t len = m.extra.size() + 32;
  // The first test keeps the length from being cut when it is stored in 16 bits; the second makes
  // sure that seal and fields have room before writing starts.
  if (len > 0xFFFF || out.size() < 2 + len) return 0;
  store_le16(out.data(), uint16_t(len));
  qv_msg_seal(out.subspan(2), key, m.id, QV_K_DEV_ASKS);
  ByteWriter w(out.subspan(2 + QV_SEAL_LEN));
  // The zero stands where the UDP request has its flags; the parser skips it.
  w.u8(m.svr_idx).u8(m.cmode).u8(0).le32(m.version).le32(m.token).le32(m.uid).bytes(m.extra);
  return w.ok() ? 2 + QV_SEAL_LEN + w.size() : 0;
}

bool qv_parse_tcp_sdp_req(qv_bytes_in msg, const qv_msg_key& key, qv_tcp_sdp_req& m) {
  m = qv_tcp_sdp_req{};
  // The size is tested first so that size - 2 cannot wrap and the length and kind bytes can be
  // read. The length must match exactly, so the caller has to pass one whole message, prefix
  // included.
  if (msg.size() < 34 || load_le16(msg.data()) != msg.size() - 2 || msg[2] != QV_K_DEV_ASKS) return false;
  if (!qv_read_seal(msg.subspan(2), key, m.id)) return false;
  ByteReader r(msg.subspan(2 + QV_SEAL_LEN));
  m.svr_idx = r.u8();
  m.cmode = r.u8();
  r.skip(1);
  m.version = r.le32();
  m.token = r.le32();
  m.uid = r.le32();
  m.extra = r.rest();
  return r.ok();
}

size_t qv_build_tcp_sdp_ans(qv_bytes_out out, const qv_tcp_sdp_ans& m, std::span<const uint8_t[4]> relays) {
  ByteWriter w(out);
  // Online addresses are sent just when is_wk is set; otherwise the count in the header is 0 too,
  // so the relays follow the versions directly.
  size_t online = m.is_wk ? std::min<size_t>(m.online_count & 7, QV_MAX_ONLINE) : 0;
  // Server 2, three online addresses, status 1 and is_wk give 2 | 768 | 2048 | 32768 = 35586,
  // which the parser splits with the same shifts.
  w.u8(0).le16(uint16_t(m.svr_idx | online << 8 | (m.status & 7) << 11 | m.is_wk << 15));
  w.le32(m.p_ver).le32(m.d_ver);
  for (size_t i = 0; i < online; ++i) w.bytes(m.online[i], 4);
  for (const auto& a : relays) w.bytes(a, 4);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_tcp_sdp_ans(qv_bytes_in chunk, qv_tcp_sdp_ans& m) {
  m = qv_tcp_sdp_ans{};
  if (chunk.size() < 3) return false;
  uint16_t h = load_le16(chunk.data() + 1);
  m.svr_idx = uint8_t(h);
  m.online_count = h >> 8 & 7;
  m.status = h >> 11 & 7;
  m.is_wk = h >> 15 & 1;
  // Fewer than 11 bytes cannot hold both versions, so the header fields alone count as a valid
  // answer and the versions stay at their defaults.
  if (chunk.size() < 11) return true;
  ByteReader r(chunk.subspan(3));
  m.p_ver = r.le32();
  m.d_ver = r.le32();
  // Without is_wk the count from the header is kept in m but no addresses are read for it, so the
  // bytes behind the versions are taken as relays.
  size_t online = m.is_wk ? m.online_count : 0;
  readAddrs(r, online, m.online, QV_MAX_ONLINE);
  if (!r.ok()) return false;
  // Relay count = (chunk - 11 - 4n) / 4, never negative.
  size_t total = r.left() / 4;
  m.relay_total = uint8_t(std::min<size_t>(total, 255));
  m.relay_count = uint8_t(std::min(total, QV_MAX_RELAYS));
  for (size_t i = 0; i < m.relay_count; ++i) r.bytes(m.relays[i], 4);
  return true;
}

size_t qv_build_tcp_ntfy_srlys(qv_bytes_out out, const qv_tcp_ntfy_srlys& m) {
  size_t n = std::min<size_t>(m.count, QV_MAX_RELAYS);
  // The 14 bytes are kind, aid, prefix, number and count; the two bytes of the length itself come
  // on top, which gives the parser its minimum of 16.
  size_t len = 14 + 4 * n + m.extra.size();
  if (len > 0xFFFF) return 0;
  ByteWriter w(out);
  w.le16(uint16_t(len)).u8(38).le32(m.id.aid).bytes(m.id.prefix, 4).le32(m.id.devnum).u8(uint8_t(n));
  for (size_t i = 0; i < n; ++i) w.bytes(m.relays[i], 4);
  w.bytes(m.extra);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_tcp_ntfy_srlys(qv_bytes_in msg, qv_tcp_ntfy_srlys& m) {
  m = qv_tcp_ntfy_srlys{};
  if (msg.size() < 16 || load_le16(msg.data()) != msg.size() - 2 || msg[2] != 38) return false;
  ByteReader r(msg.subspan(3));
  m.id.aid = r.le32();
  r.bytes(m.id.prefix, 4);
  m.id.devnum = r.le32();
  size_t n = r.u8();
  m.count = uint8_t(std::min(n, QV_MAX_RELAYS));
  // The count byte may exceed QV_MAX_RELAYS. The whole list is read so that extra begins behind
  // the last relay, while m.count holds the number kept.
  readAddrs(r, n, m.relays, QV_MAX_RELAYS);
  if (!r.ok()) return false;
  m.extra = r.rest();
  return true;
}

size_t qv_build_tcp_report(qv_bytes_out out, const qv_tcp_report& m) {
  ByteWriter w(out);
  // Kind, 12 bytes of identity and 24 of statistics make 37, and a peer address makes 41. With the
  // length's own two bytes the messages are 39 and 43 bytes long, the two sizes the parser
  // accepts.
  w.le16(m.has_peer ? 41 : 37).u8(9).le32(m.id.aid).bytes(m.id.prefix, 4).le32(m.id.devnum);
  // The statistics are built in place inside the output; a null pointer means that there was no
  // room for them, so the step is skipped.
  uint8_t* stats = w.reserve(QV_STATS_LEN);
  if (stats) qv_build_stats(qv_bytes_out(stats, QV_STATS_LEN), m.stats);
  if (m.has_peer) w.bytes(m.peer_ip, 4);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_tcp_report(qv_bytes_in msg, qv_tcp_report& m) {
  m = qv_tcp_report{};
  // The size test must stay first, since it makes the fixed offsets below readable.
  if ((msg.size() != 39 && msg.size() != 43) || load_le16(msg.data()) != msg.size() - 2 || msg[2] != 9) return false;
  m.id.aid = load_le32(msg.data() + 3);
  copy4(m.id.prefix, msg.data() + 7);
  m.id.devnum = load_le32(msg.data() + 11);
  qv_parse_stats(msg.subspan(15), m.stats);
  m.has_peer = msg.size() == 43;
  if (m.has_peer) copy4(m.peer_ip, msg.data() + 39);
  return true;
}

size_t qv_build_tcp_state_req(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t svr_idx) {
  if (out.size() < 20) return 0;
  uint8_t* b = out.data();
  store_le16(b, 18);
  b[2] = 39;
  store_le32(b + 3, key.app);
  std::memcpy(b + 7, id.prefix, 4);
  store_le32(b + 11, id.devnum);
  // The last word of the block, where the TCP login carries the aid, is zero here. The block must
  // be complete before it is sealed in place; the server index stays outside it.
  store_le32(b + 15, 0);
  sealBlock(key, b + 3);
  b[19] = svr_idx;
  return 20;
}

bool qv_parse_tcp_state_req(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint8_t& svr_idx) {
  uint8_t block[16];
  if (msg.size() != 20 || load_le16(msg.data()) != 18 || msg[2] != 39 || !unsealBlock(key, msg.data() + 3, block))
    return false;
  // The block brings no aid, so the identity is cleared to keep an old one from surviving in the
  // caller's variable.
  id = qv_ident{};
  std::memcpy(id.prefix, block + 4, 4);
  id.devnum = load_le32(block + 8);
  svr_idx = msg[19];
  return true;
}

size_t qv_build_tcp_state_ans(qv_bytes_out out, const qv_tcp_state_ans& m) {
  size_t n = std::min<size_t>(m.addr_count, 3);
  // Unlike in the other TCP builders, this length includes the two-byte prefix, hence the - 2 when
  // it is written. Two addresses and no extra data give 29 bytes in total and 27 in the prefix.
  size_t len = 21 + 4 * n + m.extra.size();
  if (len > QV_TCP_STATE_ANS_MAX) return 0;
  ByteWriter w(out);
  w.le16(uint16_t(len - 2)).u8(m.state).u8(m.svr_idx);
  writeStateBody(w, m, &qv_tcp_state_ans::status);
  w.bytes(m.extra);
  return w.ok() ? w.size() : 0;
}

bool qv_parse_tcp_state_ans(qv_bytes_in chunk, qv_tcp_state_ans& m) {
  m = qv_tcp_state_ans{};
  // The smallest answer is 21 bytes, one with no addresses and no extra data. The prefix is
  // stepped over, not compared, so the size of the chunk decides where the extra data ends.
  if (chunk.size() < 21 || chunk.size() > QV_TCP_STATE_ANS_MAX) return false;
  ByteReader r(chunk.subspan(2));
  m.state = r.u8();
  m.svr_idx = r.u8();
  // The 3-bit value from the flags goes to status; state is the separate byte read above.
  readStateBody(r, m, &qv_tcp_state_ans::status);
  if (!r.ok()) return false;
  m.extra = r.rest();
  return true;
}
