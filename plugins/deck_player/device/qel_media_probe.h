#pragma once
// The stream probe of standard media files (MP4 and whatever else FFmpeg opens): which video
// streams can be shown, whether there is sound. Play by path, cloud replay, the recording cache
// and the front's "probeMediaStreams" task use it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace deck_player {

// True when the file has at least one video stream (even one that was skipped). `videoStreams`
// gets the indexes of the playable ones: below 16, not an attached picture, a size above 0 and a
// codec `filter` accepts (no filter: any). `audioChannels` (optional) gets the first audio
// stream's channel count (1 when the file has sound whose count is unknown, 0 without sound).
bool ProbeMediaStreams(const std::string& path, std::vector<int32_t>* videoStreams, bool* hasAudio,
                       const std::function<bool(int)>& filter, int32_t* audioChannels = nullptr);

// FFmpeg codec ids the station decodes: 27 H.264, 173 HEVC, 7 MJPEG.
bool IsSupportedMediaCodec(int codecId);

// The playable video streams of a media file with the codecs above, 0..8; 0 when the probe fails.
int32_t ProbeMediaVideoStreamCount(const std::string& path);

}  // namespace deck_player
