/*
 * Polls a cloud source until its first key frames are in, and gives the device's cloud render
 * methods empty bodies, so calling them has no effect.
 */
#include "replay_helpers_interim.h"

#include <algorithm>
#include <thread>

#include "qel_device.h"

namespace deck_player {

void WaitForCloudFirstFrames(app_source* source, int channels) {
  if (!source) return;
  const int n = std::clamp(channels, 1, 8);
  for (int tries = 0; tries < 60; ++tries) {
    app_source_status status{};
    if (!app_source_info(source, &status)) return;
    const bool k0 = status.key_frames[0] > 0;
    const bool ended = status.load_state == APP_SOURCE_INPUT_ENDED;
    if (ended && k0) return;
    // Above four tracks no count is made; the wait then ends with the input or after 60 tries,
    // about 1.2 s.
    if (n <= 4) {
      int have = 0;
      for (int c = 0; c < n; ++c) have += status.key_frames[c] > 0;
      if (have >= n) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void QelDevice::RenderCloudFrame(const app_source_frame*, int, bool) {}
void QelDevice::FlushCloudRenders() {}
void QelDevice::CleanupCloudRenders() {}

}  // namespace deck_player
