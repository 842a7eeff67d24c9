// The per-track frame batch of the replay read loops.
#include "replay_frame_batch.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace deck_player {

// Payloads of an earlier run are freed first, in all eight slots, because that run may have had
// more tracks. A count of 0 becomes 1, and 12 becomes 8.
void ReplayFrameBatch::Init(int32_t count) {
  FreePayloads();
  count_ = std::clamp(count, 1, kMaxChannels);
  std::memset(results_, 0, sizeof results_);
  for (int i = 0; i < kMaxChannels; ++i) waiting_[i] = i < 4;
}

void ReplayFrameBatch::FreePayloads() {
  for (auto& frame : frames_) app_source_frame_free(&frame);  // also zeroes the frame
}

// The limit is the array size, not the current track count, so slots beyond the count can be
// reached too.
app_source_frame& ReplayFrameBatch::Frame(int32_t index) {
  if (index < 0 || index >= kMaxChannels) throw std::out_of_range("frame index out of range");
  return frames_[index];
}

void ReplayFrameBatch::ReadAllChannels(app_source* source) {
  // Clears the slots beyond the count as well, so no result of an earlier pass survives.
  std::memset(results_, 0, sizeof results_);
  int64_t read[kMaxChannels] = {};
  app_source_video_read_channels(source, frames_, read, count_);
  // A record size fits 32 bits; only the sign and "some" matter to the loop.
  for (int i = 0; i < count_; ++i)
    results_[i] = read[i] > INT32_MAX ? INT32_MAX : read[i] < INT32_MIN ? -1 : int32_t(read[i]);
}

// Fills track 0 only; the results of the other tracks become 0.
void ReplayFrameBatch::ReadSingle(app_source* source) {
  std::memset(results_, 0, sizeof results_);
  if (count_ > 0) {
    const int64_t r = app_source_video_read(source, &frames_[0]);
    results_[0] = r > INT32_MAX ? INT32_MAX : r < INT32_MIN ? -1 : int32_t(r);
  }
}

// Results of -1, -1 or 0, 0 answer true; a mix such as -1, 0 does not.
bool ReplayFrameBatch::IsExhausted(bool loading) const {
  if (loading) return false;
  bool allEnded = true, allEmpty = true;
  for (int i = 0; i < count_; ++i) {
    allEnded = allEnded && results_[i] == -1;
    allEmpty = allEmpty && results_[i] == 0;
  }
  return allEnded || allEmpty;
}

int32_t ReplayFrameBatch::ResultBytes() const {
  if (count_ <= 0) return 0;
  uint32_t packed = 0;
  // The mask keeps a negative result from spilling into other bytes: results 5, -1 pack to 0xFF05.
  for (int i = 0; i < std::min(count_, 4); ++i) packed |= (uint32_t(results_[i]) & 0xFFu) << (8 * i);
  return int32_t(packed);
}

// Covers all eight tracks, unlike Init, which leaves tracks 4 to 7 free to start on any frame.
void ReplayFrameBatch::ResetKeyWait() {
  for (bool& w : waiting_) w = true;
}

// Needs a result of at least 1 from the last read. While a track waits, its other frames are
// refused, since a decoder cannot start on them; the first H.264 or H.265 key frame ends the wait
// for good, until Init or ResetKeyWait.
bool ReplayFrameBatch::Accept(int32_t index) {
  if (index < 0 || index >= count_ || results_[index] < 1) return false;
  if (!waiting_[index]) return true;
  const int type = frames_[index].head.type;
  if (type == APP_SOURCE_TYPE_H264_KEY || type == APP_SOURCE_TYPE_H265_KEY) {
    waiting_[index] = false;
    return true;
  }
  return false;
}

}  // namespace deck_player
