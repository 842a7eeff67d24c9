#pragma once
// The own engine's wire codec: every message the engine sends or accepts, as pure builders and
// parsers over byte spans (no sockets, no engine state). The simulators of the counterparts
// (rendezvous server, relay, camera) use the same functions.
//
// Conventions: integers are little-endian unless named BE; IPv4 addresses are four bytes in
// address order. Builders write a whole message into `out` and return its size, 0 when it does
// not fit. Parsers take the whole message, kind byte included, check kind and bounds and return
// false for anything malformed; counts read from the wire are capped by the limits below.

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint32_t QV_VERSION = 20261103;

enum : uint16_t {
  QV_PORT_SERVER = 65200,  // rendezvous servers (UDP)
  QV_PORT_RELAY = 65000,   // relay servers (UDP)
  QV_PORT_FAST = 65521,    // fast server (UDP)
  QV_PORT_LAN_A = 65530,   // LAN broadcasts and listener probes
  QV_PORT_LAN_B = 65531,
  QV_PORT_BCAST_FIRST = 65529,  // the engine's broadcast socket, first choices
  QV_PORT_BCAST_SECOND = 65532,
  QV_PORT_TCP_RELAY = 65526,
  QV_PORT_TCP_SERVER = 65527,
  QV_PORT_LAN_TCP = 65528,
};

// Message kinds: the first byte of a datagram on a session socket (some numbers serve a second
// role in the other direction, noted beside them).
enum : uint8_t {
  QV_K_LAN_HELLO = 0,  // broadcast socket: learn the own LAN address
  QV_K_LAN_HOLE_BCAST = 2,
  QV_K_LAN_TCP_INVITE = 4,
  QV_K_LAN_LISTENER_PORT = 5,  // accepted; sent as the LAN-listener probe and the fast check
  QV_K_FAST_ANSWER = 6,
  QV_K_RELAY_PORT_PROBE = 7,
  QV_K_RELAY_PORT_ACK = 8,
  QV_K_FAST_ENVELOPE = 9,  // also the session report over TCP
  QV_K_CLOSE = 10,
  QV_K_ALIVE = 11,
  QV_K_ALIVE_ANSWER = 12,
  QV_K_TRANSPORT = 13,
  QV_K_HOLE_BYTE = 15,
  QV_K_HOLE_SUCCESS = 16,
  QV_K_LAN_LISTENER_ANSWER = 17,
  QV_K_LAN_LISTENER_CONFIRM = 18,  // sent as the LAN listener hello
  QV_K_LIB_HOLE = 19,
  QV_K_CHANNEL_CHOICE = 20,
  QV_K_LAN_HOLE_ANSWER = 21,  // sent over TCP as the relay login
  QV_K_RELAY_PORT = 26,
  QV_K_DEV_ASKS = 37,  // sent over TCP as the connection-data request
  QV_K_SERVER_RELAYS = 41,
  QV_K_REPORT = 44,
  QV_K_RELAY_DEVICE = 46,
  QV_K_RELAY_CHANNEL_CONFIRM = 50,
  QV_K_RELAY_HOLE = 51,
  QV_K_RELAY_PORT_CHECK = 72,
  QV_K_REPORT_SHORT = 74,
  QV_K_RELAY_LINK = 75,
  QV_K_RELAY_LIST = 76,
  QV_K_RELAY_LIST_MORE = 77,
  QV_K_STREAM_ERROR = 86,
  QV_K_FAST_CHECK_A = 103,
  QV_K_FAST_SUCCESS_A = 104,
  QV_K_FAST_CHECK_B = 105,
  QV_K_FAST_SUCCESS_B = 106,
  QV_K_RELAY_CHECK = 112,
  QV_K_CONNECTION_DATA = 119,
  QV_K_STATE = 121,
  QV_K_ONLINE_NOTICE = 124,
};

inline constexpr size_t QV_SEAL_LEN = 17;
inline constexpr size_t QV_OPEN_LEN = 21;
inline constexpr size_t QV_MASK_LEN = 13;
inline constexpr size_t QV_MAX_ONLINE = 3;             // online-server slots kept from an answer
inline constexpr size_t QV_MAX_RELAY_CANDIDATES = 16;  // relay candidates kept from an answer
inline constexpr size_t QV_MAX_RELAYS = 3;             // chosen relay servers
inline constexpr size_t QV_MAX_SONS = 7;
inline constexpr size_t QV_TCP_RECORD_MAX = 1199;  // largest TCP record body
inline constexpr uint8_t QV_APP_SIDE = 11;         // side byte of the TCP relay login

using qv_bytes_out = std::span<uint8_t>;
using qv_bytes_in = std::span<const uint8_t>;

// Message key and IV of a deployment, and its app number (see qv_cipher.h).
struct qv_msg_key {
  uint8_t k1[16];
  uint8_t iv[16];
  uint32_t app;
};

// Who a message is about: device prefix, device number and the session's attempt id.
struct qv_ident {
  uint8_t prefix[4];
  uint32_t devnum;
  uint32_t aid;
};

// ---- headers ---------------------------------------------------------------------------------
size_t qv_msg_seal(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t kind);
size_t qv_msg_open(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t kind);
size_t qv_msg_mask(qv_bytes_out out, const uint8_t k1[16], const qv_ident& id, uint8_t kind);
// Readers: the sealed block must decipher to this key's app number; the open header's eight
// block bytes must match its clear fields.
bool qv_read_seal(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id);
bool qv_read_open(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id);
bool qv_read_mask(qv_bytes_in msg, const uint8_t k1[16], qv_ident& id);
// XORs bytes 1..8 with the first 8 bytes of the message key (its own inverse).
void qv_mask_bytes(uint8_t* msg, const uint8_t k1[16]);

// ---- statistics record of the session report (24 bytes) -------------------------------------
struct qv_relay_slot_stats {
  uint8_t gport, cport, talive;  // 4 bits each
  bool uport, tconn, tlogin, istconn;
};
struct qv_stats {
  qv_relay_slot_stats slot[4];
  uint8_t gsdp, wip;  // 4 bits each
  uint8_t dsdp;       // 3 bits
  bool frc_ctcp, rdev_started, istsdp;
  uint8_t tsdpc, tsdpl;  // 3 bits each
  bool rcv_dsip;
  uint8_t gsip, ntfy_cnl;           // 4 bits each
  uint8_t relay_count;              // 4 bits
  uint8_t rdev_selector;            // 2 bits
  uint8_t rcv_s7, wout_sip, aasvr;  // 3 bits each
  uint16_t atm, rtm, ptm;
  int8_t detail;
};
inline constexpr size_t QV_STATS_LEN = 24;
size_t qv_build_stats(qv_bytes_out out, const qv_stats& s);
bool qv_parse_stats(qv_bytes_in in, qv_stats& s);  // exactly the 24 bytes

// ---- rendezvous servers, UDP -----------------------------------------------------------------
// 119 connection-data request: 20 (short), 32, or 38 bytes (own LAN address) plus extra data.
struct qv_sdp_req {
  qv_ident id;
  uint8_t svr_idx, cmode;
  uint8_t sock_idx;  // flags bit 0
  bool background;   // bit 1
  bool has_lan;      // bit 2: bytes 32..37 present
  bool relay_known;  // bit 3
  bool dev_asked;    // bit 4
  bool short_form;   // ends after byte 19
  uint32_t version, token, uid;
  uint8_t lan_ip[4];
  uint16_t lan_port;
  qv_bytes_in extra;
};
size_t qv_build_sdp_req(qv_bytes_out out, const qv_msg_key& key, const qv_sdp_req& m);
bool qv_parse_sdp_req(qv_bytes_in msg, const qv_msg_key& key, qv_sdp_req& m);

// 119 answer from a server.
struct qv_sdp_ans {
  uint8_t hand, fast, svr_idx;
  uint8_t status;     // 3 bits: 0 not here, 1 online, 2 not here (no mark), 4 address, 5 limit
  uint8_t addr_slot;  // 2 bits (status 4)
  uint8_t dev_sock;   // 1 bit (status 4)
  bool a_wk, is_low;
  uint8_t online_count;  // as sent (3 bits); at most QV_MAX_ONLINE are kept
  bool is_tcp_conn, has_lan, dev_has_relay, one_cnl;
  bool has_versions;      // bytes 5..12 present
  uint32_t p_ver, d_ver;  // status other than 4
  uint16_t dev_port;      // status 4
  uint8_t dev_ip[4];      // status 4
  uint8_t online[QV_MAX_ONLINE][4];
  uint8_t lan_ip[4];
  uint8_t candidate_count;  // status 1, capped at QV_MAX_RELAY_CANDIDATES
  uint8_t candidates[QV_MAX_RELAY_CANDIDATES][4];
};
size_t qv_build_sdp_ans(qv_bytes_out out, const qv_sdp_ans& m);
bool qv_parse_sdp_ans(qv_bytes_in msg, qv_sdp_ans& m);

// 46 relay-device connection-data request (22 bytes) and its answer.
struct qv_rdev_req {
  qv_ident id;
  uint8_t cmode, svr_idx, sock_idx;
  bool background;
};
size_t qv_build_rdev_req(qv_bytes_out out, const qv_msg_key& key, const qv_rdev_req& m);
bool qv_parse_rdev_req(qv_bytes_in msg, const qv_msg_key& key, qv_rdev_req& m);
struct qv_rdev_ans {
  bool has_addr;
  uint8_t slot_bits;  // bits 0..2: mask bit (bits 0-1) + 3 * (bit 2)
  uint8_t mask_sel;   // 2 bits: which of the three relay-device masks
  uint8_t selector;   // 2 bits: relay-device selector, 0 = none
  uint16_t port;
  uint8_t ip[4];
};
inline int qv_rdev_mask_bit(const qv_rdev_ans& a) { return (a.slot_bits & 3) + 3 * ((a.slot_bits >> 2) & 1); }
size_t qv_build_rdev_ans(qv_bytes_out out, const qv_rdev_ans& m);
bool qv_parse_rdev_ans(qv_bytes_in msg, qv_rdev_ans& m);

// 76 relay server list request (the open header alone) and its 76/77 answer.
size_t qv_build_srly_list_req(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id);
struct qv_srly_list_ans {
  uint8_t kind;   // 76 or 77
  uint8_t total;  // entries sent (payload / 5)
  uint8_t count;  // entries kept, at most QV_MAX_RELAYS
  uint8_t ip[QV_MAX_RELAYS][4];
  uint8_t flag[QV_MAX_RELAYS];
};
size_t qv_build_srly_list_ans(qv_bytes_out out, const qv_srly_list_ans& m);
bool qv_parse_srly_list_ans(qv_bytes_in msg, qv_srly_list_ans& m);

// 41 relay servers for the device.
struct qv_ntfy_srlys {
  qv_ident id;
  bool has_son, tcp;
  uint8_t count;  // at most 7 (3 bits)
  uint8_t relays[7][4];
  qv_bytes_in extra;
};
size_t qv_build_ntfy_srlys(qv_bytes_out out, const qv_msg_key& key, const qv_ntfy_srlys& m);
bool qv_parse_ntfy_srlys(qv_bytes_in msg, const qv_msg_key& key, qv_ntfy_srlys& m);

// 124 online-server notice (18 bytes) and its answer (index byte).
size_t qv_build_online_ntfy(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t idx);
bool qv_parse_online_ntfy(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint8_t& idx);
size_t qv_build_online_ack(qv_bytes_out out, uint8_t idx);
bool qv_parse_online_ack(qv_bytes_in msg, uint8_t& idx);  // index 0..2

// 121 device-state query (18 bytes) and its answer.
size_t qv_build_state_qry(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t svr_idx);
bool qv_parse_state_qry(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint8_t& svr_idx);
struct qv_state_ans {
  uint8_t extra_value;  // payload byte 0
  uint8_t svr_idx;      // payload byte 1
  bool online;
  uint8_t addr_count;   // 0..3
  uint8_t state_value;  // 3 bits
  uint64_t offline_time, second_time;
  uint8_t addrs[3][4];
  qv_bytes_in extra;  // at most 255 bytes
};
size_t qv_build_state_ans(qv_bytes_out out, const qv_state_ans& m);
bool qv_parse_state_ans(qv_bytes_in msg, qv_state_ans& m);

// 44 session report (45 or 49 bytes) and 74 short report (26 bytes).
struct qv_report {
  qv_ident id;
  qv_stats stats;
  bool has_peer;  // 44: peer address present (status detail positive)
  uint8_t peer_ip[4];
};
size_t qv_build_report(qv_bytes_out out, const qv_msg_key& key, const qv_report& m);
bool qv_parse_report(qv_bytes_in msg, const qv_msg_key& key, qv_report& m);
struct qv_report_short {
  qv_ident id;
  int8_t detail;
  uint8_t peer_ip[4];
};
size_t qv_build_report_short(qv_bytes_out out, const qv_msg_key& key, const qv_report_short& m);
bool qv_parse_report_short(qv_bytes_in msg, const qv_msg_key& key, qv_report_short& m);

// 37 from a server: the device asks for the relay server list.
size_t qv_build_dev_asks(qv_bytes_out out, uint8_t svr_idx, bool one_cnl);
bool qv_parse_dev_asks(qv_bytes_in msg, uint8_t& svr_idx, bool& one_cnl);

// ---- rendezvous servers, TCP (port 65527) ----------------------------------------------------
struct qv_tcp_sdp_req {
  qv_ident id;
  uint8_t svr_idx, cmode;
  uint32_t version, token, uid;
  qv_bytes_in extra;
};
size_t qv_build_tcp_sdp_req(qv_bytes_out out, const qv_msg_key& key, const qv_tcp_sdp_req& m);
bool qv_parse_tcp_sdp_req(qv_bytes_in msg, const qv_msg_key& key, qv_tcp_sdp_req& m);

struct qv_tcp_sdp_ans {
  uint8_t svr_idx;
  uint8_t online_count;  // as sent (3 bits), addresses present only with is_wk
  uint8_t status;        // 3 bits: 0 offline, 1 online, 2 go TCP relay, 5 limit
  bool is_wk;
  uint32_t p_ver, d_ver;  // status 1
  uint8_t online[QV_MAX_ONLINE][4];
  uint8_t relay_total;  // relay addresses in the chunk, never negative
  uint8_t relay_count;  // at most QV_MAX_RELAYS kept
  uint8_t relays[QV_MAX_RELAYS][4];
};
size_t qv_build_tcp_sdp_ans(qv_bytes_out out, const qv_tcp_sdp_ans& m, std::span<const uint8_t[4]> relays);
bool qv_parse_tcp_sdp_ans(qv_bytes_in chunk, qv_tcp_sdp_ans& m);

struct qv_tcp_ntfy_srlys {
  qv_ident id;
  uint8_t count;
  uint8_t relays[QV_MAX_RELAYS][4];
  qv_bytes_in extra;
};
size_t qv_build_tcp_ntfy_srlys(qv_bytes_out out, const qv_tcp_ntfy_srlys& m);
bool qv_parse_tcp_ntfy_srlys(qv_bytes_in msg, qv_tcp_ntfy_srlys& m);

struct qv_tcp_report {
  qv_ident id;
  qv_stats stats;
  bool has_peer;
  uint8_t peer_ip[4];
};
size_t qv_build_tcp_report(qv_bytes_out out, const qv_tcp_report& m);
bool qv_parse_tcp_report(qv_bytes_in msg, qv_tcp_report& m);

// 39 device-state request (20 bytes) and its answer (at most 120 bytes).
size_t qv_build_tcp_state_req(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t svr_idx);
bool qv_parse_tcp_state_req(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint8_t& svr_idx);
struct qv_tcp_state_ans {
  uint8_t state, svr_idx;
  bool online;
  uint8_t addr_count;  // 0..3
  uint8_t status;      // 3 bits
  uint64_t offline_time, second_time;
  uint8_t addrs[3][4];
  qv_bytes_in extra;
};
inline constexpr size_t QV_TCP_STATE_ANS_MAX = 120;
size_t qv_build_tcp_state_ans(qv_bytes_out out, const qv_tcp_state_ans& m);
bool qv_parse_tcp_state_ans(qv_bytes_in chunk, qv_tcp_state_ans& m);

// ---- relay servers ---------------------------------------------------------------------------
struct qv_srly_chk {
  uint32_t version;
  uint8_t prefix[4];
  uint8_t cand_idx;
};
size_t qv_build_srly_chk(qv_bytes_out out, const qv_srly_chk& m);  // 18 bytes, 8 zero bytes at 1..8
bool qv_parse_srly_chk(qv_bytes_in msg, qv_srly_chk& m);
struct qv_srly_chk_ans {
  uint32_t rver;
  uint8_t cand_idx, bfb;
  uint8_t son_count;  // (payload - 6) / 4 modulo 8
  uint8_t sons[QV_MAX_SONS][4];
};
size_t qv_build_srly_chk_ans(qv_bytes_out out, const qv_srly_chk_ans& m);
bool qv_parse_srly_chk_ans(qv_bytes_in msg, qv_srly_chk_ans& m);  // false below 10 payload bytes

size_t qv_build_sport_req(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint32_t version);
bool qv_parse_sport_req(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint32_t& version);
struct qv_sport_ans {
  uint16_t sport;
  uint32_t rver;
};
size_t qv_build_sport_ans(qv_bytes_out out, const qv_sport_ans& m);
bool qv_parse_sport_ans(qv_bytes_in msg, qv_sport_ans& m);

// TCP relay login (22 bytes; block over app number, prefix, number, aid) and the 4-byte answer.
size_t qv_build_tcp_login(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint8_t side, uint32_t version);
bool qv_parse_tcp_login(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint8_t& side, uint32_t& version);
// Exactly 4 bytes with a non-zero value (TCP relay and LAN TCP logins alike).
bool qv_parse_login_answer(qv_bytes_in msg, uint32_t& version);
size_t qv_build_u32(qv_bytes_out out, uint32_t value);  // LAN TCP hello (10) and login answers

// ---- fast server -----------------------------------------------------------------------------
size_t qv_build_fast_chk(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint32_t version, uint8_t type);
bool qv_parse_fast_chk(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint32_t& version, uint8_t& type);
// 103/105 (check) and 104/106 (success): [kind][type in bits 0-1].
size_t qv_build_fast_note(qv_bytes_out out, uint8_t kind, uint8_t type);
bool qv_parse_fast_note(qv_bytes_in msg, uint8_t& kind, uint8_t& type);
size_t qv_build_fast_ack(qv_bytes_out out, const uint8_t k1[16], const qv_ident& id, uint8_t type);
bool qv_parse_fast_ack(qv_bytes_in msg, const uint8_t k1[16], qv_ident& id, uint8_t& type);

// ---- LAN paths -------------------------------------------------------------------------------
size_t qv_build_lan_hole(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint32_t token, uint32_t version);
bool qv_parse_lan_hole(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint32_t& token, uint32_t& version);
// 21 LAN hole answer and 4 LAN TCP invitation from the device: aid and d.ver.
size_t qv_build_aid_ver(qv_bytes_out out, uint8_t kind, uint32_t aid, uint32_t d_ver);
bool qv_parse_aid_ver(qv_bytes_in msg, uint8_t kind, uint32_t& aid, uint32_t& d_ver);

size_t qv_build_lan_probe(qv_bytes_out out, const qv_msg_key& key, const qv_ident& id, uint32_t version);
bool qv_parse_lan_probe(qv_bytes_in msg, const qv_msg_key& key, qv_ident& id, uint32_t& version);
size_t qv_build_lan_port(qv_bytes_out out, uint16_t port);  // 5 from the listener
bool qv_parse_lan_port(qv_bytes_in msg, uint16_t& port);

struct qv_lan_hello {
  qv_ident id;
  uint32_t token, version, uid;
};
size_t qv_build_lan_hello(qv_bytes_out out, const qv_lan_hello& m);  // 18, 25 bytes, in the clear
bool qv_parse_lan_hello(qv_bytes_in msg, qv_lan_hello& m);

struct qv_lan_answer {  // 17 from the listener
  uint32_t aid, token;
  uint8_t v;
  uint32_t d_ver;
};
size_t qv_build_lan_answer(qv_bytes_out out, const qv_lan_answer& m);
bool qv_parse_lan_answer(qv_bytes_in msg, qv_lan_answer& m);
struct qv_lan_echo {  // 17 back to the listener, 18 bytes
  uint8_t v;
  uint32_t aid, token, version, uid;
};
size_t qv_build_lan_echo(qv_bytes_out out, const qv_lan_echo& m);
bool qv_parse_lan_echo(qv_bytes_in msg, qv_lan_echo& m);
struct qv_lan_confirm {  // 18 from the listener
  uint32_t aid, token, d_ver;
};
size_t qv_build_lan_confirm(qv_bytes_out out, const qv_lan_confirm& m);
bool qv_parse_lan_confirm(qv_bytes_in msg, qv_lan_confirm& m);

// ---- links -----------------------------------------------------------------------------------
// Envelope byte of the app side for link kinds 3/4 (57) and 5 (0); links 1 and 2 have none
// (QV_NO_ENVELOPE).
inline constexpr int QV_NO_ENVELOPE = -1;
int qv_link_envelope_byte(uint8_t link_kind);
// One inner message in the envelope of a UDP link (kinds 1..5): [envelope][inner][word][payload].
size_t qv_link_wrap(qv_bytes_out out, uint8_t link_kind, uint8_t inner_kind, const uint8_t* word4, qv_bytes_in payload);
// The same over the fast link: masked header of kind 9, inner kind, word, payload.
size_t qv_link_wrap_fast(qv_bytes_out out, const uint8_t k1[16], const qv_ident& id, uint8_t inner_kind,
                         const uint8_t* word4, qv_bytes_in payload);
// Reverse of qv_link_wrap for a given envelope byte (-1 for none): inner kind and the rest.
bool qv_link_unwrap(qv_bytes_in msg, int envelope_byte, uint8_t& inner_kind, qv_bytes_in& rest);

// Alive probe [11|58|1][u16 BE base] and the answer kind to the peer's probe, by link kind.
size_t qv_build_alive_probe(qv_bytes_out out, uint8_t link_kind, uint16_t base);
uint8_t qv_alive_probe_kind(uint8_t link_kind);
uint8_t qv_alive_answer_kind(uint8_t link_kind);
// Relay keep (6 bytes) and the stream error notice 86.
size_t qv_build_relay_keep(qv_bytes_out out, uint32_t token);
size_t qv_build_stream_err(qv_bytes_out out, uint32_t token);
bool qv_parse_stream_err(qv_bytes_in msg, uint32_t& token);  // byte 1 must be 0
// Close notice: inner kind 10 in the link envelope, or behind the masked header on the fast link.
size_t qv_build_close_notice(qv_bytes_out out, uint8_t link_kind);
size_t qv_build_close_notice_fast(qv_bytes_out out, const uint8_t k1[16], const qv_ident& id);

// TCP records: [u16 LE length][body]. Length 0 is an alive probe, 0xFFFF its answer.
size_t qv_build_tcp_record(qv_bytes_out out, const uint8_t* word4, qv_bytes_in payload);
size_t qv_build_tcp_alive(qv_bytes_out out, bool answer);

// Incremental reader of a TCP record stream: feed bytes as they arrive, one event at a time.
struct qv_tcp_reader {
  bool in_body;
  uint8_t len_have;
  uint8_t len_bytes[2];
  uint16_t len;
  uint16_t have;
  uint8_t body[QV_TCP_RECORD_MAX];
};
enum qv_tcp_event { QV_TCP_NEED_MORE, QV_TCP_PROBE, QV_TCP_PROBE_ANSWER, QV_TCP_RECORD, QV_TCP_BAD_LENGTH };
// Consumes from `in` (advancing it) up to one event; a record's bytes are in `record`.
qv_tcp_event qv_tcp_reader_feed(qv_tcp_reader& r, qv_bytes_in& in, qv_bytes_in& record);

// ---- the engine's broadcast socket -----------------------------------------------------------
// LAN hello kind 0: one sealed block over app number, uid and eight zero bytes (17 bytes).
size_t qv_build_bcast_hello(qv_bytes_out out, const qv_msg_key& key, uint32_t uid);
// True when the block deciphers to this key's app number and kind 0; uid out.
bool qv_parse_bcast_hello(qv_bytes_in msg, const qv_msg_key& key, uint32_t& uid);

// Small one- and two-byte messages (hole bytes 15 and 55, probe 7, acknowledgement 8, channel
// choices [20, 2] and [54, kind], the relay hole answer [55, 0]).
size_t qv_build_small(qv_bytes_out out, uint8_t kind);
size_t qv_build_small2(qv_bytes_out out, uint8_t kind, uint8_t value);
