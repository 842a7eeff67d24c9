#pragma once
// Two-sensor recordings: a camera that sends both sensors in one picture (upper half sensor 0,
// lower half sensor 1) records "packed" files; players want two independent H.264 channels.
#include <cstdint>
#include <string>

namespace deck_player {

struct DualSensorFormat {
  bool marked = false;       // the file's "dual_sensor_zr_format" attribute says "split_v3"
  bool duplicate = false;    // channels 0 and 1 carry the same frames
  bool independent = false;  // two independent streams: nothing to convert
  int32_t channels = 1;
};

// Converts a packed recording into a split one; on failure `output` is deleted and `error` says
// why.
bool RepackDualSensorFrames(const std::string& input, const std::string& output, std::string& error);
bool HasDuplicateDualStreams(const std::string& path);
DualSensorFormat DetectDualSensorFormat(const std::string& path);
// Converts a cached recording in place when it needs it; true when nothing was needed or it
// worked.
bool UpgradeDualSensorCache(const std::string& path);
// Distinct video channels 0..3 among the first 512 records; 4 when the file cannot be read.
int32_t CountRecordingFileChannels(const std::string& path);

}  // namespace deck_player
