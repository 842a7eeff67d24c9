#include "frame_hand_off.h"

#include <cstring>
#include <utility>

namespace ppcs {
namespace {

// libobs drops its whole queue at 30 pictures; an unbuffered source's tick empties it. It shows
// only the newest of them but keeps each (its own allocation, made on the handing thread): a
// camera's burst after a reconnect left a second of pictures per tile in the decoding threads'
// heaps, which glibc keeps once freed. A few at once, then the newest waits for the tick.
constexpr int kAtOnceBetweenTicks = 3;

// Rows of plane `p` of a picture `height` rows high; 0 past its planes or for a format not
// handed here.
uint32_t PlaneRows(video_format format, uint32_t height, int p) {
  switch (format) {
    case VIDEO_FORMAT_I420:
    case VIDEO_FORMAT_I010:
      return p == 0 ? height : p <= 2 ? (height + 1) / 2 : 0;
    case VIDEO_FORMAT_NV12:
    case VIDEO_FORMAT_P010:
      return p == 0 ? height : p == 1 ? (height + 1) / 2 : 0;
    case VIDEO_FORMAT_I422:
    case VIDEO_FORMAT_I444:
      return p <= 2 ? height : 0;
    case VIDEO_FORMAT_Y800:
    case VIDEO_FORMAT_YUY2:
    case VIDEO_FORMAT_UYVY:
    case VIDEO_FORMAT_YVYU:
    case VIDEO_FORMAT_RGBA:
    case VIDEO_FORMAT_BGRA:
    case VIDEO_FORMAT_BGRX:
    case VIDEO_FORMAT_BGR3:
    case VIDEO_FORMAT_AYUV:
      return p == 0 ? height : 0;
    default:
      return 0;
  }
}

}  // namespace

FrameHandOff::Shape FrameHandOff::ShapeOf(const obs_source_frame2& frame) {
  return {frame.width, frame.height, frame.format, frame.range, frame.trc};
}

bool FrameHandOff::CopyInto(const obs_source_frame2& frame, std::unique_ptr<Copy>& copy) {
  if (PlaneRows(frame.format, frame.height, 0) == 0) return false;
  if (!copy) copy = std::make_unique<Copy>();
  copy->frame = frame;
  for (int p = 0; p < MAX_AV_PLANES; ++p) {
    const size_t bytes = size_t(frame.linesize[p]) * PlaneRows(frame.format, frame.height, p);
    if (bytes == 0 || !frame.data[p]) {
      copy->frame.data[p] = nullptr;
      copy->planes[p].clear();
      continue;
    }
    copy->planes[p].assign(frame.data[p], frame.data[p] + bytes);
    copy->frame.data[p] = copy->planes[p].data();
  }
  return true;
}

void FrameHandOff::Output(const obs_source_frame2& frame) {
  std::unique_ptr<Copy> copy;
  bool atOnce;
  {
    std::lock_guard lock(mutex_);
    // While the tick hands a waiting picture over, libobs may not have its shape yet.
    atOnce = waiting_ == Waiting::kNothing && !ticking_ && handed_ && ShapeOf(frame) == shape_ &&
             sinceTick_ < kAtOnceBetweenTicks;
    if (atOnce)
      ++sinceTick_;
    else
      copy = std::move(spare_);
  }
  if (!atOnce) {
    const bool kept = CopyInto(frame, copy);
    std::unique_ptr<Copy> replaced;  // freed after the lock
    std::lock_guard lock(mutex_);
    if (kept) {
      replaced = std::exchange(kept_, std::move(copy));
      waiting_ = Waiting::kPicture;
      if (!spare_) spare_ = std::move(replaced);
      return;
    }
    // A format not kept here goes at once, as it always did.
    if (!spare_) spare_ = std::move(copy);
    ++sinceTick_;
  }
  // Of the shape libobs holds: the tick cannot change that shape meanwhile, as nothing waits.
  obs_source_output_video2(source_, &frame);
}

void FrameHandOff::Clear() {
  std::unique_ptr<Copy> kept, spare;  // freed after the lock
  std::lock_guard lock(mutex_);
  waiting_ = Waiting::kClear;
  kept = std::move(kept_);
  spare = std::move(spare_);
}

bool FrameHandOff::Tick() {
  std::unique_ptr<Copy> picture;
  bool cleared;
  {
    std::lock_guard lock(mutex_);
    sinceTick_ = 0;
    cleared = waiting_ == Waiting::kClear;
    if (cleared) {
      handed_ = false;
    } else if (waiting_ == Waiting::kPicture) {
      picture = std::move(kept_);
      shape_ = ShapeOf(picture->frame);
      handed_ = true;
      sinceTick_ = 1;
      ticking_ = true;
    }
    waiting_ = Waiting::kNothing;
  }
  if (cleared) {
    // Nothing goes at once before the next picture is handed by a tick.
    obs_source_output_video2(source_, nullptr);
  } else if (picture) {
    obs_source_output_video2(source_, &picture->frame);
    std::lock_guard lock(mutex_);
    ticking_ = false;
    if (!spare_ && waiting_ != Waiting::kClear) spare_ = std::move(picture);
  }
  return cleared;
}

bool ShowPickedPicture(obs_source_t* source, uint64_t* timestamp) {
  obs_source_frame* picked = obs_source_get_frame(source);
  if (!picked) return false;
  if (timestamp) *timestamp = picked->timestamp;
  obs_source_preload_video(source, picked);
  obs_source_show_preloaded_video(source);
  obs_source_release_frame(source, picked);
  return true;
}

}  // namespace ppcs
