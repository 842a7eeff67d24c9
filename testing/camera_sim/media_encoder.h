#pragma once
// Real media for the simulated camera, made with FFmpeg's libraries: a moving test pattern or a
// natural street picture, each able to show the frame number as 16 black and white blocks along
// the top edge, coded as H.264 (libx264), H.265 (libx265) or JPEG, and a 1 kHz tone coded as G.711.
#include "camera_sim_colours.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AVCodecContext;

enum class VideoCodec { H264, H265, Jpeg };

struct AccessUnit {
  std::string bytes;  // one Annex B access unit (parameter sets on key frames) or one JPEG
  bool key = false;
  int qp = -1;  // the picture's quantiser, as the encoder reports it
};

struct VideoSize {
  int width = 640;
  int height = 360;
};

// Camera resolution codes of the sizes the camera streams; 255 for a size without a code.
uint8_t resolutionCode(VideoSize size);
// The substream of "livestream.cgi" (4, 2, 1, 100) to its size; 640x360 for anything else.
VideoSize substreamSize(int substream);

// How a picture looks besides its number. Not coloured: moving diagonal bands. Coloured: the
// device's colour with a grey square moving along the bottom; `stitched` paints the lower half in
// `lower` and repeats the number blocks at the top of that half (two sensors in one picture).
// Coloured pictures are tagged BT.709, so a decoder gives the colour back whatever the size.
struct PictureStyle {
  bool coloured = false;
  camera_sim::Rgb colour{128, 128, 128};
  bool stitched = false;
  camera_sim::Rgb lower{128, 128, 128};
  bool still = false;  // every picture the same (number 0, nothing moves): a camera over a still scene
  // The natural street picture coded as a camera codes it (bitrate below, a key frame every
  // 2 s); `coloured` then tints it with the colours instead of painting them flat.
  bool natural = false;
  // The frame number's blocks along the top edge, which tests and benchmarks read back.
  bool numbered = true;
  // What the camera was told about its picture: `flip` is its flip value (bit 0 mirrored left to
  // right, bit 1 upside down), `grey` the colourless picture of infrared night vision, and
  // `clockMinute` (minutes since the epoch, -1 none) the date and time it shows in the top left.
  int flip = 0;
  bool grey = false;
  int64_t clockMinute = -1;
};

// The natural picture's bitrate: 2 Mbit/s at 1280x720, 4 Mbit/s at 1920x1080, growing with the
// pixel count between and beyond.
int64_t naturalBitrate(VideoSize size);

// `count` pictures numbered from `firstNumber`, a key frame every 2 s (every picture for JPEG).
// Empty with `error` set when the encoder cannot be opened. With `each`, every unit goes to it as
// soon as it is coded, and the answer is empty.
std::vector<AccessUnit> encodeVideo(VideoCodec codec, VideoSize size, int fps, int count, uint32_t firstNumber,
                                    std::string &error, const PictureStyle &style = {},
                                    const std::function<void(AccessUnit &&)> &each = {});

// An open encoder of `codec` for pictures of `style` (a natural picture at its bitrate, or at the
// constant quantiser `fixedQp` when that is 0 or more); null with `error` set. The caller frees it
// (avcodec_free_context).
AVCodecContext *openVideoEncoder(VideoCodec codec, VideoSize size, int fps, const PictureStyle &style, int fixedQp,
                                 std::string &error);

// The loop that every link of this process streams for a codec, size, rate and style (4 s, made
// once and shared; thread-safe; a loop that shows the time is made again for each minute). A tinted natural H.264 loop is the untinted one with its key
// frames coded again tinted: the pictures after a key frame add their changes to it, so the tint
// carries through the whole group and only the key frames are coded per device. It is coded on a thread of its own, and its units can be read
// while the later ones are still being coded: a stream's first picture does not wait for the
// whole loop (a camera sends its first picture at once).
class VideoLoop {
 public:
  // The unit at `index`, counted round the loop; waits until it is coded. Null when the encoder
  // failed.
  const AccessUnit *at(size_t index);
  // The same without waiting: null while it is not coded yet (or the encoder failed).
  const AccessUnit *ready(size_t index);
  // Waits until the whole loop is coded; false when the encoder failed.
  bool whole();
  // The unit at `index` without going round; null past the end or when the encoder failed.
  const AccessUnit *unit(size_t index);

 private:
  friend std::shared_ptr<VideoLoop> sharedVideoLoop(VideoCodec, VideoSize, int, const PictureStyle &);
  std::mutex mutex_;
  std::condition_variable grown_;
  std::deque<AccessUnit> units_;  // references stay valid while it grows
  bool done_ = false;
  bool failed_ = false;
};
// A stream holds its loop while it plays it: the loops of past minutes are let go.
std::shared_ptr<VideoLoop> sharedVideoLoop(VideoCodec codec, VideoSize size, int fps, const PictureStyle &style = {});
// For looks that are kept for good (no clock).
VideoLoop &videoLoop(VideoCodec codec, VideoSize size, int fps, const PictureStyle &style = {});

// Frames of a 1 kHz tone for the audio type (7, 12 A-law; 14, 15 mu-law; 6 ADPCM; 9, 10, 13 AAC:
// camera_audio.h), `count` of them.
std::vector<std::string> encodeAudio(int audioType, int count, std::string &error);
// One second of it, made once and shared.
const std::vector<std::string> &audioLoop(int audioType);
bool audioTypeSupported(int audioType);
