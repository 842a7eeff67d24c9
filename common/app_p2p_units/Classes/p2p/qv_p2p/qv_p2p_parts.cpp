// Neutral fallbacks for the units that build on the engine frame; each is a weak definition
// that the unit's own definition replaces at link time.
#include "p2p/qv_p2p/qv_p2p_parts.h"

#include "p2p/qv_p2p/qv_engine.h"

#define QV_FALLBACK __attribute__((weak))

QV_FALLBACK void _se_pro(qv_session*) {}
QV_FALLBACK void _se_report(qv_session*, const char*) {}
QV_FALLBACK void _se_recv_work(qv_session*, int, uint8_t, const uint8_t*, int, const sockaddr_in*, uint64_t) {}
QV_FALLBACK void _se_rcv_tcp_data_win(qv_session*, const uint8_t*, int, int) {}
QV_FALLBACK void _se_rcv_tcp_sdp(qv_session*, int, const uint8_t*, int) {}
QV_FALLBACK void _se_tcp_conn_close(qv_session*) {}
QV_FALLBACK void _se_app_lan_tcp_conn(qv_session* s) { s->lan_tcp_req = false; }
QV_FALLBACK void _se_tcp_conn(qv_session* s) { s->tcp_relay_req = false; }

// Entry points of the session layer: without it there is no way to a device.
extern "C" {
QV_FALLBACK int QVP2P_Connect(const char*, int, const char*) { return QV_ERR_NOT_INITIALIZED; }
QV_FALLBACK int QVP2P_ConnectByServer(const char*, int, const char*, const char*) { return QV_ERR_NOT_INITIALIZED; }
QV_FALLBACK int QVP2P_ConnectAsync(const char*, int, const char*, const char*, const uint8_t*, int, void*) {
    return QV_ERR_NOT_INITIALIZED;
}
QV_FALLBACK int QVP2P_Check(int, qv_session_info*) { return QV_ERR_NOT_INITIALIZED; }
QV_FALLBACK int QVP2P_Close(int) { return QV_ERR_NOT_INITIALIZED; }
QV_FALLBACK int QVP2P_Read(int, int, uint8_t*, int* length, int) {
    if (length) *length = 0;
    return QV_ERR_NOT_INITIALIZED;
}
QV_FALLBACK int QVP2P_Write(int, int, const uint8_t*, int) { return QV_ERR_NOT_INITIALIZED; }
QV_FALLBACK int QVP2P_Check_Buffer(int, int, uint32_t*, uint32_t*) { return QV_ERR_NOT_INITIALIZED; }
QV_FALLBACK int QVP2P_CheckDevState(const char*, const char*, const char*, qv_dev_state*) {
    return QV_ERR_NOT_INITIALIZED;
}
}
