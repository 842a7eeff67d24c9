#pragma once
// Per-session fields of the fallback paths (TCP connection data, TCP relay and LAN TCP, the relay
// check, the device state check). A member of qv_session, zero-filled with it.
#include <atomic>
#include <cstdint>

struct qv_session;

// States of a session's TCP connection-data thread.
enum : int { QV_SDP_THREAD_NEVER = 0, QV_SDP_THREAD_RUNNING = 2, QV_SDP_THREAD_ENDED = 3 };

struct qv_path_state {
  std::atomic<int> sdp_thread;  // QV_SDP_THREAD_*: changed under the thread-end wait's mutex
  uint64_t tcp_connected[4];    // servers with an open connection (a server set)

  // The session's one TCP socket (relay or LAN TCP).
  std::atomic<bool> tcp_connecting;  // a TCP relay connect runs
  std::atomic<bool> tcp_timed_out;
  bool login_sent;

  // Relay check: whether the first-answer rule was used, and an answer since the last tick.
  bool first_taken;
  bool answer_seen;

  // Device state check: what the answers told so far.
  uint16_t online_answers;
  uint64_t offline_time, second_time;
  uint8_t dev_state, dev_status;
  uint8_t extra_len;
  uint8_t extra[255];
};

// Waits up to `ms` for the session's TCP connection-data thread to end (woken by its end): true
// when none runs.
bool _se_tcp_sdp_wait(qv_session* s, int ms);
