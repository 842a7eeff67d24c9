#pragma once
// External textures: native code registers a pixel-buffer texture whose content a callback hands
// out on demand, marks new frames, and unregisters with a completion.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>

namespace toolkit {

// RGBA, tightly packed (width * 4 bytes a row). The engine calls `release(releaseContext)` when
// it is done with the buffer (if set).
struct PixelBuffer {
  const uint8_t* buffer = nullptr;
  size_t width = 0;
  size_t height = 0;
  void (*release)(void* releaseContext) = nullptr;
  void* releaseContext = nullptr;
};

class PixelBufferTexture {
 public:
  // Called on the UI thread with the size the view would like; answers the latest frame or null
  // when there is none. The view copies the frame and then calls its release.
  using CopyBufferCallback = std::function<const PixelBuffer*(size_t width, size_t height)>;
  explicit PixelBufferTexture(CopyBufferCallback copyBuffer) : copyBuffer_(std::move(copyBuffer)) {}
  const PixelBuffer* copyPixelBuffer(size_t width, size_t height) const {
    return copyBuffer_ ? copyBuffer_(width, height) : nullptr;
  }

 private:
  CopyBufferCallback copyBuffer_;
};

// A shared GPU surface. Not supported here: registering one answers -1 and callers fall back to
// the pixel buffer.
struct GpuSurfaceDescriptor {
  size_t structSize = sizeof(GpuSurfaceDescriptor);
  void* handle = nullptr;
  size_t width = 0, height = 0, visibleWidth = 0, visibleHeight = 0;
  int format = 0;
  void (*releaseCallback)(void* releaseContext) = nullptr;
  void* releaseContext = nullptr;
};
class GpuSurfaceTexture {
 public:
  using ObtainDescriptorCallback = std::function<const GpuSurfaceDescriptor*(size_t width, size_t height)>;
  GpuSurfaceTexture(int surfaceType, ObtainDescriptorCallback obtain)
      : surfaceType_(surfaceType), obtain_(std::move(obtain)) {}
  int surfaceType() const { return surfaceType_; }

 private:
  int surfaceType_;
  ObtainDescriptorCallback obtain_;
};

using TextureVariant = std::variant<PixelBufferTexture, GpuSurfaceTexture>;

class TextureRegistrar {
 public:
  virtual ~TextureRegistrar() = default;
  // Thread-safe. Ids are unique, never reused, and start above 2026. -1 on failure (and for any
  // GPU surface). The texture object must outlive its registration.
  virtual int64_t registerTexture(TextureVariant* texture) = 0;
  // Thread-safe. False for an unknown id. Marks are merged until the view was told: at most one
  // notification per texture waits on the UI thread.
  virtual bool markTextureFrameAvailable(int64_t textureId) = 0;
  // Thread-safe. `completion` runs exactly once, when the view no longer uses the texture (also
  // for an unknown id): later on the UI thread, never inside this call, or at the latest when the
  // engine goes. True when the id was registered.
  virtual bool unregisterTexture(int64_t textureId, std::function<void()> completion = nullptr) = 0;
};

}  // namespace toolkit
