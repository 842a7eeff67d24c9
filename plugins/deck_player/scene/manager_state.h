#pragma once
// The VideoLayoutManager's tables, shared by the files that implement it. Not a public header.
#include <obs.h>
#include <util/config-file.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "carried_pictures.h"
#include "ipc/ipc_transport.h"
#include "sized_frames.h"
#include "video_layout_manager.h"

namespace deck_player {

struct VideoLayoutManager::State {
  static constexpr int64_t kInstanceNumber = 2026;  // in range-scene names

  // Configuration (written by InitializeOBS before anything else reaches the manager).
  std::string dataFolder;
  std::string configFolder;
  std::string imageFolder;
  std::string graphicsModule;
  double scale = 96.0;
  uint32_t canvasWidth = 1920;
  uint32_t canvasHeight = 1080;
  gs_vertbuffer_t* unitQuad = nullptr;
  // Held for the whole of a start-up and of a release of the wall: a second "initialOBS" waits for
  // the first and then finds the library started, instead of starting it again and building
  // scenes into the same tables.
  std::mutex startupMutex;
  // Start-ups begun and ended so far: a release asked for before a start-up, or during one, gives
  // up (see StartCount).
  std::atomic<uint64_t> startsBegun{0};
  std::atomic<uint64_t> startsEnded{0};
  bool built = false;  // the wall was built once: a later build follows a release
  // The library's video and audio, reset once per start of the library (startupMutex).
  bool videoRunning = false;
  bool audioRunning = false;
  obs_video_info videoInfo{};             // as the last start set it (its module name lives in graphicsModule)
  void* display = nullptr;                // the library's X display, opened at its first start and kept
  std::atomic<bool> engineActive{false};  // the wall is built (a start-up ended well, no release since)
  // Held shared by a scene registration from its look-up of a scene to its renderer's entry in
  // the map, and alone by a release of the wall, which so never frees a scene a registration is
  // about to draw. Registrations only try it: the UI thread never waits for a release.
  std::shared_mutex wallMutex;
  // The settings handle: reopened by a start-up, given defaults by UpdateUserInfo on the UI thread.
  std::mutex configMutex;
  config_t* config = nullptr;
  bool viewAdapterKnown = false;
  uint32_t viewAdapterIndex = 0;
  uint64_t viewAdapterLuid = 0;
  std::string viewAdapterName;
  bool adapterGate = false;

  // User info and per-user folder: written on the UI thread, read by device threads.
  mutable std::mutex userMutex;
  std::map<std::string, std::string> userInfo;
  std::string userFolder;

  // Scenes, items, positions and the current mode/layout/page: under managerMutex once built.
  std::mutex managerMutex;
  // The position table and the position sources' names (and a reset's settings) change under
  // managerMutex and this lock, taken after it, so lookups of bindings take this lock alone and
  // never wait for the manager's slower work. Taken before a device's intent lock and a source's
  // settings lock only.
  std::mutex bindingMutex;
  LayoutTable layouts{};
  obs_scene* pageScenes[kModeCount][kLayoutCount][kMaxPositions] = {};
  obs_scene_item* items[kModeCount][kLayoutCount][kMaxPositions] = {};
  obs_source* sharedBackground = nullptr;
  obs_scene* singleItemScene = nullptr;  // made with the page scenes, released with them
  std::map<std::string, obs_source*> gridOverlays;
  int capacity[kModeCount] = {};
  int positionCount = 64;
  int poolCount = 0;
  int liveCapacity = 0;
  obs_source* positions[kModeCount][kMaxPositions] = {};
  obs_scene* expansionScenes[4] = {};
  obs_scene_item* expansionItems[kMaxPositions] = {};
  int currentMode = 0;
  int currentLayout[kModeCount] = {1, 1, 1};
  int currentPage[kModeCount][kLayoutCount] = {};
  // The output: the scene last asked for and its serial (managerMutex), and the one libobs shows
  // with the serial of its request, switched on the graphics thread (see SwitchOutputSourceLocked).
  obs_source* requestedOutput = nullptr;
  uint64_t outputSerial = 0;
  std::atomic<obs_source*> outputSource{nullptr};
  uint64_t shownSerial = 0;  // graphics thread
  // The scene and channel of the newest switch the graphics thread took (shown unless quiet).
  obs_source* wantedOutput = nullptr;  // graphics thread
  int wantedChannel = 0;               // graphics thread
  std::atomic<int64_t> swapRevision[kModeCount] = {};
  // Resets that let go of the manager mutex to show their picture (managerMutex); binds wait
  // until none is left.
  int resetsShowing = 0;
  std::condition_variable resetShown;

  // Viewports: applied ones belong to the render pass (read and replaced under managerMutex);
  // pending ones are handed in lock-free.
  ViewportTransform applied[kModeCount][kLayoutCount][kMaxPositions];
  std::atomic<ViewportTransform*> pending[kModeCount][kLayoutCount][kMaxPositions] = {};

  // Renderer map and render hubs.
  std::mutex rendererMapMutex;
  std::shared_ptr<RendererMap> rendererMap;
  std::unordered_set<ReplayRenderHub*> hubs;
  std::multiset<ReplayRenderHub*> hubsInDrain;  // taken by a drain pass that is still running
  std::condition_variable hubDrained;
  std::mutex callbackMutex;
  bool callbackInstalled = false;
  // Nothing to render (no scene texture, no hub): the callback is removed and no scene is the
  // output, so libobs draws nothing. Graphics thread.
  bool quiet = false;
  std::atomic<uint64_t> renderPasses{0};

  // Scene textures.
  SceneTextureTable sceneTextures;
  int64_t pageTextures[kModeCount][kLayoutCount][kMaxPositions];
  std::shared_ptr<SceneRenderer> singleItemRenderer;

  // Texture registry (bridge to the toolkit's registrar) and its call gate.
  struct TextureRegistry {
    toolkit::TextureRegistrar* registrar = nullptr;
    std::mutex mutex;
    std::map<int64_t, std::unique_ptr<WindowsTexture>> textures;
    // Scene textures whose frames are scaled to the view's size, and the worker that scales
    // them (made on first use).
    std::map<int64_t, std::shared_ptr<SizedFrames>> sized;
    std::shared_ptr<std::atomic<uint64_t>> lastWish = std::make_shared<std::atomic<uint64_t>>(0);
    std::unique_ptr<FrameScaler> scaler;
  };
  std::unique_ptr<TextureRegistry> registry;  // made once by SetTextureRegistrar, never freed
  std::mutex gateMutex;
  std::condition_variable gateIdle;
  bool stopping = false;
  bool detached = false;  // the registrar was taken away: registrations answer -1
  int64_t inFlight = 0;

  // Scene sharing. The status callback is swapped whole under statusMutex, and callers copy it
  // out before calling it, so a replacement never meets a call in flight.
  std::mutex statusMutex;
  std::shared_ptr<const StatusCallback> status;
  std::mutex serverMutex;  // pipeName and server
  std::string pipeName;
  std::unique_ptr<ipc::IpcServer> server;
  std::mutex clientMutex;  // client and clientSession
  std::unique_ptr<ipc::IpcClient> client;
  std::shared_ptr<ipc::IpcSession> clientSession;
  // The consumer's texture (consumerTextureMutex before a connection's own lock).
  std::mutex consumerTextureMutex;
  int64_t consumerTextureId = -1;
  bool consumerTextureGpu = false;
  std::atomic<uint64_t> consumerGeneration{0};
  std::mutex consumerFrameMutex;  // the latest CPU frame's number and producer time
  uint64_t consumerFrameNumber = 0;
  uint64_t consumerFrameTimeMs = 0;

  // Texture-source cache (never held with managerMutex).
  std::mutex cacheMutex;
  std::map<int64_t, obs_source*> textureSources;

  // Last pictures of live bindings just reset, for the same binding at another position.
  CarriedPictures carried;
};

// True when the view of `textureId` asked for a frame since the texture's last mark (or was never
// told of one): it looks, and would take a new frame. A view that does not look (hidden behind
// another page, in a minimised window, gone) has not, and frames drawn for it would be drawn for
// nobody. Takes the texture registry's lock.
bool ViewTookLastFrame(VideoLayoutManager::State& s, int64_t textureId);

// Inside libobs's graphics context for the guard's lifetime (first in the lock order).
class GraphicsContext {
 public:
  GraphicsContext() { obs_enter_graphics(); }
  ~GraphicsContext() { obs_leave_graphics(); }
  GraphicsContext(const GraphicsContext&) = delete;
  GraphicsContext& operator=(const GraphicsContext&) = delete;
};

// Idle names begin with this 13-byte prefix.
inline constexpr char kIdlePrefix[] = "default_ppcs.";
inline bool IsIdleName(const char* name) {
  return name && std::string_view(name).substr(0, sizeof(kIdlePrefix) - 1) == kIdlePrefix;
}
inline const char* ModeWord(int mode) {
  static const char* words[] = {"liveplay", "recordplay", "cloudplay"};
  return mode >= 0 && mode < kModeCount ? words[mode] : "";
}

}  // namespace deck_player
