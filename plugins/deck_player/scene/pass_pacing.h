#pragma once
// PassPacing: when a scene whose pictures changed is drawn. Cameras deliver out of step with each
// other, so drawing every arrival at once costs a pass per picture, most of them in compositor
// frames where another cell's picture is due next. A change waits for a later frame while every
// waiting picture is sure to stay until then (its source has not delivered faster than that of
// late), so that the changes of several cells come to one pass and no picture is replaced before
// it was drawn. A source whose pace is not known yet, that changes every frame or whose picture
// came late is drawn at once; no change waits more than `kMostWaitFrames`. Graphics thread only.
#include <cstdint>
#include <vector>

namespace deck_player {

class PassPacing {
 public:
  static constexpr uint64_t kMostWaitFrames = 2;
  static constexpr int kGapsKept = 4;

  // The pictures of the scene's parts in compositor frame `frame`, in the order of the parts.
  void Observe(uint64_t frame, const std::vector<uint64_t>& pictures);
  // Whether the changes observed last are to be drawn in this frame.
  bool Due() const;
  // The observed pictures were drawn.
  void Drawn();
  // Pictures this pacing kept waiting that were replaced before a pass drew them.
  uint64_t skipped() const { return skipped_; }

 private:
  struct Part {
    uint64_t picture = 0;
    uint64_t changedAt = 0;        // the frame the picture came in
    bool changed = false;          // changedAt is known
    bool waiting = false;          // observed, not drawn yet
    uint8_t gaps[kGapsKept] = {};  // frames between its latest changes, 0 unknown
  };
  std::vector<Part> parts_;
  uint64_t frame_ = 0;
  bool observed_ = false;
  uint64_t skipped_ = 0;
};

}  // namespace deck_player
