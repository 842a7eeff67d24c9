#include "scene_changes.h"

#include <graphics/matrix4.h>
#include <obs.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "module/content_serial.h"

namespace deck_player {
namespace {

constexpr int kMaxDepth = 4;

// A source that cannot tell when its picture changes gets a new number in every pass.
uint64_t UnknownPicture() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed) | (uint64_t(1) << 63);
}

void Fold(uint64_t* hash, uint64_t value) {
  for (int i = 0; i < 8; ++i) *hash = (*hash ^ ((value >> (8 * i)) & 0xff)) * 1099511628211ull;
}

// The box a drawn `width` x `height` picture covers under `draw` (a row-vector transform).
CanvasRect Covered(const matrix4& draw, float width, float height) {
  CanvasRect box{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const float px : {0.0f, width})
    for (const float py : {0.0f, height}) {
      const float x = px * draw.x.x + py * draw.y.x + draw.t.x;
      const float y = px * draw.x.y + py * draw.y.y + draw.t.y;
      box.x0 = std::min(box.x0, x);
      box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x);
      box.y1 = std::max(box.y1, y);
    }
  // A placement not known yet (a source without a size divides by zero) may cover anything.
  if (!std::isfinite(box.x0) || !std::isfinite(box.y0) || !std::isfinite(box.x1) || !std::isfinite(box.y1))
    return {-1e9f, -1e9f, 1e9f, 1e9f};
  return box;
}

struct Walk {
  SceneChanges* changes;
  int depth;
  uint64_t* picture;  // the top-level item's picture, null at the top
  std::vector<std::pair<uint64_t, CanvasRect>>* parts;
};

// One item of a scene: its look, and its picture into its top-level item's part; nested scenes
// count as part of their top-level item.
bool VisitItem(obs_scene_t*, obs_sceneitem_t* item, void* param) {
  auto* w = static_cast<Walk*>(param);
  const bool visible = obs_sceneitem_visible(item);
  w->changes->AddLook(item);
  w->changes->AddLook(visible);
  uint64_t picture = 0;
  uint64_t* into = w->picture ? w->picture : &picture;
  CanvasRect rect;
  if (visible) {
    matrix4 draw;
    obs_sceneitem_get_draw_transform(item, &draw);
    w->changes->AddLook(draw);
    obs_sceneitem_crop crop{};
    obs_sceneitem_get_crop(item, &crop);
    w->changes->AddLook(crop);
    obs_source_t* source = obs_sceneitem_get_source(item);
    const uint32_t width = obs_source_get_width(source), height = obs_source_get_height(source);
    w->changes->AddLook(source);
    w->changes->AddLook(obs_source_enabled(source));  // a disabled source draws nothing
    w->changes->AddLook(width);
    w->changes->AddLook(height);
    obs_scene_t* inner = obs_scene_from_source(source);
    if (!inner) inner = obs_group_from_source(source);
    uint64_t serial = 0;
    if (PpcsContentSerial(source, &serial))
      Fold(into, serial);
    else if (!inner)
      Fold(into, UnknownPicture());
    if (inner && w->depth < kMaxDepth) {
      Walk nested{w->changes, w->depth + 1, into, w->parts};
      obs_scene_enum_items(inner, VisitItem, &nested);
    }
    rect = Covered(draw, float(std::max<int64_t>(0, int64_t(width) - crop.left - crop.right)),
                   float(std::max<int64_t>(0, int64_t(height) - crop.top - crop.bottom)));
  }
  if (!w->picture) w->parts->push_back({picture, rect});
  return true;
}

}  // namespace

void SceneChanges::AddScene(obs_source* sceneSource, obs_scene* scene) {
  AddLook(sceneSource);
  AddLook(obs_source_get_width(sceneSource));
  AddLook(obs_source_get_height(sceneSource));
  if (!scene) return;
  std::vector<std::pair<uint64_t, CanvasRect>> parts;
  Walk top{this, 0, nullptr, &parts};
  obs_scene_enum_items(scene, VisitItem, &top);
  for (const auto& [picture, rect] : parts) parts_.push_back({picture, rect});
}

void SceneChanges::AddZoomed(obs_source* source, const float matrix[16], const CanvasRect& clip) {
  AddLook(source);
  for (int i = 0; i < 16; ++i) AddLook(matrix[i]);
  AddLook(clip);
  uint64_t serial = 0;
  uint64_t picture = 0;
  Fold(&picture, PpcsContentSerial(source, &serial) ? serial : UnknownPicture());
  parts_.push_back({picture, clip});
}

std::vector<uint64_t> SceneChanges::Pictures() const {
  std::vector<uint64_t> pictures;
  pictures.reserve(parts_.size());
  for (const Part& part : parts_) pictures.push_back(part.picture);
  return pictures;
}

bool SceneChanges::ChangedSince(const SceneChanges& before, std::vector<CanvasRect>* rects) const {
  if (look_ != before.look_ || parts_.size() != before.parts_.size()) return false;
  for (size_t i = 0; i < parts_.size(); ++i)
    if (parts_[i].picture != before.parts_[i].picture) rects->push_back(parts_[i].rect);
  return true;
}

}  // namespace deck_player
