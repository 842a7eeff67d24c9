// Modes, current layout and page, viewports, two-sensor crops and render hubs.
#include <vector>

#include "manager_state.h"
#include "scene_renderer.h"
#include "video_layout_manager.h"

namespace deck_player {
namespace {

bool ValidPlace(int mode, int layout) {
  return mode >= 0 && mode < kModeCount && layout >= 0 && layout < kLayoutCount;
}

}  // namespace

void VideoLayoutManager::SwitchOutputSourceLocked(obs_scene* scene, int channel) {
  State& s = *s_;
  if (!s.outputSource || !scene) return;
  obs_source_t* source = obs_scene_get_source(scene);
  if (source == s.outputSource) return;
  obs_source_dec_showing(s.outputSource);
  obs_source_inc_showing(source);
  obs_set_output_source(uint32_t(channel), source);
  s.outputSource = source;
}

void VideoLayoutManager::SetCurrentMode(int mode) {
  if (mode < 0 || mode >= kModeCount) return;
  std::lock_guard lock(s_->managerMutex);
  s_->currentMode = mode;
  SwitchOutputSourceLocked(CurrentPageSceneLocked(s_->currentLayout[mode], mode), mode);
}

void VideoLayoutManager::SetLayoutType(int mode, int layout) {
  if (!ValidPlace(mode, layout)) return;
  std::lock_guard lock(s_->managerMutex);
  if (s_->currentLayout[mode] == layout) return;
  s_->currentLayout[mode] = layout;
  const int current = s_->currentMode;
  SwitchOutputSourceLocked(CurrentPageSceneLocked(s_->currentLayout[current], current), current);
}

void VideoLayoutManager::SetTargetLayoutCurrentPageId(int layout, int page, int mode) {
  blog(LOG_INFO, "SetTargetLayoutCurrentPageId(%d,%d,%d)", layout, page, mode);
  std::lock_guard lock(s_->managerMutex);
  State& s = *s_;
  if (mode == -1) mode = s.currentMode;
  if (!ValidPlace(mode, layout) || page < 0 || page >= LayoutPageCount(layout)) return;
  if (s.currentPage[mode][layout] == page) return;
  s.currentPage[mode][layout] = page;
  if (mode != s.currentMode || layout != s.currentLayout[mode]) return;
  obs_scene_t* scene = PageScene(layout, mode, page);
  {
    std::lock_guard mapLock(s.rendererMapMutex);
    if (s.rendererMap && scene) {
      for (auto& [id, renderer] : *s.rendererMap) {
        if (!renderer || !renderer->followsCurrentPage || renderer->mode != mode ||
            renderer->layout != layout)
          continue;
        std::lock_guard rendererLock(renderer->mutex);
        if (renderer->scene != scene) {
          renderer->scene = scene;
          blog(LOG_INFO, "Updated scene renderer scene reference");
        }
      }
    }
  }
  if (scene && s.outputSource && obs_scene_get_source(scene) != s.outputSource) {
    SwitchOutputSourceLocked(scene, mode);
    blog(LOG_INFO, "Updated current source reference");
  }
}

void VideoLayoutManager::StorePendingViewport(int mode, int layout, int position,
                                              const ViewportTransform& t) {
  delete s_->pending[mode][layout][position].exchange(new ViewportTransform(t));
}

bool VideoLayoutManager::SetSceneItemViewportTransform(int mode, int layout, int position,
                                                       double zoom, double panX, double panY) {
  if (!ValidPlace(mode, layout) || position < 0 || position >= PositionCount()) return false;
  if (zoom <= 1.001) return ResetSceneItemViewportTransform(mode, layout, position);
  StorePendingViewport(mode, layout, position,
                       ViewportTransform{true, std::min(zoom, 6.0), panX, panY});
  return true;
}

bool VideoLayoutManager::ResetSceneItemViewportTransform(int mode, int layout, int position) {
  if (!ValidPlace(mode, layout) || position < 0 || position >= PositionCount()) return false;
  StorePendingViewport(mode, layout, position, ViewportTransform{});
  return true;
}

ViewportTransform VideoLayoutManager::ApplyPendingViewport(int mode, int layout, int position) {
  if (!ValidPlace(mode, layout) || position < 0 || position >= kMaxPositions) return {};
  ViewportTransform& applied = s_->applied[mode][layout][position];
  if (ViewportTransform* update = s_->pending[mode][layout][position].exchange(nullptr)) {
    applied = *update;
    delete update;
  }
  return applied;
}

ViewportTransform VideoLayoutManager::AppliedViewport(int mode, int layout, int position) const {
  if (!ValidPlace(mode, layout) || position < 0 || position >= kMaxPositions) return {};
  return s_->applied[mode][layout][position];
}

void VideoLayoutManager::SetDualSensorStitchCrop(obs_source* source, int mode, int channel,
                                                 int frameHeight) {
  if (!source || mode < 0 || mode >= kModeCount) return;
  const bool stitch = frameHeight >= 2 && (channel == 0 || channel == 1);
  {
    obs_data_t* settings = obs_source_get_settings(source);
    const bool split = obs_data_get_bool(settings, "dual_sensor_split_output");
    obs_data_release(settings);
    obs_data_t* changes = obs_data_create();
    obs_data_set_bool(changes, "support_dual_sensor_stitch", stitch || split);
    obs_data_set_int(changes, "dual_sensor_stitch_channel", stitch ? channel : -1);
    if (stitch) obs_data_set_int(changes, "dual_sensor_stitch_frame_height", frameHeight);
    obs_source_update(source, changes);
    obs_data_release(changes);
  }
  auto recrop = [&](obs_sceneitem_t* item) {
    if (!item || obs_sceneitem_get_source(item) != source) return;
    if (stitch) {
      ApplyStitchCropToItem(item, source);
    } else {
      const obs_sceneitem_crop zero{};
      obs_sceneitem_set_crop(item, &zero);
    }
  };
  std::lock_guard lock(s_->managerMutex);
  State& s = *s_;
  for (int L = 0; L < kLayoutCount; ++L)
    for (int p = 0; p < s.positionCount; ++p) recrop(s.items[mode][L][p]);
  if (mode == 0)
    for (obs_sceneitem_t* item : s.expansionItems) recrop(item);
  if (s.singleItemScene) {
    obs_scene_enum_items(
        s.singleItemScene,
        [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
          (*static_cast<decltype(recrop)*>(param))(item);
          return true;
        },
        &recrop);
  }
  std::lock_guard mapLock(s.rendererMapMutex);
  if (!s.rendererMap) return;
  for (auto& [id, renderer] : *s.rendererMap) {
    if (!renderer || !renderer->isRange || renderer->mode != mode) continue;
    std::lock_guard rendererLock(renderer->mutex);
    for (obs_sceneitem_t* item : renderer->cellItems) recrop(item);
  }
}

void VideoLayoutManager::BumpLayoutRevision(int mode) {
  if (mode < 0) {
    for (auto& revision : s_->swapRevision) ++revision;
  } else if (mode < kModeCount) {
    ++s_->swapRevision[mode];
  }
}

bool VideoLayoutManager::RegisterRenderHub(IReplayRenderHub* hub) {
  if (!hub) return false;
  bool added;
  {
    std::lock_guard lock(s_->rendererMapMutex);
    added = s_->hubs.insert(hub).second;
  }
  // Installed after the renderer-map lock is released: libobs holds its draw-callback lock while
  // it runs the render callback, which takes the renderer-map lock.
  if (added) return InstallMainRenderCallback();
  std::lock_guard lock(s_->callbackMutex);
  return s_->callbackInstalled;
}

void VideoLayoutManager::UnregisterRenderHub(IReplayRenderHub* hub) {
  if (!hub) return;
  std::lock_guard lock(s_->rendererMapMutex);
  s_->hubs.erase(hub);
}

bool VideoLayoutManager::InstallMainRenderCallback() {
  std::lock_guard lock(s_->callbackMutex);
  if (!s_->callbackInstalled && obs_initialized()) {
    obs_add_main_render_callback(&VideoLayoutManager::OnMainRender, this);
    s_->callbackInstalled = true;
  }
  return s_->callbackInstalled;
}

void VideoLayoutManager::DrainRenderHubs() {
  std::vector<IReplayRenderHub*> draining;
  {
    std::lock_guard lock(s_->rendererMapMutex);
    draining.reserve(s_->hubs.size());
    for (IReplayRenderHub* hub : s_->hubs)
      if (hub->TryEnterDrain()) draining.push_back(hub);
  }
  for (IReplayRenderHub* hub : draining) {
    for (int i = 0; i < 8; ++i)
      if (hub->RenderNextPending().nothingPending) break;
    hub->LeaveDrain();
  }
}

void VideoLayoutManager::OnMainRender(void* param, uint32_t, uint32_t) {
  static_cast<VideoLayoutManager*>(param)->DrainRenderHubs();
}

std::mutex& VideoLayoutManager::ManagerMutex() { return s_->managerMutex; }
int VideoLayoutManager::CurrentMode() const { return s_->currentMode; }
int VideoLayoutManager::CurrentLayout(int mode) const {
  return mode >= 0 && mode < kModeCount ? s_->currentLayout[mode] : -1;
}
int VideoLayoutManager::CurrentPage(int mode, int layout) const {
  return ValidPlace(mode, layout) ? s_->currentPage[mode][layout] : -1;
}
int VideoLayoutManager::PositionCount() const { return s_->positionCount; }
int VideoLayoutManager::LiveCapacity() const { return s_->liveCapacity; }
int64_t VideoLayoutManager::SwapRevision(int mode) const {
  return mode >= 0 && mode < kModeCount ? s_->swapRevision[mode].load() : 0;
}
obs_source* VideoLayoutManager::CurrentOutputSource() const { return s_->outputSource; }
obs_source* VideoLayoutManager::PositionSource(int mode, int position) const {
  return mode >= 0 && mode < kModeCount && position >= 0 && position < kMaxPositions
             ? s_->positions[mode][position]
             : nullptr;
}
obs_scene_item* VideoLayoutManager::LayoutItem(int mode, int layout, int position) const {
  return ValidPlace(mode, layout) && position >= 0 && position < kMaxPositions
             ? s_->items[mode][layout][position]
             : nullptr;
}
obs_scene_item* VideoLayoutManager::ExpansionItem(int position) const {
  return position >= 0 && position < kMaxPositions ? s_->expansionItems[position] : nullptr;
}

void VideoLayoutManager::SetRendererMap(std::shared_ptr<RendererMap> map) {
  std::lock_guard lock(s_->rendererMapMutex);
  s_->rendererMap = std::move(map);
}

void VideoLayoutManager::CacheTextureSource(int64_t textureId, obs_source* source) {
  std::lock_guard lock(s_->cacheMutex);
  s_->textureSources[textureId] = source;
  blog(LOG_INFO, "Cached texture %lld with source %p", (long long)textureId, (void*)source);
}

void VideoLayoutManager::UncacheTextureSource(int64_t textureId) {
  std::lock_guard lock(s_->cacheMutex);
  auto it = s_->textureSources.find(textureId);
  if (it == s_->textureSources.end()) return;
  obs_source_t* source = it->second;
  s_->textureSources.erase(it);
  blog(LOG_INFO, "Uncached texture %lld with source %p", (long long)textureId, (void*)source);
}

}  // namespace deck_player
