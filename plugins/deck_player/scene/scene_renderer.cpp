#include "scene_renderer.h"

#include <graphics/matrix4.h>
#include <obs.h>
#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "ipc/ipc_transport.h"
#include "module/ppcs_user_call.h"
#include "page_share/page_share_h264_encoder.h"
#include "scene_share_wire.h"
#include "sized_frames.h"
#include "video_layout_manager.h"

namespace deck_player {
namespace {

// A cell shows its empty picture while idle, and while its source draws nothing: a stopped
// binding's source is disabled until its position is reset, and the wall would show black there.
bool NeedsBackground(obs_sceneitem_t* item) {
  obs_source_t* source = obs_sceneitem_get_source(item);
  if (!obs_source_enabled(source)) return true;
  PpcsSettingsLock lock(source);
  obs_data_t* settings = obs_source_get_settings(source);
  const char* current = obs_data_get_string(settings, "currentFrame");
  const char* empty = obs_data_get_string(settings, "emptyFrame");
  const bool idle = current && empty && *empty && strcmp(current, empty) == 0;
  obs_data_release(settings);
  return idle;
}

// Tells a cell's source the size `renderer` draws it at this frame (see PpcsReportItemDrawSize).
void ReportDrawSize(obs_sceneitem_t* item, const void* renderer, float sx, float sy) {
  PpcsReportItemDrawSize(item, renderer, sx, sy, obs_get_video_frame_time(), false);
}

void ShowBackground(obs_sceneitem_t* background, bool visible) {
  if (background && obs_sceneitem_visible(background) != visible) obs_sceneitem_set_visible(background, visible);
}

std::atomic<uint64_t> enableChanges{0};

struct CellItems {
  std::vector<obs_sceneitem_t*> backgrounds;
  std::vector<obs_sceneitem_t*> cells;
};

bool CollectCellItems(obs_scene_t*, obs_sceneitem_t* item, void* param) {
  auto* lists = static_cast<CellItems*>(param);
  obs_source_t* source = obs_sceneitem_get_source(item);
  // The id first: a position source's name changes (and its old name is freed) as it binds.
  if (strcmp(obs_source_get_id(source), "ppcs_source") == 0)
    lists->cells.push_back(item);
  else if (strcmp(obs_source_get_name(source), "__shared_default_empty_background") == 0)
    lists->backgrounds.push_back(item);
  return true;
}

// Changed rectangles, merged and in target pixels, or false when drawing the whole target costs
// about as little: each rectangle walks the whole scene once.
bool ChangedPixels(const std::vector<CanvasRect>& changed, float sx, float sy, uint32_t tw, uint32_t th,
                   std::vector<gs_rect>* out) {
  constexpr size_t kMostRects = 4;
  std::vector<gs_rect> rects;
  for (const CanvasRect& r : changed) {
    // A pixel more on each side: the edges of a scaled picture blend into their neighbours.
    const float x0 = std::clamp(std::floor(r.x0 * sx) - 1.0f, 0.0f, float(tw));
    const float y0 = std::clamp(std::floor(r.y0 * sy) - 1.0f, 0.0f, float(th));
    const float x1 = std::clamp(std::ceil(r.x1 * sx) + 1.0f, 0.0f, float(tw));
    const float y1 = std::clamp(std::ceil(r.y1 * sy) + 1.0f, 0.0f, float(th));
    if (x1 > x0 && y1 > y0) rects.push_back({int(x0), int(y0), int(x1 - x0), int(y1 - y0)});
  }
  // Rectangles that touch or overlap become their union, until none do.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < rects.size() && !merged; ++i)
      for (size_t j = i + 1; j < rects.size() && !merged; ++j) {
        gs_rect& a = rects[i];
        const gs_rect& b = rects[j];
        if (a.x > b.x + b.cx || b.x > a.x + a.cx || a.y > b.y + b.cy || b.y > a.y + a.cy) continue;
        const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
        const int x1 = std::max(a.x + a.cx, b.x + b.cx), y1 = std::max(a.y + a.cy, b.y + b.cy);
        a = {x0, y0, x1 - x0, y1 - y0};
        rects.erase(rects.begin() + ptrdiff_t(j));
        merged = true;
      }
  }
  uint64_t area = 0;
  for (const gs_rect& r : rects) area += uint64_t(r.cx) * uint64_t(r.cy);
  if (rects.size() > kMostRects || area * 4 > uint64_t(tw) * th * 3) return false;
  *out = std::move(rects);
  return true;
}

}  // namespace

SceneRenderer::~SceneRenderer() {
  // The encoder and the sender thread first: neither touches the graphics resources.
  std::unique_ptr<PageShareH264Encoder> encoder;
  {
    std::lock_guard lock(mutex);
    encoder = std::move(pageShareEncoder);
  }
  encoder.reset();
  mailbox.Stop();
  struct Gpu {
    gs_texrender_t* texrender;
    gs_stagesurf_t* stage;
    gs_texture_t* shared;
  };
  if ((texrender_ || stage_ || sharedTexture_) && obs_initialized()) {
    // Freed on the graphics thread: this destructor may run under compositor locks that the
    // render pass takes inside the graphics context.
    auto* gpu = new Gpu{texrender_, stage_, sharedTexture_};
    obs_queue_task(
        OBS_TASK_GRAPHICS,
        [](void* param) {
          auto* g = static_cast<Gpu*>(param);
          obs_enter_graphics();
          if (g->texrender) gs_texrender_destroy(g->texrender);
          if (g->stage) gs_stagesurface_destroy(g->stage);
          if (g->shared) gs_texture_destroy(g->shared);
          obs_leave_graphics();
          delete g;
        },
        gpu, false);
  }
  // Every wall's renderer goes at the end of a session: a trace line, not an error.
  if (textureId >= 0) blog(LOG_DEBUG, "---------------SceneRenderer release --------<<");
  // A private scene goes on libobs's destruction thread: destroying sources takes libobs's source
  // list, which must not happen inside the graphics context the last holder may be in.
  if (ownsScene && scene) {
    if (obs_initialized())
      obs_queue_task(
          OBS_TASK_DESTROY, [](void* p) { obs_scene_release(static_cast<obs_scene_t*>(p)); }, scene, false);
    else
      obs_scene_release(scene);
  }
}

void SceneRenderer::EnabledChanged() { enableChanges.fetch_add(1, std::memory_order_acq_rel); }

void SceneRenderer::UpdateBackgrounds(float sx, float sy, bool reportSizes, std::vector<obs_source*>* covering) {
  const auto show = [covering](obs_sceneitem_t* background, obs_sceneitem_t* cell) {
    const bool needed = NeedsBackground(cell);
    ShowBackground(background, needed);
    if (!needed) covering->push_back(obs_sceneitem_get_source(cell));
  };
  if (isRange) {
    if (cellItems.empty() || cellItems.size() != backgroundItems.size()) return;
    for (size_t i = 0; i < cellItems.size(); ++i) {
      if (cellItems[i] && backgroundItems[i]) show(backgroundItems[i], cellItems[i]);
      if (reportSizes) ReportDrawSize(cellItems[i], this, sx, sy);
    }
    return;
  }
  CellItems lists;
  obs_scene_enum_items(scene, CollectCellItems, &lists);
  if (reportSizes)
    for (obs_sceneitem_t* cell : lists.cells) ReportDrawSize(cell, this, sx, sy);
  // Each background with the cell at its place: a swap of two positions puts their items on top
  // of the scene, and the listing order pairs them no longer.
  const auto byPlace = [](obs_sceneitem_t* a, obs_sceneitem_t* b) {
    vec2 pa, pb;
    obs_sceneitem_get_pos(a, &pa);
    obs_sceneitem_get_pos(b, &pb);
    return pa.y != pb.y ? pa.y < pb.y : pa.x < pb.x;
  };
  std::sort(lists.backgrounds.begin(), lists.backgrounds.end(), byPlace);
  std::sort(lists.cells.begin(), lists.cells.end(), byPlace);
  const size_t n = std::min(lists.backgrounds.size(), lists.cells.size());
  for (size_t i = 0; i < n; ++i) show(lists.backgrounds[i], lists.cells[i]);
}

void SceneRenderer::TargetSize(uint32_t W, uint32_t H, uint32_t* width, uint32_t* height) const {
  *width = W;
  *height = H;
  // Page share and scene-share consumers take the canvas as it is.
  if (!marksFrames || pageShareEncoder || !consumers.empty()) return;
  const std::shared_ptr<const SizedFrames> frames = view.lock();
  int w = 0, h = 0;
  if (!frames || !frames->Wish(&w, &h) || w <= 0 || h <= 0 || uint32_t(w) > W || uint32_t(h) > H) return;
  *width = uint32_t(w);
  *height = uint32_t(h);
}

std::shared_ptr<SceneRenderer::Frame> SceneRenderer::FreeFrame(uint32_t width, uint32_t height) {
  // A buffer nobody else holds (not the latest, not lent to the view) is reused.
  for (auto& frame : pool_) {
    if (frame.use_count() == 1) {
      frame->width = width;
      frame->height = height;
      frame->rgba.resize(size_t(width) * height * 4);
      return frame;
    }
  }
  auto frame = std::make_shared<Frame>();
  frame->width = width;
  frame->height = height;
  frame->rgba.resize(size_t(width) * height * 4);
  if (pool_.size() < 4) pool_.push_back(frame);
  return frame;
}

bool SceneRenderer::IpcFrameDue(int64_t nowNs, IpcMailbox::Sessions* shared, IpcMailbox::Sessions* cpu,
                                IpcMailbox::Sessions* dropped) {
  for (auto it = consumers.begin(); it != consumers.end();) {
    if (it->second && it->second->GetState() == ipc::kOpen) {
      (sharedConsumers.count(it->first) ? shared : cpu)->push_back(it->second);
      ++it;
    } else {
      sharedConsumers.erase(it->first);
      dropped->push_back(std::move(it->second));
      it = consumers.erase(it);
    }
  }
  if (shared->empty() && cpu->empty()) return false;
  // 20 frames a second; 30 when only consumers of a valid shared texture wait.
  ipcPacer.SetRate(cpu->empty() && sharedValid_ ? 30 : 20);
  return ipcPacer.Take(nowNs);
}

void SceneRenderer::AddConsumer(std::shared_ptr<ipc::IpcSession> session, bool shared) {
  if (!session) return;
  const uint64_t id = session->GetInfo().sessionId;
  std::shared_ptr<ipc::IpcSession> older;  // let go after the mutex (see RenderFrame)
  std::lock_guard lock(mutex);
  older = std::move(consumers[id]);
  consumers[id] = std::move(session);
  if (shared)
    sharedConsumers.insert(id);
  else
    sharedConsumers.erase(id);
}

void SceneRenderer::PostIpcFrame(std::vector<uint8_t> payload, IpcMailbox::Sessions sessions, bool shared) {
  mailbox.Post(std::move(payload), std::move(sessions), shared);
}

// Each entry holds a reference to its source, let go when the pass ends however it ends.
struct SceneRenderer::ZoomedCells {
  std::vector<VideoLayoutManager::ZoomEntry> entries;
  ZoomedCells() = default;
  ZoomedCells(const ZoomedCells&) = delete;
  ZoomedCells& operator=(const ZoomedCells&) = delete;
  ~ZoomedCells() {
    for (const auto& entry : entries) obs_source_release(entry.source);
  }
};

void SceneRenderer::RenderFrame(VideoLayoutManager& manager, bool viewLooks) {
  const int64_t startNs = int64_t(os_gettime_ns());
  // Declared before the lock, so released after it: the last reference to a session joins its
  // receive thread, which may be waiting for this renderer's mutex.
  IpcMailbox::Sessions sharedList, cpuList, dropped;
  std::unique_lock lock(mutex);
  if (!scene) return;
  const bool pageShareDue = pageShareEncoder && pageShareEncoder->ShouldSubmitFrame(startNs);
  const bool ipcDue = sharing && IpcFrameDue(int64_t(os_gettime_ns()), &sharedList, &cpuList, &dropped);
  // The scene is laid out on the canvas; the pass draws it straight at the view's size, which
  // costs the rasteriser pixels in proportion and leaves the frame scaler nothing to do.
  const uint32_t W = manager.CanvasWidth(), H = manager.CanvasHeight();
  uint32_t tw = W, th = H;
  TargetSize(W, H, &tw, &th);
  const float sx = float(tw) / float(W), sy = float(th) / float(H);
  // Zoomed cells report their full size before the cells report theirs: a decoder reading the
  // size between the two would otherwise take one picture at the cell's size. A busy manager
  // leaves this pass unreported, so the last pass's sizes hold.
  ZoomedCells zoomed;
  const bool zoomKnown = manager.CollectZoomEntries(*this, &zoomed.entries);
  if (zoomKnown)
    for (const auto& entry : zoomed.entries) PpcsReportDrawSize(entry.source, 0, 0, this, obs_get_video_frame_time());
  const uint64_t enables = enableChanges.load(std::memory_order_acquire);
  std::vector<obs_source_t*> covering;
  UpdateBackgrounds(sx, sy, zoomKnown, &covering);
  if (!zoomKnown) return;  // the manager was busy: this frame is dropped, unmarked
  // The view counts as seeing the scene while it takes the frames it is told of (`viewLooks`): a
  // view that is hidden (another page, a minimised window) has not taken the last one, and is
  // told of no new one until it has. Consumers see the scene whenever their frame is due.
  if (!(marksFrames && viewLooks) && !ipcDue && !pageShareDue) return;  // nobody to hand a frame to
  obs_source_t* source = obs_scene_get_source(scene);
  if (!source) return;
  // Drawn again only when something in the scene changed since the last drawing; when only
  // pictures changed, only their rectangles are drawn again over the kept target.
  SceneChanges now;
  now.AddLook(tw);
  now.AddLook(th);
  int wishWidth = 0, wishHeight = 0;  // a size the pass does not draw at is the frame scaler's
  if (const std::shared_ptr<const SizedFrames> frames = view.lock()) frames->Wish(&wishWidth, &wishHeight);
  now.AddLook(wishWidth);
  now.AddLook(wishHeight);
  enum gs_color_space space = obs_source_get_color_space(source, 0, nullptr);
  if (space == GS_CS_709_EXTENDED) space = GS_CS_709_SCRGB;
  now.AddLook(space);
  now.AddScene(source, scene);
  for (const auto& entry : zoomed.entries)
    now.AddZoomed(entry.source, entry.matrix,
                  {float(entry.x), float(entry.y), float(entry.x + entry.width), float(entry.y + entry.height)});
  const uint64_t interval = obs_get_frame_interval_ns();
  pacing_.Observe(interval ? (obs_get_video_frame_time() + interval / 2) / interval : 0, now.Pictures());
  skippedPictures_ = pacing_.skipped();
  std::vector<CanvasRect> changedRects;
  const bool whole = dirty.exchange(false) || !lastDrawn_ || !targetKept_ || !now.ChangedSince(drawn_, &changedRects);
  const bool changed = whole || !changedRects.empty();
  // New pictures of cells out of step wait for one pass together, as long as none of them could
  // be replaced meanwhile; consumers whose frame is due get the newest at once.
  const bool waits = changed && !whole && !ipcDue && !pageShareDue && !pacing_.Due();

  // UI textures are pixel buffers here. Consumers that asked for descriptors make the pass render
  // into BGRA, the shared texture's format, only when the shared texture exists; without it they
  // get this pass's CPU frame, read from the usual RGBA target (switching the target's format per
  // pass would re-make it every frame).
  bool useShared = ipcDue && !sharedList.empty();
  if (useShared && !EnsureSharedTexture(W, H)) {
    cpuList.insert(cpuList.end(), sharedList.begin(), sharedList.end());
    sharedList.clear();
    useShared = false;
  }
  if ((!changed || waits) && !useShared) {
    // The picture drawn last stays (nothing changed, or the new pictures wait for a later frame):
    // consumers get it again, and the view is told of it once more if it was drawn while the view
    // did not look (a mark merged into one the view had not answered never reached the frame
    // scaler), or if the view wants a size this pass does not draw (a consumer keeps the canvas)
    // and has no frame of that size yet.
    if (ipcDue || pageShareDue)
      Deliver(*lastDrawn_, pageShareDue, ipcDue, std::move(cpuList), sharedList.size(), startNs);
    const std::shared_ptr<const SizedFrames> frames = marksFrames && viewLooks ? view.lock() : nullptr;
    const bool retell = marksFrames && viewLooks && (untold_ || (frames && frames->Lacks(published_.load())));
    if (retell) untold_ = false;
    const int64_t id = textureId;
    lock.unlock();
    if (retell && id > 0) manager.MarkTextureFrameAvailable(id);
    return;
  }
  const gs_color_format format = useShared ? GS_BGRA : GS_RGBA;
  if (stage_ && (stageWidth_ != tw || stageHeight_ != th)) {
    gs_stagesurface_destroy(stage_);
    stage_ = nullptr;
  }
  if (texrender_ && texrenderFormat_ != int(format)) {
    gs_texrender_destroy(texrender_);
    texrender_ = nullptr;
    if (stage_) gs_stagesurface_destroy(stage_);
    stage_ = nullptr;
  }
  if (!texrender_) {
    texrender_ = gs_texrender_create(format, GS_ZS_NONE);
    if (!texrender_)
      blog(LOG_ERROR, "Failed to create scene texrender");
    else
      texrenderFormat_ = int(format);
    targetKept_ = false;
  }
  if (!stage_) {
    stage_ = gs_stagesurface_create(tw, th, format);
    if (!stage_) blog(LOG_ERROR, "Failed to create scene stagesurface");
    stageWidth_ = tw;
    stageHeight_ = th;
  }
  if (!texrender_ || !stage_) return;

  std::vector<gs_rect> rects;
  if (whole || useShared || !ChangedPixels(changedRects, sx, sy, tw, th, &rects))
    rects = {gs_rect{0, 0, int(tw), int(th)}};
  // Until this pass ends well, the target holds nothing to draw over.
  targetKept_ = false;
  gs_texrender_reset(texrender_);
  if (!gs_texrender_begin_with_color_space(texrender_, tw, th, space)) return;
  vec4 black;
  vec4_set(&black, 0, 0, 0, 1);
  gs_blend_state_push();
  gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
  obs_source_inc_showing(source);
  uint64_t drawnPixels = 0;
  for (const gs_rect& rect : rects) {
    // The viewport and projection, not a scissor, bound the drawing: the scene's items and async
    // pictures render into textures of their own on the way, which a scissor would cut.
    gs_set_viewport(rect.x, rect.y, rect.cx, rect.cy);
    gs_ortho(float(rect.x) / sx, float(rect.x + rect.cx) / sx, float(rect.y) / sy, float(rect.y + rect.cy) / sy,
             -100.0f, 100.0f);
    gs_set_scissor_rect(&rect);
    gs_clear(GS_CLEAR_COLOR, &black, 0.0f, 0);
    gs_set_scissor_rect(nullptr);
    obs_source_video_render(source);
    DrawViewportItems(zoomed, sx, sy);
    drawnPixels += uint64_t(rect.cx) * uint64_t(rect.cy);
  }
  obs_source_dec_showing(source);
  gs_blend_state_pop();
  gs_texrender_end(texrender_);
  // A stop disables its camera's source from another thread, and the reset a moment later enables
  // it again: one disabled after its background was hidden drew nothing over nothing. That frame
  // goes; the next pass draws the cell as it is then.
  const bool stopped =
      std::any_of(covering.begin(), covering.end(), [](obs_source_t* cell) { return !obs_source_enabled(cell); });
  if (stopped || enableChanges.load(std::memory_order_acquire) != enables) {
    dirty = true;
    return;
  }

  gs_texture_t* tex = gs_texrender_get_texture(texrender_);
  if (!tex) return;
  const int64_t readbackNs = int64_t(os_gettime_ns());
  gs_stage_texture(stage_, tex);
  uint8_t* data = nullptr;
  uint32_t linesize = 0;
  if (!gs_stagesurface_map(stage_, &data, &linesize)) return;
  std::shared_ptr<Frame> frame = FreeFrame(tw, th);
  for (uint32_t y = 0; y < th; ++y)
    memcpy(&frame->rgba[size_t(y) * tw * 4], data + size_t(y) * linesize, size_t(tw) * 4);
  gs_stagesurface_unmap(stage_);
  if (format == GS_BGRA) {
    // Frames always hold red, green, blue, alpha.
    uint8_t* p = frame->rgba.data();
    for (size_t i = 0, n = frame->rgba.size(); i < n; i += 4) std::swap(p[i], p[i + 2]);
  }

  lastDrawn_ = frame;
  drawn_ = std::move(now);
  targetKept_ = true;
  pacing_.Drawn();
  Deliver(*frame, pageShareDue, ipcDue, std::move(cpuList), sharedList.size(), startNs);

  if (marksFrames) {
    std::lock_guard frames(frameMutex_);
    latest_ = std::move(frame);
  }
  const int64_t endNs = int64_t(os_gettime_ns());
  lastReadbackNs_ = endNs - readbackNs;
  lastPassNs_ = endNs - startNs;
  drawnSize_ = uint64_t(tw) << 32 | th;
  drawnPixels_ = drawnPixels;
  ++published_;
  untold_ = marksFrames && !viewLooks;
  const int64_t id = textureId;
  const bool mark = marksFrames;
  lock.unlock();
  if (mark && id > 0) manager.MarkTextureFrameAvailable(id);
}

void SceneRenderer::Deliver(const Frame& frame, bool pageShareDue, bool ipcDue, IpcMailbox::Sessions cpuList,
                            size_t sharedClients, int64_t startNs) {
  const uint32_t tw = frame.width, th = frame.height;
  if (pageShareDue && pageShareEncoder)
    pageShareEncoder->SubmitFrame(frame.rgba.data(), int(tw), int(th), int(tw) * 4, startNs / 1000);
  if (!ipcDue || cpuList.empty()) return;
  ++ipcFrameNumber;
  std::vector<uint8_t> payload;
  if (!share::BuildCpuFrame(frame.rgba.data(), tw, th, ipcFrameNumber, share::WallClockMs(), &payload)) return;
  const size_t cpuBody = payload.size();
  const size_t cpuClients = cpuList.size();
  PostIpcFrame(std::move(payload), std::move(cpuList), false);
  ++cpuFrames;
  const int64_t now = int64_t(os_gettime_ns());
  if (lastStatsLogNs == 0 || now - lastStatsLogNs >= 10'000'000'000LL) {
    lastStatsLogNs = now;
    blog(LOG_INFO,
         "[LiveSceneD3D11][Producer] frame=%llu sharedClients=%zu cpuClients=%zu sharedBody=%zu "
         "cpuBody=%zu sharedFrames=%llu cpuFrames=%llu dropped=%llu textureId=%lld",
         (unsigned long long)ipcFrameNumber, sharedClients, cpuClients, size_t(0), cpuBody,
         (unsigned long long)sharedFrames, (unsigned long long)cpuFrames, (unsigned long long)mailbox.Replaced(),
         (long long)textureId);
  }
}

void SceneRenderer::DrawViewportItems(const ZoomedCells& zoomed, float sx, float sy) {
  for (const auto& entry : zoomed.entries) {
    // The entries are in canvas units, the scissor in target pixels.
    const int x0 = int(std::lround(entry.x * sx)), y0 = int(std::lround(entry.y * sy));
    const int x1 = int(std::lround((entry.x + entry.width) * sx));
    const int y1 = int(std::lround((entry.y + entry.height) * sy));
    gs_rect rect{x0, y0, x1 - x0, y1 - y0};
    gs_set_scissor_rect(&rect);
    obs_source_inc_showing(entry.source);
    gs_matrix_push();
    gs_matrix_identity();
    matrix4 m;
    memcpy(&m, entry.matrix, sizeof(m));
    gs_matrix_mul(&m);
    obs_source_video_render(entry.source);
    gs_matrix_pop();
    obs_source_dec_showing(entry.source);
    gs_set_scissor_rect(nullptr);
  }
}

void* SceneRenderer::ProvidePixels(int* width, int* height) {
  std::lock_guard frames(frameMutex_);
  if (!latest_) return nullptr;
  lent_ = latest_;
  *width = int(lent_->width);
  *height = int(lent_->height);
  return lent_->rgba.data();
}

std::shared_ptr<void> SceneRenderer::RetainLent() {
  std::lock_guard frames(frameMutex_);
  return lent_;
}

void SceneRenderer::ReleaseLent() {
  std::lock_guard frames(frameMutex_);
  lent_.reset();
}

void* SceneRenderer::ProvideGpuSurface(int* width, int* height) {
  std::lock_guard lock(mutex);
  if (!sharedValid_ || sharedHandle_ == 0 || sharedHandle_ == 0xFFFFFFFFu) return nullptr;
  *width = int(sharedWidth_);
  *height = int(sharedHeight_);
  return reinterpret_cast<void*>(uintptr_t(sharedHandle_));
}

bool SceneRenderer::EnsureSharedTexture(uint32_t width, uint32_t height) {
  if (sharedTexture_) {
    if (sharedWidth_ == width && sharedHeight_ == height) return true;
    gs_texture_destroy(sharedTexture_);
    sharedTexture_ = nullptr;
    sharedHandle_ = sharedWidth_ = sharedHeight_ = 0;
    sharedValid_ = false;
  }
  const int64_t now = int64_t(os_gettime_ns());
  if (lastSharedAttemptNs_ && now - lastSharedAttemptNs_ < 10'000'000'000LL) return false;
  lastSharedAttemptNs_ = now;
  // libobs on this platform declares no shared-texture calls: its backend has none.
  blog(LOG_WARNING,
       "[LiveExtensionD3D11][Producer] OBS graphics backend does not support shared textures, "
       "textureId=%lld",
       (long long)textureId);
  return false;
}

bool SceneRenderer::ValidateSharedTexture(uint64_t luid) {
  if (!sharedValid_ || sharedHandle_ == 0 || sharedHandle_ == 0xFFFFFFFFu || luid == 0) return false;
  blog(LOG_WARNING,
       "[LiveSceneD3D11][Validate] target adapter not found, luid=0x%016llx, fallback to "
       "PixelBuffer",
       (unsigned long long)luid);
  return false;
}

}  // namespace deck_player
