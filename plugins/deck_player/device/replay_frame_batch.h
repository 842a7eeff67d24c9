#pragma once
// ReplayFrameBatch: the latest video frame of each track of a multi-track recording, read once per
// pass of a replay loop; every track starts on a key frame of its own.
#include <cstdint>

#include "app_source.h"

namespace deck_player {

class ReplayFrameBatch {
 public:
  static constexpr int kMaxChannels = 8;

  ReplayFrameBatch() = default;
  ~ReplayFrameBatch() { FreePayloads(); }
  ReplayFrameBatch(const ReplayFrameBatch&) = delete;
  ReplayFrameBatch& operator=(const ReplayFrameBatch&) = delete;

  // Channel count clamped to 1..8; frames and results zeroed. Tracks 0..3 wait for a key frame,
  // tracks 4..7 do not.
  void Init(int32_t count);
  void FreePayloads();
  // Throws std::out_of_range outside 0..7.
  app_source_frame& Frame(int32_t index);
  void ReadAllChannels(app_source* source);
  void ReadSingle(app_source* source);
  // Not loading, and every counted track ended (-1), or none had a frame (0).
  bool IsExhausted(bool loading) const;
  // Low byte of the result of track i in byte i, for the first min(count, 4) tracks.
  int32_t ResultBytes() const;
  void ResetKeyWait();
  const int32_t* Results() const { return results_; }
  // Whether the track's current frame may be shown (a key frame ends the track's wait).
  bool Accept(int32_t index);
  int32_t ChannelCount() const { return count_; }

 private:
  int32_t count_ = 1;
  app_source_frame frames_[kMaxChannels] = {};
  int32_t results_[kMaxChannels] = {};
  bool waiting_[kMaxChannels] = {};
};

}  // namespace deck_player
