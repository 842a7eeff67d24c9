#pragma once
// ReplayRenderLedger: per track (mode, channel) of a replay render session, the frame sequence
// counter and the last render and present that were committed, so that a late or repeated
// completion (another generation, another operation, an older frame) is not reported twice.
#include <cstdint>
#include <map>
#include <mutex>

namespace deck_player {

class ReplayRenderLedger {
 public:
  // The track's counter goes up by one and is returned.
  uint64_t NextSequence(int32_t mode, int32_t channel);
  // The committed sequence (a sequence of 0 takes the counter's next), or 0 when the render is
  // older than the committed one or repeats it with another generation or operation.
  uint64_t CommitRender(int32_t mode, int32_t channel, uint64_t generation, uint64_t operationId, uint64_t sequence);
  // True when the present belongs to the committed render's generation and operation, is not
  // past it, and does not go back behind the last present of the same generation and operation.
  bool CommitPresent(int32_t mode, int32_t channel, uint64_t sequence, uint64_t generation, uint64_t operationId);
  void ClearMode(int32_t mode);

 private:
  struct Commit {
    uint64_t sequence = 0;
    uint64_t generation = 0;
    uint64_t operationId = 0;
  };
  struct Track {
    uint64_t counter = 0;
    Commit render;
    Commit present;
  };
  static uint64_t Key(int32_t mode, int32_t channel) { return (uint64_t(uint32_t(mode)) << 32) | uint32_t(channel); }

  std::mutex mutex_;
  std::map<uint64_t, Track> tracks_;
};

}  // namespace deck_player
