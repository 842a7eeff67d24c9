// Layout types, pages and scenes: the page scenes of every (mode, layout, page), cell placement,
// grid overlays, and showing a source at one position in every layout.
#include <graphics/matrix4.h>

#include <algorithm>
#include <cstring>

#include "manager_state.h"
#include "module/ppcs_user_call.h"
#include "scene_renderer.h"
#include "video_layout_manager.h"

namespace deck_player {
namespace {

// Indexed by layout type. Each entry is used as a format string with the mode and then the page,
// so it must keep exactly two %d.
const char* const kSceneFormats[kLayoutCount] = {"Split1.Scene_%d-%d",  "Split4.Scene_%d-%d",  "Split6.Scene_%d-%d",
                                                 "Split8.Scene_%d-%d",  "Split9.Scene_%d-%d",  "Split10.Scene_%d-%d",
                                                 "Split13.Scene_%d-%d", "Split16.Scene_%d-%d", "Split25.Scene_%d-%d",
                                                 "Split36.Scene_%d-%d", "Split49.Scene_%d-%d", "Split64.Scene_%d-%d"};

// Null passes through, because AddSceneItem may return it and its callers hand the result straight
// on.
void LockItem(obs_scene_item* item) {
  if (item) obs_sceneitem_set_locked(item, true);
}

struct FindBySource {
  obs_source_t* source;
  obs_sceneitem_t* found = nullptr;
};

// Returning false ends libobs's walk, so the first item that shows the source wins; without a
// match, found stays null.
bool FindItemOfSource(obs_scene_t*, obs_sceneitem_t* item, void* param) {
  auto* f = static_cast<FindBySource*>(param);
  if (obs_sceneitem_get_source(item) != f->source) return true;
  f->found = item;
  return false;
}

}  // namespace

// Items already placed keep the rectangle they were given: PlaceItemInCell copies it into the
// item, so a new canvas size moves nothing by itself.
void VideoLayoutManager::ComputeLayoutCells(uint32_t width, uint32_t height) {
  s_->layouts = ComputeLayoutTable(float(width), float(height));
}

// With a null out this is a plain range check.
bool VideoLayoutManager::GetCellRect(int layout, int cell, CellRect* out) const {
  if (layout < 0 || layout >= kLayoutCount || cell < 0 || cell >= LayoutCellCount(layout)) return false;
  if (out) *out = s_->layouts[layout].cells[cell];
  return true;
}

// A page within range can still be null: the limit is the page count for all 256 positions, while
// scenes are built only up to the capacity of the mode.
obs_scene* VideoLayoutManager::PageScene(int layout, int mode, int page) const {
  if (layout < 0 || layout >= kLayoutCount || mode < 0 || mode >= kModeCount || page < 0 ||
      page >= LayoutPageCount(layout))
    return nullptr;
  return s_->pageScenes[mode][layout][page];
}

// The caller holds managerMutex, since the stored page may be changed here. Mode -1 stands for the
// current mode.
obs_scene* VideoLayoutManager::CurrentPageSceneLocked(int layout, int mode) {
  if (mode == -1) mode = s_->currentMode;
  if (mode < 0 || mode >= kModeCount || layout < 0 || layout >= kLayoutCount) return nullptr;
  // Taken by reference, so a page past the end is put back to 0 for later calls too.
  int& page = s_->currentPage[mode][layout];
  if (page >= LayoutPageCount(layout)) page = 0;
  return PageScene(layout, mode, page);
}

// The scene comes back without a reference of its own. A caller that uses it after the mutex is
// let go needs one taken under the mutex, as FindSceneItemBySource does.
obs_scene* VideoLayoutManager::CurrentPageScene(int layout, int mode) {
  std::lock_guard lock(s_->managerMutex);
  return CurrentPageSceneLocked(layout, mode);
}

// Layout -1 leaves the item as it is, and a layout of 12 or more stands for the current layout of
// the current mode. A cell outside the layout changes nothing.
void VideoLayoutManager::PlaceItemInCell(obs_scene_item* item, int cell, int layout) {
  if (!item || layout == -1) return;
  if (layout >= kLayoutCount) layout = s_->currentLayout[s_->currentMode];
  CellRect rect;
  if (!GetCellRect(layout, cell, &rect)) return;
  obs_transform_info info;
  obs_sceneitem_get_info(item, &info);
  vec2_set(&info.pos, rect.x, rect.y);
  info.rot = 0.0f;
  vec2_set(&info.scale, 1.0f, 1.0f);
  info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
  // The bounds decide the size, not the scale: the source is fitted into the cell with its aspect
  // ratio kept and centred. A 1920 x 1080 source in a 960 x 1080 cell is drawn 960 x 540, with 270
  // pixels free above and below.
  info.bounds_type = OBS_BOUNDS_SCALE_INNER;
  info.bounds_alignment = OBS_ALIGN_CENTER;
  vec2_set(&info.bounds, rect.width, rect.height);
  obs_sceneitem_set_info(item, &info);
}

// The scene owns the new item; the returned pointer is borrowed and ends with the item's removal.
// Null when either argument is null or libobs refuses the source.
obs_scene_item* VideoLayoutManager::AddSceneItem(obs_scene* scene, obs_source* source) {
  if (!scene || !source) return nullptr;
  struct Add {
    obs_source_t* source;
    obs_sceneitem_t* item = nullptr;
  } add{source};
  {
    // The context is entered before the scene's locks, in the order the graphics thread takes them
    // when drawing. Callers such as BuildLayoutScenes are already inside the context, so entering
    // it has to nest.
    GraphicsContext graphics;
    // The callback runs before this call returns, so it may point at a local. Adding and showing
    // the item happen under one hold of the scene's locks.
    obs_scene_atomic_update(
        scene,
        [](void* param, obs_scene_t* sc) {
          auto* a = static_cast<Add*>(param);
          a->item = obs_scene_add(sc, a->source);
          if (a->item) obs_sceneitem_set_visible(a->item, true);
        },
        &add);
  }
  if (add.item) ApplyStitchCropToItem(add.item, source);
  return add.item;
}

// The frame carries two sensor pictures stacked one above the other, and each channel's item keeps
// its own half. Without stitching, or for a channel other than 0 and 1, the item's crop is left
// untouched.
void VideoLayoutManager::ApplyStitchCropToItem(obs_scene_item* item, obs_source* source) {
  if (!item || !source) return;
  bool stitch;
  int channel, h;
  {
    // The values are copied out under the settings lock, which is let go before the item is
    // changed.
    PpcsSettingsLock lock(source);
    obs_data_t* settings = obs_source_get_settings(source);
    stitch = obs_data_get_bool(settings, "support_dual_sensor_stitch");
    channel = int(obs_data_get_int(settings, "dual_sensor_stitch_channel"));
    h = int(obs_data_get_int(settings, "dual_sensor_stitch_frame_height"));
    obs_data_release(settings);
  }
  obs_sceneitem_crop crop{};
  if (stitch && h > 1) {
    // The two crops meet without a gap at odd heights too: for h = 1081 the bottom crop is 541 and
    // leaves rows 0 to 539, while the top crop of 540 leaves rows 540 to 1080.
    if (channel == 0) crop.bottom = h - h / 2;  // upper sensor
    if (channel == 1) crop.top = h / 2;         // lower sensor
  }
  if (crop.left || crop.top || crop.right || crop.bottom) obs_sceneitem_set_crop(item, &crop);
}

// Pages with the same layout and the same number of occupied cells share one grid source. Its
// boxes are read from the first scene that asks, so that scene must already have its position
// items placed. The cache keeps the creation reference and the caller gets a borrowed pointer.
obs_source* VideoLayoutManager::GridOverlaySource(obs_scene* scene, int layout, int count) {
  const std::string key = std::to_string(layout) + "#" + std::to_string(count);
  auto cached = s_->gridOverlays.find(key);
  if (cached != s_->gridOverlays.end()) return cached->second;

  const std::string name = "__shared_scene_grid_" + std::to_string(layout) + "_" + std::to_string(count);
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "width", s_->canvasWidth);
  obs_data_set_int(settings, "heigh", s_->canvasHeight);
  obs_data_set_int(settings, "color", 0xff7f7f7f);
  obs_data_set_int(settings, "draw_type", 1);
  obs_source_t* grid = obs_source_create_private("color_source", name.c_str(), settings);
  obs_data_release(settings);
  // Nothing is cached on failure, so a later call tries again.
  if (!grid) return nullptr;

  // Zeroed memory matters here: the walk below uses count both as the next free index and as its
  // limit check.
  auto* record = static_cast<ppcs_grid_record*>(bzalloc(sizeof(ppcs_grid_record)));
  struct Collect {
    ppcs_grid_record* record;
    // The cells go into a fixed array, so the count is held to its size whatever the caller asks
    // for.
    uint32_t max;
  } collect{record, uint32_t(std::clamp(count, 0, PPCS_GRID_MAX_CELLS))};
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
        auto* c = static_cast<Collect*>(param);
        if (c->record->count >= c->max) return false;
        // The background images are scene items too; they are passed over and the walk goes on, so
        // only position sources yield a box.
        if (strcmp(obs_source_get_id(obs_sceneitem_get_source(item)), "ppcs_source") != 0) return true;
        // The box of an item placed in a cell is its bounds at its position. libobs computes the
        // item's own box transform only at its next render, so it is built here from the same
        // values.
        obs_transform_info info;
        obs_sceneitem_get_info(item, &info);
        ppcs_grid_cell& cell = c->record->cells[c->record->count++];
        // Maps the unit square onto the cell: for a 960 x 540 cell at (960, 0), the corner (1, 1)
        // lands on (1920, 540).
        matrix4_identity(&cell.box_transform);
        cell.box_transform.x.x = info.bounds.x;
        cell.box_transform.y.y = info.bounds.y;
        vec4_set(&cell.box_transform.t, info.pos.x, info.pos.y, 0.0f, 1.0f);
        cell.box_scale = info.bounds;
        return true;
      },
      &collect);
  record->scale = float(s_->scale);
  record->unit_quad = s_->unitQuad;
  obs_source_user_func(grid, record, record->count, 0, nullptr);
  s_->gridOverlays[key] = grid;
  return grid;
}

// Called outside the graphics context: the first call for a (layout, count) makes its source.
void VideoLayoutManager::EnsureGridOverlay(obs_scene* scene, int layout, int count) {
  if (!scene || count <= 0) return;
  // An existing color_source item counts as the grid, so a repeated call does not stack a second
  // one on the scene.
  bool hasGrid = false;
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
        if (strcmp(obs_source_get_id(obs_sceneitem_get_source(item)), "color_source") != 0) return true;
        *static_cast<bool*>(param) = true;
        return false;
      },
      &hasGrid);
  if (hasGrid) return;
  // The newest item is drawn last, which puts the grid above the pictures. A grid that could not
  // be made passes as null through both calls and the scene stays without one.
  LockItem(AddSceneItem(scene, GridOverlaySource(scene, layout, count)));
}

// The caller owns the returned reference; BuildLayoutScenes keeps it in positions. The source
// starts out on the empty picture.
obs_source* VideoLayoutManager::CreatePositionSource(int mode, int position) {
  const std::string& folder = s_->imageFolder;
  char name[64];
  snprintf(name, sizeof(name), "default_ppcs.%d-%d", mode, position);
  obs_data_t* settings = obs_data_create();
  obs_data_set_string(settings, "loaddingFrame", (folder + "loaddingFrame.png").c_str());
  obs_data_set_string(settings, "emptyFrame", (folder + "empty.png").c_str());
  obs_data_set_string(settings, "disconnectFrame", (folder + "offline.png").c_str());
  obs_data_set_string(settings, "timeOutFrame", (folder + "time_out.png").c_str());
  obs_data_set_string(settings, "currentFrame", (folder + "empty.png").c_str());
  obs_data_set_string(settings, "initName", name);
  obs_data_set_int(settings, "position_id", position);
  obs_data_set_int(settings, "play_type", mode);
  obs_source_t* source = obs_source_create_private("ppcs_source", name, settings);
  obs_data_release(settings);
  // The handler captures nothing and gets no data pointer, so no object has to outlive the source
  // for it.
  if (source)
    signal_handler_connect(
        obs_source_get_signal_handler(source), "enable", [](void*, calldata_t*) { SceneRenderer::EnabledChanged(); },
        nullptr);
  return source;
}

namespace {

// Three explicit capacities are used per mode, each cut to 256; zero or less leaves that mode
// without scenes. A list of another size is ignored and all modes get the same capacity from
// expected.
void ModeCapacities(int expected, const std::vector<int>& capacities, int capacity[kModeCount]) {
  if (capacities.size() == 3) {
    for (int m = 0; m < kModeCount; ++m) capacity[m] = std::min(capacities[m], kMaxPositions);
  } else {
    // Whole blocks of 64 with one to spare: expected 0 gives 64, 2 gives 192, and 3 or more gives
    // the full 256.
    const int c = std::clamp((std::max(expected, 0) + 1) * 64, 64, kMaxPositions);
    std::fill(capacity, capacity + kModeCount, c);
  }
}

}  // namespace

// Lists the page scenes that do not exist yet and creates nothing, so a plan can be drawn up again
// after a build and names just what is left.
std::vector<VideoLayoutManager::PlannedScene> VideoLayoutManager::PlanPageScenes(const std::vector<int>& capacities,
                                                                                 int expected) const {
  int capacity[kModeCount];
  ModeCapacities(expected, capacities, capacity);
  std::vector<PlannedScene> planned;
  for (int m = 0; m < kModeCount; ++m) {
    const int k = capacity[m];
    if (k <= 0) continue;
    for (int L = 0; L < kLayoutCount; ++L) {
      const int c = LayoutCellCount(L);
      // Rounds up: 64 positions at 9 cells take 8 pages, and the last one has 64 - 63 = 1 occupied
      // cell.
      const int pages = std::min((k + c - 1) / c, LayoutPageCount(L));
      for (int p = 0; p < pages; ++p)
        if (!s_->pageScenes[m][L][p]) planned.push_back({m, L, p, std::min(c, k - p * c), nullptr});
    }
  }
  return planned;
}

// Leaves the manager's state alone; BuildLayoutScenes stores the results. A scene that could not
// be made stays null and is skipped there.
void VideoLayoutManager::MakePageScenes(std::vector<PlannedScene>* planned) {
  for (PlannedScene& p : *planned) {
    char name[64];
    snprintf(name, sizeof(name), kSceneFormats[p.layout], p.mode, p.page);
    p.scene = obs_scene_create_private(name);
  }
}

// Makes the position sources first, then the scenes, then their items and last the grids, since
// each step uses the one before. Scenes handed in as made must have been planned with the same
// capacities, because their occupied cells index the position sources. Existing sources and scenes
// are kept, so a second call only adds.
void VideoLayoutManager::BuildLayoutScenes(int expected, const std::vector<int>& capacities,
                                           std::vector<PlannedScene> made) {
  State& s = *s_;
  int capacity[kModeCount];
  ModeCapacities(expected, capacities, capacity);

  // Sources and scenes are made outside the graphics context: libobs's graphics thread holds its
  // source list while it waits for the context, and creation takes that list.
  const int start = s.poolCount >= 64 ? s.poolCount : 0;
  int largest = 0;
  for (int m = 0; m < kModeCount; ++m) {
    s.capacity[m] = capacity[m];
    largest = std::max(largest, capacity[m]);
    for (int p = start; p < capacity[m]; ++p) {
      // A source that is already there stays, so pointers to it remain good.
      if (s.positions[m][p]) continue;
      obs_source* made = CreatePositionSource(m, p);
      // Taken after the source is made, so bindingMutex covers the store alone and not libobs's
      // creation work.
      std::lock_guard binding(s.bindingMutex);
      s.positions[m][p] = made;
    }
  }
  {
    std::lock_guard binding(s.bindingMutex);
    // This is the largest capacity of the modes. A position below it may have no page scene in a
    // smaller mode, which AddSourceToLayouts checks page by page.
    s.positionCount = s.poolCount = largest;
  }
  s.liveCapacity = std::max(capacity[0], 0);

  if (!s.singleItemScene) s.singleItemScene = obs_scene_create_private("single_item_scene");
  if (!s.sharedBackground) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "file", (s.imageFolder + "empty.png").c_str());
    obs_data_set_bool(settings, "unload", false);
    s.sharedBackground = obs_source_create_private("image_source", "__shared_default_empty_background", settings);
    obs_data_release(settings);
  }

  if (made.empty()) {
    made = PlanPageScenes(capacities, expected);
    MakePageScenes(&made);
  }
  std::vector<PlannedScene> built;
  for (const PlannedScene& p : made) {
    if (!p.scene) continue;
    s.pageScenes[p.mode][p.layout][p.page] = p.scene;
    // Only scenes stored in this call get items below; filling older ones again would double their
    // contents.
    built.push_back(p);
  }

  {
    // Thousands of item edits: one stay in the graphics context for all of them.
    GraphicsContext graphics;
    for (const PlannedScene& b : built) {
      const int c = LayoutCellCount(b.layout);
      // Backgrounds go in before the position items because libobs draws items in the order they
      // were added; the other way round they would cover the video.
      for (int i = 0; i < b.occupied; ++i) {
        obs_sceneitem_t* bg = AddSceneItem(b.scene, s.sharedBackground);
        PlaceItemInCell(bg, i, b.layout);
        LockItem(bg);
      }
      for (int i = 0; i < b.occupied; ++i) {
        // Cell 4 on page 2 of a 9-cell layout is position 2 * 9 + 4 = 22. The occupied count keeps
        // this below the mode's capacity.
        const int position = b.page * c + i;
        obs_sceneitem_t* item = AddSceneItem(b.scene, s.positions[b.mode][position]);
        PlaceItemInCell(item, i, b.layout);
        LockItem(item);
        // A borrowed pointer that the scene owns, or null when the item could not be added.
        s.items[b.mode][b.layout][position] = item;
      }
    }
  }
  // Comes after the items are placed, since a new grid copies its boxes from them.
  for (const PlannedScene& b : built) EnsureGridOverlay(b.scene, b.layout, b.occupied);

  // The scene items hold the background from here on.
  if (s.sharedBackground) {
    obs_source_release(s.sharedBackground);
    // Null makes a later call create the background afresh for its new scenes.
    s.sharedBackground = nullptr;
  }
}

// Puts the source on top of whatever the position already shows, in every layout whose page scene
// exists. True means at least one item was added. Entries are appended to out and hold no
// references; RemoveSceneItems takes them back.
bool VideoLayoutManager::AddSourceToLayouts(obs_source* source, int mode, int position,
                                            std::vector<SceneItemRef>* out) {
  if (!source || mode < 0 || mode >= kModeCount || position < 0) return false;
  GraphicsContext graphics;  // before the manager mutex (lock order)
  std::lock_guard lock(s_->managerMutex);
  if (position >= s_->positionCount) return false;
  bool added = false;
  for (int L = 0; L < kLayoutCount; ++L) {
    const int c = LayoutCellCount(L);
    if (LayoutPageCount(L) <= position / c) continue;
    obs_scene_t* scene = s_->pageScenes[mode][L][position / c];
    if (!scene) continue;
    obs_sceneitem_t* item = AddSceneItem(scene, source);
    if (!item) continue;
    // The reverse of the build's numbering: with 9 cells, position 22 is page 22 / 9 = 2 and cell
    // 22 % 9 = 4.
    PlaceItemInCell(item, position % c, L);
    LockItem(item);
    if (out) out->push_back({scene, item});
    added = true;
  }
  return added;
}

// The scenes in the list must still exist. Incomplete entries are skipped, and the list is emptied
// at the end so that no removed item can be used again.
void VideoLayoutManager::RemoveSceneItems(std::vector<SceneItemRef>* items) {
  if (!items) return;
  // A removed item may hold the last reference to its source; that source goes only after the
  // graphics context is left (destroying a source takes libobs's source list).
  std::vector<obs_source_t*> keep;
  {
    GraphicsContext graphics;
    for (const SceneItemRef& ref : *items) {
      if (!ref.scene || !ref.item) continue;
      // The reference is taken before the removal, while the item still leads to its source.
      keep.push_back(obs_source_get_ref(obs_sceneitem_get_source(ref.item)));
      obs_scene_atomic_update(
          ref.scene, [](void* item, obs_scene_t*) { obs_sceneitem_remove(static_cast<obs_sceneitem_t*>(item)); },
          ref.item);
    }
  }
  for (obs_source_t* source : keep) obs_source_release(source);
  items->clear();
}

// A negative page means the page now shown. Mode and layout are the current ones, so an item of
// the same source in another layout is not found.
obs_scene_item* VideoLayoutManager::FindSceneItemBySource(obs_source* source, int page) {
  if (!source) return nullptr;
  obs_scene_t* scene;
  {
    std::lock_guard lock(s_->managerMutex);
    const int mode = s_->currentMode, layout = s_->currentLayout[mode];
    // The reference is taken while the mutex still guards the lookup; a missing scene gives null
    // and ends the search below.
    scene = obs_scene_get_ref(page < 0 ? CurrentPageSceneLocked(layout, mode) : PageScene(layout, mode, page));
  }
  if (!scene) return nullptr;
  // Walked with the manager mutex let go: the walk takes the scene's lock, which the graphics
  // thread holds while it draws the scene. The reference keeps the scene through a release of the
  // wall; the item found stays the caller's only while its source is bound (the wall is not
  // released while a device holds a position).
  FindBySource find{source};
  obs_scene_enum_items(scene, FindItemOfSource, &find);
  obs_scene_release(scene);
  return find.found;
}

}  // namespace deck_player
