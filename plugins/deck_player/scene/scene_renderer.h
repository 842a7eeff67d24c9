#pragma once
// SceneRenderer: renders one libobs scene into one UI texture. A pass runs on libobs's graphics
// thread once per compositor frame while the renderer is shown (or shared); it reads the picture
// back into a frame buffer of its own and publishes it whole. The view's copy (UI thread) takes
// the latest published frame and keeps it alive until its release: it never enters the graphics
// context and never sees a buffer a pass is writing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct obs_scene;
struct obs_scene_item;
struct gs_texture_render;
struct gs_stage_surface;
struct gs_texture;

namespace deck_player {

class VideoLayoutManager;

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

  // One pass, on the graphics thread inside the graphics context (OnMainRender).
  void RenderFrame(VideoLayoutManager& manager);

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

 private:
  struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
  };
  bool DrawViewportItems(VideoLayoutManager& manager);
  void UpdateBackgrounds();
  std::shared_ptr<Frame> FreeFrame(uint32_t width, uint32_t height);

  // Graphics thread only (under `mutex`).
  gs_texture_render* texrender_ = nullptr;
  gs_stage_surface* stage_ = nullptr;
  gs_texture* sharedTexture_ = nullptr;
  uint32_t sharedHandle_ = 0;
  uint32_t sharedWidth_ = 0, sharedHeight_ = 0;
  bool sharedValid_ = false;
  int64_t lastSharedAttemptNs_ = 0;
  std::vector<std::shared_ptr<Frame>> pool_;

  std::mutex frameMutex_;  // latest_ and lent_
  std::shared_ptr<Frame> latest_;
  std::shared_ptr<Frame> lent_;
  std::atomic<uint64_t> published_{0};
  std::atomic<int64_t> lastPassNs_{0};
  std::atomic<int64_t> lastReadbackNs_{0};
};

}  // namespace deck_player
