#pragma once
// The transport of a linked engine session: the host that maps the transport's needs onto the
// session (its link send, close, TCP socket, session key and the engine's log, clock and
// allocation). The session's set-up creates it when the link comes up; _cgt_free releases both.
#include <atomic>
#include <cstdint>

struct qv_cgt;
struct qv_session;

// Values the session's establishment and receive paths hand over while the link lives.
struct qv_cgt_session_info {
  std::atomic<uint32_t> peer_version{0};    // the device's d.ver
  std::atomic<uint32_t> received{0};        // payload bytes received since the last report
  std::atomic<uint64_t> alive_deadline{0};  // the session's alive deadline (ms)
  std::atomic<unsigned> log_flags{0};       // QV_CGT_LOG_VERBOSE, QV_CGT_LOG_FIRST
};

// Creates the session's transport (null when memory is short; the session is then closed with
// -20 "se cgt init alloc fail"). The returned transport's host is owned by the transport.
qv_cgt* _cgt_attach(qv_session* s);
// The values above for a transport made by _cgt_attach.
qv_cgt_session_info* _cgt_session_info(qv_cgt* cgt);
