#include "replay_helpers_interim.h"

#include <algorithm>
#include <thread>

#include "app_source_file.h"
#include "qel_device.h"

namespace deck_player {

int CountRecordingChannelsInterim(const std::string& path) {
  app_source_file* store = app_source_file_create(path.c_str());
  if (!store) return 4;
  bool seen[4] = {};
  int count = 0;
  for (int n = 0; n < 512 && count < 4; ++n) {
    uint64_t progress = 0, bytes = 0;
    app_source_frame* frame = nullptr;
    const int r = app_source_file_load(store, &progress, &bytes, &frame);
    if (r < 0) break;
    if (r == 0 || !frame || app_source_frame_kind(frame) != 0) continue;
    const int channel = app_source_frame_channel(frame);
    if (channel >= 0 && channel < 4 && !seen[channel]) {
      seen[channel] = true;
      ++count;
    }
  }
  app_source_file_destroy(store);
  return std::max(count, 1);
}

void WaitForCloudFirstFrames(app_source* source, int channels) {
  if (!source) return;
  const int n = std::clamp(channels, 1, 8);
  for (int tries = 0; tries < 60; ++tries) {
    app_source_status status{};
    if (!app_source_info(source, &status)) return;
    const bool k0 = status.key_frames[0] > 0;
    const bool ended = status.load_state == APP_SOURCE_INPUT_ENDED;
    if (ended && k0) return;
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
