#pragma once
// Choice of the session's relay servers from the answers to the relay check (kind 112): which
// candidate or son becomes one of the (at most 3) chosen relays. Pure: works on the session's
// establishment record only, so tests drive it without sockets.
#include <cstdint>

#include "p2p/qv_p2p/qv_wire.h"

struct qv_estab;

// Takes one relay check answer from candidate `ans.cand_idx` (round-trip `rtt` ms). False when the
// answer is not taken (index out of range, already answered, list complete). `log` receives one
// line per decision ("first add svr", "add svr,has son", ...). Returns with the list complete when
// the answer completed it.
bool qv_relay_take_answer(qv_estab& es, bool& first_taken, const qv_srly_chk_ans& ans, uint16_t rtt,
                          void (*log)(void* ctx, const char* what, const uint8_t ip[4]), void* ctx);
// Fills the remaining places from the answered candidates' unused sons; with `own_address`,
// candidates without sons count with their own address. Unloaded candidates come first, then
// unanswered ones, loaded ones last. Returns the number of relays added.
int qv_relay_fill(qv_estab& es, bool own_address, void (*log)(void* ctx, const char* what, const uint8_t ip[4]),
                  void* ctx);
// Appends one relay unless it is chosen already or 3 are chosen: true when added.
bool qv_relay_add(qv_estab& es, const uint8_t ip[4], uint8_t flags);
