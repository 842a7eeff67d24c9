#pragma once
// SceneRenderer: renders one libobs scene into one UI texture. A pass runs on libobs's graphics
// thread once per compositor frame while the renderer is shown (or shared); it draws the scene
// only when something in it changed since it was drawn last and someone looks (the view took the
// last frame, or a consumer's frame is due): when only pictures changed, just their rectangles
// over the target it keeps. It reads the picture back into a frame buffer of its own and
// publishes it whole. Between changes the view keeps the last picture and consumers get
// it again. The view's copy (UI thread) takes the latest published frame and keeps it alive until
// its release: it never enters the graphics context and never sees a buffer a pass is writing.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "ipc_mailbox.h"
#include "pass_pacing.h"
#include "scene_changes.h"
#include "page_share/frame_pacer.h"
#include "page_share/page_share_h264_encoder.h"

struct obs_scene;
struct obs_scene_item;
struct obs_source;
struct gs_texture_render;
struct gs_stage_surface;
struct gs_texture;

namespace deck_player {

class VideoLayoutManager;
class SizedFrames;

class SceneRenderer {
 public:
  SceneRenderer(obs_scene* scene, int mode, int layout) : scene(scene), mode(mode), layout(layout) {}
  ~SceneRenderer();  // GPU resources are freed by a task on the graphics thread

  // Fields changed by the manager's layout operations, under `mutex`.
  std::mutex mutex;
  obs_scene* scene;
  const int mode;
  const int layout;
  int64_t textureId = -1;

  // A private scene over a run of positions (range scene): its first position and, per cell, the
  // background and position-source items.
  bool isRange = false;
  int rangeFirst = 0;
  bool ownsScene = false;
  std::vector<obs_scene_item*> backgroundItems;
  std::vector<obs_scene_item*> cellItems;

  // Made by RenderRegisterScene: draws whatever page is current for (mode, layout).
  bool followsCurrentPage = false;
  bool marksFrames = true;
  bool gpuSurface = false;
  std::atomic<bool> shown{false};
  std::atomic<bool> sharing{false};
  std::atomic<bool> dirty{false};

  // Scene sharing, under `mutex`: consumers by session id, the ids that asked for shared-texture
  // descriptors, the schedule of frames sent and the number of the last frame sent (the first
  // is 1).
  std::map<uint64_t, std::shared_ptr<ipc::IpcSession>> consumers;
  std::set<uint64_t> sharedConsumers;
  FramePacer ipcPacer{20};
  uint64_t ipcFrameNumber = 0;
  uint64_t sharedFrames = 0;
  uint64_t cpuFrames = 0;
  int64_t lastStatsLogNs = 0;
  IpcMailbox mailbox;
  // Registers (or re-registers) a consumer under its session id; `shared` picks descriptors.
  void AddConsumer(std::shared_ptr<ipc::IpcSession> session, bool shared);
  void PostIpcFrame(std::vector<uint8_t> payload, IpcMailbox::Sessions sessions, bool shared);

  // Page share, under `mutex`: at most one encoder, fed by the passes.
  std::unique_ptr<PageShareH264Encoder> pageShareEncoder;

  // The view's frames, under `mutex`: the pass draws at the size the view asked for last (no
  // larger than the canvas), unless a consumer of canvas-sized frames is open.
  std::weak_ptr<const SizedFrames> view;

  // A position source was enabled or disabled (libobs's "enable" signal): a pass that drew
  // meanwhile may have drawn a cell with neither its picture nor its background. Any thread.
  static void EnabledChanged();

  // One pass, on the graphics thread inside the graphics context (OnMainRender). `viewLooks`: the
  // view took the last frame it was told of (or was told of none yet).
  void RenderFrame(VideoLayoutManager& manager, bool viewLooks);

  // Providers of the retained pixel-buffer texture (UI thread). ProvidePixels lends the latest
  // frame, RetainLent keeps the lent frame alive for the view, ReleaseLent ends the lending.
  void* ProvidePixels(int* width, int* height);
  std::shared_ptr<void> RetainLent();
  void ReleaseLent();
  void* ProvideGpuSurface(int* width, int* height);  // no shared textures here: null

  // Shared GPU texture of the renderer (graphics context and `mutex` held).
  bool EnsureSharedTexture(uint32_t width, uint32_t height);
  bool ValidateSharedTexture(uint64_t luid);

  // Number of frames published so far, and the last pass's duration and the read-back part of
  // it in nanoseconds (tests and benchmarks).
  uint64_t publishedFrames() const { return published_.load(); }
  int64_t lastPassNs() const { return lastPassNs_.load(); }
  int64_t lastReadbackNs() const { return lastReadbackNs_.load(); }
  // The size the last published frame was drawn at (tests and benchmarks).
  std::pair<uint32_t, uint32_t> drawnSize() const {
    const uint64_t size = drawnSize_.load();
    return {uint32_t(size >> 32), uint32_t(size)};
  }
  // The pixels the last published pass drew: the whole target, or the rectangles that changed.
  uint64_t drawnPixels() const { return drawnPixels_.load(); }
  // Pictures a pass waited for that were replaced before one drew them (see PassPacing).
  uint64_t skippedPictures() const { return skippedPictures_.load(); }

 private:
  struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
  };
  struct ZoomedCells;  // a pass's zoomed cells (scene_renderer.cpp)
  // Hands a frame to the page-share encoder and the CPU consumers whose frame is due.
  void Deliver(const Frame& frame, bool pageShareDue, bool ipcDue, IpcMailbox::Sessions cpuList, size_t sharedClients,
               int64_t startNs);
  // Draws the zoomed cells over the scene; `sx`, `sy`: target pixels per canvas unit.
  void DrawViewportItems(const ZoomedCells& zoomed, float sx, float sy);
  // The size this pass draws at: the view's, or the canvas's (`W` x `H`).
  void TargetSize(uint32_t W, uint32_t H, uint32_t* width, uint32_t* height) const;
  // Sorts the open consumers into the two lists (moving the others to `dropped`, for the caller
  // to let go outside the mutex) and tells whether a frame is due for them now.
  bool IpcFrameDue(int64_t nowNs, IpcMailbox::Sessions* shared, IpcMailbox::Sessions* cpu,
                   IpcMailbox::Sessions* dropped);
  // Shows a cell's background while it is empty; tells each cell's source the size it is drawn at.
  // `covering`: the sources of the cells whose background it hid.
  void UpdateBackgrounds(float sx, float sy, bool reportSizes, std::vector<obs_source*>* covering);
  std::shared_ptr<Frame> FreeFrame(uint32_t width, uint32_t height);

  // Graphics thread only (under `mutex`).
  gs_texture_render* texrender_ = nullptr;
  gs_stage_surface* stage_ = nullptr;
  uint32_t stageWidth_ = 0, stageHeight_ = 0;
  int texrenderFormat_ = -1;  // libobs colour format of texrender_ and stage_
  gs_texture* sharedTexture_ = nullptr;
  uint32_t sharedHandle_ = 0;
  uint32_t sharedWidth_ = 0, sharedHeight_ = 0;
  bool sharedValid_ = false;
  int64_t lastSharedAttemptNs_ = 0;
  std::vector<std::shared_ptr<Frame>> pool_;
  // The frame drawn last, what it showed, and whether the target still holds it.
  std::shared_ptr<Frame> lastDrawn_;
  SceneChanges drawn_;
  PassPacing pacing_;
  bool targetKept_ = false;
  bool untold_ = false;  // lastDrawn_ was marked while the view had not taken the frame before

  std::mutex frameMutex_;  // latest_ and lent_
  std::shared_ptr<Frame> latest_;
  std::shared_ptr<Frame> lent_;
  std::atomic<uint64_t> published_{0};
  std::atomic<int64_t> lastPassNs_{0};
  std::atomic<int64_t> lastReadbackNs_{0};
  std::atomic<uint64_t> drawnSize_{0};  // width << 32 | height
  std::atomic<uint64_t> drawnPixels_{0};
  std::atomic<uint64_t> skippedPictures_{0};
};

}  // namespace deck_player
