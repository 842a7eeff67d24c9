/*
 * Decides under one mutex which finished renders and presents of a track still count. A number
 * from NextSequence goes to CommitRender once its frame is rendered, and CommitPresent then
 * accepts a present only against that committed render. ClearMode forgets a mode's tracks, so
 * their numbering starts at 1 again.
 */
#include "replay_render_ledger.h"

#include <algorithm>

namespace deck_player {

uint64_t ReplayRenderLedger::NextSequence(int32_t mode, int32_t channel) {
  std::lock_guard lock(mutex_);
  return ++tracks_[Key(mode, channel)].counter;
}

uint64_t ReplayRenderLedger::CommitRender(int32_t mode, int32_t channel, uint64_t generation, uint64_t operationId,
                                          uint64_t sequence) {
  std::lock_guard lock(mutex_);
  Track& t = tracks_[Key(mode, channel)];
  // With the counter at 4 this gives 5; the counter itself moves further down, once the commit is
  // accepted.
  if (sequence == 0) sequence = t.counter + 1;
  if (generation != 0 && generation < t.render.generation) return 0;
  if (sequence < t.render.sequence) return 0;
  if (sequence == t.render.sequence)
    return generation == t.render.generation && operationId == t.render.operationId ? sequence : 0;
  t.render = {sequence, generation, operationId};
  t.counter = std::max(t.counter, sequence);
  return sequence;
}

bool ReplayRenderLedger::CommitPresent(int32_t mode, int32_t channel, uint64_t sequence, uint64_t generation,
                                       uint64_t operationId) {
  std::lock_guard lock(mutex_);
  auto it = tracks_.find(Key(mode, channel));
  if (it == tracks_.end()) return false;
  Track& t = it->second;
  if (t.render.sequence == 0 || t.render.generation != generation || t.render.operationId != operationId) return false;
  if (sequence == 0 || sequence > t.render.sequence) return false;
  // Order matters within one run: after present 9, sequence 8 is refused, but another generation
  // or operation may start lower.
  const bool sameRun = t.present.generation == generation && t.present.operationId == operationId;
  if (sameRun && sequence < t.present.sequence) return false;
  t.present = {sequence, generation, operationId};
  return true;
}

void ReplayRenderLedger::ClearMode(int32_t mode) {
  std::lock_guard lock(mutex_);
  // The mode is the key's upper half; erase returns the next entry, so the loop needs no step of
  // its own.
  for (auto it = tracks_.begin(); it != tracks_.end();)
    it = int32_t(uint32_t(it->first >> 32)) == mode ? tracks_.erase(it) : std::next(it);
}

}  // namespace deck_player
