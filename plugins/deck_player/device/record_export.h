#pragma once
// Export of a cached recording to the path the user chose: a standard media file (the cloud's MP4
// caches) is copied, a recording file is converted into one MP4 with all of its streams.
#include <string>

namespace deck_player {

class QelDevice;

struct CachedRecordExport {
  std::string target;
  QelDevice* device = nullptr;  // its cache scope gets the failure events
  int scope = 0;
  int channel = 0;  // the request's value, given back with the events
};

// True when the target file was written. Failures send one event of the scope and leave no
// target behind.
bool ExportCachedRecord(const CachedRecordExport& record, const std::string& cachePath);

}  // namespace deck_player
