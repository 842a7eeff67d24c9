// Slot render targets and snapshots: a slot renders its bound source into a target of its own
// size (for a per-slot texture and for snapshots), pending snapshots are served by the next
// rendered frame, and JPEG files are written through "<path>.part" and renamed when whole.
//
// Lock order: the graphics context, then the slot mutex, then the snapshot mutex. The pixel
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
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "qel_device.h"
#include "qel_device_state.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/video_layout_manager.h"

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

bool SettingBool(obs_source* source, const char* key) {
  PpcsSettingsLock lock(source);
  obs_data_t* settings = obs_source_get_settings(source);
  const bool value = obs_data_get_bool(settings, key);
  obs_data_release(settings);
  return value;
}

gs_color_space SourceSpace(obs_source* source) {
  const gs_color_space preferred[] = {GS_CS_SRGB, GS_CS_SRGB_16F, GS_CS_709_EXTENDED};
  gs_color_space space = obs_source_get_color_space(source, 3, preferred);
  return space == GS_CS_709_EXTENDED ? GS_CS_709_SCRGB : space;
}

// Inside the graphics context: renders `draw` into `target` (width x height) and copies the
// rows into `out` through `staging`. False when a step fails.
template <typename Draw>
bool RenderInto(gs_texrender_t* target, gs_stagesurf_t* staging, obs_source* source, uint32_t width,
                uint32_t height, bool opaque, uint8_t* out, Draw draw) {
  gs_texrender_reset(target);
  if (!gs_texrender_begin_with_color_space(target, width, height, SourceSpace(source)))
    return false;
  vec4 clear;
  vec4_set(&clear, 0.0f, 0.0f, 0.0f, opaque ? 1.0f : 0.0f);
  gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
  gs_ortho(0.0f, float(width), 0.0f, float(height), -100.0f, 100.0f);
  gs_blend_state_push();
  gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
  obs_source_inc_showing(source);
  gs_matrix_push();
  draw();
  gs_matrix_pop();
  obs_source_dec_showing(source);
  gs_blend_state_pop();
  gs_texrender_end(target);
  gs_stage_texture(staging, gs_texrender_get_texture(target));
  uint8_t* data = nullptr;
  uint32_t linesize = 0;
  if (!gs_stagesurface_map(staging, &data, &linesize)) return false;
  for (uint32_t y = 0; y < height; ++y)
    memcpy(out + size_t(y) * width * 4, data + size_t(y) * linesize, size_t(width) * 4);
  gs_stagesurface_unmap(staging);
  return true;
}

// Rows [top, top + rows) of a decoded picture as RGBA, converted with the picture's range and
// matrix as the compositor converts it for the wall. False when it cannot be converted.
bool FrameRowsToRgba(const AVFrame* frame, int top, int rows, std::vector<uint8_t>* out) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)) ||
      frame->width < 1 || rows < 1 || top < 0 || top + rows > frame->height ||
      (top & ((1 << desc->log2_chroma_h) - 1)))
    return false;
  SwsContext* sws = sws_getContext(frame->width, rows, AVPixelFormat(frame->format), frame->width,
                                   rows, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws) return false;
  const bool full = frame->color_range == AVCOL_RANGE_JPEG ||
                    frame->format == AV_PIX_FMT_YUVJ420P || frame->format == AV_PIX_FMT_YUVJ422P ||
                    frame->format == AV_PIX_FMT_YUVJ444P;
  const int matrix = frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  sws_setColorspaceDetails(sws, sws_getCoefficients(matrix), full ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  const uint8_t* src[4] = {};
  int stride[4] = {};
  for (int p = 0; p < 4 && frame->data[p]; ++p) {
    const bool chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
    const int row = top >> (chroma ? desc->log2_chroma_h : 0);
    src[p] = frame->data[p] + ptrdiff_t(row) * frame->linesize[p];
    stride[p] = frame->linesize[p];
  }
  out->resize(size_t(frame->width) * size_t(rows) * 4);
  uint8_t* dst[4] = {out->data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {frame->width * 4, 0, 0, 0};
  const int done = sws_scale(sws, src, stride, 0, rows, dst, dstStride);
  sws_freeContext(sws);
  return done == rows;
}

// A pending stream-size snapshot of this slot, taken from the picture its source decoded last:
// no graphics context, so it never waits behind the compositor's frame. False (the request stays
// for the compositor path) when the source shows no decoded picture of the requested size.
bool ServeFromShownFrame(QelDevice::State& s, int mode, int channel) {
  AVFrame* frame = nullptr;
  std::string path;
  uint32_t rows = 0;
  int top = 0;
  {
    std::lock_guard lock(s.snapshotMutex);
    auto& request = s.snapshot;
    if (request.mode != mode || request.channel != channel || !request.sourceSize ||
        !request.captureSource)
      return false;
    frame = PpcsCloneShownFrame(request.captureSource);
    if (!frame) return false;
    rows = request.captureHeight;
    const uint32_t fullHeight = request.half ? rows * 2 : rows;
    if (uint32_t(frame->width) != request.captureWidth || uint32_t(frame->height) != fullHeight) {
      av_frame_free(&frame);
      return false;
    }
    top = request.half && channel == 1 ? int(rows) : 0;
    path = request.path;
    request.mode = -1;
    obs_source_release(request.captureSource);
    request.captureSource = nullptr;
  }
  std::vector<uint8_t> rgba;
  const int width = frame->width;
  const bool converted = FrameRowsToRgba(frame, top, int(rows), &rgba);
  av_frame_free(&frame);
  const bool ok =
      converted && QelDevice::WriteJpegSnapshot(rgba.data(), width, int(rows), path, 1.0f, 90);
  if (!converted)
    blog(LOG_ERROR, "Snapshot picture could not be converted: mode=%d channel=%d", mode, channel);
  blog(LOG_WARNING, "Snapshot origin frame ret:%d mode:%d channel:%d fname:%s", ok ? 1 : 0, mode,
       channel, path.c_str());
  return true;
}

// The compositor path's render target and staging surface at the request's capture size, made
// (inside the graphics context) when a request is first drawn.
bool EnsureCaptureTargets(QelDevice::State::SnapshotRequest& request) {
  const uint32_t w = request.captureWidth, h = request.captureHeight;
  if (request.captureStaging && gs_stagesurface_get_width(request.captureStaging) == w &&
      gs_stagesurface_get_height(request.captureStaging) == h && request.captureTarget)
    return true;
  gs_stagesurface_destroy(request.captureStaging);
  gs_texrender_destroy(request.captureTarget);
  request.captureTarget = nullptr;
  request.captureStaging = gs_stagesurface_create(w, h, GS_RGBA);
  if (!request.captureStaging) {
    blog(LOG_ERROR, "Failed to create Snapshot stagesurface");
    return false;
  }
  request.captureTarget = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
  if (!request.captureTarget) {
    blog(LOG_ERROR, "Failed to create Snapshot texrender");
    return false;
  }
  return true;
}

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

// A snapshot served from a drawn slot: its pixels, written as a JPEG file after the locks.
struct ServedSnapshot {
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  std::string path;
  bool originSize = false;
};

// True when the slot can be drawn now (the slot's mutex held); says why not where it matters.
bool SlotDrawable(QelRender& slot, obs_scene_item* item, obs_source* source, bool snapshotTarget,
                  int mode, int channel) {
  if (snapshotTarget && (!item || slot.pixelLength == 0))
    blog(LOG_WARNING, "Snapshot frame skipped before render: mode=%d channel=%d item=%d len=%zu",
         mode, channel, item ? 1 : 0, size_t(slot.pixelLength));
  if (!item || slot.pixelLength == 0 || !source) return false;
  if (slot.pixelBuffer && slot.pixelBuffer.use_count() >= 2) {
    blog(LOG_WARNING,
         "Snapshot frame deferred while retained texture is busy: mode=%d channel=%d owners=%zu",
         mode, channel, size_t(slot.pixelBuffer.use_count()));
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
void DrawSlot(QelRender& slot, obs_source* source, obs_scene_item* item, bool halfDraw,
              int channel) {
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
  PpcsReportPictureDrawSize(source, uint32_t(std::lround(sw * cover)),
                            uint32_t(std::lround(sh * cover)), &slot, 0, true);
}

// A request at the source's size: its capture source drawn at the capture size.
void CaptureAtSourceSize(QelDevice::State::SnapshotRequest& request, int channel,
                         ServedSnapshot& out) {
  const uint32_t cw = request.captureWidth, ch = request.captureHeight;
  obs_source* capture = request.captureSource;
  const float csw = float(obs_source_get_width(capture));
  const float csh = float(obs_source_get_height(capture));
  const bool half = request.half;
  request.capturePixels.resize(size_t(cw) * ch * 4);
  RenderInto(request.captureTarget, request.captureStaging, capture, cw, ch, false,
             request.capturePixels.data(), [&] {
               if (half) {
                 const float fullH = csh < 2 ? float(ch) * 2.0f : csh;
                 if (channel == 1) gs_matrix_translate3f(0.0f, -float(ch), 0.0f);
                 gs_matrix_scale3f(csw > 0 ? float(cw) / csw : 1.0f, float(ch) / (fullH / 2.0f),
                                   1.0f);
               } else if (csw > 0 && csh > 0 && (csw != float(cw) || csh != float(ch))) {
                 // Shown at another size than the stream's (a scaled live picture).
                 gs_matrix_scale3f(float(cw) / csw, float(ch) / csh, 1.0f);
               }
               obs_source_video_render(capture);
             });
  out.pixels = request.capturePixels;
  out.width = int(cw);
  out.height = int(ch);
  out.scale = 1.0;
  out.originSize = true;
}

// Serves the pending request of this slot from its drawn pixels (or its capture source); a
// served or undrawable request is cleared.
void ServePendingRequest(QelDevice::State& s, QelRender& slot, int mode, int channel,
                         ServedSnapshot& out) {
  std::lock_guard pending(s.snapshotMutex);
  auto& request = s.snapshot;
  if (request.mode != mode || request.channel != channel) return;
  if (!request.sourceSize) {
    const uint32_t w = uint32_t(slot.width), h = uint32_t(slot.height);
    out.pixels.assign(slot.pixels, slot.pixels + size_t(w) * h * 4);
    out.width = int(w);
    out.height = int(h);
    out.scale = request.scale;
  } else if (request.captureSource && EnsureCaptureTargets(request)) {
    CaptureAtSourceSize(request, channel, out);
  }
  if (request.sourceSize && !request.captureTarget) {  // cannot be drawn: dropped
    request.mode = -1;
    if (request.captureSource) obs_source_release(request.captureSource);
    request.captureSource = nullptr;
  }
  if (!out.pixels.empty()) {
    out.path = request.path;
    request.mode = -1;
    if (request.captureSource) obs_source_release(request.captureSource);
    request.captureSource = nullptr;
  }
}

void WriteServedSnapshot(const ServedSnapshot& served, int mode, int channel) {
  const bool ok = QelDevice::WriteJpegSnapshot(served.pixels.data(), served.width, served.height,
                                               served.path, float(served.scale), 90);
  blog(LOG_WARNING,
       served.originSize ? "Snapshot origin frame ret:%d mode:%d channel:%d fname:%s"
                         : "Snapshot frame ret:%d mode:%d channel:%d fname:%s",
       ok ? 1 : 0, mode, channel, served.path.c_str());
}

}  // namespace

void QelDevice::RenderSnapshotFrame(QelDevice* device, int mode, int channel) {
  if (!device || mode < 0 || mode >= kPlaybackModes || channel < 0 || channel >= kPlaybackChannels)
    return;
  State& s = device->state();
  QelRender& slot = s.slots[mode][channel];
  const bool stitched = s.supportStitch.load() && !s.recorder.load();
  bool rendered, perSlot;
  {
    std::lock_guard lock(slot.mutex);
    rendered = slot.firstFrameRendered;
    perSlot = slot.perSlotTexture;
  }
  bool snapshotTarget;
  {
    std::lock_guard lock(s.snapshotMutex);
    snapshotTarget = s.snapshot.mode == mode && s.snapshot.channel == channel &&
                     !(stitched && !rendered);
  }
  if (snapshotTarget && ServeFromShownFrame(s, mode, channel)) snapshotTarget = false;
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
      const bool halfDraw = snapshotTarget && stitched && mode == 0 && channel <= 1 &&
                            !SettingBool(source, "dual_sensor_split_output");
      DrawSlot(slot, source, item, halfDraw, channel);
      if (perSlot && !halfDraw) ReportSlotDrawSize(slot, source, item);
      if (snapshotTarget) ServePendingRequest(s, slot, mode, channel, served);
      texture = slot.textureId;
    }
  }
  if (reregister) {
    device->ReregisterTexture(&slot, device->GetModeEventCallback(mode), mode, channel);
    return;
  }
  if (!served.pixels.empty()) WriteServedSnapshot(served, mode, channel);
  if (texture > kFirstRegisteredTexture && texture < 1'000'000'000)
    manager->MarkTextureFrameAvailable(texture);
}

void QelDevice::ReregisterTexture(QelRender* slot, const PlaybackEventCallback& callback, int mode,
                                  int channel) {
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
  if (oldId > kFirstRegisteredTexture && oldId < 1'000'000'000 &&
      !manager->UnregisterTexture(oldId, nullptr)) {
    blog(LOG_ERROR,
         "ReregisterTexture failed to unregister texture, mode=%d channel=%d texture_id=%lld",
         mode, channel, (long long)oldId);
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
      slot, [](void* user) { SlotTextureRelease(user); },
      [](void* user) { return SlotTextureRetain(user); });
  if (newId <= 0) {
    blog(LOG_ERROR,
         "ReregisterTexture failed to register texture, mode=%d channel=%d old_texture_id=%lld",
         mode, channel, (long long)oldId);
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
  if (mode < 0 || mode >= kPlaybackModes || channel < 0 || channel >= kPlaybackChannels ||
      path.empty())
    return false;
  State& s = *s_;
  bool hasSource;
  {
    std::lock_guard lock(s.slots[mode][channel].mutex);
    hasSource = s.slots[mode][channel].source != nullptr;
  }
  {
    std::lock_guard lock(s.snapshotMutex);
    if (!hasSource) {
      blog(LOG_WARNING, "Reject snapshot without source: mode=%d channel=%d", mode, channel);
      return false;
    }
    auto& request = s.snapshot;
    if (request.mode != -1)
      blog(LOG_WARNING,
           "Replace pending snapshot task: old_mode=%d old_channel=%d new_mode=%d new_channel=%d",
           request.mode, request.channel, mode, channel);
    request.channel = channel;
    if (scale > 0) request.scale = scale;
    request.path = path;
    request.sourceSize = false;
    request.half = false;
    request.mode = mode;
  }
  if (mode != 0) RenderSnapshotFrame(this, mode, channel);
  return true;
}

bool QelDevice::SnapshotOriginalSize(int mode, int channel, const std::string& path, double scale) {
  if (mode < 0 || mode >= kPlaybackModes || channel < 0 || channel >= kPlaybackChannels ||
      path.empty())
    return false;
  State& s = *s_;
  QelRender& slot = s.slots[mode][channel];
  const bool stitched = s.supportStitch.load() && !s.recorder.load();
  {
    // No graphics context here: the caller may be the UI thread. The compositor path makes its
    // render target when it serves the request.
    std::lock_guard slotLock(slot.mutex);
    std::lock_guard lock(s.snapshotMutex);
    auto& request = s.snapshot;
    if (request.mode != -1) {
      blog(LOG_WARNING,
           "Replace pending original snapshot task: old_mode=%d old_channel=%d new_mode=%d "
           "new_channel=%d",
           request.mode, request.channel, mode, channel);
      request.mode = -1;
    }
    obs_source* source = slot.source;
    if (!source) return false;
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
      blog(LOG_INFO,
           "HX51 original snapshot source size fallback mode=%d channel=%d split=%d size=%ux%u",
           mode, channel, split ? 1 : 0, w, h);
    } else {
      if (!w) w = uint32_t(slot.width > 0 ? slot.width : 0);
      if (!h) h = uint32_t(slot.height > 0 ? slot.height : 0);
    }
    if (!w || !h) return false;
    const bool half = stitched && channel <= 1 && h > 720 &&
                      (mode == 0 || (!split && !s.splitStream.load()));
    const uint32_t captureHeight = half ? std::max<uint32_t>(1, h / 2) : h;
    if (request.captureSource) obs_source_release(request.captureSource);
    request.captureSource = obs_source_get_ref(source);
    request.sourceSize = true;
    request.half = half;
    request.channel = channel;
    if (scale > 0) request.scale = scale;
    request.path = path;
    request.captureWidth = w;
    request.captureHeight = captureHeight;
    request.mode = mode;
  }
  if (mode != 0) RenderSnapshotFrame(this, mode, channel);
  return true;
}

bool QelDevice::WriteJpegSnapshot(const uint8_t* rgba, int width, int height,
                                  const std::string& path, float scale, int quality) {
  if (!rgba || width < 1 || height < 1 || path.empty()) {
    blog(LOG_ERROR, "Invalid JPEG snapshot input, data=%p size=%dx%d file=%s", (const void*)rgba,
         width, height, path.empty() ? "<null>" : path.c_str());
    return false;
  }
  int outW = width, outH = height;
  if (scale > 0.0f && scale <= 1.0f) {
    outW = std::max(1, int(float(width) * scale));
    outH = std::max(1, int(float(height) * scale));
  }
  auto fail = [](const char* why) {
    blog(LOG_ERROR, "%s", why);
    return false;
  };
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return fail("JPEG codec not found");
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return fail("Could not allocate codec context");
  ctx->width = outW;
  ctx->height = outH;
  ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
  ctx->time_base = {1, 25};
  ctx->framerate = {25, 1};
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = ((100 - quality) * 30 / 100) * FF_QP2LAMBDA;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  bool ok = false;
  do {
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
      fail("Could not open codec");
      break;
    }
    frame = av_frame_alloc();
    if (!frame) {
      fail("Could not allocate JPEG frame");
      break;
    }
    frame->width = outW;
    frame->height = outH;
    frame->format = AV_PIX_FMT_YUVJ420P;
    frame->quality = ctx->global_quality;
    if (av_frame_get_buffer(frame, 0) < 0) {
      fail("Could not allocate frame buffer");
      break;
    }
    sws = sws_getContext(width, height, AV_PIX_FMT_RGBA, outW, outH, AV_PIX_FMT_YUVJ420P,
                         SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) {
      fail("Could not create SwsContext");
      break;
    }
    const uint8_t* src[1] = {rgba};
    const int stride[1] = {width * 4};
    sws_scale(sws, src, stride, 0, height, frame->data, frame->linesize);
    packet = av_packet_alloc();
    if (!packet) {
      fail("Could not allocate JPEG packet");
      break;
    }
    if (avcodec_send_frame(ctx, frame) < 0) {
      fail("Error sending frame to encoder");
      break;
    }
    if (avcodec_receive_packet(ctx, packet) < 0) {
      fail("Error receiving packet from encoder");
      break;
    }
    // Whole or nothing: the picture goes to "<path>.part" and is renamed only when written.
    const std::string part = path + ".part";
    FILE* file = std::fopen(part.c_str(), "wb");
    if (!file) {
      fail("Could not open output file");
      break;
    }
    const size_t written = std::fwrite(packet->data, 1, size_t(packet->size), file);
    const bool closed = std::fclose(file) == 0;
    if (written != size_t(packet->size) || !closed ||
        std::rename(part.c_str(), path.c_str()) != 0) {
      std::remove(part.c_str());
      fail("Could not write output file");
      break;
    }
    ok = true;
  } while (false);
  av_packet_free(&packet);
  sws_freeContext(sws);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return ok;
}

}  // namespace deck_player
