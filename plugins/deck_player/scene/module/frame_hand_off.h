#pragma once
// Pictures of an async source handed to libobs without freeing a frame its graphics thread is
// sizing textures from. libobs takes the frame to show in its tick, lets go of the source's frame
// lock and only then reads the frame's size and format, entering the graphics context between two
// reads. Meanwhile a picture of another size or format, a null picture or a 30th queued picture
// frees that frame from the handing thread (the graphics thread then reads freed memory, or trips
// over a format that changed under it). Those pictures wait for the source's own tick, which libobs
// runs on the graphics thread after the sizing; every other picture goes at once.
//
// Nobody copies a picture under the hand-off's lock: the graphics thread never waits for a
// decoding thread that lost its core in the middle of a copy, nor a decoder for the tick's.
#include <obs.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ppcs {

class FrameHandOff {
 public:
  explicit FrameHandOff(obs_source_t* source) : source_(source) {}
  FrameHandOff(const FrameHandOff&) = delete;
  FrameHandOff& operator=(const FrameHandOff&) = delete;

  // One thread at a time (the source's decoding, under the source's own lock). A picture that has
  // to wait is copied; a newer one replaces it.
  void Output(const obs_source_frame2& frame);
  // Nothing shown any more. As Output.
  void Clear();
  // The source's video_tick (libobs's graphics thread). True when it took the picture away.
  bool Tick();

 private:
  struct Shape {
    uint32_t width = 0;
    uint32_t height = 0;
    video_format format = VIDEO_FORMAT_NONE;
    video_range_type range = VIDEO_RANGE_DEFAULT;
    uint8_t trc = 0;  // enum video_trc
    bool operator==(const Shape&) const = default;
  };
  enum class Waiting { kNothing, kPicture, kClear };
  // A copy of a picture; its planes point into `planes`.
  struct Copy {
    obs_source_frame2 frame{};
    std::vector<uint8_t> planes[MAX_AV_PLANES];
  };

  static Shape ShapeOf(const obs_source_frame2& frame);
  // Copies `frame` into `copy` (made when null); false for a format not handed here.
  static bool CopyInto(const obs_source_frame2& frame, std::unique_ptr<Copy>& copy);

  obs_source_t* const source_;
  std::mutex mutex_;     // everything below; held for no copy and no call into libobs
  bool handed_ = false;  // libobs holds pictures of `shape_`
  Shape shape_;
  bool ticking_ = false;  // the tick hands the waiting picture over (without the lock)
  int sinceTick_ = 0;     // pictures handed since the last tick
  Waiting waiting_ = Waiting::kNothing;
  std::unique_ptr<Copy> kept_;   // the waiting picture
  std::unique_ptr<Copy> spare_;  // a copy handed over already, for the next picture that waits
};

// The source's video_tick (graphics thread), after libobs picked the source's newest picture for
// this frame and before anything draws. libobs would put the picture into the texture only if the
// source is drawn in this frame, and drop it at the next one otherwise: a picture that came while
// nobody drew the source never showed, and a renderer that draws only after a change could not
// tell whether the texture holds the newest picture. It goes into the texture here; true when one
// did (the source's picture changed), its timestamp in `timestamp` when given.
bool ShowPickedPicture(obs_source_t* source, uint64_t* timestamp = nullptr);

}  // namespace ppcs
