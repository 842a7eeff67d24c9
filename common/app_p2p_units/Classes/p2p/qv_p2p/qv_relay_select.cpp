#include "p2p/qv_p2p/qv_relay_select.h"

#include <cstring>

#include "p2p/qv_p2p/qv_estab.h"

namespace {

constexpr uint8_t kLoadLimit = 80;  // a candidate qualifies below this load figure
constexpr uint8_t kFromSon = 1;     // relay flag: taken from a relay's own list

using LogFn = void (*)(void*, const char*, const uint8_t*);

bool full(const qv_estab& es) { return es.relay_count >= QV_MAX_RELAYS || (es.one_socket && es.relay_count >= 1); }

// Adds up to `max` unused sons of one candidate.
int addSons(qv_estab& es, qv_relay_cand& c, int max, const char* what, LogFn log, void* ctx) {
  int added = 0;
  for (int k = 0; k < c.son_count && added < max && !full(es); ++k) {
    if (c.son_used >> k & 1) continue;
    c.son_used = uint8_t(c.son_used | 1u << k);
    if (qv_relay_add(es, c.sons[k], kFromSon)) {
      ++added;
      if (log) log(ctx, what, c.sons[k]);
    }
  }
  return added;
}

bool everyCandidateAnswered(const qv_estab& es) {
  for (int i = 0; i < es.cand_count; ++i)
    if (i != es.hand && !es.cands[i].answered) return false;
  return true;
}

}  // namespace

bool qv_relay_add(qv_estab& es, const uint8_t ip[4], uint8_t flags) {
  if (full(es)) return false;
  for (int i = 0; i < es.relay_count; ++i)
    if (std::memcmp(es.relays[i], ip, 4) == 0) return false;
  std::memcpy(es.relays[es.relay_count], ip, 4);
  es.relay_flags[es.relay_count] = flags;
  ++es.relay_count;
  return true;
}

bool qv_relay_take_answer(qv_estab& es, bool& first_taken, const qv_srly_chk_ans& ans, uint16_t rtt, LogFn log,
                          void* ctx) {
  if (es.relay_list_complete || ans.cand_idx >= es.cand_count) return false;
  qv_relay_cand& c = es.cands[ans.cand_idx];
  if (c.answered) return false;
  c.answered = true;
  c.rtt = rtt;
  c.bfb = ans.bfb;
  c.son_count = uint8_t(ans.son_count < QV_MAX_SONS ? ans.son_count : QV_MAX_SONS);
  static const uint8_t self[4] = {1, 0, 0, 0};
  for (int k = 0; k < c.son_count; ++k)
    std::memcpy(c.sons[k], std::memcmp(ans.sons[k], self, 4) == 0 ? c.ip : ans.sons[k], 4);
  if (c.bfb < kLoadLimit) {
    // With a candidate proposed by the server, no answer counts as the first.
    bool first = !first_taken && es.hand >= es.cand_count;
    if (first) {
      first_taken = true;
      if (c.son_count > 1) {
        addSons(es, c, 3, "first select this svr,has son", log, ctx);
        es.relay_list_complete = true;
      } else if (c.son_count == 1) {
        addSons(es, c, 1, "first add svr", log, ctx);
      } else if (qv_relay_add(es, c.ip, 0) && log) {
        log(ctx, "first add svr", c.ip);
      }
    } else if (c.son_count > 0) {
      addSons(es, c, 3, "add svr,has son", log, ctx);
    } else if (qv_relay_add(es, c.ip, 0) && log) {
      log(ctx, "add svr", c.ip);
    }
  }
  if (!es.relay_list_complete && everyCandidateAnswered(es)) {
    qv_relay_fill(es, false, log, ctx);
    es.relay_list_complete = true;
  }
  if (full(es)) es.relay_list_complete = true;
  return true;
}

int qv_relay_fill(qv_estab& es, bool own_address, LogFn log, void* ctx) {
  // Candidates that answered with a load below the limit first, then those whose load is not
  // known, the loaded ones last: the first chosen relay is the one the port request goes to, so
  // the order of the answers that happened to arrive before the check ended must not make a
  // loaded relay the first.
  auto rank = [](const qv_relay_cand& c) { return !c.answered ? 1 : c.bfb < kLoadLimit ? 0 : 2; };
  int added = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < es.cand_count && !full(es); ++i) {
      qv_relay_cand& c = es.cands[i];
      if (rank(c) != pass) continue;
      if (c.answered && c.son_count > 0) {
        added += addSons(es, c, 3, own_address ? "diudi sip" : "last select add svr", log, ctx);
      } else if (own_address && qv_relay_add(es, c.ip, 0)) {
        ++added;
        if (log) log(ctx, "diudi sip", c.ip);
      }
    }
  }
  return added;
}
