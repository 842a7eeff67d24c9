// Neutral answers for the fallback paths while their unit is not linked in: each is a weak
// definition that the unit's own definition replaces. Without them a session simply has no relay,
// fast link, TCP path or state check: the other attempts and the time-outs decide.
#include <unistd.h>

#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_path_parts.h"

#define QV_FALLBACK __attribute__((weak))

QV_FALLBACK void _se_chk_srly_list(qv_session* s) { s->es.relay_chk_pending = false; }
QV_FALLBACK void _se_ntfy_dev_srlys(qv_session* s, int) { s->es.relay_ntfy_pending = false; }
QV_FALLBACK void _se_get_tcp_sdp(qv_session* s, int) { s->es.tcp_req_pending = false; }
QV_FALLBACK void _se_tcp_sdp_ntfy_srlys(qv_session* s, int) { s->es.tcp_ntfy_pending = false; }
QV_FALLBACK void _se_background_start(qv_session* s) { s->es.background_started = true; }
QV_FALLBACK void _se_lib_hole_notice(qv_session* s) { s->es.lib_hole_pending = false; }
QV_FALLBACK void _se_tcp_timeout(qv_session* s) { s->es.t_tcp = 0; }
QV_FALLBACK void _se_chk_fast(qv_session* s, const uint8_t*, uint8_t) { s->es.fast_pending = false; }
QV_FALLBACK void _se_get_srly_list(qv_session* s) { s->es.srly_list_pending = false; }
QV_FALLBACK void _se_get_sport(qv_session* s) { s->es.sport_pending = false; }
QV_FALLBACK void _se_chk_sport(qv_session* s) { s->es.chk_sport_pending = false; }
QV_FALLBACK void _se_relay_keep(qv_session*) {}
QV_FALLBACK bool _se_tcp_sdp_start(qv_session*) { return true; }
QV_FALLBACK void _se_tcp_close_fd(qv_session*) {}
QV_FALLBACK void _se_rcv_tcp_login_result(qv_session* s, const char*, int fd, int, uint32_t) {
    int expected = fd;
    if (s->tcp_fd.compare_exchange_strong(expected, -1)) close(fd);
}
QV_FALLBACK void _se_rcv_relay(qv_session*, int, uint8_t, qv_bytes_in, const sockaddr_in*) {}
QV_FALLBACK void _se_rcv_fast(qv_session*, int, uint8_t, qv_bytes_in, const sockaddr_in*) {}
QV_FALLBACK void _se_rcv_dev_asks(qv_session*, int, qv_bytes_in, const sockaddr_in*) {}
QV_FALLBACK void _se_rcv_state(qv_session*, qv_bytes_in, const sockaddr_in*) {}
QV_FALLBACK void _se_relay_link_by_probe(qv_session*, int, const sockaddr_in*) {}
