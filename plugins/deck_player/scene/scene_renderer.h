#pragma once
// SceneRenderer: renders one libobs scene into one UI texture. The fields the manager's layout
// operations change (scene, cell lists) are guarded by `mutex`.
#include <cstdint>
#include <mutex>
#include <vector>

struct obs_scene;
struct obs_scene_item;

namespace deck_player {

class SceneRenderer {
 public:
  SceneRenderer(obs_scene* scene, int mode, int layout) : scene(scene), mode(mode), layout(layout) {}

  std::mutex mutex;
  obs_scene* scene;  // under mutex
  const int mode;
  const int layout;
  int64_t textureId = -1;

  // A private scene over a run of positions (range scene): its first position and, per cell, the
  // background and position-source items (under mutex).
  bool isRange = false;
  int rangeFirst = 0;
  std::vector<obs_scene_item*> backgroundItems;
  std::vector<obs_scene_item*> cellItems;

  // Made by RenderRegisterScene: draws whatever page is current for (mode, layout).
  bool followsCurrentPage = false;
};

}  // namespace deck_player
