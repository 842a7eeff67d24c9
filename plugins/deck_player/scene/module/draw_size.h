#pragma once
// The size the compositor draws a position source at, from its renderers' reports: each renderer
// tells the source, once per pass, the size it draws it at ("tvv_draw_size", see
// ppcs_user_call.h); a playback slot tells it once per picture it draws. Plain state without
// libobs: the caller passes the clock.
#include <cstdint>
#include <mutex>
#include <vector>

namespace ppcs {

class DrawSize {
 public:
  enum class Kind {
    kUnknown,  // no renderer draws the source lately: the picture as it is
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
  // playback slot), not every frame: its size holds until it reports again, or for a second,
  // whatever passes meanwhile. Any thread.
  void Report(const void* renderer, uint64_t pass, uint32_t width, uint32_t height, uint64_t nowNs,
              bool perPicture = false);
  // The largest size a renderer drew the source at in the newest pass (or the one before, which a
  // renderer may not have finished yet). Any thread.
  Drawn Current(uint64_t nowNs);

 private:
  struct Entry {
    const void* renderer = nullptr;
    uint64_t pass = 0;
    bool full = false;
    uint32_t width = 0, height = 0;
    bool perPicture = false;
    uint64_t reportNs = 0;
  };
  bool Counts(const Entry& e, uint64_t nowNs) const;

  std::mutex mutex_;  // a leaf
  std::vector<Entry> entries_;  // one per renderer that drew the source lately
  uint64_t newestPass_ = 0;
  uint64_t previousPass_ = 0;  // the pass before the newest one
  uint64_t lastReportNs_ = 0;
};

}  // namespace ppcs
