#pragma once
// VideoLayoutManager: the one owner of libobs in the process. Starts it, builds the page scenes of
// every (mode, layout type, page), owns the position sources, the current mode, layouts and
// pages, the viewports, the render hubs and the texture-source cache. The scenes and position
// sources live from a start-up to a release of the wall (sign-out), not as long as the manager.
//
// Lock order (a thread that needs several takes them in this order, never the other way):
//   1. libobs's graphics context (obs_enter_graphics). libobs calls main render callbacks with it
//      held, and work drained on the graphics thread may wait for the manager mutex, so anyone
//      holding the manager mutex must already be inside the graphics context before entering it.
//   2. the manager mutex (the render pass only try-locks it and drops the frame when busy),
//   3. the renderer-map lock (also guards the render-hub set),
//   4. a renderer's own mutex.
// The binding lock comes after the manager mutex and holds only a device's intent lock and a
// source's settings lock under it: lookups of positions, names and bindings (UI thread) take it
// alone. The texture-source cache lock is never held together with the manager mutex; the
// user-info lock is a leaf.
//
// The canvas is 1920 x 1080. Tests and benchmarks may set a smaller 16:9 canvas with the
// environment setting TVV_COMPOSITOR_CANVAS=WIDTHxHEIGHT (for example 640x360); everything sized
// from the canvas follows it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "layout_geometry.h"
#include "page_share/page_share_callbacks.h"
#include "scene_texture_table.h"
#include "windows_texture.h"

struct obs_source;
struct obs_scene;
struct obs_scene_item;

namespace toolkit {
class TextureRegistrar;
}
namespace ipc {
class IpcSession;
struct Packet;
struct SessionInfo;
}  // namespace ipc

namespace deck_player {

class ReplayRenderHub;
class SceneRenderer;
using RendererMap = std::unordered_map<int64_t, std::shared_ptr<SceneRenderer>>;

struct PositionSourceInfo {
  int64_t clientPid = 0;
  int64_t playbackIntentId = 0;
  int64_t playbackBindingSerial = 0;
  int sensorId = -1;
  std::string sourceName;
};

struct TextureSourceInfo {
  int position = -1;
  int64_t swapRevision = 0;
  int64_t clientPid = 0;
  int sensorId = -1;
  int64_t playbackIntentId = 0;
  int64_t playbackBindingSerial = 0;
};

struct ViewportTransform {
  bool enabled = false;
  double zoom = 1.0;
  double panX = 0.0;
  double panY = 0.0;
};

struct SceneItemRef {
  obs_scene* scene = nullptr;
  obs_scene_item* item = nullptr;
};

// Placeholder pictures of an idle position.
enum Placeholder { kKeepPicture = -1, kEmptyFrame = 0, kTimeOutFrame = 1, kDisconnectFrame = 2 };

class VideoLayoutManager {
 public:
  static VideoLayoutManager* GetInstance();

  // Lifecycle and configuration.
  bool InitializeOBS(const std::string& dataFolder, double scale, const std::string& company,
                     const std::string& product, const std::vector<int>& capacities);
  std::string ChooseGraphicsModule() const;
  // Start-ups ended so far, or kStarting while one runs. Lock-free, for the UI thread.
  static constexpr uint64_t kStarting = UINT64_MAX;
  uint64_t StartCount();
  // Lets go of the wall: every page, expansion and single-item scene, the grid overlays and the
  // position sources, with the textures and pictures they hold. Only while nothing draws from or
  // holds them: no scene texture, no render hub, and `unheld` true (asked under the manager
  // mutex, which binding a position takes); and only when no start-up began since `asked` was
  // read from StartCount. The library stays started and the output quiet; the next
  // InitializeOBS makes the wall again. False when the wall stays (nothing to release is true).
  bool ReleaseScenes(uint64_t asked, const std::function<bool()>& unheld);
  void UpdateUserInfo(const std::map<std::string, std::string>& info);
  std::string GetUserInfo(const std::string& key, const std::string& defaultValue) const;
  std::string UserFolder() const;  // a copy: the device engine reads it from its own threads
  static int GetUserConfigPath(char* out, size_t size, const std::string& name, const char* company,
                               const char* product);
  bool EngineActive() const;
  std::string ConfigFolder() const;
  uint32_t CanvasWidth() const;
  uint32_t CanvasHeight() const;
  static bool ConfigureLogFile(const std::string& path);

  // Layout types, pages and scenes.
  void ComputeLayoutCells(uint32_t width, uint32_t height);
  bool GetCellRect(int layout, int cell, CellRect* out) const;
  obs_scene* PageScene(int layout, int mode, int page) const;
  obs_scene* CurrentPageScene(int layout, int mode);
  void PlaceItemInCell(obs_scene_item* item, int cell, int layout);
  obs_scene_item* AddSceneItem(obs_scene* scene, obs_source* source);
  static void ApplyStitchCropToItem(obs_scene_item* item, obs_source* source);
  obs_source* GridOverlaySource(obs_scene* scene, int layout, int count);
  void EnsureGridOverlay(obs_scene* scene, int layout, int count);
  bool AddSourceToLayouts(obs_source* source, int mode, int position, std::vector<SceneItemRef>* out);
  void RemoveSceneItems(std::vector<SceneItemRef>* items);
  obs_scene_item* FindSceneItemBySource(obs_source* source, int page);

  // Position sources.
  bool ExpandLiveSourcePool(int target);
  obs_scene_item* BindPositionSource(const std::string& suffix, int* position, int mode);
  void ResetPositionSource(obs_source* source, int mode, int placeholder, const char* image, const char* expectedName,
                           int64_t expectedIntentId, int resetViewports, int64_t expectedBindingSerial,
                           int64_t clientId, int channel);
  void ReleaseLiveSources(int64_t clientId, int channel);
  // A live binding reset shortly before shows its last picture at its next position until its
  // first picture there (a camera moved by a stop and a start); a client that goes takes its
  // pictures along.
  void ForgetCarriedPictures(int64_t clientId);
  // Shows that picture at `position` already when the binding is about to be made there.
  void ShowCarriedPicture(const std::string& suffix, int position);
  bool ResetSourceAtPosition(int mode, int position, const PositionSourceInfo& expected, int placeholder,
                             const char* image);
  // Each source carries an added reference that the caller releases.
  std::vector<std::pair<obs_source*, int>> FindPlaybackSources(int64_t clientId, int mode);
  PositionSourceInfo GetPositionSourceInfo(int mode, int position);
  TextureSourceInfo GetTextureSourceInfo(int mode, int64_t textureId);
  bool SwapPositionSources(int mode, int a, int b, int64_t* revision);
  static bool RefreshIdlePlaceholders(obs_scene* scene, obs_scene_item* item, void* param);

  // Modes, layouts, pages, viewports and render hubs.
  void SetCurrentMode(int mode);
  void SetLayoutType(int mode, int layout);
  void SetTargetLayoutCurrentPageId(int layout, int page, int mode);
  bool SetSceneItemViewportTransform(int mode, int layout, int position, double zoom, double panX, double panY);
  bool ResetSceneItemViewportTransform(int mode, int layout, int position);
  // Render thread, under the manager mutex: takes a pending viewport update into the applied
  // transform and answers the applied transform.
  ViewportTransform ApplyPendingViewport(int mode, int layout, int position);
  void SetDualSensorStitchCrop(obs_source* source, int mode, int channel, int frameHeight);
  void BumpLayoutRevision(int mode);
  // The texture id of a device's channel slot: the process-wide counter, incremented. Its ids
  // start far above the toolkit's registered ids, so the texture-source cache never mixes the two.
  static int64_t NextTextureId();
  // True when the compositor drains the hub once per composed frame from now on; false when it
  // will not (not started, or shutting down): the hub's owner then presents by itself.
  bool RegisterRenderHub(ReplayRenderHub* hub);
  // After it returns the compositor no longer drains the hub (it waits for a pass draining it).
  void UnregisterRenderHub(ReplayRenderHub* hub);
  void DrainRenderHubs();
  bool InstallMainRenderCallback();
  // Passes of the compositor's render callback so far (tests): none while nothing is registered.
  uint64_t RenderPasses() const;

  // Texture-source cache.
  void CacheTextureSource(int64_t textureId, obs_source* source);
  void UncacheTextureSource(int64_t textureId);

  // The renderer map is made by the plugin and shared with it.
  void SetRendererMap(std::shared_ptr<RendererMap> map);

  // Scene textures: a scene rendered into one UI texture every compositor frame. The completion
  // `done` of an unregistration runs exactly once, later, on the UI thread (or at once when
  // nothing is unregistered).
  int64_t RenderRegisterScene2(int mode, int layout, int64_t page, int type);
  int64_t RenderRegisterScene(int mode, int layout, int64_t cachedTextureId);
  int64_t RenderRegisterRangeScene(int mode, int layout, int base, int capacity, int page, int type);
  void UnRenderRegisterScene(int64_t sceneTextureId, int64_t cachedTextureId, std::function<void(bool)> done);
  int SetSceneTextureSharing(int64_t textureId, int enabled);
  void PutSceneTexture(const SceneTextureRecord& record);
  uint64_t FindSceneTexture(int64_t textureId);
  void EraseSceneTexture(int64_t textureId);
  void SetSceneTextureStats(int64_t textureId, uint64_t a, uint64_t b, uint64_t c);
  uint64_t NextSceneTextureGeneration(int64_t textureId);
  SceneTextureTable& SceneTextures();
  // Scene sharing between processes. Status texts (UTF-8, partly JSON) go to `status`, from the
  // caller's and the pipe's threads. One server and one consumer connection at a time; a new call
  // replaces the former one.
  using StatusCallback = std::function<void(const std::string&)>;
  bool CreateIpcServer(const std::string& pipeName, StatusCallback status);
  bool CreateIpcClient(const std::string& json, StatusCallback status);  // may block: not the UI thread
  int64_t ConsumerTextureId();                                           // the texture the consumer shows, -1 when none
  // The number and the producer's wall-clock time (ms) of the consumer's latest CPU frame; 0, 0
  // before the first (benchmarks).
  std::pair<uint64_t, uint64_t> ConsumerLatestFrame();

  // Page share: a renderer's frames fed to an encoder (one per renderer). A refused start drops
  // the callback.
  bool StartPageShareH264(int64_t textureId, const std::string& sessionId, int width, int height, int fps, int bitrate,
                          PageShareFrameCallback packetCallback);
  bool StartPageShareFrames(int64_t textureId, const std::string& sessionId, int width, int height, int fps,
                            PageShareI420FrameCallback frameCallback);
  bool StopPageShareH264(int64_t textureId, const std::string& sessionId);
  void StopAllPageShares();

  // Seconds of a media file (rounded), false when it cannot be probed.
  static bool ProbeMediaDuration(const std::string& path, int* seconds);

  // The bridge to the UI toolkit's texture registrar.
  void SetTextureRegistrar(toolkit::TextureRegistrar* registrar);
  int64_t RegisterGpuSurfaceTexture(TextureProvider provider, void* userData, TextureRelease release);
  int64_t RegisterPixelBufferTexture(TextureProvider provider, void* userData, TextureRelease release);
  int64_t RegisterRetainedPixelBufferTexture(TextureProvider provider, void* userData, TextureRelease release,
                                             TextureRetain retain);
  bool MarkTextureFrameAvailable(int64_t textureId);
  bool UnregisterTexture(int64_t textureId, std::function<void(bool)> done);
  void StopTextureCallbacks();
  void WaitTextureCallbacksIdle();
  // For good (the registrar's owner is going): stops the callbacks, waits for the calls in flight,
  // then forgets the registrar, so that later registrations answer -1.
  void DetachTextureRegistrar();
  bool AdapterGate() const;
  // The UI view's graphics adapter, as the plugin resolved it; closes the gate. Shared GPU
  // textures need libobs on D3D11 on that adapter: never the case here (OpenGL), so every scene
  // texture is a pixel buffer.
  void SetViewAdapter(uint32_t obsIndex, uint64_t luid, const std::string& name);
  bool VerifyObsAdapter();
  static bool FindAdapterByLuid(uint64_t luid);

  // State for callers that hold the manager mutex themselves (the device engine reads source
  // settings under it) and for tests.
  std::mutex& ManagerMutex();
  // Held while a position's source, its name or a reset's binding settings change (see
  // manager_state.h): a caller that checks a source's name and writes its binding settings in one
  // step takes it instead of the manager mutex.
  std::mutex& BindingMutex();
  int CurrentMode() const;
  int CurrentLayout(int mode) const;
  int CurrentPage(int mode, int layout) const;
  int PositionCount() const;
  int LiveCapacity() const;
  int64_t SwapRevision(int mode) const;
  obs_source* CurrentOutputSource() const;                   // no added reference; as libobs shows it
  obs_source* PositionSource(int mode, int position) const;  // no added reference
  obs_scene_item* LayoutItem(int mode, int layout, int position) const;
  obs_scene_item* ExpansionItem(int position) const;
  ViewportTransform AppliedViewport(int mode, int layout, int position) const;
  std::shared_ptr<SceneRenderer> RendererOf(int64_t textureId);

  // Render pass: the zoomed cells of a renderer's scene, collected under a try-lock of the
  // manager mutex (false when it was busy). Each entry holds a source reference.
  struct ZoomEntry {
    obs_source* source;
    float matrix[16];
    int x, y, width, height;  // scissor, canvas pixels
  };
  bool CollectZoomEntries(SceneRenderer& renderer, std::vector<ZoomEntry>* out);

  struct State;  // defined in manager_state.h

 private:
  VideoLayoutManager();
  ~VideoLayoutManager() = delete;  // lives as long as the process

  // The page scenes still to be made for the modes' capacities. Making them (empty private
  // scenes) needs neither graphics nor a module, so start-up makes them on a helper thread while
  // the graphics start; BuildLayoutScenes takes them, or makes them itself when given none.
  struct PlannedScene {
    int mode, layout, page, occupied;
    obs_scene* scene;
  };
  std::vector<PlannedScene> PlanPageScenes(const std::vector<int>& capacities, int expected) const;
  static void MakePageScenes(std::vector<PlannedScene>* planned);
  void BuildLayoutScenes(int expected, const std::vector<int>& capacities, std::vector<PlannedScene> made = {});
  obs_source* CreatePositionSource(int mode, int position);
  obs_scene* CurrentPageSceneLocked(int layout, int mode);
  // The output switch asked for under the manager mutex; queued to the graphics thread by
  // QueueOutputSwitch once the mutex is let go (libobs's task queue has a lock of its own).
  struct OutputSwitch {
    obs_source* source = nullptr;  // none: nothing to switch
    int channel = 0;
    uint64_t serial = 0;
  };
  OutputSwitch SwitchOutputSourceLocked(obs_scene* scene, int channel);
  void QueueOutputSwitch(const OutputSwitch& request);
  // Between two passes: with no scene texture and no hub left the render callback is removed and
  // the output channels let go of their scene; with one back the current scene is the output again.
  void FollowRenderActivity();
  void StorePendingViewport(int mode, int layout, int position, const ViewportTransform& t);
  void ReplaceRangeCellsLocked(int mode, int position);
  int64_t RegisterWindowsTexture(WindowsTexture::Kind kind, TextureProvider provider, void* userData,
                                 TextureRelease release, TextureRetain retain);
  int64_t RegisterRendererTexture(const std::shared_ptr<SceneRenderer>& renderer);
  static void OnMainRender(void* param, uint32_t cx, uint32_t cy);

  // Scene sharing (scene_share_producer.cpp, scene_share_consumer.cpp).
  void SendStatus(const std::string& text);
  void OnConsumerConnected(const std::shared_ptr<ipc::IpcSession>& session);
  void OnConsumerPacket(const std::shared_ptr<ipc::IpcSession>& session, const ipc::Packet& packet);
  void OnConsumerClosed(const ipc::SessionInfo& info, int error);
  struct ConsumerConnection;
  void OnProducerPacket(const std::shared_ptr<ConsumerConnection>& c, const ipc::SessionInfo& info,
                        const ipc::Packet& packet);
  void OnDescriptor(const std::shared_ptr<ConsumerConnection>& c, const std::vector<uint8_t>& payload);
  void OnCpuFrame(const std::shared_ptr<ConsumerConnection>& c, const std::vector<uint8_t>& payload);
  bool StartPageShare(int64_t textureId, const std::string& sessionId, int width, int height, int fps, int bitrate,
                      PageShareFrameCallback packetCallback, PageShareI420FrameCallback frameCallback);

  std::unique_ptr<State> s_;
};

}  // namespace deck_player
