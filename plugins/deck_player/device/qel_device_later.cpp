// Entry points of replays and caches that later parts of the engine
// fill in. Until then each answers failure (or does nothing) and starts no work.
#include "qel_device_state.h"

namespace deck_player {


int QelDevice::CloudReplay(int, int, const std::string&, const std::vector<std::string>&,
                           const std::string&, PlaybackEventCallback, uint64_t) {
  return -1;
}
void QelDevice::QuitCloudPlay(bool, uint64_t) {}
bool QelDevice::CacheRecordSource(int, int64_t, int, const std::string&, bool, const std::string&,
                                  CacheEventCallback) {
  return false;
}
int QelDevice::CancelCacheRecordSource(bool) { return 0; }


}  // namespace deck_player
