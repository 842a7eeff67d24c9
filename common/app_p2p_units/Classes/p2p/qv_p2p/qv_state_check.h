#pragma once
// The device state check: what one server's answer (UDP kind 121 or TCP kind 39) changes in the
// check session. Merging is pure over the session's fields, so tests feed answers directly.
#include <cstdint>

#include "p2p/qv_p2p/qv_wire.h"

struct qv_session;

// One answer, from either transport.
struct qv_state_answer {
  int svr_idx;  // the server it speaks for
  bool online;
  uint8_t status;  // 0..7
  uint8_t state;   // the state byte kept with the newest offline time
  uint64_t offline_time, second_time;
  uint8_t addr_count;
  uint8_t addrs[3][4];
  qv_bytes_in extra;
};

qv_state_answer qv_state_from_udp(const qv_state_ans& a, int svr_idx);
qv_state_answer qv_state_from_tcp(const qv_tcp_state_ans& a);
// Merges one answer into the check session (call with the session lock held).
void qv_state_merge(qv_session* s, const qv_state_answer& a);
// Appends a server learned from an answer (flag bit 6, known bit): its index, or -1.
int qv_state_add_server(qv_session* s, const uint8_t ip[4]);
