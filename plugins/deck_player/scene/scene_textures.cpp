// Scene textures: a page, single-item or range scene rendered into one UI texture; the renderer
// map, the scene texture table and the page texture table.
//
// Lock order (see video_layout_manager.h): graphics context, manager mutex, renderer-map lock, a
// renderer's mutex, then the texture registry and table mutexes. No completion runs under a lock.
#include <cmath>
#include <mutex>
#include <shared_mutex>

extern "C" {
#include <libavformat/avformat.h>
}

#include "manager_state.h"
#include "scene_renderer.h"
#include "video_layout_manager.h"

namespace deck_player {
namespace {

// A registration holds the wall from its look-up of a scene until its renderer is in the map; a
// release of the wall in progress fails it instead of making the caller (the UI thread) wait.
std::shared_lock<std::shared_mutex> HoldWall(std::shared_mutex& wall, const char* what) {
  // The lock is handed back even when it was not obtained, so a caller must test owns_lock before
  // it touches a scene. Keeping the returned object for the rest of the function is what holds the
  // wall.
  std::shared_lock lock(wall, std::try_to_lock);
  if (!lock.owns_lock()) blog(LOG_WARNING, "%s refused: the compositor is releasing its scenes", what);
  return lock;
}

}  // namespace

// These calls only forward to the table, which locks itself, so they need none of the manager's
// locks.
SceneTextureTable& VideoLayoutManager::SceneTextures() { return s_->sceneTextures; }
void VideoLayoutManager::PutSceneTexture(const SceneTextureRecord& r) { s_->sceneTextures.Put(r); }
uint64_t VideoLayoutManager::FindSceneTexture(int64_t id) { return s_->sceneTextures.Find(id); }
void VideoLayoutManager::EraseSceneTexture(int64_t id) { s_->sceneTextures.Erase(id); }
void VideoLayoutManager::SetSceneTextureStats(int64_t id, uint64_t a, uint64_t b, uint64_t c) {
  s_->sceneTextures.SetStats(id, a, b, c);
}
uint64_t VideoLayoutManager::NextSceneTextureGeneration(int64_t id) { return s_->sceneTextures.NextGeneration(id); }

// Returns a shared copy, so the renderer stays alive for the caller even if it is unregistered
// once the map lock is gone. Null for an unknown id.
std::shared_ptr<SceneRenderer> VideoLayoutManager::RendererOf(int64_t textureId) {
  std::lock_guard lock(s_->rendererMapMutex);
  if (!s_->rendererMap) return nullptr;
  auto it = s_->rendererMap->find(textureId);
  return it == s_->rendererMap->end() ? nullptr : it->second;
}

// Wraps the renderer in a SizedFrames, registers that as a retained pixel buffer texture and files
// it in the registry under the new id. The caller must still set textureId and put the renderer in
// the map; it takes a negative id as failure.
int64_t VideoLayoutManager::RegisterRendererTexture(const std::shared_ptr<SceneRenderer>& renderer) {
  if (s_->adapterGate) {
    GraphicsContext graphics;
    std::lock_guard lock(renderer->mutex);
    if (!renderer->EnsureSharedTexture(s_->canvasWidth, s_->canvasHeight) || !renderer->ValidateSharedTexture(0)) {
      // No shared texture on this backend: the pixel buffer below.
    }
  } else {
    blog(LOG_WARNING,
         "[LiveSceneD3D11][Producer] shared texture adapter gate is disabled, fallback to "
         "PixelBuffer");
  }
  // The retained kind: the view keeps the frame it copies alive until its release, while the
  // render pass goes on publishing new frames. The view gets them at the size it asks for.
  std::weak_ptr<SceneRenderer> weak = renderer;
  // The pointer is copied under the registry's mutex; without a registry it stays null.
  std::shared_ptr<std::atomic<uint64_t>> lastWish;
  if (s_->registry) {
    std::lock_guard lock(s_->registry->mutex);
    lastWish = s_->registry->lastWish;
  }
  auto sized = std::make_shared<SizedFrames>(
      [weak] {
        // Fetches one frame. The renderer is held weakly because the texture's callbacks own this
        // object, and a strong pointer would keep the renderer alive as long as they exist. Once
        // it is gone an empty frame is returned.
        SourceFrame frame;
        const std::shared_ptr<SceneRenderer> r = weak.lock();
        if (!r) return frame;
        frame.pixels = static_cast<const uint8_t*>(r->ProvidePixels(&frame.width, &frame.height));
        // The holder has to be taken while the frame is still lent, that is before ReleaseLent; it
        // keeps the pixels valid after the loan has ended.
        if (frame.pixels) frame.holder = r->RetainLent();
        r->ReleaseLent();
        frame.number = r->publishedFrames();
        return frame;
      },
      std::move(lastWish));
  {
    std::lock_guard lock(renderer->mutex);
    renderer->view = sized;
  }
  // Each callback captures the shared pointer and ignores its void* argument, so the SizedFrames
  // lives as long as the callbacks do.
  const int64_t id = RegisterRetainedPixelBufferTexture([sized](void*, int* w, int* h) { return sized->Provide(w, h); },
                                                        sized.get(), [sized](void*) { sized->ReleaseLent(); },
                                                        [sized](void*) { return sized->RetainLent(); });
  if (id > 0 && s_->registry) {
    std::lock_guard lock(s_->registry->mutex);
    s_->registry->sized[id] = std::move(sized);
  }
  return id;
}

// Returns the page's existing texture when its renderer is still in the map, else registers a new
// one. For an existing texture, type 0 makes it the shown one of its mode, type 1 turns sharing
// off and type 2 turns it on; other types change nothing.
int64_t VideoLayoutManager::RenderRegisterScene2(int mode, int layout, int64_t page, int type) {
  State& s = *s_;
  // Mode, layout and page index pageTextures directly below, so they must be in range before any
  // look-up.
  if (mode < 0 || mode >= kModeCount || layout < 0 || layout >= kLayoutCount || page < 0 || page > 255) {
    blog(LOG_ERROR, "Invalid parameters for RenderRegisterScene2: mode %d, layout_type %d, page_id %lld", mode, layout,
         (long long)page);
    return -1;
  }
  const auto wall = HoldWall(s.wallMutex, "RenderRegisterScene2");
  if (!wall.owns_lock()) return -1;
  {
    // The renderer-map lock also guards pageTextures, here and where entries are set or cleared.
    std::lock_guard lock(s.rendererMapMutex);
    const int64_t id = s.pageTextures[mode][layout][page];
    if (id > 0 && s.rendererMap) {
      bool handled = false;
      if (type == 0) {
        // Shows the wanted renderer and hides the others of the same mode, leaving range renderers
        // alone. If textures 5 and 7 share the mode and 7 is asked for, 5 gets shown = false and 7
        // gets true. The table's mutex is taken inside the map lock, as the lock order allows.
        for (auto& [otherId, renderer] : *s.rendererMap) {
          if (!renderer || renderer->isRange || renderer->mode != mode) continue;
          const bool mine = renderer->textureId == id;
          renderer->shown = mine;
          s.sceneTextures.SetState(renderer->textureId, mine);
          handled = handled || mine;
        }
      } else {
        auto it = s.rendererMap->find(id);
        if (it != s.rendererMap->end() && it->second) {
          if (type == 1) it->second->sharing = false;
          if (type == 2) it->second->sharing = true;
          handled = true;
        }
      }
      // An id whose renderer has left the map is not handled, and the page is registered afresh
      // below.
      if (handled) return id;
    }
  }
  obs_scene_t* scene = PageScene(layout, mode, int(page));
  if (!scene) {
    blog(LOG_ERROR, "Failed to get scene for mode %d layout %d page %lld", mode, layout, (long long)page);
    return -1;
  }
  obs_scene_enum_items(scene, RefreshIdlePlaceholders, nullptr);
  auto renderer = std::make_shared<SceneRenderer>(scene, mode, layout);
  renderer->sharing = type == 2;
  const int64_t id = RegisterRendererTexture(renderer);
  if (id < 0) {
    blog(LOG_ERROR, "Failed to register scene2 texture for mode %d layout %d", mode, layout);
    return id;
  }
  // Set before the renderer enters the map, because the loop for type 0 compares textureId for the
  // renderers it finds there.
  renderer->textureId = id;
  renderer->shown = true;
  {
    std::lock_guard lock(s.rendererMapMutex);
    if (s.rendererMap) {
      (*s.rendererMap)[id] = renderer;
      // The fields not listed keep their defaults, so a new texture starts at generation 0.
      s.sceneTextures.Put({id, mode, layout, kPageTexture, true});
    }
    s.pageTextures[mode][layout][page] = id;
  }
  InstallMainRenderCallback();
  blog(LOG_INFO, "Registered scene2 texture %lld for mode %d layout %d", (long long)id, mode, layout);
  return id;
}

// Given a cached texture, tries to add its source to the single-item scene and render that scene;
// otherwise renders the current page's scene. Unlike RenderRegisterScene2 it makes a new texture
// on each successful call and enters nothing in pageTextures.
int64_t VideoLayoutManager::RenderRegisterScene(int mode, int layout, int64_t cachedTextureId) {
  State& s = *s_;
  const auto wall = HoldWall(s.wallMutex, "RenderRegisterScene");
  if (!wall.owns_lock()) return -1;
  obs_scene_t* scene = nullptr;
  if (cachedTextureId > 0) {
    obs_source_t* source = nullptr;
    {
      std::lock_guard lock(s.cacheMutex);
      auto it = s.textureSources.find(cachedTextureId);
      // A reference of our own, taken under the cache lock, keeps the source alive after the lock
      // is dropped. It is released below; obs_source_release accepts null.
      if (it != s.textureSources.end() && it->second) source = obs_source_get_ref(it->second);
    }
    if (source && s.singleItemScene) {
      struct Find {
        obs_source_t* source;
        bool found = false;
      } find{source};
      obs_scene_enum_items(
          s.singleItemScene,
          [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
            auto* f = static_cast<Find*>(p);
            if (obs_sceneitem_get_source(item) == f->source) f->found = true;
            // Returning false ends the enumeration at the first match.
            return !f->found;
          },
          &find);
      if (find.found) {
        blog(LOG_INFO, "Source %p already in single_item_scene", (void*)source);
      } else if (obs_sceneitem_t* item = AddSceneItem(s.singleItemScene, source)) {
        PlaceItemInCell(item, 0, 0);  // the whole canvas
        obs_sceneitem_set_locked(item, true);
        scene = s.singleItemScene;
      }
    }
    obs_source_release(source);
  }
  // The scene is still null unless an item was newly added above, so a source that was already
  // present also leads to the current page.
  if (!scene) scene = CurrentPageScene(layout, mode);
  if (!scene) {
    blog(LOG_ERROR, "Failed to get scene for mode %d layout %d", mode, layout);
    return -1;
  }
  obs_scene_enum_items(scene, RefreshIdlePlaceholders, nullptr);
  auto renderer = std::make_shared<SceneRenderer>(scene, mode, layout);
  s.singleItemRenderer = renderer;  // the former one lives on while the map holds it
  const int64_t id = RegisterRendererTexture(renderer);
  if (id < 0) {
    blog(LOG_ERROR, "Failed to register scene texture for mode %d layout %d", mode, layout);
    return id;
  }
  renderer->textureId = id;
  // Tells UnRenderRegisterScene that no pageTextures entry has to be cleared for this id.
  renderer->followsCurrentPage = true;
  renderer->shown = true;
  {
    std::lock_guard lock(s.rendererMapMutex);
    if (s.rendererMap) {
      (*s.rendererMap)[id] = renderer;
      s.sceneTextures.Put({id, mode, layout, kSingleItemTexture, true});
    }
  }
  InstallMainRenderCallback();
  blog(LOG_INFO, "Registered scene texture %lld for mode %d layout %d", (long long)id, mode, layout);
  return id;
}

// Does two separate jobs: takes the cached texture's source out of the single-item scene, and
// unregisters the scene texture with its renderer. Either id may be negative to skip its job. The
// result passed to done concerns the scene texture alone, so a call that only removes an item
// reports false.
void VideoLayoutManager::UnRenderRegisterScene(int64_t sceneTextureId, int64_t cachedTextureId,
                                               std::function<void(bool)> done) {
  State& s = *s_;
  if (sceneTextureId < 0 && cachedTextureId < 0) {
    if (done) done(false);
    return;
  }
  if (cachedTextureId > 0) {
    // The single-item scene goes with a release of the wall, which waits for this; during one
    // there is nothing to take out of it.
    const std::shared_lock wall(s.wallMutex, std::try_to_lock);
    obs_source_t* source = nullptr;
    {
      std::lock_guard lock(s.cacheMutex);
      auto it = s.textureSources.find(cachedTextureId);
      if (it != s.textureSources.end()) {
        blog(LOG_INFO, "Remove sceneitem texture %lld with source %p", (long long)cachedTextureId, (void*)it->second);
        source = obs_source_get_ref(it->second);
      }
    }
    if (source && wall.owns_lock() && s.singleItemScene) {
      // Matches are gathered first and removed after the walk, so the scene's item list does not
      // change during the enumeration.
      struct Match {
        obs_source_t* source;
        std::vector<SceneItemRef> items;
      } match{source, {}};
      obs_scene_enum_items(
          s.singleItemScene,
          [](obs_scene_t* scene, obs_sceneitem_t* item, void* p) {
            auto* m = static_cast<Match*>(p);
            if (obs_sceneitem_get_source(item) == m->source) m->items.push_back({scene, item});
            return true;
          },
          &match);
      RemoveSceneItems(&match.items);
    }
    obs_source_release(source);
  }
  // Only the presence is read here. The lock must be dropped before UnregisterTexture, because the
  // completion takes it again.
  bool held;
  {
    std::lock_guard lock(s.rendererMapMutex);
    held = s.rendererMap && s.rendererMap->count(sceneTextureId);
  }
  if (!held) {
    if (done) done(false);
    return;
  }
  UnregisterTexture(sceneTextureId, [this, sceneTextureId, done = std::move(done)](bool ok) {
    State& st = *s_;
    std::shared_ptr<SceneRenderer> gone;
    bool last = false;
    {
      std::lock_guard lock(st.rendererMapMutex);
      // Looked up again, since another call for the same id may have removed the entry between the
      // test above and this completion.
      auto it = st.rendererMap->find(sceneTextureId);  // the map, once set, is never taken away
      if (it != st.rendererMap->end()) {
        // Resets the page's entry to -1, so that the next RenderRegisterScene2 for the page builds
        // a new texture. At most one entry is cleared; a range texture has none and the scan finds
        // nothing.
        if (!it->second || !it->second->followsCurrentPage) {
          bool cleared = false;
          for (auto& byMode : st.pageTextures)
            for (auto& byLayout : byMode)
              for (int64_t& entry : byLayout)
                if (!cleared && entry == sceneTextureId) {
                  entry = -1;
                  cleared = true;
                }
        }
        gone = std::move(it->second);
        st.rendererMap->erase(it);
        st.sceneTextures.Erase(sceneTextureId);
        blog(LOG_INFO, "Unregistered scene texture %lld", (long long)sceneTextureId);
        // Decided under the lock but acted on after it: true when this was the last renderer and
        // no hubs remain.
        last = st.rendererMap->empty() && st.hubs.empty();
      }
    }
    gone.reset();  // after every lock is released; its GPU resources go on the graphics thread
    if (last) FollowRenderActivity();
    if (done) done(ok);
  });
}

// Returns 1 when the texture has a renderer, else 0. The renderer is marked dirty even if the flag
// keeps its value.
int VideoLayoutManager::SetSceneTextureSharing(int64_t textureId, int enabled) {
  std::lock_guard lock(s_->rendererMapMutex);
  if (!s_->rendererMap) return 0;
  auto it = s_->rendererMap->find(textureId);
  if (it == s_->rendererMap->end() || !it->second) return 0;
  it->second->sharing = enabled != 0;
  it->second->dirty = true;
  return 1;
}

// Builds a private scene from a run of consecutive positions and registers it as a new texture on
// each call. The range begins at base, holds capacity positions and is split into pages of as many
// cells as the layout has.
int64_t VideoLayoutManager::RenderRegisterRangeScene(int mode, int layout, int base, int capacity, int page, int type) {
  State& s = *s_;
  // Channel arguments: checked in 64 bits so that no sum or product can wrap.
  const int64_t count = PositionCount();
  if (mode < 0 || mode >= kModeCount || layout < 0 || layout >= kLayoutCount || base < 0 || capacity <= 0 ||
      int64_t(base) + int64_t(capacity) > count || page < 0) {
    blog(LOG_ERROR, "Invalid range scene parameters: mode %d layout %d base %d capacity %d page %d", mode, layout, base,
         capacity, page);
    return -1;
  }
  const int cells = LayoutCellCount(layout);
  const int64_t first = int64_t(page) * cells;
  // The page starts beyond the range. The 64-bit product above keeps a large page number from
  // wrapping into it.
  if (first >= capacity) return -1;
  const auto wall = HoldWall(s.wallMutex, "RenderRegisterRangeScene");
  if (!wall.owns_lock()) return -1;
  // The last page may be partly filled. With base 10, capacity 10 and 4 cells, page 1 has first 4,
  // n 4 and start 14; page 2 has first 8, n 2 and start 18; page 3 has first 12 and was refused
  // above.
  const int n = int(std::min<int64_t>(cells, capacity - first));
  const int start = int(base + first);

  char name[128];
  snprintf(name, sizeof(name), "Range.Scene_%d-%d-%d-%d-%d-%lld", mode, base, capacity, layout, page,
           (long long)State::kInstanceNumber);
  obs_scene_t* scene = obs_scene_create_private(name);
  if (!scene) return -1;
  auto renderer = std::make_shared<SceneRenderer>(scene, mode, layout);
  renderer->isRange = true;
  renderer->rangeFirst = start;
  // Set before the first return that follows, so that a failed registration frees the scene along
  // with the renderer.
  renderer->ownsScene = true;
  renderer->marksFrames = false;
  renderer->backgroundItems.reserve(size_t(n));
  renderer->cellItems.reserve(size_t(n));

  obs_data_t* settings = obs_data_create();
  obs_data_set_string(settings, "file", (s.imageFolder + "empty.png").c_str());
  // Keeps the image loaded while the source is not showing.
  obs_data_set_bool(settings, "unload", false);
  obs_source_t* background = obs_source_create_private("image_source", "__range_empty_background", settings);
  obs_data_release(settings);
  // Not fatal: the cells are then built without a background.
  if (!background) blog(LOG_WARNING, "Failed to create range scene empty background source");

  bool complete = true;
  {
    GraphicsContext graphics;  // before the manager mutex (lock order)
    std::lock_guard lock(s.managerMutex);
    for (int i = 0; i < n && complete; ++i) {
      obs_source_t* source = s.positions[mode][start + i];
      // One missing source gives up the whole page instead of leaving a gap.
      if (!source) {
        complete = false;
        break;
      }
      // The background is added before the source of the same cell, since libobs draws later items
      // over earlier ones.
      obs_sceneitem_t* bg = background ? AddSceneItem(scene, background) : nullptr;
      PlaceItemInCell(bg, i, layout);
      if (bg) obs_sceneitem_set_locked(bg, true);
      // Pushed even when null, so that index i stays cell i in both vectors.
      renderer->backgroundItems.push_back(bg);
      obs_sceneitem_t* item = AddSceneItem(scene, source);
      PlaceItemInCell(item, i, layout);
      if (item) obs_sceneitem_set_locked(item, true);
      renderer->cellItems.push_back(item);
    }
  }
  // Drops only the creation reference; the scene items hold their own.
  obs_source_release(background);
  if (!complete) return -1;  // the renderer releases its scene
  EnsureGridOverlay(scene, layout, n);
  renderer->sharing = type == 2;

  const int64_t id = RegisterRendererTexture(renderer);
  if (id < 0) return -1;
  renderer->textureId = id;
  renderer->shown = true;
  {
    std::lock_guard lock(s.rendererMapMutex);
    if (s.rendererMap) {
      (*s.rendererMap)[id] = renderer;
      s.sceneTextures.Put({id, mode, layout, kRangeTexture, true});
    }
  }
  InstallMainRenderCallback();
  blog(LOG_INFO, "Registered range scene texture %lld for mode %d layout %d base %d capacity %d page %d", (long long)id,
       mode, layout, base, capacity, page);
  return id;
}

// Takes the container's duration if it has one, else the longest stream's, and rounds to whole
// seconds. False when the file cannot be read or no positive duration is found.
bool VideoLayoutManager::ProbeMediaDuration(const std::string& path, int* seconds) {
  if (path.empty()) return false;
  AVFormatContext* fmt = nullptr;
  // On failure avformat_open_input has already freed the context, so there is nothing to close;
  // after success each path must close it.
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    avformat_close_input(&fmt);
    return false;
  }
  double duration = 0;
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
    // The container's duration is in microseconds: 2500000 gives 2.5 and is reported as 3 seconds.
    duration = double(fmt->duration) / 1e6;
  } else {
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      const AVStream* st = fmt->streams[i];
      // A stream without a duration, or with a zero denominator that would make the quotient
      // meaningless, is passed over. Otherwise 900000 ticks at 1/90000 make 10 seconds.
      if (st->duration == AV_NOPTS_VALUE || st->time_base.den == 0) continue;
      duration = std::max(duration, double(st->duration) * av_q2d(st->time_base));
    }
  }
  avformat_close_input(&fmt);
  if (!std::isfinite(duration) || duration <= 0) return false;
  // Halves round away from zero, and a positive duration below half a second gives 0 with a true
  // result.
  if (seconds) *seconds = int(std::lround(duration));
  return true;
}

}  // namespace deck_player
