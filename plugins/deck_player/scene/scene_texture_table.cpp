/*
 * Keeps the records in a hash map keyed by texture id, with values copied in and out so that no
 * caller holds a reference past the lock. Put creates a record; the setters and NextGeneration
 * change existing ones and ignore unknown ids.
 */
#include "scene_texture_table.h"

namespace deck_player {

void SceneTextureTable::Put(const SceneTextureRecord& record) {
  std::lock_guard lock(mutex_);
  // An existing record is replaced whole, its generation and stats included.
  records_[record.textureId] = record;
}

uint64_t SceneTextureTable::Find(int64_t textureId) {
  if (textureId < 0) return 0;
  std::lock_guard lock(mutex_);
  auto it = records_.find(textureId);
  return it == records_.end() ? 0 : it->second.generation;
}

bool SceneTextureTable::Find(int64_t textureId, SceneTextureRecord* out) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(textureId);
  if (it == records_.end()) return false;
  // A null out makes this a plain test for existence.
  if (out) *out = it->second;
  return true;
}

void SceneTextureTable::Erase(int64_t textureId) {
  std::lock_guard lock(mutex_);
  records_.erase(textureId);
}

void SceneTextureTable::SetStats(int64_t textureId, uint64_t a, uint64_t b, uint64_t c) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(textureId);
  if (it == records_.end()) return;
  it->second.stats[0] = a;
  it->second.stats[1] = b;
  it->second.stats[2] = c;
}

uint64_t SceneTextureTable::NextGeneration(int64_t textureId) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(textureId);
  if (it == records_.end()) return 0;
  SceneTextureRecord& r = it->second;
  // The stats are copied under the same lock as the increment, so markedStats belongs to the
  // generation returned.
  for (int i = 0; i < 3; ++i) r.markedStats[i] = r.stats[i];
  return ++r.generation;
}

void SceneTextureTable::SetState(int64_t textureId, bool active) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(textureId);
  if (it != records_.end()) it->second.active = active;
}

}  // namespace deck_player
