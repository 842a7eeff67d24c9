#pragma once
// Steps and reactions of the fallback paths: the server UDP relay, the fast link, the background
// P2P attempt, the TCP connection-data path, the TCP relay and the device state check. The
// establishment's step table and the receive dispatcher call them; each has one definition.
#include <netinet/in.h>

#include <cstdint>

#include "p2p/qv_p2p/qv_wire.h"

struct qv_session;

// Steps of _se_pro.
void _se_chk_srly_list(qv_session* s);                                // 4: relay check round (kind 112)
void _se_ntfy_dev_srlys(qv_session* s, int limit);                    // 5: relay notice round (kind 41)
void _se_get_tcp_sdp(qv_session* s, int limit);                       // 6: TCP request resend (kind 37)
void _se_tcp_sdp_ntfy_srlys(qv_session* s, int limit);                // 7: TCP relay notice (kind 38)
void _se_background_start(qv_session* s);                             // 9: background P2P attempt
void _se_lib_hole_notice(qv_session* s);                              // 10: library hole notice
void _se_tcp_timeout(qv_session* s);                                  // 12: TCP connect time-out
void _se_chk_fast(qv_session* s, const uint8_t ip[4], uint8_t type);  // 15 and the relay steps
void _se_get_srly_list(qv_session* s);                                // 17: relay server list round (kind 76)
void _se_get_sport(qv_session* s);                                    // 18: relay port request (kind 26)
void _se_chk_sport(qv_session* s);                                    // 19: relay port probe (byte 7)
void _se_relay_keep(qv_session* s);                                   // 20: relay keep message
// Starts the TCP connection-data thread: false when it cannot start.
bool _se_tcp_sdp_start(qv_session* s);
void _se_tcp_close_fd(qv_session* s);
// The 4-byte login answer of the session's TCP socket (relay or LAN TCP).
void _se_rcv_tcp_login_result(qv_session* s, const char* did, int fd, int len, uint32_t value);

// Reactions of the receive dispatcher (msg is the whole datagram, kind byte included).
void _se_rcv_relay(qv_session* s, int sock_idx, uint8_t kind, qv_bytes_in msg, const sockaddr_in* from);
void _se_rcv_fast(qv_session* s, int sock_idx, uint8_t kind, qv_bytes_in msg, const sockaddr_in* from);
void _se_rcv_dev_asks(qv_session* s, int sock_idx, qv_bytes_in msg, const sockaddr_in* from);
void _se_rcv_state(qv_session* s, qv_bytes_in msg, const sockaddr_in* from);
// An alive probe that arrives while no link is up and the relay port check was acknowledged.
void _se_relay_link_by_probe(qv_session* s, int sock_idx, const sockaddr_in* from);
