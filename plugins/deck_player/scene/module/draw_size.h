#pragma once
// The size the compositor draws a position source at, from its renderers' reports: each renderer
// tells the source, once per pass, the size it draws it at ("tvv_draw_size", see
// ppcs_user_call.h); a playback slot tells it once per picture it draws. Plain state without
// libobs, and without a clock: sizes are kept and let go by passes, however far apart they come.
#include <cstdint>
#include <mutex>
#include <vector>

namespace ppcs {

class DrawSize {
 public:
  enum class Kind {
    kUnknown,  // no renderer drew the source yet: the picture as it is
    kFull,     // drawn at its full size or larger (a zoomed cell)
    kLimited,  // drawn at most `width` x `height`
  };
  struct Drawn {
    Kind kind = Kind::kUnknown;
    uint32_t width = 0;
    uint32_t height = 0;
  };

  // `renderer` tells renderers apart; `pass` is the compositor frame the report belongs to (a
  // number that grows from frame to frame), the same for every renderer within one frame. 0 x 0
  // means full size. `perPicture`: the renderer draws the source only when a new picture came (a
  // playback slot), not every frame: its size holds until it reports again, or until the other
  // renderers have drawn a second's worth of passes without it. Any thread.
  void Report(const void* renderer, uint64_t pass, uint32_t width, uint32_t height, bool perPicture = false);
  // The largest size a renderer drew the source at in the newest pass (or the one before, which a
  // renderer may not have finished yet). A source no renderer draws any more keeps the sizes of
  // its last pass: the next renderer's first report counts at once when it draws larger. Any
  // thread.
  Drawn Current();

 private:
  struct Entry {
    const void* renderer = nullptr;
    uint64_t pass = 0;
    bool full = false;
    uint32_t width = 0, height = 0;
    bool perPicture = false;
    uint64_t passCount = 0;  // passes seen when it reported
  };
  bool Counts(const Entry& e) const;

  std::mutex mutex_;            // a leaf
  std::vector<Entry> entries_;  // one per renderer that drew the source lately
  uint64_t newestPass_ = 0;
  uint64_t previousPass_ = 0;  // the pass before the newest one
  uint64_t passCount_ = 0;     // passes seen, of the renderers drawing every frame
};

}  // namespace ppcs
