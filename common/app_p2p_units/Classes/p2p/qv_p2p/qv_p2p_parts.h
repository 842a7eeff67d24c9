#pragma once
// Routines the engine frame calls in the units that build on it: session establishment, the
// receive dispatcher and the TCP paths. Each has one definition; a missing one is a link error.
#include <netinet/in.h>

#include <cstdint>

struct qv_session;

// Session establishment and receive.
// One establishment pass; answers the session's next deadline (UINT64_MAX: nothing pending).
uint64_t _se_pro(qv_session* s);
void _se_report(qv_session* s, const char* text);
void _se_recv_work(qv_session* s, int sock_idx, uint8_t kind, const uint8_t* payload, int len, const sockaddr_in* from,
                   uint64_t now);
void _se_rcv_tcp_data_win(qv_session* s, const uint8_t* data, int fd, int len);
// The TCP stream `fd` failed (`err` 1: its probe could not be answered, 2: a bad record): logged,
// the socket dropped, and the TCP path goes on as after a lost connection.
void _se_tcp_stream_error(qv_session* s, int fd, int err);
void _se_rcv_tcp_sdp(qv_session* s, int slot, const uint8_t* data, int len);
void _se_tcp_conn_close(qv_session* s);
void _se_app_lan_tcp_conn(qv_session* s);
void _se_tcp_conn(qv_session* s);
