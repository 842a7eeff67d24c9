// The bridge to the UI toolkit's texture registrar: registration, coalesced frame marks,
// unregistration with a completion, and the gate that shuts marks and unregistrations off.
//
// Lock order here: the gate mutex is held only to test `stopping` and count calls; the registry
// mutex is never held while the registrar runs, and no completion (`done`) runs under it.
#include "manager_state.h"
#include "toolkit/texture_registrar.h"
#include "video_layout_manager.h"

namespace deck_player {
namespace {

// Counts one mark or unregistration call in flight for WaitTextureCallbacksIdle.
class InFlight {
 public:
  explicit InFlight(VideoLayoutManager::State& s) : s_(s) {}
  ~InFlight() {
    std::lock_guard lock(s_.gateMutex);
    if (s_.inFlight > 0) --s_.inFlight;
    if (s_.inFlight == 0) s_.gateIdle.notify_all();
  }

 private:
  VideoLayoutManager::State& s_;
};

}  // namespace

void VideoLayoutManager::SetTextureRegistrar(toolkit::TextureRegistrar* registrar) {
  if (s_->registry) return;
  auto registry = std::make_unique<State::TextureRegistry>();
  registry->registrar = registrar;
  s_->registry = std::move(registry);
}

int64_t VideoLayoutManager::RegisterWindowsTexture(WindowsTexture::Kind kind, TextureProvider provider, void* userData,
                                                   TextureRelease release, TextureRetain retain) {
  {
    std::lock_guard lock(s_->gateMutex);
    if (s_->detached) return -1;
    ++s_->inFlight;
  }
  InFlight counted(*s_);
  State::TextureRegistry* registry = s_->registry.get();
  if (!registry) return -1;
  if (kind == WindowsTexture::Kind::kGpuSurface && (!registry->registrar || !provider)) return -1;
  if (kind == WindowsTexture::Kind::kRetainedPixelBuffer && (!registry->registrar || !provider || !release || !retain))
    return -1;
  if (!registry->registrar) return -1;
  auto texture =
      std::make_unique<WindowsTexture>(kind, std::move(provider), userData, std::move(release), std::move(retain));
  const int64_t id = registry->registrar->registerTexture(texture->engineTexture());
  if (id < 0) {
    if (kind == WindowsTexture::Kind::kGpuSurface)
      blog(LOG_WARNING, "[LiveExtensionD3D11] failed to register the shared texture");
    return id;
  }
  std::unique_ptr<WindowsTexture> older;
  {
    std::lock_guard lock(registry->mutex);
    older = std::move(registry->textures[id]);
    registry->textures[id] = std::move(texture);
  }
  return id;
}

int64_t VideoLayoutManager::RegisterGpuSurfaceTexture(TextureProvider provider, void* userData,
                                                      TextureRelease release) {
  return RegisterWindowsTexture(WindowsTexture::Kind::kGpuSurface, std::move(provider), userData, std::move(release),
                                nullptr);
}

int64_t VideoLayoutManager::RegisterPixelBufferTexture(TextureProvider provider, void* userData,
                                                       TextureRelease release) {
  return RegisterWindowsTexture(WindowsTexture::Kind::kPixelBuffer, std::move(provider), userData, std::move(release),
                                nullptr);
}

int64_t VideoLayoutManager::RegisterRetainedPixelBufferTexture(TextureProvider provider, void* userData,
                                                               TextureRelease release, TextureRetain retain) {
  return RegisterWindowsTexture(WindowsTexture::Kind::kRetainedPixelBuffer, std::move(provider), userData,
                                std::move(release), std::move(retain));
}

namespace {

// A mark's call into the registrar, unless the view has not asked since the last one. The caller
// is counted in flight.
bool ForwardMark(VideoLayoutManager::State& s, int64_t textureId) {
  VideoLayoutManager::State::TextureRegistry& registry = *s.registry;
  if (!registry.registrar) return false;
  std::unique_lock lock(registry.mutex);
  auto it = registry.textures.find(textureId);
  if (it == registry.textures.end()) return false;
  bool expected = false;
  if (!it->second->pendingMark.compare_exchange_strong(expected, true))
    return true;  // merged into the mark the view has not answered yet
  lock.unlock();
  const bool result = registry.registrar->markTextureFrameAvailable(textureId);
  if (!result) {
    std::lock_guard again(registry.mutex);
    auto still = registry.textures.find(textureId);
    if (still != registry.textures.end()) still->second->pendingMark = false;
  }
  return result;
}

// The scaler's mark once the frame is scaled: through the gate, as any call.
void ForwardScaledMark(VideoLayoutManager::State& s, int64_t textureId) {
  {
    std::lock_guard lock(s.gateMutex);
    if (s.stopping || !s.registry) return;
    ++s.inFlight;
  }
  InFlight counted(s);
  ForwardMark(s, textureId);
}

}  // namespace

bool VideoLayoutManager::MarkTextureFrameAvailable(int64_t textureId) {
  {
    std::lock_guard lock(s_->gateMutex);
    if (s_->stopping || !s_->registry) return false;
    ++s_->inFlight;
  }
  InFlight counted(*s_);
  State::TextureRegistry& registry = *s_->registry;
  if (!registry.registrar) return false;
  bool scaling = false;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.textures.find(textureId);
    if (it == registry.textures.end()) return false;
    auto sized = registry.sized.find(textureId);
    // The view asked since the last mark and named a size its frames do not have: the frame is
    // scaled first, off this (the graphics) thread, and marked after.
    if (!it->second->pendingMark && sized != registry.sized.end() && sized->second->Wanted()) {
      scaling = true;
      if (!sized->second->queued.exchange(true)) {
        if (!registry.scaler) {
          State* state = s_.get();
          registry.scaler = std::make_unique<FrameScaler>([state](int64_t id) { ForwardScaledMark(*state, id); });
        }
        registry.scaler->Post(textureId, sized->second);
      }
    }
  }
  const bool result = scaling || ForwardMark(*s_, textureId);
  if (result) s_->sceneTextures.NextGeneration(textureId);
  return result;
}

bool ViewTookLastFrame(VideoLayoutManager::State& s, int64_t textureId) {
  VideoLayoutManager::State::TextureRegistry* registry = s.registry.get();
  if (!registry) return true;
  std::lock_guard lock(registry->mutex);
  auto it = registry->textures.find(textureId);
  return it == registry->textures.end() || !it->second->pendingMark;
}

bool VideoLayoutManager::UnregisterTexture(int64_t textureId, std::function<void(bool)> done) {
  {
    std::unique_lock lock(s_->gateMutex);
    if (s_->stopping || !s_->registry) {
      lock.unlock();
      if (done) done(false);
      return false;
    }
    ++s_->inFlight;
  }
  InFlight counted(*s_);
  State::TextureRegistry* registry = s_->registry.get();
  bool known;
  {
    std::lock_guard lock(registry->mutex);
    known = registry->registrar && registry->textures.count(textureId);
  }
  if (!known) {
    if (done) done(false);
    return false;
  }
  registry->registrar->unregisterTexture(textureId, [registry, textureId, done = std::move(done)] {
    // The view no longer uses the texture: erase it, unlock, then tell the caller.
    std::unique_ptr<WindowsTexture> gone;
    {
      std::lock_guard lock(registry->mutex);
      auto it = registry->textures.find(textureId);
      if (it != registry->textures.end()) {
        gone = std::move(it->second);
        registry->textures.erase(it);
      }
      registry->sized.erase(textureId);
    }
    gone.reset();
    if (done) done(true);
  });
  return true;
}

void VideoLayoutManager::StopTextureCallbacks() {
  std::lock_guard lock(s_->gateMutex);
  s_->stopping = true;
}

void VideoLayoutManager::WaitTextureCallbacksIdle() {
  std::unique_lock lock(s_->gateMutex);
  s_->gateIdle.wait(lock, [&] { return s_->inFlight == 0; });
}

void VideoLayoutManager::DetachTextureRegistrar() {
  std::unique_lock lock(s_->gateMutex);
  s_->stopping = true;
  s_->detached = true;
  s_->gateIdle.wait(lock, [&] { return s_->inFlight == 0; });
  if (s_->registry) s_->registry->registrar = nullptr;
}

bool VideoLayoutManager::AdapterGate() const { return s_->adapterGate; }

}  // namespace deck_player
