#pragma once
// SceneTextureTable: one record per UI texture id, for scene textures and the device engine's
// channel textures. Every call takes the table's mutex for its whole duration.
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace deck_player {

enum SceneTextureKind : int32_t {
  kPageTexture = 0,        // RenderRegisterScene2
  kSingleItemTexture = 1,  // RenderRegisterScene
  kChannelTexture = 2,     // a device channel's own texture
  kRangeTexture = 3,       // RenderRegisterRangeScene
};

struct SceneTextureRecord {
  int64_t textureId = -1;
  int32_t mode = 0;
  int32_t layout = -1;
  int32_t kind = kPageTexture;
  bool active = false;
  uint64_t generation = 0;       // frame-available marks accepted (merged ones too)
  uint64_t markedStats[3] = {};  // stats copied at each mark
  uint64_t stats[3] = {};        // the latest frame facts of a channel texture
};

class SceneTextureTable {
 public:
  void Put(const SceneTextureRecord& record);
  uint64_t Find(int64_t textureId);  // generation; 0 when unknown or negative
  bool Find(int64_t textureId, SceneTextureRecord* out);
  void Erase(int64_t textureId);
  void SetStats(int64_t textureId, uint64_t a, uint64_t b, uint64_t c);
  uint64_t NextGeneration(int64_t textureId);  // 0 for an unknown id
  void SetState(int64_t textureId, bool active);

 private:
  std::mutex mutex_;
  std::unordered_map<int64_t, SceneTextureRecord> records_;
};

}  // namespace deck_player
