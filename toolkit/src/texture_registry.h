#pragma once
// One engine's textures: the plugins' registrar (any thread) and the application's source of
// frames (UI thread). Marks are coalesced: at most one notification per texture is queued.
#include <QImage>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "toolkit/app_host.h"
#include "toolkit/texture_registrar.h"

namespace toolkit {
class PixelMemory;
}

namespace toolkit::detail {
class UiPoster;

class TextureRegistry : public TextureRegistrar, public TextureSource {
 public:
  static constexpr int64_t kFirstTextureId = 2027;

  explicit TextureRegistry(std::shared_ptr<UiPoster> poster);
  ~TextureRegistry() override;  // runs the completions still owed

  int64_t registerTexture(TextureVariant* texture) override;
  bool markTextureFrameAvailable(int64_t textureId) override;
  bool unregisterTexture(int64_t textureId, std::function<void()> completion) override;

  QImage frame(int64_t textureId, int width, int height) override;
  QImage frameOfSize(int64_t textureId, int width, int height) override;
  void lend(int64_t textureId, int width, int height, bool exact,
            const std::function<void(const QImage&)>& use) override;
  int subscribe(int64_t textureId, std::function<void()> onFrame) override;
  void unsubscribe(int subscriptionId) override;

 private:
  // A texture's marks, shared with the notification queued for it: the UI thread takes that
  // notification without the registry's lock.
  struct Marks {
    std::atomic<bool> pending{false};
    std::atomic<bool> gone{false};  // unregistered
  };
  struct Entry {
    PixelBufferTexture* texture = nullptr;
    std::shared_ptr<Marks> marks;
  };
  void deliverMark(int64_t textureId, Marks& marks);
  // The latest frame copied; with `exact`, only when it has the size asked.
  QImage _copy(int64_t textureId, int width, int height, bool exact);
  void runCompletions();
  // Pixel memory for a frame of `bytes`: a buffer nobody holds any more whenever one is big
  // enough. Fresh memory costs a page fault per 4 KiB on its first copy, and the frames' sizes
  // change with the view (a resize, a layout switch), so buffers are kept by capacity, not size.
  std::shared_ptr<PixelMemory> _buffer(size_t bytes);

  std::shared_ptr<UiPoster> poster_;
  // Held only to look up and change the tables below, never while posting or allocating for a
  // post: markers run at a lower priority and may lose their core while holding it.
  std::mutex mutex_;
  int64_t nextId_ = kFirstTextureId;
  std::map<int64_t, Entry> textures_;
  std::vector<std::function<void()>> completions_;
  bool closed_ = false;

  // UI thread only.
  int nextSubscription_ = 1;
  std::map<int, std::pair<int64_t, std::function<void()>>> subscriptions_;
  // Frames' pixel memory (UI thread only): a frame handed out holds its buffer until the last
  // copy of that image goes, so a frame someone still holds is never written over.
  std::vector<std::shared_ptr<PixelMemory>> buffers_;
  size_t largest_ = 0;  // the largest frame copied so far, in bytes
};

}  // namespace toolkit::detail
