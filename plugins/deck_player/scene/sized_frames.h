#pragma once
// A scene texture's frames at the size the view draws them. The view's copy (UI thread) names the
// size it wants; the renderer's next frames are scaled to it on a worker thread, so that the UI
// thread copies a picture of its own size and only blits it, instead of copying and scaling the
// whole canvas on every frame.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

struct SwsContext;

namespace deck_player {

// Where frames come from: the latest one, kept alive by `holder`, and the count of frames
// published so far (null pixels: none yet).
struct SourceFrame {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::shared_ptr<void> holder;
  uint64_t number = 0;
};
using FrameSource = std::function<SourceFrame()>;

class SizedFrames {
 public:
  // A scaled frame older than this many source frames (about a second) is not handed out: the
  // source's own is. A shorter lag (the UI thread was busy, the scaler is slow on a loaded
  // machine) keeps the scaled frame: the view would otherwise scale the whole canvas itself,
  // on the thread that is late already.
  static constexpr uint64_t kMostBehind = 30;

  // `lastWish`, shared by a view's textures: the size the view last named, which a texture
  // made later (the wall's next scene) takes as its own wish until its view names one.
  explicit SizedFrames(FrameSource source, std::shared_ptr<std::atomic<uint64_t>> lastWish = nullptr);
  ~SizedFrames();
  SizedFrames(const SizedFrames&) = delete;
  SizedFrames& operator=(const SizedFrames&) = delete;

  // UI thread, as the texture's provider: `*width` x `*height` is the size the view wants. Lends
  // the latest frame, scaled to that size when such a frame is ready, else the source's own, and
  // writes its size back. RetainLent keeps the lent frame alive; ReleaseLent ends the lending.
  void* Provide(int* width, int* height);
  std::shared_ptr<void> RetainLent();
  void ReleaseLent();

  // True while the view's named size differs from that of the source's frame seen last: frames
  // are then worth scaling. A source that draws the named size is marked without the scaler.
  bool Wanted() const;
  // The size the view named last; false while it named none. A source that makes its frames at
  // this size leaves the scaler nothing to do.
  bool Wish(int* width, int* height) const;
  // True while the view named a size that neither the source's frame `number` has nor a frame
  // scaled from it: a source that does not draw again tells the view once more, so that the
  // frame is scaled.
  bool Lacks(uint64_t number) const;
  // Worker thread: scales the source's latest frame to the wanted size. False when there was
  // nothing to scale (no frame, no wish, or the frame already has that size).
  bool Scale();

  // Set while a Scale is queued on the worker, so marks do not pile up behind it.
  std::atomic<bool> queued{false};

 private:
  struct Frame {
    int width = 0;
    int height = 0;
    uint64_t number = 0;  // the source frame it was scaled from
    std::vector<uint8_t> rgba;
  };
  std::shared_ptr<Frame> FreeFrame(int width, int height);

  std::mutex sourceMutex_;  // one lending from the source at a time (UI thread and worker)
  FrameSource source_;
  std::atomic<uint64_t> wanted_{0};  // width << 32 | height
  std::atomic<uint64_t> seen_{0};    // the size of the source's frame seen last, packed alike
  std::shared_ptr<std::atomic<uint64_t>> lastWish_;

  mutable std::mutex mutex_;  // scaled_, lent_ and pool_
  std::shared_ptr<Frame> scaled_;
  std::shared_ptr<void> lent_;
  // Frames the worker writes again; the view lets them go when nothing is left to scale.
  std::vector<std::shared_ptr<Frame>> pool_;

  // Worker thread only.
  SwsContext* sws_ = nullptr;
};

// One worker thread that scales the frames of every sized texture, then runs `done(id)`.
class FrameScaler {
 public:
  explicit FrameScaler(std::function<void(int64_t textureId)> done);
  ~FrameScaler();  // drops what is queued and joins the worker
  void Post(int64_t textureId, std::shared_ptr<SizedFrames> frames);

 private:
  void Run();
  std::function<void(int64_t)> done_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<int64_t, std::shared_ptr<SizedFrames>>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace deck_player
