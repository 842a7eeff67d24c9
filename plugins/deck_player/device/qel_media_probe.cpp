/*
 * Opens a media file with FFmpeg, walks its streams once and sorts out which video streams can be
 * played and whether there is sound. The codec test is passed in as a filter, so callers choose
 * what counts as playable; the stream count uses the H.264, HEVC and MJPEG test defined here.
 * Nothing is kept between calls: each probe opens and closes its own format context.
 */
#include "qel_media_probe.h"

#include <obs.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace deck_player {

namespace {

constexpr int kAttachedPicture = 0x400;  // AV_DISPOSITION_ATTACHED_PIC
constexpr unsigned kSourceStreams = 16;

}  // namespace

bool ProbeMediaStreams(const std::string& path, std::vector<int32_t>* videoStreams, bool* hasAudio,
                       const std::function<bool(int)>& filter, int32_t* audioChannels) {
  // Outputs are reset before anything can fail, so a failed probe never leaves a caller's old
  // values in place.
  if (videoStreams) videoStreams->clear();
  if (hasAudio) *hasAudio = false;
  if (audioChannels) *audioChannels = 0;
  AVFormatContext* format = nullptr;
  // FFmpeg frees the context itself when opening fails; after a successful open, each way out has
  // to close it.
  if (path.empty() || avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return false;
  if (avformat_find_stream_info(format, nullptr) < 0) {
    avformat_close_input(&format);
    return false;
  }
  bool sawVideo = false;
  bool sawAudio = false;
  int32_t channels = 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    const AVCodecParameters* par = stream->codecpar;
    const char* codecName = avcodec_get_name(par->codec_id);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      // Set before the checks, so a sound file whose only video stream is cover art returns true
      // with an empty list.
      sawVideo = true;
      // The limit applies to the index within the container, where audio streams count too, and
      // that same index is what gets stored.
      if (i >= kSourceStreams) {
        blog(LOG_WARNING, "Skip standard media video stream out of source range, file=%s stream=%u codec=%s",
             path.c_str(), i, codecName);
        continue;
      }
      const bool playable = !(stream->disposition & kAttachedPicture) && par->width > 0 && par->height > 0 &&
                            (!filter || filter(int(par->codec_id)));
      if (!playable) {
        blog(LOG_WARNING,
             "Skip unsupported standard media video stream, file=%s stream=%u codec=%s size=%dx%d "
             "disposition=0x%x",
             path.c_str(), i, codecName, par->width, par->height, unsigned(stream->disposition));
        continue;
      }
      if (videoStreams) videoStreams->push_back(int32_t(i));
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (!sawAudio) channels = std::max(0, par->ch_layout.nb_channels);
      sawAudio = true;
    }
  }
  if (sawAudio && channels < 1) channels = 1;
  if (hasAudio) *hasAudio = sawAudio;
  if (audioChannels) *audioChannels = channels;
  avformat_close_input(&format);
  return sawVideo;
}

bool IsSupportedMediaCodec(int codecId) {
  return codecId == AV_CODEC_ID_H264 || codecId == AV_CODEC_ID_HEVC || codecId == AV_CODEC_ID_MJPEG;
}

int32_t ProbeMediaVideoStreamCount(const std::string& path) {
  std::vector<int32_t> streams;
  bool audio = false;
  if (!ProbeMediaStreams(path, &streams, &audio, IsSupportedMediaCodec)) return 0;
  // A file whose video streams were all skipped also gives 0, just like a failed probe.
  return int32_t(std::clamp<size_t>(streams.size(), 0, 8));
}

}  // namespace deck_player
