#pragma once
// Stand-ins for the shared replay helpers, render session and replay sound path that the record
// replay brings; removed when it lands.
#include <cstdint>
#include <string>

#include "app_source.h"

namespace deck_player {

class QelDevice;

void WaitForCloudFirstFrames(app_source* source, int channels);

struct CloudAudio {
  void Step(QelDevice&, app_source*, const std::string&, int64_t, double, int64_t) {}
  void Reset() {}
};

}  // namespace deck_player
