// Entry points of replays, audio, talk, live recording and caches that later parts of the engine
// fill in. Until then each answers failure (or does nothing) and starts no work.
#include "qel_device_state.h"

namespace deck_player {

void QelDevice::SetReplaySpeed(int, double) {}
void QelDevice::SetAudioVolume(int, int, int) {}
void QelDevice::SwitchAudio(int, bool, int) {}
void QelDevice::SetAudioInputVolume(int) {}
bool QelDevice::SwitchInputAudio(int, TalkEventCallback) { return false; }

int QelDevice::RecordPlay(int, int64_t, int, int, const std::string&, PlaybackEventCallback,
                          uint64_t) {
  return -1;
}
void QelDevice::QuitRecordPlay(int64_t, bool, uint64_t) {}
int QelDevice::CloudReplay(int, int, const std::string&, const std::vector<std::string>&,
                           const std::string&, PlaybackEventCallback, uint64_t) {
  return -1;
}
void QelDevice::QuitCloudPlay(bool, uint64_t) {}
int QelDevice::PlayFileByPath(const std::string&, bool, int, PlaybackEventCallback, uint64_t) {
  return -1;
}
bool QelDevice::CacheRecordSource(int, int64_t, int, const std::string&, bool, const std::string&,
                                  CacheEventCallback) {
  return false;
}
int QelDevice::CancelCacheRecordSource(bool) { return 0; }

bool QelDevice::AddAudioFrameListener(const std::string&, int, AudioFrameListener) { return false; }
void QelDevice::RemoveAudioFrameListener(const std::string&) {}
bool QelDevice::SetExternalTalkSource(const std::string&, std::function<void()>) { return false; }
void QelDevice::ReleaseExternalTalkSource(const std::string&) {}
void QelDevice::FeedExternalTalkAudio(const std::string&, const int16_t*, int, int, int, int) {}

}  // namespace deck_player
