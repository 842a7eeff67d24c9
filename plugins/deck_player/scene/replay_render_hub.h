#pragma once
// What the compositor needs of a replay render hub: the render thread drains each registered hub
// once per frame. The media sources' replay hub implements this.

namespace deck_player {

struct ReplayRenderStep {
  bool nothingPending = true;  // the queue was empty; nothing was rendered
};

class IReplayRenderHub {
 public:
  virtual ~IReplayRenderHub() = default;
  // Under the hub's mutex: false when the hub is closing, otherwise counts one drainer.
  virtual bool TryEnterDrain() = 0;
  // Takes the oldest pending packet and renders it.
  virtual ReplayRenderStep RenderNextPending() = 0;
  // Uncounts one drainer and wakes waiters (a closing hub waits for no drainer).
  virtual void LeaveDrain() = 0;
};

}  // namespace deck_player
