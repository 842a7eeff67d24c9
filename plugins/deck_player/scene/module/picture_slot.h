#pragma once
// The newest picture of a source on its way from the decoding thread to the source's texture.
// libobs puts an async frame into the texture only when the source is drawn in the compositor
// frame that picked it, and drops it at the next frame otherwise: a picture that arrived while
// nobody drew the source never showed, and a renderer that draws only after a change could not
// tell whether the texture holds the newest picture. The slot keeps the newest picture until the
// source's own tick (graphics thread) puts it into the texture, so that the texture always holds
// it from then on and the source knows when its picture changed.
#include <obs.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ppcs {

class PictureSlot {
 public:
  enum class Kind { kNone, kClear, kPicture };

  // A copy of a picture, with the frame describing it.
  struct Picture {
    Kind kind = Kind::kNone;
    obs_source_frame2 frame{};  // planes point into `bytes` (kPicture)
    std::vector<uint8_t> bytes;
  };

  // Any thread: keeps a copy of `frame` (null: the source shows nothing), in place of a picture
  // not taken yet.
  void Put(const obs_source_frame2* frame);
  // Whether a picture waits; lock-free for the ticks of idle sources.
  bool Waiting() const { return waiting_.load(std::memory_order_acquire); }
  // Graphics thread: takes the waiting picture into `out` (whose buffer comes back to the slot
  // for a later picture). False when none waits.
  bool Take(Picture* out);

 private:
  std::mutex mutex_;  // a leaf
  Picture next_;
  std::atomic<bool> waiting_{false};
};

}  // namespace ppcs
