#pragma once
// Session establishment: the fields a session needs while it finds a way to its device and while
// its link lives, and the routines the establishment, the receive dispatcher and the API share.
// The record is a member of qv_session (zero-filled with it).
#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "p2p/qv_p2p/qv_wire.h"

struct qv_session;
struct qv_svr_set;

inline constexpr uint32_t QV_LAN_ACK_MIN_DVER = 20250718;  // LAN answers count from the next version
inline constexpr int QV_MAX_WIP = 21;                      // device candidate addresses kept per punch
inline constexpr int QV_RELAY_CAND_MAX = 16;               // relay candidates kept from an answer

// Per-server flags (besides the sets of qv_session).
enum : uint8_t {
  QV_SF_ANSWERED = 1 << 0,      // answered the connection-data request
  QV_SF_NOT_HERE = 1 << 1,      // answered "not here"
  QV_SF_ONLINE = 1 << 2,        // the device is online there
  QV_SF_GAVE_ADDR = 1 << 3,     // gave a device address (its slot in svr_slot)
  QV_SF_OFFLINE_MARK = 1 << 4,  // answered status 0
};

struct qv_relay_cand {
  uint8_t ip[4];
  uint8_t sons[7][4];
  uint8_t son_used;  // bit per son
  uint8_t son_count;
  uint64_t sent_at;
  uint16_t rtt;
  uint8_t bfb;
  bool answered;
};

struct qv_estab {
  // Versions learnt from answers.
  uint32_t d_ver, p_ver, r_ver;
  qv_stats stats;  // the session report's statistics record

  // Step timers (ms) and round counters.
  uint64_t t_lan, t_ntfy, t_relay_chk, t_relay_ntfy, t_tcp_req, t_tcp_ntfy, t_cnl, t_lib_hole;
  uint64_t t_sdp, t_rdev, t_fast, t_hole_end, t_srly_list, t_sport, t_chk_sport, t_keep, t_stats;
  uint64_t t_tcp;         // TCP connect-or-login deadline (0 = none)
  uint64_t t_background;  // moment the background attempt may start
  uint8_t cnl_rounds, lib_hole_rounds, rdev_rounds, srly_rounds, sport_rounds, chk_sport_rounds;
  uint8_t relay_ntfy_rounds, relay_chk_rounds, tcp_rounds;

  // Pending steps (the LAN hole and connection-data rounds are in qv_session).
  bool relay_chk_pending, relay_ntfy_pending, tcp_req_pending, tcp_ntfy_pending, cnl_pending;
  bool lib_hole_pending, rdev_pending, fast_pending, hole_end_pending, srly_list_pending;
  bool sport_pending, chk_sport_pending;
  bool background, background_started, background_ran;

  // Connection data.
  uint8_t svr_flags[255];
  uint8_t svr_slot[255];
  bool online_seen;           // some server reported the device online
  bool server_path_answered;  // a LAN listener answered: the device is reachable
  bool dev_asked;             // kind 37: the device asked for the relay list
  bool is_tcp_conn, dev_has_relay, one_socket;
  uint16_t rmt_state;  // expected-address mask
  uint16_t rcv_mask;   // received-address mask
  uint16_t rdev_mask[3];
  uint8_t rdev_selector;
  uint16_t obs_port[3];
  bool ports_scattered;
  struct {
    uint8_t ip[4];
    uint16_t port;
  } wip[QV_MAX_WIP];
  uint8_t wip_count;
  // Every device address punched so far: only these may answer with a hole success.
  struct {
    uint8_t ip[4];
    uint16_t port;
  } punched[QV_MAX_WIP];
  uint8_t punched_count;

  // LAN paths.
  char rmt_lan_ip[16];
  char rmt_ip[16];
  uint16_t lan_listener_port;
  bool lan_probed;

  // Hole punching and the channel choice.
  bool hole_success;
  sockaddr_in hole_addr;        // where kind 16 came from
  sockaddr_in relay_hole_addr;  // where kind 51 came from
  uint8_t cnl_sock;             // socket kind 16 or 51 came in on
  bool cnl_relay;               // the channel choice is for a relay link
  uint8_t relay_kind;           // link kind of a relay hole (3)

  // Relay servers (the relay path itself belongs to the relay unit).
  bool relay_list_known, relay_list_complete, relay_path_started, port_check_acked;
  bool relay_path_by_cnl;  // the relay path was started by the channel choice
  bool hole_failed_once;
  uint8_t relay_count, cur_relay;
  uint8_t relays[3][4];
  uint8_t relay_flags[3];
  uint8_t cand_count, hand;
  qv_relay_cand cands[QV_RELAY_CAND_MAX];
  uint16_t sport;
  uint8_t fast_ip[4];
  bool fast_known;
  bool tcp_login_ok;  // a TCP relay login succeeded: shorter overall time-out

  // The link. The receive thread clears the count and moves the deadline on for every transport
  // packet without the session lock (its hot path), hence atomic.
  std::atomic<uint8_t> alive_count;  // probes since anything was heard
  std::atomic<uint64_t> alive_deadline;
  uint64_t stats_deadline;
  uint32_t rate_ring[10];
  uint8_t rate_idx;
  bool connected;  // alive probes run
  bool delivery_marked;

  // TCP stream of the session's TCP socket: the 4-byte login answer, then records.
  uint8_t login_buf[4];
  uint8_t login_have;
  qv_tcp_reader tcp_reader;

  // API side.
  uint8_t write_logged;                 // bit per channel: its first write was logged
  std::atomic<uint32_t> wait_bonus_ms;  // added to the connect wait (a TCP relay connect)

  // Hooks to call once the session lock is released.
  bool report_link, report_fast;
};

// ---- shared by the establishment, the receive dispatcher and the API --------------------------
// Session init: ids, first state, session key, sockets. False when the session had to be closed.
bool _se_init(qv_session* s);
// Back to the start of the attempts (another network card): masks, candidates, hole and relay
// progress; the versions, the server flags and the statistics stay.
void _se_estab_reset(qv_session* s);
// One establishment pass of the alive thread (through the core's tick); answers the session's next
// deadline (UINT64_MAX: nothing pending).
uint64_t _se_pro(qv_session* s);
// A failure that ends the attempt: status, detail, the report, closing.
void _se_fail_detail(qv_session* s, int status, int8_t detail, const char* text);
// Links.
void _se_lan_succ(qv_session* s, const sockaddr_in* from);
void _se_link_succ(qv_session* s);
bool _se_cgt_init(qv_session* s);
// Marks the link report (connect-result and server-address hooks) for after the session lock.
void _se_call_dev_on(qv_session* s, bool fast);
void _se_flush_reports(qv_session* s);
// Rounds of the establishment.
void _se_lan_hole(qv_session* s);
void _se_lan_svr_hole(qv_session* s);
void _se_get_sdp_app(qv_session* s, bool relay_dev, int limit);
void _se_hole(qv_session* s, bool relay_dev);
void _se_hole_burst(qv_session* s, uint8_t hole_byte, const uint8_t ip[4], uint16_t port);
void _se_ntfy_cnl(qv_session* s);
void _se_start_cnl(qv_session* s, bool relay, uint8_t sock_idx, const sockaddr_in* from);
void _se_hole_fail(qv_session* s);
// Reactions to the servers' answers (kinds 119, 46, 124).
void _se_rcv_sdp(qv_session* s, int sock_idx, qv_bytes_in msg, const sockaddr_in* from);
void _se_rcv_rdev(qv_session* s, qv_bytes_in msg, const sockaddr_in* from);
// Reactions to the device (kinds 4, 5, 16, 17, 18, 19, 20, 21, 50, 51).
void _se_recv_work_lan_app(qv_session* s, int sock_idx, uint8_t kind, qv_bytes_in msg, const sockaddr_in* from);
void _se_rcv_peer_hole(qv_session* s, int sock_idx, uint8_t kind, qv_bytes_in msg, const sockaddr_in* from);
// Alive and statistics steps of a connected session.
void _se_alive(qv_session* s, uint64_t now);
void _se_link_stats(qv_session* s);
// Closes every establishment attempt once a link is up.
void _se_stop_attempts(qv_session* s);
// The index of a server by its address (port 65200), or -1.
int _se_server_index(const qv_session* s, const sockaddr_in* from);
// The device's entry in the mark list gets the time now and the mark (when it has one).
void _se_mark_device(qv_session* s, uint8_t mark);
// Server sets of a session: any bit set; every server of the list in it; how many of the list.
bool qv_set_any(const qv_svr_set& set);
bool _se_all_servers(const qv_session* s, const qv_svr_set& set);
int _se_count_servers(const qv_session* s, const qv_svr_set& set);
// True when two addresses are the same IPv4 address and port.
bool qv_same_addr(const sockaddr_in& a, const sockaddr_in& b);
