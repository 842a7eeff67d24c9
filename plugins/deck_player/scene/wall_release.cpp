// Release of the wall at sign-out: the scenes, grid overlays and position sources go with the
// textures and pictures they hold, then libobs stops with its graphics and modules; the next
// start begins it again.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "manager_state.h"
#include "module/ppcs_user_call.h"
#include "scene_renderer.h"
#include "threadkit/heap_trim.h"
#include "threadkit/media_priority.h"
#include "video_layout_manager.h"

namespace deck_player {

uint64_t VideoLayoutManager::StartCount() {
  const uint64_t ended = s_->startsEnded.load();
  return s_->startsBegun.load() == ended ? ended : kStarting;
}

bool VideoLayoutManager::ReleaseScenes(uint64_t asked, const std::function<bool()>& unheld) {
  State& s = *s_;
  std::lock_guard startup(s.startupMutex);
  if (asked == kStarting || s.startsBegun.load() != asked) {
    blog(LOG_INFO, "Scenes kept: the compositor was started again meanwhile");
    return false;
  }
  if (!s.engineActive.load()) return true;
  // No registration is between its look-up of a scene and its renderer's entry from here on.
  std::unique_lock wall(s.wallMutex);
  {
    std::lock_guard lock(s.rendererMapMutex);
    if ((s.rendererMap && !s.rendererMap->empty()) || !s.hubs.empty()) {
      blog(LOG_WARNING, "Scenes kept: %zu scene textures and %zu render hubs still draw from them",
           s.rendererMap ? s.rendererMap->size() : size_t(0), s.hubs.size());
      return false;
    }
  }

  std::vector<obs_scene_t*> scenes;
  std::vector<obs_source_t*> sources;
  std::shared_ptr<SceneRenderer> single;
  uint64_t serial;
  {
    std::lock_guard lock(s.managerMutex);
    // Binding a position takes this mutex: a device that binds after the check finds none.
    if (unheld && !unheld()) {
      blog(LOG_WARNING, "Scenes kept: devices still hold positions");
      return false;
    }
    std::lock_guard binding(s.bindingMutex);
    for (int m = 0; m < kModeCount; ++m) {
      for (int L = 0; L < kLayoutCount; ++L) {
        for (obs_scene_t*& scene : s.pageScenes[m][L])
          if (scene) scenes.push_back(std::exchange(scene, nullptr));
        std::fill(std::begin(s.items[m][L]), std::end(s.items[m][L]), nullptr);
        for (int p = 0; p < kMaxPositions; ++p) {
          delete s.pending[m][L][p].exchange(nullptr);
          s.applied[m][L][p] = ViewportTransform{};
        }
      }
      for (obs_source_t*& source : s.positions[m])
        if (source) sources.push_back(std::exchange(source, nullptr));
      s.capacity[m] = 0;
      s.currentLayout[m] = 1;
      std::fill(std::begin(s.currentPage[m]), std::end(s.currentPage[m]), 0);
    }
    for (obs_scene_t*& scene : s.expansionScenes)
      if (scene) scenes.push_back(std::exchange(scene, nullptr));
    std::fill(std::begin(s.expansionItems), std::end(s.expansionItems), nullptr);
    if (s.singleItemScene) scenes.push_back(std::exchange(s.singleItemScene, nullptr));
    for (auto& [key, grid] : s.gridOverlays) sources.push_back(grid);
    s.gridOverlays.clear();
    s.positionCount = s.poolCount = s.liveCapacity = 0;
    s.currentMode = 0;
    s.requestedOutput = nullptr;  // no output switch is asked for until the next start
    serial = ++s.outputSerial;
    single = std::move(s.singleItemRenderer);
    {
      std::lock_guard mapLock(s.rendererMapMutex);
      for (auto& byMode : s.pageTextures)
        for (auto& byLayout : byMode) std::fill(std::begin(byLayout), std::end(byLayout), -1);
    }
    s.engineActive = false;
  }
  wall.unlock();  // registrations from here on find no scene
  {
    std::lock_guard lock(s.cacheMutex);
    s.textureSources.clear();
  }
  s.carried.Clear();

  // The graphics thread lets go of the output between two passes, and skips the switches asked
  // for before (their scenes are about to go); nothing is drawn until the next start.
  struct Quiet {
    VideoLayoutManager* manager;
    uint64_t serial;
  } quiet{this, serial};
  obs_queue_task(
      OBS_TASK_GRAPHICS,
      [](void* param) {
        const auto* q = static_cast<Quiet*>(param);
        State& st = *q->manager->s_;
        st.shownSerial = std::max(st.shownSerial, q->serial);
        st.wantedOutput = nullptr;
        {
          std::lock_guard lock(st.callbackMutex);
          if (st.callbackInstalled) {
            obs_remove_main_render_callback(&VideoLayoutManager::OnMainRender, q->manager);
            st.callbackInstalled = false;
          }
        }
        for (int c = 0; c < kModeCount; ++c) obs_set_output_source(uint32_t(c), nullptr);
        if (obs_source_t* shown = st.outputSource.exchange(nullptr)) obs_source_dec_showing(shown);
        st.quiet = true;
      },
      &quiet, true);

  // Outside the graphics context and every lock: destroying a source takes libobs's source list.
  // The scenes go first, with the items that hold the sources.
  for (obs_scene_t* scene : scenes) obs_scene_release(scene);
  for (obs_source_t* source : sources) obs_source_release(source);
  single.reset();
  // libobs destroys them on its destruction thread: a scene's items let go of their sources
  // there, whose destruction is queued behind. Once both rounds are done the memory is free (the
  // caller may give it back to the system).
  for (int round = 0; round < 2; ++round)
    obs_queue_task(
        OBS_TASK_DESTROY, [](void*) {}, nullptr, true);
  // The still pictures the positions showed (placeholders, covers, snapshots) stay in the module's
  // cache, up to tens of megabytes, until something lets them go: the next start decodes the
  // few it needs again.
  const long long pictures = PpcsForgetPictures();
  // The renderers' textures are freed by graphics tasks queued before this one.
  obs_queue_task(
      OBS_TASK_GRAPHICS, [](void*) {}, nullptr, true);
  // The grid overlays' quad belongs to the graphics that stop below: the next start makes its own
  // (kept, it would name a buffer of a device that is gone).
  if (s.unitQuad) {
    GraphicsContext graphics;
    gs_vertexbuffer_destroy(std::exchange(s.unitQuad, nullptr));
  }
  // The library stops too: its graphics (the driver, its compiled shaders, the effects) hold
  // about 15 MB that a signed-out station has no use for. The next start makes it again as the
  // first did, on the same X display.
  threadkit::runAtMediaPriority([] { obs_shutdown(); });
  s.videoRunning = s.audioRunning = false;
  // What the library, the driver and the rasteriser freed stays in the allocator arenas of the
  // threads that held it, scattered among blocks still in use, until a trim gives it back: without
  // one each stop and start left 1-30 MB more resident than the last.
  threadkit::trimHeapSoon();
  blog(LOG_INFO, "Compositor released its scenes: %zu scenes, %zu sources, %lld bytes of pictures", scenes.size(),
       sources.size(), pictures);
  return true;
}

}  // namespace deck_player
