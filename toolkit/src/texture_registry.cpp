#include "texture_registry.h"

#include <QImage>
#include <algorithm>
#include <cstring>
#include <limits>

#include "log.h"
#include "ui_poster.h"

namespace toolkit::detail {

TextureRegistry::TextureRegistry(std::shared_ptr<UiPoster> poster) : poster_(std::move(poster)) {}

TextureRegistry::~TextureRegistry() {
  std::vector<std::function<void()>> owed;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    owed.swap(completions_);
    textures_.clear();
  }
  for (auto& completion : owed) completion();
}

int64_t TextureRegistry::registerTexture(TextureVariant* texture) {
  auto* pixels = texture ? std::get_if<PixelBufferTexture>(texture) : nullptr;
  if (!pixels) return -1;  // GPU surfaces are not supported: callers fall back to pixel buffers
  std::lock_guard lock(mutex_);
  if (closed_) return -1;
  const int64_t id = nextId_++;
  textures_[id] = Entry{pixels, false};
  return id;
}

bool TextureRegistry::markTextureFrameAvailable(int64_t textureId) {
  std::lock_guard lock(mutex_);
  auto it = textures_.find(textureId);
  if (it == textures_.end()) return false;
  if (!it->second.markPending) {
    it->second.markPending = true;
    poster_->post([this, textureId] { deliverMark(textureId); });
  }
  return true;
}

bool TextureRegistry::unregisterTexture(int64_t textureId, std::function<void()> completion) {
  bool known = false;
  bool runNow = false;
  {
    std::lock_guard lock(mutex_);
    known = textures_.erase(textureId) > 0;
    if (completion) {
      if (closed_) {
        runNow = true;
      } else {
        // Frames are copied on the UI thread; a completion queued behind the copy under way
        // runs once the view no longer touches the texture.
        completions_.push_back(std::move(completion));
        if (completions_.size() == 1) poster_->post([this] { runCompletions(); });
      }
    }
  }
  if (runNow) completion();
  return known;
}

void TextureRegistry::runCompletions() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    due.swap(completions_);
  }
  for (auto& completion : due) completion();
}

void TextureRegistry::deliverMark(int64_t textureId) {
  {
    std::lock_guard lock(mutex_);
    auto it = textures_.find(textureId);
    if (it == textures_.end()) return;
    it->second.markPending = false;
  }
  std::vector<std::function<void()>> listeners;
  for (const auto& [id, subscription] : subscriptions_) {
    if (subscription.first == textureId) listeners.push_back(subscription.second);
  }
  for (auto& listener : listeners) listener();
}

QImage TextureRegistry::frame(int64_t textureId, int width, int height) {
  PixelBufferTexture* texture = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = textures_.find(textureId);
    if (it == textures_.end()) {
      if (auto kept = lastFrames_.find(textureId); kept != lastFrames_.end()) {
        spare_.push_back(std::move(kept->second));
        lastFrames_.erase(kept);
      }
      return {};
    }
    texture = it->second.texture;
  }
  // The provider runs without our lock: it may take its own locks, and other threads register
  // and mark meanwhile. Unregistration completions wait behind this call on the UI thread.
  const PixelBuffer* buffer =
      texture->copyPixelBuffer(static_cast<size_t>(std::max(width, 0)),
                               static_cast<size_t>(std::max(height, 0)));
  if (!buffer) return {};
  QImage image;
  constexpr size_t kMaxSide = 1 << 15;
  if (buffer->buffer && buffer->width > 0 && buffer->height > 0 && buffer->width <= kMaxSide &&
      buffer->height <= kMaxSide) {
    const int w = static_cast<int>(buffer->width), h = static_cast<int>(buffer->height);
    QImage& kept = _reusable(textureId, w, h);
    if (!kept.isNull()) {
      const size_t row = buffer->width * 4;
      for (int y = 0; y < h; ++y) std::memcpy(kept.scanLine(y), buffer->buffer + row * size_t(y), row);
      image = kept;
    }
  } else if (buffer->buffer) {
    logWarning("texture " + std::to_string(textureId) + " handed out a frame of unusable size " +
               std::to_string(buffer->width) + "x" + std::to_string(buffer->height));
  }
  if (buffer->release) buffer->release(buffer->releaseContext);
  return image;
}

QImage& TextureRegistry::_reusable(int64_t textureId, int width, int height) {
  QImage& kept = lastFrames_[textureId];
  if (kept.width() == width && kept.height() == height && kept.isDetached()) return kept;
  // Someone still holds it (a zoom layer keeps its copy until the next mark): set aside.
  if (!kept.isNull()) spare_.push_back(std::move(kept));
  kept = QImage();
  const auto fits = [&](const QImage& image) {
    return image.width() == width && image.height() == height && image.isDetached();
  };
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    if (fits(*it)) {
      kept = std::move(*it);
      spare_.erase(it);
      break;
    }
  }
  // A texture that follows another (a new scene after a layout switch) takes over its pixels.
  for (auto it = lastFrames_.begin(); kept.isNull() && it != lastFrames_.end(); ++it) {
    if (it->first != textureId && fits(it->second)) {
      kept = std::move(it->second);
      lastFrames_.erase(it);
      break;
    }
  }
  if (kept.isNull()) kept = QImage(width, height, QImage::Format_RGBA8888);
  constexpr size_t kSpares = 3;
  if (spare_.size() > kSpares) spare_.erase(spare_.begin(), spare_.end() - kSpares);
  return kept;
}

int TextureRegistry::subscribe(int64_t textureId, std::function<void()> onFrame) {
  const int id = nextSubscription_++;
  subscriptions_[id] = {textureId, std::move(onFrame)};
  return id;
}

void TextureRegistry::unsubscribe(int subscriptionId) { subscriptions_.erase(subscriptionId); }

}  // namespace toolkit::detail
