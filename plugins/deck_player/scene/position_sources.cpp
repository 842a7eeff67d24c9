// Position sources: one "ppcs_source" per wall position and mode. Binding renames a position's
// source (position_name.h), a reset returns it to idle, a swap exchanges two positions in every scene.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/frame.h>
}

#include "manager_state.h"
#include "module/ppcs_user_call.h"
#include "position_name.h"
#include "scene_renderer.h"
#include "video_layout_manager.h"

namespace deck_player {
namespace {

// Settings of a source, released on scope exit.
class Settings {
 public:
  explicit Settings(obs_source_t* source) : lock_(source), source_(source), data_(obs_source_get_settings(source)) {}
  ~Settings() { obs_data_release(data_); }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  int64_t Int(const char* key) const { return obs_data_get_int(data_, key); }
  std::string Str(const char* key) const { return obs_data_get_string(data_, key); }
  bool Bool(const char* key) const { return obs_data_get_bool(data_, key); }
  std::string Name() const { return PositionNameIn(data_, source_); }

 private:
  PpcsSettingsLock lock_;
  obs_source_t* source_;
  obs_data_t* data_;
};

// Whether a reset or release for (clientId, channel) concerns the source: bound to that client's
// live channel, or idle and still showing that client's last picture.
bool ConcernsClient(obs_source_t* source, int64_t clientId, int channel) {
  Settings settings(source);
  const std::string name = settings.Name();
  const std::string prefix = "liveplay-" + std::to_string(clientId) + "-";
  if (settings.Int("client_pid") == clientId && name.rfind(prefix, 0) == 0 &&
      (channel < 0 || (name == prefix + std::to_string(channel) && settings.Int("sensor_id") == channel)))
    return true;
  return IsIdleName(name.c_str()) && settings.Int("client_pid") == 0 &&
         settings.Int("retained_live_client_pid") == clientId &&
         (channel < 0 || settings.Int("retained_live_channel") == channel);
}

void LockItem(obs_scene_item* item) {
  if (item) obs_sceneitem_set_locked(item, true);
}

void RemoveItem(obs_scene_t* scene, obs_sceneitem_t* item) {
  if (!scene || !item) return;
  obs_scene_atomic_update(
      scene, [](void* p, obs_scene_t*) { obs_sceneitem_remove(static_cast<obs_sceneitem_t*>(p)); }, item);
}

void RaiseGridOverlay(obs_scene_t* scene) {
  if (!scene) return;
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void*) {
        if (strcmp(obs_source_get_id(obs_sceneitem_get_source(item)), "color_source") != 0) return true;
        obs_sceneitem_set_order(item, OBS_ORDER_MOVE_TOP);
        return false;
      },
      nullptr);
}

}  // namespace

bool VideoLayoutManager::ExpandLiveSourcePool(int target) {
  if (target < 64 || target > kMaxPositions || target % 64 != 0) {
    blog(LOG_ERROR, "Invalid live source expansion target: %d", target);
    return false;
  }
  State& s = *s_;
  int from;
  std::vector<int> missingSources, missingScenes;
  {
    std::lock_guard lock(s.managerMutex);
    if (s.liveCapacity >= target) return true;
    if (s.liveCapacity < 64) {
      blog(LOG_ERROR, "OBS live source pool is not initialized, current count: %d", s.liveCapacity);
      return false;
    }
    from = s.liveCapacity;
    for (int h = from; h < target; ++h) {
      if (!s.positions[0][h]) missingSources.push_back(h);
      if (h % 64 == 0 && !s.expansionScenes[h / 64]) missingScenes.push_back(h / 64);
    }
  }

  // Sources and scenes are made with no lock held and outside the graphics context (creation
  // takes libobs's source list, which its graphics thread holds while waiting for the context).
  std::vector<obs_source_t*> made(kMaxPositions, nullptr);
  std::vector<obs_scene_t*> madeScenes(4, nullptr);
  std::vector<obs_source_t*> unused;
  auto dropUnused = [&] {
    for (obs_source_t* source : made) unused.push_back(source);
    for (obs_scene_t* scene : madeScenes) unused.push_back(obs_scene_get_source(scene));
    for (obs_source_t* source : unused) obs_source_release(source);
  };
  int failedAt = -1;
  for (int h : missingSources) {
    made[h] = CreatePositionSource(0, h);
    if (!made[h]) {
      blog(LOG_ERROR, "Failed to create expanded live source at position %d", h);
      failedAt = h;
      break;
    }
  }
  for (int block : missingScenes) {
    char name[64];
    snprintf(name, sizeof(name), "LiveExpansion.Source.Scene_%d", block);
    madeScenes[block] = obs_scene_create_private(name);
    if (!madeScenes[block]) {
      blog(LOG_ERROR, "Failed to create live expansion source scene for block %d", block);
      if (failedAt < 0 || block * 64 < failedAt) failedAt = block * 64;
      break;
    }
  }

  bool ok = failedAt < 0;
  {
    GraphicsContext graphics;  // before the manager mutex (lock order)
    std::lock_guard lock(s.managerMutex);
    const int end = ok ? target : failedAt;
    for (int h = from; h < end; ++h) {
      if (!s.positions[0][h]) {
        std::lock_guard binding(s.bindingMutex);
        std::swap(s.positions[0][h], made[h]);
      }
      const int block = h / 64;
      if (!s.expansionScenes[block]) std::swap(s.expansionScenes[block], madeScenes[block]);
      if (!s.positions[0][h] || !s.expansionScenes[block]) {
        ok = false;
        break;
      }
      if (!s.expansionItems[h]) {
        s.expansionItems[h] = AddSceneItem(s.expansionScenes[block], s.positions[0][h]);
        if (!s.expansionItems[h]) {
          blog(LOG_ERROR, "Failed to create expanded live source item at position %d", h);
          ok = false;
          break;
        }
      }
      PlaceItemInCell(s.expansionItems[h], h % 64, 11);
      LockItem(s.expansionItems[h]);
    }
    if (ok && s.liveCapacity < target) {
      std::lock_guard binding(s.bindingMutex);
      s.liveCapacity = target;
      s.positionCount = std::max(s.positionCount, target);
      s.poolCount = std::max(s.poolCount, target);
      blog(LOG_INFO, "Expanded live source pool to %d", target);
    }
  }
  std::erase(made, nullptr);
  std::erase(madeScenes, nullptr);
  dropUnused();  // made by a racing expansion that got there first, or left after a failure
  return ok;
}

obs_scene_item* VideoLayoutManager::BindPositionSource(const std::string& suffix, int* position, int mode) {
  std::unique_lock lock(s_->managerMutex);
  State& s = *s_;
  // A reset still showing its placeholder must not show it over this binding's pictures.
  s.resetShown.wait(lock, [&] { return s.resetsShowing == 0; });
  if (mode == -1) mode = s.currentMode;
  if (mode < 0 || mode >= kModeCount || !position || s.positionCount <= 0) return nullptr;
  const int wanted = std::clamp(*position, 0, s.positionCount - 1);
  const std::string fullName = ModeWord(mode) + suffix;
  int start = 0, end = s.positionCount;
  if (mode == 0) {
    start = wanted / 64 * 64;
    end = std::min(start + 64, s.positionCount);
  }
  const int layout = s.currentLayout[mode];
  auto itemOf = [&](int p) -> obs_sceneitem_t* {
    obs_sceneitem_t* item = s.items[mode][layout][p];
    if (!item && mode == 0) item = s.expansionItems[p];
    return item;
  };
  for (int p = start; p < end; ++p) {
    obs_sceneitem_t* item = itemOf(p);
    if (item && fullName == PositionName(obs_sceneitem_get_source(item))) {
      *position = p;
      return item;
    }
  }
  auto tryIdle = [&](int p) -> obs_sceneitem_t* {
    obs_sceneitem_t* item = itemOf(p);
    if (!item) return nullptr;
    obs_source_t* source = obs_sceneitem_get_source(item);
    if (!IsIdleName(PositionName(source).c_str())) return nullptr;
    std::lock_guard binding(s.bindingMutex);
    SetPositionName(source, fullName);
    *position = p;
    return item;
  };
  obs_sceneitem_t* bound = nullptr;
  for (int p = wanted; p < end && !bound; ++p) bound = tryIdle(p);
  for (int p = wanted - 1; p >= start && !bound; --p) bound = tryIdle(p);
  if (!bound || mode != 0) return bound;
  // The same camera channel reset elsewhere a moment ago (moved): its last picture stands in for
  // the loading picture. Handed to the source with the manager mutex let go (it takes the
  // source's decoder lock).
  lock.unlock();
  if (AVFrame* last = s.carried.Last(fullName)) {
    PpcsHoldPicture(obs_sceneitem_get_source(bound), last);
    av_frame_free(&last);
  }
  return bound;
}

// The binding of `suffix` is about to be made at `position` (a live play started there, bound at
// its first frame, a key frame that may be seconds away): a camera moved there the slow way shows
// its last picture from now on, not the empty picture its reset there left. Only on an idle
// source: a bound one shows its own pictures.
void VideoLayoutManager::ShowCarriedPicture(const std::string& suffix, int position) {
  State& s = *s_;
  obs_source_t* idle = nullptr;
  {
    std::unique_lock lock(s.managerMutex);
    // A reset still showing its placeholder would show it over the picture.
    s.resetShown.wait(lock, [&] { return s.resetsShowing == 0; });
    if (position < 0 || position >= s.positionCount || !s.positions[0][position]) return;
    obs_source_t* source = s.positions[0][position];
    std::lock_guard binding(s.bindingMutex);
    if (IsIdleName(PositionName(source).c_str())) idle = source;
  }
  if (!idle) return;
  // As at the binding: handed over with the manager mutex let go (it takes the decoder lock).
  AVFrame* last = s.carried.Last(ModeWord(0) + suffix);
  if (!last) return;
  PpcsHoldPicture(idle, last);
  av_frame_free(&last);
  // A cell whose picture is named the empty one counts as empty: the wall's renderer shows the
  // empty picture over it. From now on it is named the loading picture, as at the binding, which
  // the held picture stands in for; a reset names the empty one again.
  std::string loading;
  {
    PpcsSettingsLock lock(idle);
    obs_data_t* settings = obs_source_get_settings(idle);
    loading = obs_data_get_string(settings, "loaddingFrame");
    obs_data_release(settings);
  }
  obs_data_t* changes = obs_data_create();
  obs_data_set_string(changes, "currentFrame", loading.c_str());
  PpcsUpdateSettings(idle, changes);
  obs_data_release(changes);
}

void VideoLayoutManager::ResetPositionSource(obs_source* source, int mode, int placeholder, const char* image,
                                             const char* expectedName, int64_t expectedIntentId, int resetViewports,
                                             int64_t expectedBindingSerial, int64_t clientId, int channel) {
  if (!source) return;
  State& s = *s_;
  const bool showAgain = (placeholder >= 0 && placeholder <= 2) || image;
  std::string carriedName;  // a live binding reset here
  {
    std::lock_guard lock(s.managerMutex);
    if (mode == -1) mode = s.currentMode;
    // The idle binding is made before the binding lock and the crops are reset after it: lookups
    // and authorizations take only that lock, the UI thread's among them, while a layout switch
    // stops many cameras at once, each reset on a worker that may lose its core holding it. Under
    // it: the check of the binding and the writes, as one step.
    int64_t positionId;
    std::string initName, framePath;
    {
      Settings settings(source);
      positionId = settings.Int("position_id");
      initName = settings.Str("initName");
      const char* frameKeys[] = {"emptyFrame", "timeOutFrame", "disconnectFrame"};
      if (placeholder >= 0 && placeholder <= 2) framePath = settings.Str(frameKeys[placeholder]);
    }
    // 5-7. Back to idle, keeping a live camera's last picture when asked to; a picture of the
    // caller's wins over the placeholder. The client and channel kept are set under the lock.
    const bool keep = mode == 0 && placeholder == kKeepPicture;
    obs_data_t* changes = obs_data_create();
    if (keep) {
      obs_data_set_int(changes, "retained_live_client_pid", 0);
      obs_data_set_int(changes, "retained_live_channel", 0);
    } else {
      if (mode == 0) {
        obs_data_set_int(changes, "retained_live_client_pid", 0);
        obs_data_set_int(changes, "retained_live_channel", -1);
      }
      if (placeholder >= 0 && placeholder <= 2) obs_data_set_string(changes, "currentFrame", framePath.c_str());
    }
    if (image) obs_data_set_string(changes, "currentFrame", image);
    for (const char* key : {"client_pid", "playback_intent_id", "playback_binding_serial", "sensor_id", "croped_per"})
      obs_data_set_int(changes, key, 0);
    obs_data_set_bool(changes, "dual_sensor_split_output", false);
    obs_data_set_bool(changes, "support_dual_sensor_stitch", false);

    bool reset = false;
    {
      std::lock_guard binding(s.bindingMutex);
      int64_t clientPid, sensorId, intentId, bindingSerial;
      bool stitched;
      {
        Settings settings(source);
        clientPid = settings.Int("client_pid");
        sensorId = settings.Int("sensor_id");
        intentId = settings.Int("playback_intent_id");
        bindingSerial = settings.Int("playback_binding_serial");
        stitched = settings.Bool("support_dual_sensor_stitch");
      }
      // 2-3. Only the client's own binding, and only the binding the caller saw.
      const std::string name = PositionName(source);
      const bool seen = !expectedName || (name == expectedName && intentId == expectedIntentId &&
                                          bindingSerial == expectedBindingSerial);
      if (seen && (clientId <= 0 || ConcernsClient(source, clientId, channel))) {
        if (keep && clientPid > 0) {
          obs_data_set_int(changes, "retained_live_client_pid", clientPid);
          obs_data_set_int(changes, "retained_live_channel", sensorId);
        } else if (keep) {
          obs_data_set_int(changes, "retained_live_channel", -1);
        }
        // Not a stitched camera's: its halves are crops of one picture, set at their first frame.
        if (mode == 0 && !stitched && std::string_view(name).substr(0, 9) == "liveplay-") carriedName = name;
        SetPositionName(source, initName);
        PpcsUpdateSettings(source, changes);
        // The stop that ended the binding disabled the source; idle, it shows its picture again.
        obs_source_set_enabled(source, true);
        reset = true;
      }
    }
    obs_data_release(changes);
    if (!reset) return;

    // 4. Viewports and crops of the position.
    if (resetViewports >= 0 && mode >= 0 && mode < kModeCount && positionId >= 0 && positionId < s.positionCount &&
        s.positions[mode][positionId] == source) {
      const obs_sceneitem_crop zero{};
      for (int L = 0; L < kLayoutCount; ++L) {
        StorePendingViewport(mode, L, int(positionId), ViewportTransform{});
        obs_sceneitem_t* item = s.items[mode][L][positionId];
        if (item && obs_sceneitem_get_source(item) == source) obs_sceneitem_set_crop(item, &zero);
      }
    }
    if (showAgain) ++s.resetsShowing;
  }
  // A live binding's last picture, taken before its placeholder replaces it (see CarriedPictures).
  if (!carriedName.empty()) s.carried.Keep(carriedName, PpcsCloneShownFrame(source));
  if (!showAgain) return;
  // The source shows its picture again with the manager mutex let go: that takes the source's
  // decoder lock, which a decode in progress holds, and loads and copies the picture, and the UI
  // thread's layout changes wait for the manager mutex. Binds wait for this (BindPositionSource).
  obs_source_user_func(source, nullptr, 0, 0, nullptr);
  {
    std::lock_guard lock(s.managerMutex);
    --s.resetsShowing;
  }
  s.resetShown.notify_all();
}

void VideoLayoutManager::ForgetCarriedPictures(int64_t clientId) {
  s_->carried.Forget(ModeWord(0) + ("-" + std::to_string(clientId) + "-"));
}

void VideoLayoutManager::ReleaseLiveSources(int64_t clientId, int channel) {
  if (clientId <= 0 || channel < -1) return;
  struct Collected {
    obs_source_t* source;
    std::string name;
    int64_t intentId;
    int64_t bindingSerial;
    int position;
  };
  std::vector<Collected> collected;
  {
    std::lock_guard lock(s_->managerMutex);
    for (int p = 0; p < s_->positionCount; ++p) {
      obs_source_t* source = s_->positions[0][p];
      if (!source || !ConcernsClient(source, clientId, channel)) continue;
      Settings settings(source);
      collected.push_back({obs_source_get_ref(source), settings.Name(), settings.Int("playback_intent_id"),
                           settings.Int("playback_binding_serial"), p});
    }
  }
  for (Collected& c : collected) {
    ResetPositionSource(c.source, 0, kEmptyFrame, nullptr, c.name.c_str(), c.intentId, c.position, c.bindingSerial,
                        clientId, channel);
    obs_source_release(c.source);
  }
}

bool VideoLayoutManager::ResetSourceAtPosition(int mode, int position, const PositionSourceInfo& expected,
                                               int placeholder, const char* image) {
  if (mode < 0 || mode >= kModeCount || expected.sourceName.empty()) return true;
  obs_source_t* source = nullptr;
  {
    std::lock_guard lock(s_->managerMutex);
    if (position < 0 || position >= s_->positionCount) return true;
    source = obs_source_get_ref(s_->positions[mode][position]);
  }
  if (!source) return true;
  ResetPositionSource(source, mode, placeholder, image, expected.sourceName.c_str(), expected.playbackIntentId,
                      position, expected.playbackBindingSerial, 0, -1);
  obs_source_release(source);
  return true;
}

std::vector<std::pair<obs_source*, int>> VideoLayoutManager::FindPlaybackSources(int64_t clientId, int mode) {
  std::vector<std::pair<obs_source*, int>> out;
  if (mode < 0 || mode >= kModeCount) return out;
  const std::string prefix = std::string(ModeWord(mode)) + "-" + std::to_string(clientId) + "-";
  std::lock_guard lock(s_->bindingMutex);  // UI thread: not the manager mutex
  for (int p = 0; p < s_->positionCount; ++p) {
    obs_source_t* source = s_->positions[mode][p];
    if (!source || PositionName(source).rfind(prefix, 0) != 0) continue;
    Settings settings(source);
    out.emplace_back(obs_source_get_ref(source), int(settings.Int("sensor_id")));
  }
  return out;
}

PositionSourceInfo VideoLayoutManager::GetPositionSourceInfo(int mode, int position) {
  PositionSourceInfo info;
  if (mode < 0 || mode >= kModeCount) return info;
  std::lock_guard lock(s_->bindingMutex);  // UI thread: not the manager mutex
  if (position < 0 || position >= s_->positionCount || !s_->positions[mode][position]) return info;
  obs_source_t* source = s_->positions[mode][position];
  Settings settings(source);
  info.sourceName = settings.Name();
  info.clientPid = settings.Int("client_pid");
  info.sensorId = int(settings.Int("sensor_id"));
  info.playbackIntentId = settings.Int("playback_intent_id");
  info.playbackBindingSerial = settings.Int("playback_binding_serial");
  return info;
}

TextureSourceInfo VideoLayoutManager::GetTextureSourceInfo(int mode, int64_t textureId) {
  TextureSourceInfo info;
  if (mode < 0 || mode >= kModeCount || textureId <= 0) return info;
  obs_source_t* source = nullptr;
  {
    std::lock_guard lock(s_->cacheMutex);
    auto it = s_->textureSources.find(textureId);
    if (it != s_->textureSources.end()) source = obs_source_get_ref(it->second);
  }
  if (!source) return info;
  {
    std::lock_guard lock(s_->managerMutex);
    info.swapRevision = s_->swapRevision[mode].load();
    for (int p = 0; p < s_->positionCount && info.position < 0; ++p)
      if (s_->positions[mode][p] == source) info.position = p;
    Settings settings(source);
    info.clientPid = settings.Int("client_pid");
    info.sensorId = int(settings.Int("sensor_id"));
    info.playbackIntentId = settings.Int("playback_intent_id");
    info.playbackBindingSerial = settings.Int("playback_binding_serial");
    if (info.position < 0 && strcmp(obs_source_get_id(source), "ffmpeg_source") == 0)
      info.position = int(settings.Int("position_id"));
  }
  obs_source_release(source);
  return info;
}

void VideoLayoutManager::ReplaceRangeCellsLocked(int mode, int position) {
  // Caller holds the graphics context and the manager mutex; takes the renderer-map lock and each
  // range renderer's mutex inside them (lock order).
  State& s = *s_;
  std::lock_guard mapLock(s.rendererMapMutex);
  if (!s.rendererMap) return;
  for (auto& [id, renderer] : *s.rendererMap) {
    if (!renderer || !renderer->isRange || renderer->mode != mode) continue;
    std::lock_guard rendererLock(renderer->mutex);
    const int cell = position - renderer->rangeFirst;
    if (cell < 0 || cell >= int(renderer->cellItems.size())) continue;
    RemoveItem(renderer->scene, renderer->cellItems[cell]);
    obs_sceneitem_t* item = AddSceneItem(renderer->scene, s.positions[mode][position]);
    PlaceItemInCell(item, cell, renderer->layout);
    LockItem(item);
    renderer->cellItems[cell] = item;
    RaiseGridOverlay(renderer->scene);
  }
}

bool VideoLayoutManager::SwapPositionSources(int mode, int a, int b, int64_t* revision) {
  if (a == b || mode < 0 || mode >= kModeCount || a < 0 || b < 0) return false;
  // Lock order: graphics context, manager mutex, renderer-map lock, a renderer's mutex. The scene
  // edits below enter the graphics context; entering it first keeps this thread from holding a
  // compositor lock that the render pass (inside the graphics context) waits for.
  GraphicsContext graphics;
  std::lock_guard lock(s_->managerMutex);
  State& s = *s_;
  if (a >= s.positionCount || b >= s.positionCount || !s.positions[mode][a] || !s.positions[mode][b]) return false;

  // 2. Zooms follow their cameras.
  for (int L = 0; L < kLayoutCount; ++L) {
    delete s.pending[mode][L][a].exchange(nullptr);
    delete s.pending[mode][L][b].exchange(nullptr);
    std::swap(s.applied[mode][L][a], s.applied[mode][L][b]);
  }

  // 3. The table and the sources' own idea of their position.
  {
    std::lock_guard binding(s.bindingMutex);
    std::swap(s.positions[mode][a], s.positions[mode][b]);
  }
  obs_source_t* atA = s.positions[mode][a];
  obs_source_t* atB = s.positions[mode][b];
  {
    // One source's lock at a time (the lock is a leaf).
    std::string nameA, nameB;
    {
      Settings sa(atA);
      nameA = sa.Str("initName");
    }
    {
      Settings sb(atB);
      nameB = sb.Str("initName");
    }
    const bool swapNames = !nameA.empty() && !nameB.empty();
    auto store = [](obs_source_t* source, const std::string* initName, int64_t positionId) {
      PpcsSettingsLock lock(source);
      obs_data_t* settings = obs_source_get_settings(source);
      if (initName) obs_data_set_string(settings, "initName", initName->c_str());
      obs_data_set_int(settings, "position_id", positionId);
      obs_data_release(settings);
    };
    store(atA, swapNames ? &nameB : nullptr, a);
    store(atB, swapNames ? &nameA : nullptr, b);
  }

  // 4. Range scenes showing either position.
  ReplaceRangeCellsLocked(mode, a);
  ReplaceRangeCellsLocked(mode, b);

  // 5. Page scenes of every layout.
  for (int L = 0; L < kLayoutCount; ++L) {
    const int c = LayoutCellCount(L);
    for (int p : {a, b}) {
      obs_scene_t* scene = PageScene(L, mode, p / c);
      if (scene) RemoveItem(scene, s.items[mode][L][p]);
      s.items[mode][L][p] = nullptr;
    }
    for (int p : {a, b}) {
      obs_scene_t* scene = PageScene(L, mode, p / c);
      if (!scene) continue;
      obs_sceneitem_t* item = AddSceneItem(scene, s.positions[mode][p]);
      PlaceItemInCell(item, p % c, L);
      LockItem(item);
      s.items[mode][L][p] = item;
    }
    // The new items went on top; the grid overlay stays above every cell.
    for (int page : {a / c, b / c}) RaiseGridOverlay(PageScene(L, mode, page));
  }

  // 6.
  const int64_t value = ++s.swapRevision[mode];
  if (revision) *revision = value;
  return true;
}

bool VideoLayoutManager::RefreshIdlePlaceholders(obs_scene*, obs_scene_item* item, void*) {
  obs_source_t* source = obs_sceneitem_get_source(item);
  if (IsIdleName(PositionName(source).c_str())) obs_source_user_func(source, nullptr, 0, 0, nullptr);
  return true;
}

}  // namespace deck_player
