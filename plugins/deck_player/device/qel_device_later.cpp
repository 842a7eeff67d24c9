// Entry points of replays and caches that later parts of the engine
// fill in. Until then each answers failure (or does nothing) and starts no work.
#include "qel_device_state.h"

namespace deck_player {

void QelDevice::SetReplaySpeed(int, double) {}

int QelDevice::RecordPlay(int, int64_t, int, int, const std::string&, PlaybackEventCallback,
                          uint64_t) {
  return -1;
}
void QelDevice::QuitRecordPlay(int64_t, bool, uint64_t) {}
int QelDevice::PlayFileByPath(const std::string&, bool, int, PlaybackEventCallback, uint64_t) {
  return -1;
}

}  // namespace deck_player
