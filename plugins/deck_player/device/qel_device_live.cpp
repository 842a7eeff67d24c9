// Live play start and stop, the live worker and slot snapshots. Placeholders until live view is
// built: every operation answers failure and starts nothing.
#include "qel_device_state.h"

namespace deck_player {

int QelDevice::LivePlay(const std::vector<int32_t>&, PlaybackEventCallback, int64_t) { return -1; }
void QelDevice::QuitLivePlay(int, int) {}
void QelDevice::ReleaseLiveChannel(int) {}
bool QelDevice::SetDigitalZoom(int, int, int) { return false; }
void QelDevice::ApplyDualSensorStitchCrop(int, int) {}
void QelDevice::LiveWorker(bool, bool, app_source*, std::atomic<bool>&) {}
bool QelDevice::IsLiveRunning() const { return s_->liveRunning; }

uint8_t* QelDevice::AcquireSlotPixels(QelRender*, uint32_t*, uint32_t*) { return nullptr; }
void QelDevice::RenderSnapshotFrame(QelDevice*, int, int) {}
void QelDevice::ReregisterTexture(QelRender*, const PlaybackEventCallback&, int, int) {}
bool QelDevice::Snapshot(int, int, const std::string&, double) { return false; }
bool QelDevice::SnapshotOriginalSize(int, int, const std::string&, double) { return false; }
bool QelDevice::WriteJpegSnapshot(const uint8_t*, int, int, const std::string&, float, int) {
  return false;
}

}  // namespace deck_player
