#pragma once
// Session helpers of the engine: closing, the session's sockets, moving to another network
// card, the two server query senders, sending on the link, and destruction.
#include <cstdint>

#include "p2p/qv_p2p/qv_engine.h"

// Closes the session: state closing, status, close deadline now + 1000 ms, transport inactive.
void _se_cls(qv_session* s, int status, const char* msg);
// A failed connect: status, server report code, the report, start gate released, closing.
void _se_fail(qv_session* s, int status, uint8_t report_code, const char* msg);
// (Re)creates the session's UDP sockets; false when the session had to be closed.
bool _se_crt_fd(qv_session* s);
void _se_renew_sock1(qv_session* s);
void _se_try_other_netcard(qv_session* s);
// Arms the connect phases of the session's mode as a connect start does.
void _se_arm_phases(qv_session* s);
void _se_state_query(qv_session* s);          // one pass of kind 121
void _se_first_servers_query(qv_session* s);  // one round of kind 124

// Headers with the engine's message key.
size_t _msg_seal(uint8_t* buf, const uint8_t prefix[4], uint32_t devnum, uint32_t aid, uint8_t kind);
size_t _msg_open(uint8_t* buf, const uint8_t prefix[4], uint32_t devnum, uint32_t aid, uint8_t kind);
size_t _msg_mask(qv_session* s, uint8_t* buf, uint8_t kind);
// Sends the masked header alone (13 bytes) from socket 0 to the fast server.
int _se_mask_send(qv_session* s, uint8_t kind);
// Wraps one inner message in the envelope of the session's link and sends it. `buf` is scratch
// of at least 1200 bytes; a TCP link needs the 4-byte word. Bytes sent, 0 without a link, or -1.
int _se_link_send(qv_session* s, uint8_t* buf, uint8_t inner_kind, const uint8_t* word4, const uint8_t* payload,
                  int payload_len);
void _se_send_close_notice(qv_session* s);
void _se_stop_transport(qv_session* s);
// Destroys a closed session: true when the record is gone.
bool _se_dty(qv_session* s);
