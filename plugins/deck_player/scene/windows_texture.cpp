/*
 * Asks a provider callback for the current frame and wraps the answer in the record the toolkit
 * expects. The kind given to the constructor decides whether the variant calls CopyPixels or
 * Descriptor, and both pass the view's wished size and take the real size back. The plain pixel
 * and GPU kinds return a pointer to a member that the next call overwrites, while the retained
 * kind returns a heap record per frame. The variant and the release contexts keep a raw pointer to
 * this object, so it must outlive their use.
 */
#include "windows_texture.h"

#include <obs.h>

#include <exception>
#include <new>

namespace deck_player {
namespace {

// A frame handed to the view by the retained kind: the pixels stay alive through `holder` until
// the view releases the record, whatever happens to the texture meanwhile.
struct RetainedPixelBuffer {
  toolkit::PixelBuffer buffer;
  std::shared_ptr<void> holder;
};

// The record is its own release context, so this frees the buffer description together with the
// share in the pixels.
void ReleaseRetained(void* context) { delete static_cast<RetainedPixelBuffer*>(context); }

constexpr int kBgra8888 = 1;

}  // namespace

WindowsTexture::WindowsTexture(Kind kind, TextureProvider provider, void* userData, TextureRelease release,
                               TextureRetain retain)
    : kind_(kind),
      provider_(std::move(provider)),
      userData_(userData),
      release_(std::move(release)),
      retain_(std::move(retain)),
      variant_(kind == Kind::kGpuSurface
                   ? toolkit::TextureVariant(toolkit::GpuSurfaceTexture(
                         /*DXGI shared handle*/ 1, [this](size_t w, size_t h) { return Descriptor(w, h); }))
                   : toolkit::TextureVariant(
                         toolkit::PixelBufferTexture([this](size_t w, size_t h) { return CopyPixels(w, h); }))) {}

const toolkit::GpuSurfaceDescriptor* WindowsTexture::Descriptor(size_t width, size_t height) {
  // Cleared before the provider runs, so a mark set during the call survives for the next request.
  pendingMark = false;
  int w = int(width), h = int(height);
  void* handle = nullptr;
  try {
    // An empty provider takes the same logged path as one that throws.
    if (!provider_) throw std::bad_function_call();
    handle = provider_(userData_, &w, &h);
  } catch (const std::exception& e) {
    blog(LOG_WARNING, "[LiveExtensionD3D11] descriptor callback failed: %s", e.what());
    return nullptr;
  }
  if (handle && w > 0 && h > 0) {
    width_ = w;
    height_ = h;
    descriptor_ = toolkit::GpuSurfaceDescriptor{};
    descriptor_.structSize = 72;
    descriptor_.handle = handle;
    descriptor_.width = descriptor_.visibleWidth = size_t(w);
    descriptor_.height = descriptor_.visibleHeight = size_t(h);
    descriptor_.format = kBgra8888;
    if (release_) {
      descriptor_.releaseCallback = [](void* context) {
        auto* self = static_cast<WindowsTexture*>(context);
        self->release_(self->userData_);
      };
      descriptor_.releaseContext = this;
    }
    ++descriptorsServed_;
    return &descriptor_;
  }
  ++invalidDescriptors_;
  // Logs failures 1, 100, 200 and so on, so a provider failing on every frame does not flood the
  // log.
  if (invalidDescriptors_ == 1 || invalidDescriptors_ % 100 == 0)
    blog(LOG_WARNING,
         "[LiveExtensionD3D11] invalid shared handle, callbackCount=%llu requested=%zux%zu "
         "actual=%dx%d",
         (unsigned long long)invalidDescriptors_, width, height, w, h);
  return nullptr;
}

const toolkit::PixelBuffer* WindowsTexture::CopyPixels(size_t width, size_t height) {
  pendingMark = false;
  int w = int(width), h = int(height);
  void* pixels = nullptr;
  try {
    if (!provider_) throw std::bad_function_call();
    pixels = provider_(userData_, &w, &h);
  } catch (const std::exception& e) {
    if (pixels && release_) release_(userData_);
    blog(LOG_WARNING, "Pixel buffer callback failed: %s", e.what());
    return nullptr;
  }
  if (!pixels) return nullptr;
  // The engine gets no record it could release later, so the content goes back here.
  if (w <= 0 || h <= 0) {
    if (release_) release_(userData_);
    return nullptr;
  }
  width_ = w;
  height_ = h;
  if (kind_ == Kind::kRetainedPixelBuffer) {
    if (!release_) {
      blog(LOG_ERROR, "Retained pixel buffer is missing its source release callback");
      return nullptr;
    }
    // An owner must be obtained before release_ is called, since after that the source may reuse
    // the pixels.
    std::shared_ptr<void> holder = retain_ ? retain_(userData_) : nullptr;
    if (!holder) {
      release_(userData_);
      blog(LOG_WARNING, "Failed to retain pixel buffer lifetime");
      return nullptr;
    }
    auto* record = new (std::nothrow) RetainedPixelBuffer;
    if (!record) {
      release_(userData_);
      blog(LOG_WARNING, "Failed to allocate retained pixel buffer descriptor");
      return nullptr;
    }
    record->buffer = {static_cast<const uint8_t*>(pixels), size_t(w), size_t(h), ReleaseRetained, record};
    record->holder = std::move(holder);
    release_(userData_);  // the holder keeps the pixels alive from here on
    return &record->buffer;
  }
  // No owner is held here: the pixels are borrowed until the engine calls release, which passes on
  // to the source's release_.
  pixelBuffer_ = {static_cast<const uint8_t*>(pixels), size_t(w), size_t(h), nullptr, nullptr};
  if (release_) {
    pixelBuffer_.release = [](void* context) {
      auto* self = static_cast<WindowsTexture*>(context);
      self->release_(self->userData_);
    };
    pixelBuffer_.releaseContext = this;
  }
  return &pixelBuffer_;
}

}  // namespace deck_player
