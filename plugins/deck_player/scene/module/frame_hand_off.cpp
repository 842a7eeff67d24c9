#include "frame_hand_off.h"

#include <cstring>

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

bool FrameHandOff::Keep(const obs_source_frame2& frame) {
  if (PlaneRows(frame.format, frame.height, 0) == 0) return false;
  kept_ = frame;
  for (int p = 0; p < MAX_AV_PLANES; ++p) {
    const size_t bytes = size_t(frame.linesize[p]) * PlaneRows(frame.format, frame.height, p);
    if (bytes == 0 || !frame.data[p]) {
      kept_.data[p] = nullptr;
      planes_[p].clear();
      continue;
    }
    planes_[p].assign(frame.data[p], frame.data[p] + bytes);
    kept_.data[p] = planes_[p].data();
  }
  return true;
}

void FrameHandOff::Output(const obs_source_frame2& frame) {
  std::lock_guard lock(mutex_);
  const bool atOnce = waiting_ == Waiting::kNothing && handed_ && ShapeOf(frame) == shape_ &&
                      sinceTick_ < kAtOnceBetweenTicks;
  if (atOnce || !Keep(frame)) {
    obs_source_output_video2(source_, &frame);
    ++sinceTick_;
    return;
  }
  waiting_ = Waiting::kPicture;
}

void FrameHandOff::Clear() {
  std::lock_guard lock(mutex_);
  waiting_ = Waiting::kClear;
  for (auto& plane : planes_) std::vector<uint8_t>().swap(plane);
}

bool FrameHandOff::Tick() {
  std::lock_guard lock(mutex_);
  sinceTick_ = 0;
  const bool cleared = waiting_ == Waiting::kClear;
  if (cleared) {
    obs_source_output_video2(source_, nullptr);
    handed_ = false;
  } else if (waiting_ == Waiting::kPicture) {
    obs_source_output_video2(source_, &kept_);
    shape_ = ShapeOf(kept_);
    handed_ = true;
    sinceTick_ = 1;
  }
  waiting_ = Waiting::kNothing;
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
