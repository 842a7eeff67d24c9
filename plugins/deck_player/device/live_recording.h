#pragma once
// Live recording: the camera's frames, as they arrive, written into recording files
// <user folder>/RecordPlayVideos/<stem>/<YYYYMMDD>/<YYYYMMDDhhmmss>_000.mp4.zr. A file starts with
// a key frame of each of its channels and is closed at the first key frame past its longest
// duration (that key frame begins the next file, so nothing falls between the two), when a
// channel's picture size changes (the next file starts with the key frame of the new size), when
// recording is switched off, or when live view starts or ends.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

struct app_source_frame;

namespace deck_player {

inline constexpr int32_t kRecordingResetMaxSeconds = 1800;

struct LiveRecordingFile {
  LiveRecordingFile() = default;
  LiveRecordingFile(const LiveRecordingFile&) = delete;
  LiveRecordingFile& operator=(const LiveRecordingFile&) = delete;

  std::atomic<int32_t> request{0};  // above 0: recording wanted

  // Everything below under `mutex` (recursive: the writer closes the file while it holds it).
  std::recursive_mutex mutex;
  std::string path;              // the open file; empty when none
  uint64_t startedChannels = 0;  // channels whose first key frame is in the open file
  uint8_t resolutions[16] = {};  // each started channel's picture size code (of its first key frame)
  int64_t startTime = 0;         // wall-clock seconds at the file's creation; 0 when none
  int32_t maxDuration = 180;
  FILE* file = nullptr;
  uint64_t videoFrames = 0, keyFrames = 0, otherVideoFrames = 0, audioFrames = 0;
  bool multiSensor = false;  // the file holds a stitched two-sensor picture: split on close
  uint64_t wholeBytes = 0;   // end of the last record written whole
  // Wall clock in seconds; tests set their own.
  std::function<int64_t()> clock;
};

// Writes one frame of `channel` (0..15) into the state's file. `stem` names the device's folder;
// an empty stem, or no user folder, makes no file.
void RecordLiveFrame(LiveRecordingFile& state, const app_source_frame* frame, int channel, const std::string& stem);
// Closes the open file; reasons: "duration", "resolution", "manual_stop", "reset", "destroy".
void FinalizeLiveRecording(LiveRecordingFile& state, const char* reason);
// The local time stamp "YYYYMMDDhhmmss" of `seconds` followed by `suffix`.
std::string TimestampFileName(int64_t seconds, const std::string& suffix);
std::string TimestampFileName(const std::string& suffix);

}  // namespace deck_player
