#pragma once
// The compositor of this test process, started once with the station's capacities (64, 1, 1) on
// a 640 x 360 canvas.
#include <gtest/gtest.h>
#include <obs.h>

#include "compositor_harness.h"
#include "scene/position_name.h"
#include "scene/video_layout_manager.h"

namespace deck_player {

inline VideoLayoutManager* StartedCompositor() {
  static VideoLayoutManager* manager = [] {
    compositor_harness::UseSmallCanvas();
    static compositor_harness::Fixture fixture = compositor_harness::MakeFixture();
    VideoLayoutManager* m = VideoLayoutManager::GetInstance();
    return m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {64, 1, 1}) ? m : nullptr;
  }();
  return manager;
}

#define START_COMPOSITOR(m)                    \
  VideoLayoutManager* m = StartedCompositor(); \
  ASSERT_NE(m, nullptr)

// Returns once the graphics thread has run the tasks queued before (output switches among them).
inline void GraphicsTasksDone() {
  obs_queue_task(
      OBS_TASK_GRAPHICS, [](void*) {}, nullptr, true);
}

inline std::string SourceName(obs_source_t* source) { return PositionName(source); }

inline std::string ItemSourceName(obs_sceneitem_t* item) {
  return item ? PositionName(obs_sceneitem_get_source(item)) : "";
}

// Names of a scene's items, bottom to top.
inline std::vector<std::string> SceneItemNames(obs_scene_t* scene) {
  std::vector<std::string> names;
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
        static_cast<std::vector<std::string>*>(p)->push_back(ItemSourceName(item));
        return true;
      },
      &names);
  return names;
}

}  // namespace deck_player
