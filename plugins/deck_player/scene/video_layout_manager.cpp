// Lifecycle and configuration: start-up of libobs, folders, the INI file and the user info.
#include "video_layout_manager.h"

#include <X11/Xlib.h>
#include <obs-nix-platform.h>
#include <util/platform.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "manager_state.h"
#include "store_folders/store_folders.h"
#include "threadkit/media_priority.h"

namespace deck_player {
namespace {

constexpr const char* kDefaultCompany = "com.tovari";
constexpr const char* kDefaultProduct = "Senvyra";

// The size of libobs's own canvas (see step 5 of InitializeOBS).
constexpr uint32_t kLibraryCanvasWidth = 64;
constexpr uint32_t kLibraryCanvasHeight = 36;

const char* OrDefault(const char* value, const char* fallback) { return value && *value ? value : fallback; }

bool MakeDirs(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return true;
  std::filesystem::create_directories(path, ec);
  return std::filesystem::is_directory(path, ec);
}

// TVV_COMPOSITOR_CANVAS=WxH, 16:9 only; anything else keeps 1920 x 1080.
void CanvasFromEnvironment(uint32_t* width, uint32_t* height) {
  const char* value = getenv("TVV_COMPOSITOR_CANVAS");
  unsigned w = 0, h = 0;
  if (!value || sscanf(value, "%ux%u", &w, &h) != 2) return;
  if (w < 32 || h < 18 || w > 3840 || h > 2160 || w * 9 != h * 16) {
    blog(LOG_WARNING, "Ignoring TVV_COMPOSITOR_CANVAS=%s: not a 16:9 size", value);
    return;
  }
  *width = w;
  *height = h;
}

// True when the wall's own source types are registered (our module is loaded).
constexpr const char* kWallSourceTypes[] = {"ppcs_source", "color_source", "image_source"};

bool WallSourceTypesLoaded() {
  for (const char* id : kWallSourceTypes)
    if (!obs_source_get_display_name(id)) return false;
  return true;
}

void LoadModules(const std::string& dataFolder, const std::string& binDir) {
  blog(LOG_INFO, "--------------load-modules--------------");
  std::vector<std::string> failures;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(binDir, ec))
    if (entry.path().extension() == ".so") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string name = file.stem().string();
    const std::string moduleData = dataFolder + "/data/obs-plugins/" + name;
    obs_module_t* module = nullptr;
    if (obs_open_module(&module, file.c_str(), moduleData.c_str()) != MODULE_SUCCESS || !obs_init_module(module))
      failures.push_back(name);
  }
  obs_post_load_modules();
  for (const auto& name : failures)
    if (!name.empty()) blog(LOG_WARNING, "OBS module load failed: %s", name.c_str());
  if (failures.empty()) blog(LOG_INFO, "OBS module load failures: none");
}

void SetQelDeviceDefaults(config_t* config, const std::string& folder) {
  if (!config) return;
  for (const char* key : {"LiveSnapshot", "ReplaySnapshot", "LiveRecordSaveDir"})
    config_set_default_string(config, "QelDevice", key, folder.c_str());
}

}  // namespace

VideoLayoutManager* VideoLayoutManager::GetInstance() {
  static VideoLayoutManager* instance = new VideoLayoutManager;
  return instance;
}

VideoLayoutManager::VideoLayoutManager() : s_(std::make_unique<State>()) {
  for (auto& byMode : s_->pageTextures)
    for (auto& byLayout : byMode) std::fill(std::begin(byLayout), std::end(byLayout), -1);
}

bool VideoLayoutManager::EngineActive() const { return s_->engineActive.load(); }
std::string VideoLayoutManager::ConfigFolder() const { return s_->configFolder; }
uint32_t VideoLayoutManager::CanvasWidth() const { return s_->canvasWidth; }
uint32_t VideoLayoutManager::CanvasHeight() const { return s_->canvasHeight; }

int VideoLayoutManager::GetUserConfigPath(char* out, size_t size, const std::string& name, const char* company,
                                          const char* product) {
  char relative[1024];
  if (!name.empty())
    snprintf(relative, sizeof(relative), "%s/%s/%s", OrDefault(company, kDefaultCompany),
             OrDefault(product, kDefaultProduct), name.c_str());
  else
    snprintf(relative, sizeof(relative), "%s", OrDefault(product, kDefaultProduct));
  // The station's own store root (APPDATA when set), not the library's: the application looks for
  // live recordings there.
  const std::string root = store_folders::appData();
  if (root.empty()) return -1;
  const int length = snprintf(out, size, "%s/%s", root.c_str(), relative);
  return length < 0 || size_t(length) >= size ? -1 : length;
}

std::string VideoLayoutManager::ChooseGraphicsModule() const {
  // libobs appends the platform's library suffix itself.
  std::error_code ec;
  if (std::filesystem::exists(s_->dataFolder + "/libobs-d3d11.so", ec)) return "libobs-d3d11";
  return "libobs-opengl";
}

bool VideoLayoutManager::InitializeOBS(const std::string& dataFolder, double scale, const std::string& company,
                                       const std::string& product, const std::vector<int>& capacities) {
  State& s = *s_;
  ++s.startsBegun;  // before waiting: a release asked for meanwhile gives up
  std::lock_guard startup(s.startupMutex);
  struct Ended {
    State& s;
    ~Ended() { ++s.startsEnded; }
  } ended{s};
  // 1. At the first sign-in, and again after a release of the wall (ReleaseScenes), which stops
  // the library: it is started again with its graphics and modules, the scenes made again.
  if (s.engineActive.load()) {
    blog(LOG_WARNING, "obs render engine already active");
    return true;
  }

  // 2. Folders.
  s.dataFolder = dataFolder;
  std::string configFolder = dataFolder + "/data/osconfig/";
  char path[1024];
  if (GetUserConfigPath(path, sizeof(path), "osconfig", company.c_str(), product.c_str()) >= 0) {
    configFolder = path;
    if (configFolder.back() != '/' && configFolder.back() != '\\') configFolder += "/";
  }
  if (!MakeDirs(configFolder)) {
    blog(LOG_ERROR, "Failed to create directory %s", configFolder.c_str());
    return false;
  }
  s.configFolder = configFolder;

  // 3. Start the library on an X display of its own (never the one Qt uses: obs_shutdown would
  // terminate Qt's EGL display too). It stays open from the first start on: the EGL driver keeps
  // a record of every display it was given until the process ends, a new one each start would
  // leave one more behind.
  if (!obs_initialized()) {
    if (!s.display) s.display = XOpenDisplay(nullptr);
    Display* display = static_cast<Display*>(s.display);
    if (!display) return false;
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(display);
    // The library's start makes its hotkey thread, which asks X for the modifier keys 40 times
    // a second (the station binds no hotkeys, and the library offers no way to go without it):
    // started from a lowered helper, that thread and the library's other own ones take the
    // compositor's priority instead of the caller's.
    bool started = false;
    threadkit::runAtMediaPriority([&] { started = obs_startup("en", s.configFolder.c_str(), nullptr); });
    if (!started) return false;
  }
  CanvasFromEnvironment(&s.canvasWidth, &s.canvasHeight);
  // The graphics start-up below (driver, device, shaders) and the page scenes of step 10 take
  // the longest and need nothing of each other: the scenes are made meanwhile, up to the module
  // loading (which adds source types while scene creation looks its type up).
  std::vector<PlannedScene> pageScenes = PlanPageScenes(capacities, 0);
  std::jthread sceneMaker([&pageScenes] { MakePageScenes(&pageScenes); });

  // 4. basic.ini: opened aside and swapped in under the settings lock, which the UI thread takes
  // for the defaults of a user's folder.
  const std::string ini = s.configFolder + "basic.ini";
  config_t* opened = nullptr;
  int rc = config_open(&opened, ini.c_str(), CONFIG_OPEN_ALWAYS);
  if (rc != CONFIG_SUCCESS) {
    blog(LOG_WARNING, "Failed to open %s: %d", ini.c_str(), rc);
    opened = nullptr;
  } else if (GetUserConfigPath(path, sizeof(path), std::string(), nullptr, product.c_str()) >= 0) {
    if (!MakeDirs(path)) blog(LOG_ERROR, "Failed to create directory %s", path);
    SetQelDeviceDefaults(opened, path);
  }
  {
    std::lock_guard lock(s.configMutex);
    if (s.config) config_close(s.config);
    s.config = opened;
  }

  // 5. Video settings.
  s.graphicsModule = ChooseGraphicsModule();
  obs_video_info ovi{};
  ovi.graphics_module = s.graphicsModule.c_str();
  ovi.fps_num = 30;
  ovi.fps_den = 1;
  // libobs draws the output channels' scenes into a canvas of its own every frame, which nothing
  // here reads: the wall's textures render their scenes at the manager's canvas size themselves.
  // Kept tiny, that second drawing of the wall costs a software rasteriser next to nothing.
  ovi.base_width = ovi.output_width = kLibraryCanvasWidth;
  ovi.base_height = ovi.output_height = kLibraryCanvasHeight;
  // RGBA output: frames are read back through texture renderers, never the raw callback.
  ovi.output_format = VIDEO_FORMAT_RGBA;
  ovi.colorspace = VIDEO_CS_601;
  ovi.range = VIDEO_RANGE_PARTIAL;
  ovi.scale_type = OBS_SCALE_BILINEAR;
  ovi.gpu_conversion = true;
  ovi.adapter = s.viewAdapterKnown ? s.viewAdapterIndex : 0;

  // 6. Data path and video reset.
  s.adapterGate = false;
  const std::string imageFolder = dataFolder + "/data/libobs/";
  // Once per folder: the library keeps its data paths through a stop, and one added at each start
  // would be kept again.
  if (imageFolder != s.imageFolder) obs_add_data_path(imageFolder.c_str());
  s.imageFolder = imageFolder;
  // The compositor's threads (libobs's graphics and video output, the software rasteriser's
  // workers) are made by the video reset and take the priority of the thread that makes them: a
  // helper of lower priority, so that on a busy machine the UI thread and the display get the
  // cores before the wall's rendering (which then drops frames instead of the UI stalling).
  s.videoInfo = ovi;
  if (!s.videoRunning) threadkit::runAtMediaPriority([&] { rc = obs_reset_video(&ovi); });
  if (s.videoRunning || rc == OBS_VIDEO_SUCCESS) {
    s.videoRunning = true;
    s.adapterGate = VerifyObsAdapter();
  } else if (rc == OBS_VIDEO_CURRENTLY_ACTIVE) {
    blog(LOG_WARNING, "Tried to reset when already active");
  }

  // 7. Audio, for a record-only player.
  if (capacities.size() == 3 && capacities[0] == 0 && capacities[1] > 0 && capacities[2] == 0 && !s.audioRunning) {
    obs_audio_info oai{};
    oai.samples_per_sec = 48000;
    oai.speakers = SPEAKERS_STEREO;
    s.audioRunning = obs_reset_audio(&oai);
    if (!s.audioRunning) blog(LOG_WARNING, "Failed to initialize OBS audio for standard file player");
  }

  sceneMaker.join();

  // 8. Modules: each module file of the data folder's "obs-plugins", opened one by one (libobs's
  // own "load all" also walks the system's module folder, whose Qt 5 modules abort the process).
  // Once: a start after a release finds them loaded.
  const std::string binDir = dataFolder + "/obs-plugins";
  if (!WallSourceTypesLoaded()) LoadModules(dataFolder, binDir);
  // Without the wall's own source types every position stays blank and no camera picture can be
  // shown: a start-up on a folder without them is a failure. A later call may retry with another
  // folder (the library stays started; its modules load from there).
  if (!WallSourceTypesLoaded()) {
    for (const char* id : kWallSourceTypes)
      if (!obs_source_get_display_name(id))
        blog(LOG_ERROR, "OBS source type missing: %s (modules from %s)", id, binDir.c_str());
    for (const PlannedScene& p : pageScenes)
      if (p.scene) obs_scene_release(p.scene);
    return false;
  }

  // 9. Scale value and the unit quad of the grid overlays.
  s.scale = scale;
  {
    GraphicsContext graphics;
    if (!s.unitQuad) {
      gs_vb_data* vb = gs_vbdata_create();
      vb->num = 4;
      vb->points = static_cast<vec3*>(bmalloc(sizeof(vec3) * 4));
      vec3_set(&vb->points[0], 0, 0, 0);
      vec3_set(&vb->points[1], 0, 1, 0);
      vec3_set(&vb->points[2], 1, 0, 0);
      vec3_set(&vb->points[3], 1, 1, 0);
      s.unitQuad = gs_vertexbuffer_create(vb, 0);
    }
  }

  // 10. Cells and scenes.
  ComputeLayoutCells(s.canvasWidth, s.canvasHeight);
  BuildLayoutScenes(0, capacities, std::move(pageScenes));

  // 11. The first output scene.
  obs_scene* scene = CurrentPageSceneLocked(s.currentLayout[s.currentMode], s.currentMode);
  if (!scene) {
    for (int m = 0; m < kModeCount && !scene; ++m) {
      scene = CurrentPageSceneLocked(s.currentLayout[m], m);
      if (scene) s.currentMode = m;
    }
  }
  if (!scene) {
    blog(LOG_WARNING, "No scene found for any layout type and mode!");
  } else if (s.built) {
    // The graphics thread runs: the output is switched there, and shown once a scene texture
    // asks for pictures again (the release left the compositor quiet).
    OutputSwitch output;
    {
      std::lock_guard lock(s.managerMutex);
      s.requestedOutput = obs_scene_get_source(scene);
      output = {s.requestedOutput, s.currentMode, ++s.outputSerial};
    }
    QueueOutputSwitch(output);
  } else {
    s.requestedOutput = obs_scene_get_source(scene);
    s.outputSource = s.wantedOutput = s.requestedOutput;
    s.wantedChannel = s.currentMode;
    obs_source_inc_showing(s.requestedOutput);
    obs_set_output_source(uint32_t(s.currentMode), s.requestedOutput);
  }

  // 12.
  s.built = true;
  s.engineActive = true;
  return true;
}

void VideoLayoutManager::SetViewAdapter(uint32_t obsIndex, uint64_t luid, const std::string& name) {
  s_->viewAdapterIndex = obsIndex;
  s_->viewAdapterLuid = luid;
  s_->viewAdapterName = name;
  s_->viewAdapterKnown = luid != 0;
  s_->adapterGate = false;
  blog(LOG_INFO, "[LiveSceneD3D11][Adapter] UI view adapter resolved obsIndex=%u luid=0x%016llx name=%s", obsIndex,
       (unsigned long long)luid, name.c_str());
}

bool VideoLayoutManager::VerifyObsAdapter() {
  if (!s_->viewAdapterKnown) return false;
  const std::string& module = s_->graphicsModule;
  if (module.find("d3d11") == std::string::npos) {
    blog(LOG_WARNING, "[LiveSceneD3D11][Adapter] OBS is not using D3D11, module=%s, fallback to PixelBuffer",
         module.empty() ? "null" : module.c_str());
    return false;
  }
  // No D3D11 device to ask for its adapter on this platform.
  blog(LOG_WARNING,
       "[LiveSceneD3D11][Adapter] adapter verification failed, view luid=0x%016llx obs "
       "luid=0x%016llx, fallback to PixelBuffer",
       (unsigned long long)s_->viewAdapterLuid, 0ULL);
  return false;
}

bool VideoLayoutManager::FindAdapterByLuid(uint64_t) { return false; }  // no DXGI adapters here

void VideoLayoutManager::UpdateUserInfo(const std::map<std::string, std::string>& info) {
  auto get = [&](const char* key) {
    auto it = info.find(key);
    return it == info.end() ? std::string() : it->second;
  };
  const std::string id = get("id"), company = get("company_name"), product = get("product_name");
  {
    std::lock_guard lock(s_->userMutex);
    if (&info != &s_->userInfo) s_->userInfo = info;
  }
  char path[1024];
  if (GetUserConfigPath(path, sizeof(path), id, company.empty() ? nullptr : company.c_str(),
                        product.empty() ? nullptr : product.c_str()) < 0) {
    blog(LOG_ERROR, "Failed to get '%s' config directory.", id.c_str());
    return;
  }
  if (!MakeDirs(path)) {
    blog(LOG_ERROR, "Make dir Err:%s", path);
    return;
  }
  const std::string folder = path;
  {
    std::lock_guard lock(s_->userMutex);
    s_->userFolder = folder;
  }
  {
    std::lock_guard lock(s_->configMutex);
    SetQelDeviceDefaults(s_->config, folder);
  }
  for (const char* name : {"RecordPlayVideos", "RecordCloudPlayVideos"}) {
    const std::string sub = folder + "/" + name;
    if (!MakeDirs(sub)) blog(LOG_ERROR, "Failed to create directory %s", sub.c_str());
  }
}

std::string VideoLayoutManager::GetUserInfo(const std::string& key, const std::string& defaultValue) const {
  std::lock_guard lock(s_->userMutex);
  auto it = s_->userInfo.find(key);
  return it == s_->userInfo.end() ? defaultValue : it->second;
}

std::string VideoLayoutManager::UserFolder() const {
  std::lock_guard lock(s_->userMutex);
  return s_->userFolder;
}

}  // namespace deck_player
