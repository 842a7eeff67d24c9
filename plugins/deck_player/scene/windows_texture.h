#pragma once
// WindowsTexture: one external texture of the UI toolkit, a pixel buffer or a GPU surface whose
// content a provider hands out when the view copies a frame (on the UI thread).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "toolkit/texture_registrar.h"

namespace deck_player {

// provider(userData, &width, &height) -> content (pixels, or a shared handle), size written back;
// the incoming size is the view's wish. release(userData): the last content is no longer used.
// retain(userData) -> an owner that keeps the last content alive.
using TextureProvider = std::function<void*(void* userData, int* width, int* height)>;
using TextureRelease = std::function<void(void* userData)>;
using TextureRetain = std::function<std::shared_ptr<void>(void* userData)>;

class WindowsTexture {
 public:
  enum class Kind { kPixelBuffer, kRetainedPixelBuffer, kGpuSurface };

  WindowsTexture(Kind kind, TextureProvider provider, void* userData, TextureRelease release, TextureRetain retain);
  toolkit::TextureVariant* engineTexture() { return &variant_; }

  // A frame-available mark was handed to the engine and the engine has not asked since.
  std::atomic<bool> pendingMark{false};

  // The engine's callbacks (UI thread): the content for the view's wished size, or null.
  const toolkit::PixelBuffer* CopyPixels(size_t width, size_t height);
  const toolkit::GpuSurfaceDescriptor* Descriptor(size_t width, size_t height);

 private:
  const Kind kind_;
  TextureProvider provider_;
  void* userData_;
  TextureRelease release_;
  TextureRetain retain_;
  int width_ = 0;
  int height_ = 0;
  toolkit::PixelBuffer pixelBuffer_{};
  toolkit::GpuSurfaceDescriptor descriptor_{};
  uint64_t descriptorsServed_ = 0;
  uint64_t invalidDescriptors_ = 0;
  toolkit::TextureVariant variant_;
};

}  // namespace deck_player
