#include "sized_frames.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace deck_player {
namespace {

constexpr int kMaxSide = 8192;

uint64_t Pack(int width, int height) { return uint64_t(uint32_t(width)) << 32 | uint32_t(height); }

}  // namespace

SizedFrames::SizedFrames(FrameSource source, std::shared_ptr<std::atomic<uint64_t>> lastWish)
    : source_(std::move(source)), lastWish_(std::move(lastWish)) {
  if (lastWish_) wanted_ = lastWish_->load();
}

SizedFrames::~SizedFrames() { sws_freeContext(sws_); }

void* SizedFrames::Provide(int* width, int* height) {
  const int w = *width, h = *height;
  if (w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide) {
    wanted_ = Pack(w, h);
    if (lastWish_) *lastWish_ = Pack(w, h);
  }
  SourceFrame own;
  {
    std::lock_guard lock(sourceMutex_);
    own = source_();
  }
  if (own.pixels) seen_ = Pack(own.width, own.height);
  // Let go after the lock: frames of the view's size are mapped on their own, and unmapped here.
  std::vector<std::shared_ptr<Frame>> unused;
  std::shared_ptr<Frame> older;
  std::lock_guard lock(mutex_);
  if (own.pixels && own.width == w && own.height == h) {
    // The source draws the wanted size itself: a scaled frame is older, and the scaler has
    // nothing to do until the view names another size, so its frames go (a few megabytes each,
    // kept for the texture's life otherwise).
    older = std::move(scaled_);
    unused.swap(pool_);
  } else if (scaled_ && scaled_->width == w && scaled_->height == h && scaled_->number + kMostBehind >= own.number) {
    // The scaled frame while it is of the wanted size and not too far behind the source's.
    lent_ = scaled_;
    return scaled_->rgba.data();
  }
  if (!own.pixels || own.width <= 0 || own.height <= 0) return nullptr;
  lent_ = std::move(own.holder);
  *width = own.width;
  *height = own.height;
  return const_cast<uint8_t*>(own.pixels);
}

bool SizedFrames::Wanted() const {
  const uint64_t wanted = wanted_.load();
  return wanted != 0 && wanted != seen_.load();
}

bool SizedFrames::Wish(int* width, int* height) const {
  const uint64_t wanted = wanted_.load();
  if (!wanted) return false;
  *width = int(wanted >> 32);
  *height = int(wanted & 0xFFFFFFFFu);
  return true;
}

bool SizedFrames::Lacks(uint64_t number) const {
  const uint64_t wanted = wanted_.load();
  if (!Wanted()) return false;
  std::lock_guard lock(mutex_);
  return !scaled_ || Pack(scaled_->width, scaled_->height) != wanted || scaled_->number < number;
}

std::shared_ptr<void> SizedFrames::RetainLent() {
  std::lock_guard lock(mutex_);
  return lent_;
}

void SizedFrames::ReleaseLent() {
  std::lock_guard lock(mutex_);
  lent_.reset();
}

bool SizedFrames::Scale() {
  const uint64_t wanted = wanted_.load();
  const int w = int(wanted >> 32), h = int(wanted & 0xFFFFFFFFu);
  if (w <= 0 || h <= 0) return false;
  SourceFrame own;
  {
    std::lock_guard lock(sourceMutex_);
    own = source_();
  }
  if (!own.pixels || own.width <= 0 || own.height <= 0 || own.width > kMaxSide || own.height > kMaxSide) return false;
  seen_ = Pack(own.width, own.height);
  if (own.width == w && own.height == h) return false;  // the view takes the source's own
  std::shared_ptr<Frame> frame = FreeFrame(w, h);
  // Fast bilinear: the view shrinks the canvas by less than half, where it looks as the UI
  // toolkit's smooth scaling does, at a fraction of the cost of the finer filters.
  sws_ = sws_getCachedContext(sws_, own.width, own.height, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR,
                              nullptr, nullptr, nullptr);
  if (!sws_) return false;
  const uint8_t* const in[4] = {own.pixels, nullptr, nullptr, nullptr};
  const int inStride[4] = {own.width * 4, 0, 0, 0};
  uint8_t* const out[4] = {frame->rgba.data(), nullptr, nullptr, nullptr};
  const int outStride[4] = {w * 4, 0, 0, 0};
  if (sws_scale(sws_, in, inStride, 0, own.height, out, outStride) != h) return false;
  frame->number = own.number;
  own = SourceFrame();  // the source's frame goes back before the lock below
  std::lock_guard lock(mutex_);
  scaled_ = std::move(frame);
  return true;
}

std::shared_ptr<SizedFrames::Frame> SizedFrames::FreeFrame(int width, int height) {
  std::shared_ptr<Frame> frame;
  {
    std::lock_guard lock(mutex_);
    // A frame nobody else holds (not the latest, not lent to the view) is written again.
    for (const auto& kept : pool_) {
      if (kept.use_count() == 1) {
        frame = kept;
        break;
      }
    }
    if (!frame) {
      frame = std::make_shared<Frame>();
      if (pool_.size() < 3) pool_.push_back(frame);
    }
  }
  // Only this thread writes a frame before it is the latest; the view may drop the pool meanwhile.
  frame->width = width;
  frame->height = height;
  frame->rgba.resize(size_t(width) * size_t(height) * 4);
  return frame;
}

FrameScaler::FrameScaler(std::function<void(int64_t)> done) : done_(std::move(done)), thread_([this] { Run(); }) {}

FrameScaler::~FrameScaler() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void FrameScaler::Post(int64_t textureId, std::shared_ptr<SizedFrames> frames) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    jobs_.emplace_back(textureId, std::move(frames));
  }
  wake_.notify_one();
}

void FrameScaler::Run() {
  for (;;) {
    std::pair<int64_t, std::shared_ptr<SizedFrames>> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Cleared first: a mark that arrives while this frame is scaled queues the next one.
    job.second->queued = false;
    job.second->Scale();
    job.second.reset();
    done_(job.first);
  }
}

}  // namespace deck_player
