#include "texture_registry.h"

#include <QImage>
#include <algorithm>
#include <cstring>

#include "log.h"
#include "toolkit/pixel_memory.h"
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
  auto marks = std::make_shared<Marks>();
  std::lock_guard lock(mutex_);
  if (closed_) return -1;
  const int64_t id = nextId_++;
  textures_[id] = Entry{pixels, std::move(marks)};
  return id;
}

bool TextureRegistry::markTextureFrameAvailable(int64_t textureId) {
  std::shared_ptr<Marks> marks;
  {
    std::lock_guard lock(mutex_);
    auto it = textures_.find(textureId);
    if (it == textures_.end()) return false;
    marks = it->second.marks;
  }
  if (!marks->pending.exchange(true)) poster_->post([this, textureId, marks] { deliverMark(textureId, *marks); });
  return true;
}

bool TextureRegistry::unregisterTexture(int64_t textureId, std::function<void()> completion) {
  bool known = false;
  bool runNow = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = textures_.find(textureId); it != textures_.end()) {
      it->second.marks->gone = true;
      textures_.erase(it);
      known = true;
    }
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

void TextureRegistry::deliverMark(int64_t textureId, Marks& marks) {
  if (marks.gone) return;
  // Cleared before the listeners run: a mark made while they copy the frame is notified again.
  marks.pending = false;
  std::vector<std::function<void()>> listeners;
  for (const auto& [id, subscription] : subscriptions_) {
    if (subscription.first == textureId) listeners.push_back(subscription.second);
  }
  for (auto& listener : listeners) listener();
}

QImage TextureRegistry::frame(int64_t textureId, int width, int height) {
  return _copy(textureId, width, height, false);
}

QImage TextureRegistry::frameOfSize(int64_t textureId, int width, int height) {
  return _copy(textureId, width, height, true);
}

QImage TextureRegistry::_copy(int64_t textureId, int width, int height, bool exact) {
  QImage image;
  lend(textureId, width, height, exact, [&](const QImage& lent) {
    if (lent.isNull()) return;
    const size_t bytes = size_t(lent.bytesPerLine()) * size_t(lent.height());
    std::shared_ptr<PixelMemory> memory = _buffer(bytes);
    std::memcpy(memory->data(), lent.constBits(), bytes);
    // The image holds its buffer: while any copy of it lives, the buffer is not handed out again.
    image = QImage(
        memory->data(), lent.width(), lent.height(), lent.bytesPerLine(), QImage::Format_RGBA8888,
        [](void* held) { delete static_cast<std::shared_ptr<PixelMemory>*>(held); },
        new std::shared_ptr<PixelMemory>(memory));
  });
  return image;
}

void TextureRegistry::lend(int64_t textureId, int width, int height, bool exact,
                           const std::function<void(const QImage&)>& use) {
  PixelBufferTexture* texture = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = textures_.find(textureId);
    if (it != textures_.end()) texture = it->second.texture;
  }
  if (!texture) return use(QImage());
  // The provider runs without our lock: it may take its own locks, and other threads register
  // and mark meanwhile. Unregistration completions wait behind this call on the UI thread.
  const size_t asked[2] = {static_cast<size_t>(std::max(width, 0)), static_cast<size_t>(std::max(height, 0))};
  const PixelBuffer* buffer = texture->copyPixelBuffer(asked[0], asked[1]);
  if (!buffer) return use(QImage());
  QImage image;
  constexpr size_t kMaxSide = 1 << 15;
  if (exact && (buffer->width != asked[0] || buffer->height != asked[1])) {
    // Another size: handed back untouched.
  } else if (buffer->buffer && buffer->width > 0 && buffer->height > 0 && buffer->width <= kMaxSide &&
             buffer->height <= kMaxSide) {
    // Read-only over the provider's pixels, which stay its own until the release below.
    image = QImage(buffer->buffer, static_cast<int>(buffer->width), static_cast<int>(buffer->height),
                   static_cast<qsizetype>(buffer->width * 4), QImage::Format_RGBA8888);
  } else if (buffer->buffer) {
    logWarning("texture " + std::to_string(textureId) + " handed out a frame of unusable size " +
               std::to_string(buffer->width) + "x" + std::to_string(buffer->height));
  }
  use(image);
  image = QImage();
  if (buffer->release) buffer->release(buffer->releaseContext);
}

std::shared_ptr<PixelMemory> TextureRegistry::_buffer(size_t bytes) {
  largest_ = std::max(largest_, bytes);
  std::shared_ptr<PixelMemory>* smallestFree = nullptr;
  std::shared_ptr<PixelMemory>* best = nullptr;
  for (auto& candidate : buffers_) {
    if (candidate.use_count() != 1) continue;  // an image still holds it
    if (!smallestFree || candidate->capacity() < (*smallestFree)->capacity()) smallestFree = &candidate;
    if (candidate->capacity() >= bytes && (!best || candidate->capacity() < (*best)->capacity())) best = &candidate;
  }
  if (best) return *best;
  // New memory is as large as the largest frame so far, so that it fits whatever size comes next.
  auto fresh = std::make_shared<PixelMemory>(largest_);
  constexpr size_t kKept = 4;
  if (buffers_.size() < kKept)
    buffers_.push_back(fresh);
  else if (smallestFree)
    *smallestFree = fresh;  // too small for today's frames
  return fresh;
}

int TextureRegistry::subscribe(int64_t textureId, std::function<void()> onFrame) {
  const int id = nextSubscription_++;
  subscriptions_[id] = {textureId, std::move(onFrame)};
  return id;
}

void TextureRegistry::unsubscribe(int subscriptionId) { subscriptions_.erase(subscriptionId); }

}  // namespace toolkit::detail

namespace toolkit {

QImage TextureSource::frameOfSize(int64_t textureId, int width, int height) {
  QImage image = frame(textureId, width, height);
  return image.size() == QSize(width, height) ? image : QImage();
}

void TextureSource::lend(int64_t textureId, int width, int height, bool exact,
                         const std::function<void(const QImage&)>& use) {
  use(exact ? frameOfSize(textureId, width, height) : frame(textureId, width, height));
}

}  // namespace toolkit
