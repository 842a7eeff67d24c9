// Slot render targets and snapshots: a slot renders its bound source into a target of its own
// size (for a per-slot texture and for snapshots); the snapshotter's pending request is served by
// the next rendered frame.
//
// Lock order: the graphics context, then the slot mutex, then the snapshotter's. The pixel
// provider enters the graphics context before it locks the slot, so the compositor's render
// thread (which holds the graphics context) never waits behind a slot mutex holder that waits
// for graphics. Files are written and textures re-registered with none of these held.
#include <obs.h>
#include <graphics/matrix4.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "qel_device.h"
#include "qel_device_state.h"
#include "slot_draw.h"
#include "snapshotter.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/video_layout_manager.h"
#include "source_settings.h"

namespace deck_player {

namespace {

class Graphics {
 public:
  Graphics() { obs_enter_graphics(); }
  ~Graphics() { obs_leave_graphics(); }
  Graphics(const Graphics&) = delete;
  Graphics& operator=(const Graphics&) = delete;
};

constexpr int64_t kFirstRegisteredTexture = 2026;  // ids above it belong to the UI toolkit

bool ValidBound(float v) { return std::isfinite(v) && v >= 1.0f && v <= 16384.0f; }

}  // namespace

uint8_t* QelDevice::AcquireSlotPixels(QelRender* slot, uint32_t* width, uint32_t* height) {
  if (!slot || !width || !height) return nullptr;
  auto* manager = VideoLayoutManager::GetInstance();
  Graphics graphics;  // before the slot mutex
  std::unique_lock lock(slot->mutex);
  if (!slot->source) return nullptr;
  obs_scene_item* item = manager->FindSceneItemBySource(slot->source, -1);
  if (!item) {
    if (slot->sceneItem && obs_sceneitem_get_source(slot->sceneItem) == slot->source) {
      item = slot->sceneItem;
      slot->fit = true;
    } else {
      slot->pixelLength = 0;
      return nullptr;
    }
  }
  vec2 bounds;
  obs_sceneitem_get_bounds(item, &bounds);
  if (!ValidBound(bounds.x) || !ValidBound(bounds.y)) {
    *width = *height = 0;
    slot->pixelLength = 0;
    return nullptr;
  }
  const int32_t w = int32_t(bounds.x), h = int32_t(bounds.y);
  if (item != slot->sceneItem || w != slot->width || h != slot->height) {
    gs_texrender_destroy(slot->target);
    gs_stagesurface_destroy(slot->staging);
    slot->target = nullptr;
    slot->staging = nullptr;
    ReleaseRetainedFrame(*slot);
    blog(LOG_INFO, "Update sceneitem size %d x %d to %d x %d", slot->width, slot->height, w, h);
    AssignSceneItem(*slot, item);
  }
  slot->width = w;
  slot->height = h;
  *width = uint32_t(w);
  *height = uint32_t(h);
  if (!slot->staging) {
    slot->staging = gs_stagesurface_create(uint32_t(w), uint32_t(h), GS_RGBA);
    if (!slot->staging) blog(LOG_ERROR, "Failed to create stagesurface");
  }
  if (!slot->target) {
    slot->target = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
    if (!slot->target) blog(LOG_ERROR, "Failed to create texrender");
  }
  const size_t n = size_t(w) * size_t(h) * 4;
  if (n == 0) return nullptr;
  bool ok = true;
  if (!slot->pixelBuffer) {
    ok = AllocateRetainedFrame(*slot, n);
  } else if (slot->pixelBuffer->size() > n) {
    std::fill(slot->pixelBuffer->begin(), slot->pixelBuffer->begin() + slot->pixelLength, 0x7E);
  } else if (slot->pixelBuffer->size() < n) {
    ok = AllocateRetainedFrame(*slot, n);
  }
  if (!ok) {
    slot->pixelLength = 0;
    return nullptr;
  }
  slot->pixelLength = int64_t(n);
  lock.release();  // the texture's release callback unlocks it
  return slot->pixels;
}

namespace {

// True when the slot can be drawn now (the slot's mutex held); says why not where it matters.
bool SlotDrawable(QelRender& slot, obs_scene_item* item, obs_source* source, bool snapshotTarget, int mode,
                  int channel) {
  if (snapshotTarget && (!item || slot.pixelLength == 0))
    blog(LOG_WARNING, "Snapshot frame skipped before render: mode=%d channel=%d item=%d len=%zu", mode, channel,
         item ? 1 : 0, size_t(slot.pixelLength));
  if (!item || slot.pixelLength == 0 || !source) return false;
  if (slot.pixelBuffer && slot.pixelBuffer.use_count() >= 2) {
    blog(LOG_WARNING, "Snapshot frame deferred while retained texture is busy: mode=%d channel=%d owners=%zu", mode,
         channel, size_t(slot.pixelBuffer.use_count()));
    return false;
  }
  if (!slot.staging) {
    blog(LOG_ERROR, "RenderTarget no stagesurface");
    return false;
  }
  if (!slot.target) {
    blog(LOG_ERROR, "RenderTarget no texrender");
    return false;
  }
  return true;
}

// Draws the slot's source into its pixels at the slot's size: half of a stitched picture, fitted,
// or as the scene item shows it.
void DrawSlot(QelRender& slot, obs_source* source, obs_scene_item* item, bool halfDraw, int channel) {
  const uint32_t w = uint32_t(slot.width), h = uint32_t(slot.height);
  const float sw = float(obs_source_get_width(source));
  const float sh = float(obs_source_get_height(source));
  const bool fit = slot.fit;
  RenderInto(slot.target, slot.staging, source, w, h, true, slot.pixels, [&] {
    if (halfDraw) {
      const float fullW = sw > 0 ? sw : 1280.0f, fullH = sh > 0 ? sh : 1440.0f;
      if (channel == 1) gs_matrix_translate3f(0.0f, -float(h), 0.0f);
      gs_matrix_scale3f(float(w) / fullW, float(h) / (fullH / 2.0f), 1.0f);
    } else if (fit) {
      if (sw > 0 && sh > 0) gs_matrix_scale3f(float(w) / sw, float(h) / sh, 1.0f);
    } else {
      matrix4 transform;
      obs_sceneitem_get_draw_transform(item, &transform);
      vec2 pos;
      obs_sceneitem_get_pos(item, &pos);
      gs_matrix_translate3f(-pos.x, -pos.y, 0.0f);
      gs_matrix_mul(&transform);
    }
    obs_source_video_render(source);
  });
}

// The slot's texture draws the picture at the slot's size: the pictures decoded after it come at
// that size. A slot without its wall item stretches the picture over its whole target: the
// picture it needs covers the target both ways, in the picture's own shape.
void ReportSlotDrawSize(QelRender& slot, obs_source* source, obs_scene_item* item) {
  if (!slot.fit) {
    PpcsReportItemDrawSize(item, &slot, 1.0f, 1.0f, 0, true);
    return;
  }
  const double sw = obs_source_get_width(source), sh = obs_source_get_height(source);
  if (sw < 1 || sh < 1) {
    PpcsReportPictureDrawSize(source, 0, 0, &slot, 0, true);
    return;
  }
  const double cover = std::max(slot.width / sw, slot.height / sh);
  PpcsReportPictureDrawSize(source, uint32_t(std::lround(sw * cover)), uint32_t(std::lround(sh * cover)), &slot, 0,
                            true);
}

}  // namespace

void QelDevice::RenderSnapshotFrame(QelDevice* device, int mode, int channel) {
  if (!device || mode < 0 || mode >= kPlaybackModes || channel < 0 || channel >= kPlaybackChannels) return;
  State& s = device->state();
  QelRender& slot = s.slots[mode][channel];
  const bool stitched = s.supportStitch.load() && !s.recorder.load();
  bool rendered, perSlot;
  {
    std::lock_guard lock(slot.mutex);
    rendered = slot.firstFrameRendered;
    perSlot = slot.perSlotTexture;
  }
  bool snapshotTarget = !(stitched && !rendered) && s.snapshots.Pending(mode, channel);
  if (snapshotTarget && s.snapshots.ServeFromShownFrame(mode, channel)) snapshotTarget = false;
  if (!perSlot && !snapshotTarget) return;
  uint32_t width = 0, height = 0;
  if (AcquireSlotPixels(&slot, &width, &height)) slot.mutex.unlock();

  auto* manager = VideoLayoutManager::GetInstance();
  bool reregister = false;
  ServedSnapshot served;
  int64_t texture = 0;
  {
    Graphics graphics;
    std::lock_guard lock(slot.mutex);
    obs_source* source = slot.source;
    obs_scene_item* item = source ? manager->FindSceneItemBySource(source, -1) : nullptr;
    if (!item) item = slot.sceneItem;
    AssignSceneItem(slot, item);
    if (!SlotDrawable(slot, item, source, snapshotTarget, mode, channel)) return;
    vec2 bounds;
    obs_sceneitem_get_bounds(item, &bounds);
    if (int32_t(bounds.x) != slot.width || int32_t(bounds.y) != slot.height) {
      reregister = true;
    } else {
      const bool halfDraw =
          snapshotTarget && stitched && mode == 0 && channel <= 1 && !SettingBool(source, "dual_sensor_split_output");
      DrawSlot(slot, source, item, halfDraw, channel);
      if (perSlot && !halfDraw) ReportSlotDrawSize(slot, source, item);
      if (snapshotTarget) s.snapshots.ServeFromSlot(slot, mode, channel, served);
      texture = slot.textureId;
    }
  }
  if (reregister) {
    device->ReregisterTexture(&slot, device->GetModeEventCallback(mode), mode, channel);
    return;
  }
  if (!served.pixels.empty()) Snapshotter::Write(served, mode, channel);
  if (texture > kFirstRegisteredTexture && texture < 1'000'000'000) manager->MarkTextureFrameAvailable(texture);
}

void QelDevice::ReregisterTexture(QelRender* slot, const PlaybackEventCallback& callback, int mode, int channel) {
  if (!slot) return;
  blog(LOG_WARNING, "RenderTarget size was changed,need to update.");
  static const char* const kEvents[] = {"LiveModeTextureSizeChanged", "RecordModeTextureSizeChanged",
                                        "CloudModeTextureSizeChanged"};
  const char* event = kEvents[mode >= 0 && mode < kPlaybackModes ? mode : 0];
  if (!callback) {
    blog(LOG_ERROR, "ReregisterTexture missing callback, mode=%d channel=%d", mode, channel);
    return;
  }
  auto* manager = VideoLayoutManager::GetInstance();
  int64_t oldId;
  obs_source* source;
  {
    std::lock_guard lock(slot->mutex);
    oldId = slot->textureId;
    source = slot->source;
  }
  // A live slot's id is not a registered texture: there is nothing to unregister.
  if (oldId > kFirstRegisteredTexture && oldId < 1'000'000'000 && !manager->UnregisterTexture(oldId, nullptr)) {
    blog(LOG_ERROR, "ReregisterTexture failed to unregister texture, mode=%d channel=%d texture_id=%lld", mode, channel,
         (long long)oldId);
    return;
  }
  manager->EraseSceneTexture(oldId);
  manager->UncacheTextureSource(oldId);
  {
    Graphics graphics;
    std::lock_guard lock(slot->mutex);
    gs_texrender_destroy(slot->target);
    gs_stagesurface_destroy(slot->staging);
    slot->target = nullptr;
    slot->staging = nullptr;
    ReleaseRetainedFrame(*slot);
    slot->pixelLength = 0;
  }
  const int64_t newId = manager->RegisterRetainedPixelBufferTexture(
      [](void* user, int* width, int* height) -> void* {
        uint32_t w = 0, h = 0;
        uint8_t* pixels = AcquireSlotPixels(static_cast<QelRender*>(user), &w, &h);
        if (width) *width = int(w);
        if (height) *height = int(h);
        return pixels;
      },
      slot, [](void* user) { SlotTextureRelease(user); }, [](void* user) { return SlotTextureRetain(user); });
  if (newId <= 0) {
    blog(LOG_ERROR, "ReregisterTexture failed to register texture, mode=%d channel=%d old_texture_id=%lld", mode,
         channel, (long long)oldId);
  } else {
    manager->CacheTextureSource(newId, source);
    SceneTextureRecord record{};
    record.textureId = newId;
    record.mode = mode;
    record.layout = -1;
    record.kind = kChannelTexture;
    record.active = true;
    manager->PutSceneTexture(record);
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->textureId = newId;
  }
  callback(event, oldId, newId, channel, 0);
}

bool QelDevice::Snapshot(int mode, int channel, const std::string& path, double scale) {
  if (mode < 0 || mode >= kPlaybackModes || channel < 0 || channel >= kPlaybackChannels || path.empty()) return false;
  State& s = *s_;
  bool hasSource;
  {
    std::lock_guard lock(s.slots[mode][channel].mutex);
    hasSource = s.slots[mode][channel].source != nullptr;
  }
  if (!hasSource) {
    blog(LOG_WARNING, "Reject snapshot without source: mode=%d channel=%d", mode, channel);
    return false;
  }
  s.snapshots.Request(mode, channel, path, scale);
  if (mode != 0) RenderSnapshotFrame(this, mode, channel);
  return true;
}

namespace {

// What a stream-size snapshot of the slot's source captures (the slot's mutex held): the size of
// the picture the source shows, of its settings, or a stitched camera's, and whether it is one
// half of a stitched picture. No source or size: nothing to capture.
SourceCapture CaptureOfSlot(const QelRender& slot, int mode, int channel, bool stitched, bool splitStream) {
  obs_source* source = slot.source;
  if (!source) return {};
  const bool split = SettingBool(source, "dual_sensor_split_output");
  // The stream's size: a live source hands the wall its pictures at the tile's size.
  uint32_t w = obs_source_get_width(source), h = obs_source_get_height(source);
  if (AVFrame* shown = PpcsCloneShownFrame(source)) {
    w = uint32_t(shown->width);
    h = uint32_t(shown->height);
    av_frame_free(&shown);
  }
  if (!w || !h) {
    PpcsSettingsLock lock(source);
    obs_data_t* settings = obs_source_get_settings(source);
    if (!w) w = uint32_t(obs_data_get_int(settings, "width"));
    if (!h) h = uint32_t(obs_data_get_int(settings, "height"));
    obs_data_release(settings);
  }
  if (stitched && channel <= 1) {
    if (!w) w = 1280;
    if (!h) h = split && mode != 0 ? 720 : 1440;
    blog(LOG_INFO, "HX51 original snapshot source size fallback mode=%d channel=%d split=%d size=%ux%u", mode, channel,
         split ? 1 : 0, w, h);
  } else {
    if (!w) w = uint32_t(slot.width > 0 ? slot.width : 0);
    if (!h) h = uint32_t(slot.height > 0 ? slot.height : 0);
  }
  if (!w || !h) return {};
  const bool half = stitched && channel <= 1 && h > 720 && (mode == 0 || (!split && !splitStream));
  return {source, w, half ? std::max<uint32_t>(1, h / 2) : h, half};
}

}  // namespace

bool QelDevice::SnapshotOriginalSize(int mode, int channel, const std::string& path, double scale) {
  if (mode < 0 || mode >= kPlaybackModes || channel < 0 || channel >= kPlaybackChannels || path.empty()) return false;
  State& s = *s_;
  QelRender& slot = s.slots[mode][channel];
  const bool stitched = s.supportStitch.load() && !s.recorder.load();
  {
    // No graphics context here: the caller may be the UI thread. The compositor path makes its
    // render target when it serves the request.
    std::lock_guard slotLock(slot.mutex);
    const SourceCapture capture = CaptureOfSlot(slot, mode, channel, stitched, s.splitStream.load());
    if (!s.snapshots.RequestSourceSize(mode, channel, path, scale, capture)) return false;
  }
  if (mode != 0) RenderSnapshotFrame(this, mode, channel);
  return true;
}

bool QelDevice::WriteJpegSnapshot(const uint8_t* rgba, int width, int height, const std::string& path, float scale,
                                  int quality) {
  return Snapshotter::WriteJpeg(rgba, width, height, path, scale, quality);
}

}  // namespace deck_player
