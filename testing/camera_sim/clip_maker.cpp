/*
 * Writes a media clip from command-line options: it checks them, codes all pictures and audio in
 * memory, then interleaves both by time as records of a header and its payload. With --annexb only
 * the picture bytes are written, without headers or audio. Times are computed from frame indexes
 * and a fixed start. The output goes to a ".part" file that is renamed at the end, so a failed run
 * leaves no partial clip under the requested name. The result is 0 on success, 1 when coding or
 * writing fails and 2 for bad options.
 */
#include "clip_maker.h"

#include "camera_audio.h"
#include "media_encoder.h"
#include "media_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage(const char *why) {
  std::fprintf(
      stderr,
      "camera_sim: %s\nusage: camera_sim --make-clip OUT --video-codec h264|h265|jpeg --size WxH --fps N "
      "--seconds S [--channels N | --channel-list A,B,..] [--sensor] [--audio-type T] [--time-flag ff|none|fd] "
      "[--annexb] [--picture flat|natural [--device-id ID] [--stamp]]\n",
      why);
  return 2;
}

// How header() stores a record's time: Camera writes the clock as seconds and milliseconds, None
// leaves the fields as recordHeader made them, and Stored writes the position in the clip and the
// duration, with the clock in 8 extra bytes.
enum class TimeForm { Camera, None, Stored };

// The camera's clock of the clip: a fixed start, so that the same options give the same file.
const int64_t kClipStartMs = 1700000000000;

// Patches the result of recordHeader at fixed byte offsets, so a change of that layout must be
// followed here and in putAudio.
std::string header(uint8_t type, uint32_t frameNo, uint32_t len, uint8_t version, uint8_t channel, uint8_t resolution,
                   uint16_t fps, TimeForm form, int64_t cameraMs, uint32_t presentationMs, uint16_t durationMs) {
  std::string h = recordHeader(type, frameNo, len, resolution, fps, true);
  h[20] = char(version);
  h[26] = char(channel);
  auto put16 = [&](size_t at, uint16_t v) {
    h[at] = char(v & 0xFF);
    h[at + 1] = char(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = char((v >> (8 * i)) & 0xFF);
  };
  if (form == TimeForm::Camera) {
    h[22] = char(0xFF);
    // For 1700000000040 ms this puts 1700000000 at offset 8 and 40 at offset 6, low byte first.
    put32(8, uint32_t(cameraMs / 1000));
    put16(6, uint16_t(cameraMs % 1000));
  } else if (form == TimeForm::Stored) {
    h[22] = char(0xFD);
    put32(8, presentationMs);
    put16(6, durationMs);
    // These bytes follow the header and are not counted in len, which covers the payload alone.
    for (int i = 0; i < 8; ++i) h.push_back(char((uint64_t(cameraMs) >> (8 * i)) & 0xFF));
  }
  return h;
}

}  // namespace

int makeClip(int argc, char **argv) {
  std::string out, codecName, sizeText, picture = "flat", deviceId;
  long fps = 0, seconds = 0, channels = 1;
  std::vector<int> channelList;  // the channel bytes of each picture's records; default 0..channels-1
  int audioType = 0;
  bool sensor = false, annexb = false, stamp = false;
  TimeForm form = TimeForm::Camera;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--sensor") {
      sensor = true;
      continue;
    }
    if (arg == "--annexb") {
      annexb = true;
      continue;
    }
    if (arg == "--stamp") {
      stamp = true;
      continue;
    }
    // The flags above take no value; whatever gets here consumes the next argument before its name
    // is looked at. An unknown option in last place is therefore reported as a missing value.
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--make-clip")
      out = value;
    else if (arg == "--video-codec")
      codecName = value;
    else if (arg == "--picture")
      picture = value;
    else if (arg == "--device-id")
      deviceId = value;
    else if (arg == "--size")
      sizeText = value;
    else if (arg == "--fps")
      fps = std::strtol(value.c_str(), nullptr, 10);
    else if (arg == "--seconds")
      seconds = std::strtol(value.c_str(), nullptr, 10);
    else if (arg == "--channels")
      channels = std::strtol(value.c_str(), nullptr, 10);
    else if (arg == "--channel-list") {
      // A recorder's child channels (0..255 each: unmapped ones too), with --sensor.
      const char *p = value.c_str();
      // end == p means no number was found, so "1,,2" is refused. "1,2," passes, because p lands
      // on the terminator after the last comma.
      while (*p) {
        char *end = nullptr;
        const long c = std::strtol(p, &end, 10);
        if (end == p || c < 0 || c > 255) return usage("the channel list is numbers 0..255 separated by commas");
        channelList.push_back(int(c));
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return usage("the channel list is numbers 0..255 separated by commas");
      }
      // The count follows the list, so the 1..8 check below applies to its length too.
      channels = long(channelList.size());
    } else if (arg == "--audio-type")
      audioType = int(std::strtol(value.c_str(), nullptr, 10));
    else if (arg == "--time-flag") {
      if (value == "ff")
        form = TimeForm::Camera;
      else if (value == "none")
        form = TimeForm::None;
      else if (value == "fd")
        form = TimeForm::Stored;
      else
        return usage("the time flag is ff, none or fd");
    } else
      return usage(("unknown option " + arg).c_str());
  }
  VideoCodec codec;
  if (codecName == "h264")
    codec = VideoCodec::H264;
  else if (codecName == "h265")
    codec = VideoCodec::H265;
  else if (codecName == "jpeg")
    codec = VideoCodec::Jpeg;
  else
    return usage("the video codec is h264, h265 or jpeg");
  VideoSize size;
  // The number of parsed fields is tested first, so width and height are looked at only when both
  // were read.
  if (std::sscanf(sizeText.c_str(), "%dx%d", &size.width, &size.height) != 2 || size.width < 16 || size.height < 16 ||
      size.width > 4096 || size.height > 4096 || size.width % 2 || size.height % 2)
    return usage("the size is WxH with even numbers from 16 to 4096");
  if (out.empty() || fps < 1 || fps > 60 || seconds < 1 || seconds > 3600 || channels < 1 || channels > 8)
    return usage("--make-clip OUT, --fps 1..60, --seconds 1..3600 and --channels 1..8 are required");
  if (channelList.empty())
    for (long c = 0; c < channels; ++c) channelList.push_back(int(c));
  if (audioType != 0 && !audioTypeSupported(audioType)) return usage("the audio type is 6, 7, 9, 10, 12, 13, 14 or 15");
  if (picture != "flat" && picture != "natural") return usage("the picture is flat or natural");
  if (!deviceId.empty() && picture != "natural")
    return usage("--device-id goes with --picture natural (the tint of that device)");

  std::string error;
  // At most 60 * 3600 = 216000, which fits an int.
  int frames = int(fps * seconds);
  std::vector<AccessUnit> video;
  if (picture == "natural") {
    // The loop a camera of this size and rate streams, over and over.
    MediaConfig config;
    config.natural = true;
    config.stamp = stamp;
    PictureStyle style = pictureStyle(config, deviceId);
    style.coloured = !deviceId.empty();
    VideoLoop &loop = videoLoop(codec, size, int(fps), style);
    // An error here leaves video empty, so the check below reports it for both kinds of picture.
    if (!loop.whole()) error = "the natural picture could not be coded";
    for (int i = 0; error.empty() && i < frames; ++i) video.push_back(*loop.at(size_t(i)));
  } else {
    video = encodeVideo(codec, size, int(fps), frames, 0, error);
  }
  if (video.empty()) {
    std::fprintf(stderr, "camera_sim: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> audio;
  std::vector<uint32_t> audioStates;  // ADPCM: the coder's state before each frame
  const int audioMs = audioFrameMs(audioType);
  // Rounded up so that the sound covers the whole clip: 1 second in frames of 64 ms would take
  // (1000 + 63) / 64 = 16 frames, or 1024 ms. The division also runs when no audio was asked for,
  // so audioFrameMs must not give 0 for type 0.
  int audioFrames = int((seconds * 1000 + audioMs - 1) / audioMs);
  if (cameraAudioType(audioType))
    audio = encodeCameraAudio(audioType, audioFrames, error, &audioStates);
  else if (audioType != 0)
    audio = encodeAudio(audioType, audioFrames, error);
  if (audioType != 0 && audio.empty()) {
    std::fprintf(stderr, "camera_sim: %s\n", error.c_str());
    return 1;
  }

  std::string part = out + ".part";
  std::FILE *file = std::fopen(part.c_str(), "wb");
  if (!file) {
    std::fprintf(stderr, "camera_sim: cannot write %s: %s\n", part.c_str(), std::strerror(errno));
    return 1;
  }
  bool ok = true;
  // After one failed write ok stays false and later calls write nothing, so a single test after
  // the loop is enough.
  auto put = [&](const std::string &bytes) {
    ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  };
  size_t nextAudio = 0;
  // nextAudio serves as index, frame number and clock: with frames of 40 ms, frame 3 is stamped
  // 120 ms. The caller must make sure that a frame is left.
  auto putAudio = [&] {
    uint32_t at = uint32_t(nextAudio * size_t(audioMs));
    std::string head = header(uint8_t(audioType), uint32_t(nextAudio), uint32_t(audio[nextAudio].size()), 0, 0, 0, 0,
                              form, kClipStartMs + at, at, uint16_t(audioMs));
    // audioStates is handed to encodeCameraAudio only. For the other types it stays empty, and
    // header bytes 28 to 31 keep what header() put there.
    if (nextAudio < audioStates.size())
      for (int b = 0; b < 4; ++b) head[28 + size_t(b)] = char((audioStates[nextAudio] >> (8 * b)) & 0xFF);
    put(head + audio[nextAudio]);
    ++nextAudio;
  };
  uint8_t resolution = resolutionCode(size);
  uint16_t step = uint16_t(1000 / fps);
  for (size_t i = 0; i < video.size(); ++i) {
    const AccessUnit &unit = video[i];
    if (annexb) {
      put(unit.bytes);
      continue;
    }
    // Taken from the index instead of adding up step, so rounding does not build up: at 30 fps,
    // picture 30 is at 1000 ms, while 30 steps of 33 ms would give 990.
    uint32_t videoMs = uint32_t(i * 1000 / size_t(fps));
    // Audio records in time order: every frame of 40 ms that starts before this picture (the
    // clip opens with its key frame).
    while (nextAudio < audio.size() && nextAudio * size_t(audioMs) < videoMs) putAudio();
    uint8_t type = codec == VideoCodec::H264   ? (unit.key ? 0 : 1)
                   : codec == VideoCodec::H265 ? (unit.key ? 16 : 17)
                                               : 3;
    // Each channel gets a record of the same picture with the same frame number and time; just the
    // version and channel bytes can differ.
    for (long c = 0; c < channels; ++c) {
      // --sensor decides before the channel count does. Otherwise the version follows the position
      // in the list, not the channel byte: three channels get 0x83, 0x84 and 0x85, and a single
      // one gets 0.
      uint8_t version = sensor ? 0x90 : channels > 1 ? uint8_t(0x83 + c) : 0;
      const uint8_t channelByte = uint8_t(channelList[size_t(c)]);
      put(header(type, uint32_t(i), uint32_t(unit.bytes.size()), version, channelByte, resolution, uint16_t(fps), form,
                 kClipStartMs + videoMs, videoMs, step) +
          unit.bytes);
    }
  }
  while (!annexb && nextAudio < audio.size()) putAudio();
  // Closing flushes what is still buffered, so a full disk may show up only here. It has to come
  // before the rename, which would otherwise publish an incomplete file.
  if (std::fclose(file) != 0) ok = false;
  if (!ok || std::rename(part.c_str(), out.c_str()) != 0) {
    std::remove(part.c_str());
    std::fprintf(stderr, "camera_sim: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
