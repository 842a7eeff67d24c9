// Modes, current layout and page, viewports, two-sensor crops and render hubs.
#include <graphics/matrix4.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "manager_state.h"
#include "module/ppcs_user_call.h"
#include "replay_render_hub.h"
#include "scene_renderer.h"
#include "video_layout_manager.h"

namespace deck_player {
namespace {

// Guards every index into the tables keyed by mode and layout. It says nothing about a page or
// position, so callers check those separately.
bool ValidPlace(int mode, int layout) { return mode >= 0 && mode < kModeCount && layout >= 0 && layout < kLayoutCount; }

}  // namespace

// Showing a scene and setting it as the output take the scenes' own locks, which the graphics
// thread holds through a whole render pass (tens of milliseconds on a loaded machine): the caller
// (often the UI thread) only asks, and the graphics thread switches between passes. Requests
// queued out of order by racing callers are skipped when a newer one was shown already.
VideoLayoutManager::OutputSwitch VideoLayoutManager::SwitchOutputSourceLocked(obs_scene* scene, int channel) {
  State& s = *s_;
  // The caller holds the manager mutex. An empty request comes back when no output has been set
  // yet, when there is no scene, or when that scene was the last one asked for; QueueOutputSwitch
  // ignores it.
  if (!s.requestedOutput || !scene) return {};
  obs_source_t* source = obs_scene_get_source(scene);
  if (source == s.requestedOutput) return {};
  // Recorded at once, before the graphics thread has switched, so a second call for the same scene
  // queues nothing.
  s.requestedOutput = source;
  // The serial is drawn under the manager mutex, so it gives the order in which switches were
  // decided, whatever order they are queued in.
  return {source, channel, ++s.outputSerial};
}

void VideoLayoutManager::QueueOutputSwitch(const OutputSwitch& request) {
  // An empty request means nothing changed, which lets the callers queue without a test of their
  // own once they have let go of the manager mutex.
  if (!request.source) return;
  struct Task {
    State* state;
    OutputSwitch request;
  };
  // The last argument is false, so the caller does not wait for the switch. The task is on the
  // heap because it outlives this call.
  obs_queue_task(
      OBS_TASK_GRAPHICS,
      [](void* param) {
        // Takes ownership first, so that each early return below frees the task too.
        const std::unique_ptr<Task> task(static_cast<Task*>(param));
        State& s = *task->state;
        const OutputSwitch& r = task->request;
        // If requests 5 and 6 arrive as 6, 5, then 6 sets shownSerial to 6 and 5 is dropped here,
        // leaving the later decision on screen.
        if (r.serial <= s.shownSerial) return;
        s.shownSerial = r.serial;
        // Noted before the quiet test: while nothing renders, this is the sole record of what
        // FollowRenderActivity must show on waking.
        s.wantedOutput = r.source;
        s.wantedChannel = r.channel;
        if (s.quiet) return;  // shown again when something is registered (FollowRenderActivity)
        obs_source_t* shown = s.outputSource.load();
        // Reached when a switch away and back loses its middle step to the serial test. Going on
        // would lower and raise the showing count of the same source for nothing.
        if (r.source == shown) return;
        obs_source_dec_showing(shown);
        obs_source_inc_showing(r.source);
        obs_set_output_source(uint32_t(r.channel), r.source);
        s.outputSource = r.source;
      },
      new Task{s_.get(), request}, false);
}

// Each mode keeps its own layout, so coming back to a mode shows the layout last chosen there.
// Choosing the mode already shown ends in an empty request.
void VideoLayoutManager::SetCurrentMode(int mode) {
  if (mode < 0 || mode >= kModeCount) return;
  OutputSwitch output;
  {
    std::lock_guard lock(s_->managerMutex);
    s_->currentMode = mode;
    output = SwitchOutputSourceLocked(CurrentPageSceneLocked(s_->currentLayout[mode], mode), mode);
  }
  QueueOutputSwitch(output);
}

void VideoLayoutManager::SetLayoutType(int mode, int layout) {
  if (!ValidPlace(mode, layout)) return;
  OutputSwitch output;
  {
    std::lock_guard lock(s_->managerMutex);
    if (s_->currentLayout[mode] == layout) return;
    s_->currentLayout[mode] = layout;
    // The changed mode need not be the one on screen. The scene is looked up for the current mode,
    // so a change to another mode finds the scene already requested and switches nothing.
    const int current = s_->currentMode;
    output = SwitchOutputSourceLocked(CurrentPageSceneLocked(s_->currentLayout[current], current), current);
  }
  QueueOutputSwitch(output);
}

void VideoLayoutManager::SetTargetLayoutCurrentPageId(int layout, int page, int mode) {
  blog(LOG_INFO, "SetTargetLayoutCurrentPageId(%d,%d,%d)", layout, page, mode);
  OutputSwitch output;
  {
    std::lock_guard lock(s_->managerMutex);
    State& s = *s_;
    // -1 stands for the current mode. It is resolved under the lock and before ValidPlace, which
    // would refuse it.
    if (mode == -1) mode = s.currentMode;
    if (!ValidPlace(mode, layout) || page < 0 || page >= LayoutPageCount(layout)) return;
    if (s.currentPage[mode][layout] == page) return;
    // The page is remembered even for a mode or layout that is not on screen; the work below is
    // needed just for the one that is.
    s.currentPage[mode][layout] = page;
    if (mode != s.currentMode || layout != s.currentLayout[mode]) return;
    obs_scene_t* scene = PageScene(layout, mode, page);
    {
      // Locks nest here as manager, renderer map, renderer. Code that holds a renderer's mutex
      // must therefore not block on the manager mutex; CollectZoomEntries only tries it.
      std::lock_guard mapLock(s.rendererMapMutex);
      if (s.rendererMap && scene) {
        for (auto& [id, renderer] : *s.rendererMap) {
          if (!renderer || !renderer->followsCurrentPage || renderer->mode != mode || renderer->layout != layout)
            continue;
          std::lock_guard rendererLock(renderer->mutex);
          if (renderer->scene != scene) {
            renderer->scene = scene;
            blog(LOG_INFO, "Updated scene renderer scene reference");
          }
        }
      }
    }
    if (scene && s.requestedOutput && obs_scene_get_source(scene) != s.requestedOutput) {
      output = SwitchOutputSourceLocked(scene, mode);
      blog(LOG_INFO, "Updated current source reference");
    }
  }
  QueueOutputSwitch(output);
}

void VideoLayoutManager::StorePendingViewport(int mode, int layout, int position, const ViewportTransform& t) {
  // The slot owns one heap copy. The exchange hands back an update the render pass has not taken
  // yet, or null, and deleting it makes the newest win: of two zooms set between passes, the
  // second alone is applied. Whichever side exchanges a pointer out is the one that frees it.
  delete s_->pending[mode][layout][position].exchange(new ViewportTransform(t));
}

bool VideoLayoutManager::SetSceneItemViewportTransform(int mode, int layout, int position, double zoom, double panX,
                                                       double panY) {
  if (!ValidPlace(mode, layout) || position < 0 || position >= PositionCount()) return false;
  // A zoom of 1.001 or less counts as none and drops the pan with it. Larger values are capped, so
  // 8 is stored as 6.
  if (zoom <= 1.001) return ResetSceneItemViewportTransform(mode, layout, position);
  StorePendingViewport(mode, layout, position, ViewportTransform{true, std::min(zoom, 6.0), panX, panY});
  return true;
}

bool VideoLayoutManager::ResetSceneItemViewportTransform(int mode, int layout, int position) {
  if (!ValidPlace(mode, layout) || position < 0 || position >= PositionCount()) return false;
  // A null slot means "no change", so a reset has to be handed in as an update of its own: a
  // default transform that replaces the applied one.
  StorePendingViewport(mode, layout, position, ViewportTransform{});
  return true;
}

// Called with the manager mutex held, which guards the applied table; the pending slot needs no
// lock. Without a new update the last applied transform is returned, so a zoom lasts until it is
// replaced.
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
  // Does not take a pending update, so a zoom just set shows up here after a render pass has
  // applied it. No lock is taken here.
  return s_->applied[mode][layout][position];
}

void VideoLayoutManager::SetDualSensorStitchCrop(obs_source* source, int mode, int channel, int frameHeight) {
  if (!source || mode < 0 || mode >= kModeCount) return;
  // Any other channel, or a height below 2, turns stitching off: the channel becomes -1 and the
  // crops are cleared.
  const bool stitch = frameHeight >= 2 && (channel == 0 || channel == 1);
  {
    bool split;
    {
      PpcsSettingsLock lock(source);
      obs_data_t* settings = obs_source_get_settings(source);
      split = obs_data_get_bool(settings, "dual_sensor_split_output");
      obs_data_release(settings);
    }
    obs_data_t* changes = obs_data_create();
    // A source that splits its output keeps dual-sensor support on even without stitching. With
    // split on and a frame height of 0, support is true while the channel is -1.
    obs_data_set_bool(changes, "support_dual_sensor_stitch", stitch || split);
    obs_data_set_int(changes, "dual_sensor_stitch_channel", stitch ? channel : -1);
    if (stitch) obs_data_set_int(changes, "dual_sensor_stitch_frame_height", frameHeight);
    PpcsUpdateSettings(source, changes);
    obs_data_release(changes);
  }
  // The items showing the source are gathered (each with a reference) under the locks that
  // guard them, and cropped after: the single-item scene's walk takes its scene lock and a range
  // renderer's mutex is held through its render pass, neither of which may be waited for with the
  // manager mutex held (UI-thread lookups wait for it).
  std::vector<obs_sceneitem_t*> items;
  // Matches by source pointer and skips empty slots. The added reference keeps the item alive
  // after the lock it was found under is gone; the last loop releases it.
  auto keep = [&](obs_sceneitem_t* item) {
    if (!item || obs_sceneitem_get_source(item) != source) return;
    obs_sceneitem_addref(item);
    items.push_back(item);
  };
  State& s = *s_;
  obs_scene_t* single;
  {
    std::lock_guard lock(s.managerMutex);
    for (int L = 0; L < kLayoutCount; ++L)
      for (int p = 0; p < s.positionCount; ++p) keep(s.items[mode][L][p]);
    // The expansion items are searched for mode 0 alone.
    if (mode == 0)
      for (obs_sceneitem_t* item : s.expansionItems) keep(item);
    single = obs_scene_get_ref(s.singleItemScene);  // a release of the wall may let it go
  }
  // Null when there is no single-item scene or it is already being destroyed.
  if (single) {
    obs_scene_enum_items(
        single,
        [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
          (*static_cast<decltype(keep)*>(param))(item);
          // Returning true keeps the walk going, since the source may be shown by several items.
          return true;
        },
        &keep);
    obs_scene_release(single);
  }
  // The renderers are copied out as shared pointers, so they outlive a removal from the map and
  // their mutexes are waited for without blocking the map.
  std::vector<std::shared_ptr<SceneRenderer>> ranges;
  {
    std::lock_guard mapLock(s.rendererMapMutex);
    if (s.rendererMap)
      for (auto& [id, renderer] : *s.rendererMap)
        if (renderer && renderer->isRange && renderer->mode == mode) ranges.push_back(renderer);
  }
  for (const auto& renderer : ranges) {
    std::lock_guard rendererLock(renderer->mutex);
    for (obs_sceneitem_t* item : renderer->cellItems) keep(item);
  }
  for (obs_sceneitem_t* item : items) {
    if (stitch) {
      ApplyStitchCropToItem(item, source);
    } else {
      const obs_sceneitem_crop zero{};
      obs_sceneitem_set_crop(item, &zero);
    }
    obs_sceneitem_release(item);
  }
}

// A negative mode bumps every mode's counter; one past the end is ignored. Readers see the change
// through SwapRevision.
void VideoLayoutManager::BumpLayoutRevision(int mode) {
  if (mode < 0) {
    for (auto& revision : s_->swapRevision) ++revision;
  } else if (mode < kModeCount) {
    ++s_->swapRevision[mode];
  }
}

int64_t VideoLayoutManager::NextTextureId() {
  // One counter for the whole process: the first id is 1000000001, and no id is handed out again
  // after its texture is gone.
  static std::atomic<int64_t> counter{1'000'000'000};
  return ++counter;
}

bool VideoLayoutManager::RegisterRenderHub(ReplayRenderHub* hub) {
  if (!hub) return false;
  bool added;
  {
    std::lock_guard lock(s_->rendererMapMutex);
    // Registering a hub twice leaves one entry; the second call just reports whether the callback
    // is installed.
    added = s_->hubs.insert(hub).second;
  }
  // Installed after the renderer-map lock is released: libobs holds its draw-callback lock while
  // it runs the render callback, which takes the renderer-map lock.
  bool installed;
  if (added) {
    installed = InstallMainRenderCallback();
  } else {
    std::lock_guard lock(s_->callbackMutex);
    installed = s_->callbackInstalled;
  }
  std::lock_guard lock(s_->gateMutex);
  // False while the manager is stopping or when the callback could not be installed. The hub stays
  // in the set even then, until UnregisterRenderHub removes it.
  return installed && !s_->stopping;
}

namespace {
// Set while this thread runs a drain pass: a present that unregisters a hub must not wait for its
// own pass.
thread_local bool t_draining = false;
}  // namespace

void VideoLayoutManager::UnregisterRenderHub(ReplayRenderHub* hub) {
  if (!hub) return;
  bool last;
  {
    std::unique_lock lock(s_->rendererMapMutex);
    // Erased before the wait, so no later pass can pick the hub up. The wait lets go of the mutex,
    // which the draining pass needs to report that it is done.
    s_->hubs.erase(hub);
    // A pass that took the hub before it left the set may still be draining it.
    if (!t_draining) s_->hubDrained.wait(lock, [&] { return s_->hubsInDrain.count(hub) == 0; });
    last = s_->hubs.empty() && (!s_->rendererMap || s_->rendererMap->empty());
  }
  // Not from inside a pass: the callback is let go between two passes, by the next removal.
  if (last && !t_draining) FollowRenderActivity();
}

bool VideoLayoutManager::InstallMainRenderCallback() {
  bool added = false;
  {
    std::lock_guard lock(s_->callbackMutex);
    if (!s_->callbackInstalled && obs_initialized()) {
      obs_add_main_render_callback(&VideoLayoutManager::OnMainRender, this);
      s_->callbackInstalled = added = true;
    }
  }
  // Outside the callback lock, because the task takes that lock itself and libobs may run it at
  // once when this is already the graphics thread.
  if (added) FollowRenderActivity();  // the output shows the current scene again
  std::lock_guard lock(s_->callbackMutex);
  // Read afresh: the task may have found nothing to render and removed the callback again.
  return s_->callbackInstalled;
}

uint64_t VideoLayoutManager::RenderPasses() const { return s_->renderPasses.load(); }

// Brings the callback and the output in line with what is registered. The task works from the
// state it finds and not from the reason it was queued, so a surplus call changes nothing.
void VideoLayoutManager::FollowRenderActivity() {
  if (!obs_initialized()) return;
  obs_queue_task(
      OBS_TASK_GRAPHICS,
      [](void* param) {
        auto* m = static_cast<VideoLayoutManager*>(param);
        State& s = *m->s_;
        // Decided here, between two passes, and under the callback lock: a registration that
        // came meanwhile has put its renderer in the map before it installs the callback.
        std::lock_guard lock(s.callbackMutex);
        bool busy;
        {
          std::lock_guard mapLock(s.rendererMapMutex);
          busy = (s.rendererMap && !s.rendererMap->empty()) || !s.hubs.empty();
        }
        if (!busy && s.callbackInstalled) {
          // Function and parameter must be the pair given to obs_add_main_render_callback, or
          // libobs finds nothing to remove.
          obs_remove_main_render_callback(&VideoLayoutManager::OnMainRender, m);
          s.callbackInstalled = false;
        }
        if (!s.callbackInstalled && !s.quiet) {
          // libobs would still draw the output's scene every frame, for nobody.
          for (int c = 0; c < kModeCount; ++c) obs_set_output_source(uint32_t(c), nullptr);
          // The exchange gives up the shown source once, so its showing count is lowered once for
          // the one time it was raised.
          if (obs_source_t* shown = s.outputSource.exchange(nullptr)) obs_source_dec_showing(shown);
          s.quiet = true;
          blog(LOG_INFO, "Compositor quiet: nothing to render");
        } else if (s.callbackInstalled && s.quiet) {
          s.quiet = false;
          // This is the newest switch, including one that came during the quiet time. It is null
          // if none was ever taken.
          if (obs_source_t* wanted = s.wantedOutput) {
            obs_source_inc_showing(wanted);
            obs_set_output_source(uint32_t(s.wantedChannel), wanted);
            s.outputSource = wanted;
          }
          blog(LOG_INFO, "Compositor rendering again");
        }
      },
      this, false);
}

void VideoLayoutManager::DrainRenderHubs() {
  std::vector<ReplayRenderHub*> draining;
  {
    std::lock_guard lock(s_->rendererMapMutex);
    draining.reserve(s_->hubs.size());
    for (ReplayRenderHub* hub : s_->hubs)
      if (hub->TryEnterDrain()) {
        draining.push_back(hub);
        s_->hubsInDrain.insert(hub);
      }
  }
  // The old value is put back at the end, so a drain run from within another on this thread does
  // not clear the flag for the outer one.
  const bool nested = t_draining;
  t_draining = true;
  for (ReplayRenderHub* hub : draining) {
    // At most eight calls per hub and pass, so a long queue cannot hold up the frame without
    // limit; the rest is left for a later pass.
    for (int i = 0; i < 8; ++i)
      if (hub->RenderNextPending().queueEmpty) break;
    // The last use of the hub. Once its entry is erased below, a waiting UnregisterRenderHub can
    // return and the owner may destroy the hub.
    hub->LeaveDrain();
    {
      std::lock_guard lock(s_->rendererMapMutex);
      // Erases one entry through its iterator. Erasing by value would remove every entry for this
      // hub, including that of another pass still draining it.
      s_->hubsInDrain.erase(s_->hubsInDrain.find(hub));
    }
    s_->hubDrained.notify_all();
  }
  t_draining = nested;
}

// libobs's graphics thread, inside the graphics context, once per compositor frame.
void VideoLayoutManager::OnMainRender(void* param, uint32_t, uint32_t) {
  auto* m = static_cast<VideoLayoutManager*>(param);
  ++m->s_->renderPasses;
  m->DrainRenderHubs();
  // Copied under the lock and drawn without it, so other threads can change the map during a slow
  // frame, and a renderer removed meanwhile lives until the pass is over.
  std::vector<std::shared_ptr<SceneRenderer>> renderers;
  {
    std::lock_guard lock(m->s_->rendererMapMutex);
    if (m->s_->rendererMap) {
      renderers.reserve(m->s_->rendererMap->size());
      for (auto& [id, renderer] : *m->s_->rendererMap)
        if (renderer) renderers.push_back(renderer);
    }
  }
  for (auto& renderer : renderers)
    if (renderer->shown || renderer->sharing) renderer->RenderFrame(*m, ViewTookLastFrame(*m->s_, renderer->textureId));
}

// Adds an entry for each visible zoomed cell of the renderer's scene. True with nothing added
// means nothing is zoomed; false means the manager was busy. Each entry carries a source reference
// that the receiver must release.
bool VideoLayoutManager::CollectZoomEntries(SceneRenderer& r, std::vector<ZoomEntry>* out) {
  if (!r.scene || !ValidPlace(r.mode, r.layout)) return true;
  const int cells = LayoutCellCount(r.layout);
  if (cells <= 0) return true;
  // Never wait for a layout change on the graphics thread: a busy manager drops this frame.
  std::unique_lock lock(s_->managerMutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  State& s = *s_;
  const int W = int(s.canvasWidth), H = int(s.canvasHeight);
  const int n = r.isRange ? int(r.cellItems.size()) : s.positionCount;
  for (int k = 0; k < n; ++k) {
    // A range counts its cells from rangeFirst: with 8, its third cell (k = 2) is position 10. A
    // page renderer walks all positions and filters by page below.
    const int p = r.isRange ? r.rangeFirst + k : k;
    if (p < 0 || p >= kMaxPositions) continue;
    // Applied before the tests that skip a cell, so an update for a hidden item or another page is
    // taken as well.
    const ViewportTransform t = ApplyPendingViewport(r.mode, r.layout, p);
    if (!t.enabled || t.zoom <= 1.001) continue;
    obs_sceneitem_t* item = nullptr;
    if (r.isRange) {
      item = r.cellItems[k];
    } else {
      // With four cells to a page, position 10 belongs to page 2 and is cell 2 there.
      if (PageScene(r.layout, r.mode, p / cells) != r.scene) continue;
      item = s.items[r.mode][r.layout][p];
    }
    if (!item || !obs_sceneitem_visible(item)) continue;
    obs_source_t* source = obs_source_get_ref(obs_sceneitem_get_source(item));
    if (!source) continue;
    CellRect rect;
    if (!GetCellRect(r.layout, r.isRange ? k : p % cells, &rect) || rect.width <= 1 || rect.height <= 1) {
      obs_source_release(source);
      continue;
    }
    // Rounded outwards and clipped to the canvas: a cell at x 100.3 with width 50.2 spans 100 to
    // 151, and 101 to 150 once the edges are taken off below.
    int x0 = std::max(0, int(std::floor(rect.x))), y0 = std::max(0, int(std::floor(rect.y)));
    int x1 = std::min(int(std::ceil(rect.x + rect.width)), W);
    int y1 = std::min(int(std::ceil(rect.y + rect.height)), H);
    if (r.layout != 0) {  // keep the grid lines of the cell edges
      ++x0, ++y0, --x1, --y1;
    }
    if (x0 >= x1 || y0 >= y1) {
      obs_source_release(source);
      continue;
    }
    // Zoom about the cell centre; the pan is measured in cell widths and heights.
    const float z = float(std::clamp(t.zoom, 1.0, 6.0));
    const float cx = rect.x + rect.width / 2, cy = rect.y + rect.height / 2;
    matrix4 v;
    matrix4_identity(&v);
    // Each call adds a step after the earlier ones. For a cell at x 100, 200 wide, with zoom 2 and
    // panX 0.1, the point 150 goes to -50, then -100, then 120.
    matrix4_translate3f(&v, &v, -cx, -cy, 0);
    matrix4_scale3f(&v, &v, z, z, 1);
    matrix4_translate3f(&v, &v, cx + rect.width * float(t.panX), cy + rect.height * float(t.panY), 0);
    bool stitched;
    {
      PpcsSettingsLock settingsLock(source);
      obs_data_t* settings = obs_source_get_settings(source);
      stitched = obs_data_get_bool(settings, "support_dual_sensor_stitch");
      obs_data_release(settings);
    }
    if (stitched) {
      obs_sceneitem_crop crop{};
      obs_sceneitem_get_crop(item, &crop);
      const float sw = float(obs_source_get_width(source)), sh = float(obs_source_get_height(source));
      const float cw = sw - float(crop.left + crop.right), ch = sh - float(crop.top + crop.bottom);
      // Guards the divisions by cw and ch, and passes over a source that reports no size yet.
      if (sw > 0 && sh > 0 && cw > 0 && ch > 0 && (crop.top > 0 || crop.bottom > 0)) {
        matrix4 fix;
        matrix4_identity(&fix);
        matrix4_translate3f(&fix, &fix, -float(crop.left), -float(crop.top), 0);
        matrix4_scale3f(&fix, &fix, sw / cw, sh / ch, 1);
        matrix4_mul(&v, &v, &fix);
      }
    }
    matrix4 draw, m;
    obs_sceneitem_get_draw_transform(item, &draw);
    // The item's own transform comes first and puts the picture on the canvas; the zoom then works
    // in canvas coordinates.
    matrix4_mul(&m, &draw, &v);
    // The reference taken above passes to the entry, so it is not released here. The rectangle is
    // stored as origin and size.
    ZoomEntry entry{source, {}, x0, y0, x1 - x0, y1 - y0};
    memcpy(entry.matrix, &m, sizeof(entry.matrix));
    out->push_back(entry);
  }
  return true;
}

std::mutex& VideoLayoutManager::ManagerMutex() { return s_->managerMutex; }
std::mutex& VideoLayoutManager::BindingMutex() { return s_->bindingMutex; }
// The getters from here to ExpansionItem take no lock, and the pointers they return carry no
// reference. Apart from the atomics, current mode, layout, page and the tables change under the
// manager mutex.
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
  // An unknown mode answers 0, the same as a mode whose layout was never bumped.
  return mode >= 0 && mode < kModeCount ? s_->swapRevision[mode].load() : 0;
}
obs_source* VideoLayoutManager::CurrentOutputSource() const { return s_->outputSource; }
obs_source* VideoLayoutManager::PositionSource(int mode, int position) const {
  return mode >= 0 && mode < kModeCount && position >= 0 && position < kMaxPositions ? s_->positions[mode][position]
                                                                                     : nullptr;
}
obs_scene_item* VideoLayoutManager::LayoutItem(int mode, int layout, int position) const {
  return ValidPlace(mode, layout) && position >= 0 && position < kMaxPositions ? s_->items[mode][layout][position]
                                                                               : nullptr;
}
obs_scene_item* VideoLayoutManager::ExpansionItem(int position) const {
  return position >= 0 && position < kMaxPositions ? s_->expansionItems[position] : nullptr;
}

// Swaps the map and nothing more: the render callback is neither installed nor removed here.
void VideoLayoutManager::SetRendererMap(std::shared_ptr<RendererMap> map) {
  std::lock_guard lock(s_->rendererMapMutex);
  s_->rendererMap = std::move(map);
}

void VideoLayoutManager::CacheTextureSource(int64_t textureId, obs_source* source) {
  std::lock_guard lock(s_->cacheMutex);
  // A later call for the same id replaces the entry. The pointer is stored without taking a
  // reference, and UncacheTextureSource accordingly releases none.
  s_->textureSources[textureId] = source;
  blog(LOG_INFO, "Cached texture %lld with source %p", (long long)textureId, (void*)source);
}

void VideoLayoutManager::UncacheTextureSource(int64_t textureId) {
  std::lock_guard lock(s_->cacheMutex);
  auto it = s_->textureSources.find(textureId);
  if (it == s_->textureSources.end()) return;
  // Copied out for the log line, as the iterator is invalid after the erase.
  obs_source_t* source = it->second;
  s_->textureSources.erase(it);
  blog(LOG_INFO, "Uncached texture %lld with source %p", (long long)textureId, (void*)source);
}

}  // namespace deck_player
