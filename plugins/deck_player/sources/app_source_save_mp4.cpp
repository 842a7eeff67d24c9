/*
 * Writes a recording's video channels and sound into one MP4, copying the coded picture or, when a
 * size is given, decoding, scaling and encoding it again. The recording is read twice: the first
 * pass finds codec and size per channel, since the streams must exist before the header, and the
 * second feeds each record to the video or sound path. Both paths end in the same interleaved
 * write. Picture time is built from frame rates and sound time from the count of AAC packets, so
 * missing sound is replaced by silence. Output goes to a ".part" file, renamed only after
 * everything succeeded.
 */
#include "app_source_save_mp4.h"

#include "app_aac_adts.h"
#include "app_source_file.h"
#include "app_source_log.h"
#include "app_video_decoder.h"
#include "app_voice_coder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}
#include <libyuv/scale.h>

#include <algorithm>
#include <array>
#include <exception>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

const char *const kUnit = "app_source_save_mp4";
#define MP4_LOG(...) SOURCE_FILE_LOG("MP4", kUnit, "app_source_save_mp4", __VA_ARGS__)

constexpr int kChannels = 4;
constexpr int kAudioRate = 16000;
constexpr size_t kAacFrameBytes = 2048;  // 1024 samples
constexpr int64_t kVideoClock = 90000;
constexpr size_t kMaxParameterSets = 1024;
// Silence for a gap in the sound is written a piece at a time, and a gap longer than this (a
// camera clock that jumped, not sound the camera lost) is cut to it.
constexpr int64_t kMaxGapMs = 5000;
// 64 AAC frames are 131072 bytes, about 4.1 seconds of 16 kHz mono, which bounds how far the PCM
// buffer grows in one step.
constexpr size_t kSilenceChunkBytes = 64 * kAacFrameBytes;

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct Size {
  int width;
  int height;
};

// Gives the size declared in the MP4 when the picture is copied; the coded stream itself is not
// consulted. An unknown code counts as 1920x1080.
Size resolutionSize(uint8_t code) {
  switch (code) {
    case 0:
      return {640, 360};
    case 1:
      return {320, 180};
    case 2:
      return {1280, 720};
    case 3:
      return {1280, 960};
    case 4:
      return {1920, 1080};
    case 5:
      return {2304, 1296};
    case 6:
      return {2560, 1440};
    case 7:
      return {2688, 1520};
    case 8:
      return {2592, 1456};
    case 9:
      return {2592, 1944};
    case 10:
      return {2560, 1920};
    case 11:
      return {3840, 2160};
    case 12:
      return {448, 256};
    case 13:
      return {2336, 1536};
    case 14:
      return {2880, 1620};
    case 100:
      return {320, 320};
    case 110:
      return {1536, 1536};
    default:
      return {1920, 1080};
  }
}

// The channel a video record belongs to, -1 for none of 0..3.
int recordChannel(const app_source_frame_head &h) {
  // Only the low two bits count here, so a channel field of 5 means channel 1.
  if (h.version == APP_SOURCE_VERSION_SENSOR) return h.channel & 3;
  if (h.version == APP_SOURCE_VERSION_CHANNEL0 + h.channel) return h.channel <= 3 ? h.channel : -1;
  // A version in this range that disagrees with the channel field ends here too, such as the base
  // version plus 1 with channel 2.
  if (h.version >= APP_SOURCE_VERSION_CHANNEL0 && h.version < APP_SOURCE_VERSION_CHANNEL0 + 8)
    return -1;  // a sub-stream channel above 3
  // Records of any other version belong to channel 0, whatever their channel field says.
  return 0;
}

// The start of each Annex B NAL unit in `data` (after its start code) and its end.
struct Nal {
  const uint8_t *data;
  size_t size;
};

// The units point into the caller's data, which must outlive them. Only the three-byte code is
// searched for; the extra zero of a four-byte code is trimmed as the tail of the unit before. The
// bytes 00 00 00 01 67 42 00 00 00 01 68 CE give the units 67 42 and 68 CE.
std::vector<Nal> annexBUnits(const uint8_t *data, size_t size) {
  std::vector<Nal> units;
  size_t i = 0, start = SIZE_MAX;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        units.push_back({data + start, end - start});
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  // The last unit runs to the end of the data untrimmed, and a start code with nothing behind it
  // gives no unit.
  if (start != SIZE_MAX && start < size) units.push_back({data + start, size - start});
  return units;
}

// The first SPS and the first PPS, each behind a 4-byte start code; empty when either is missing
// or together they exceed the limit.
std::vector<uint8_t> h264ParameterSets(const uint8_t *data, size_t size) {
  const Nal *sps = nullptr, *pps = nullptr;
  std::vector<Nal> units = annexBUnits(data, size);
  for (const Nal &unit : units) {
    // The low five bits of the first byte are the H.264 unit type: 0x67 gives 7, an SPS, and 0x68
    // gives 8, a PPS. An empty unit gets 0 and matches neither.
    int type = unit.size ? unit.data[0] & 0x1F : 0;
    if (type == 7 && !sps) sps = &unit;
    if (type == 8 && !pps) pps = &unit;
  }
  std::vector<uint8_t> out;
  // The 8 stands for the two start codes added below.
  if (!sps || !pps || sps->size + pps->size + 8 > kMaxParameterSets) return out;
  static const uint8_t code[4] = {0, 0, 0, 1};
  for (const Nal *unit : {sps, pps}) {
    out.insert(out.end(), code, code + 4);
    out.insert(out.end(), unit->data, unit->data + unit->size);
  }
  return out;
}

struct Track {
  bool present = false;
  bool h265 = false;
  Size size{1920, 1080};
  std::vector<uint8_t> extradata;
  AVStream *stream = nullptr;
  // Used twice: in the survey it means that the channel's first key frame has been judged, and in
  // the second pass that writing of the track has begun. The survey clears it in between.
  bool keySeen = false;
  uint32_t rate = 0;
  // Ticks of the 90 kHz clock from one frame to the next; it follows the frame rate of the
  // records.
  int64_t step = 0;
  int64_t lastPts = 0;
  // Re-encoding at another size.
  app_video_decoder *decoder = nullptr;
  AVCodecContext *encoder = nullptr;
  AVFrame *picture = nullptr;
  int64_t encoded = 0;
};

// One object serves one run(). Its methods return false to stop the export, while a record that
// cannot be used is skipped with true. The destructor releases whatever a failed step or an
// exception left behind.
class Export {
 public:
  Export(const char *source, const char *target, int channel, int width, int height)
      : sourcePath_(source),
        target_(target),
        part_(std::string(target) + ".part"),
        channel_(channel),
        width_(width),
        height_(height) {}
  ~Export();
  int run();

 private:
  bool open();
  bool survey();
  bool createStreams();
  bool writeHeader();
  // false ends the pass (a write failed).
  bool onRecord(app_source_frame &frame);
  bool onAudio(app_source_frame &frame);
  bool onVideo(app_source_frame &frame, int channel);
  bool reencode(Track &track, const app_source_frame &frame);
  bool writeVideo(Track &track, const uint8_t *data, size_t size, bool key);
  bool pushPcm(const uint8_t *pcm, size_t bytes);
  bool pushSilence(size_t bytes);
  bool encodeAudioChunk(const uint8_t *pcm);
  bool padAudioToVideo();
  bool write(AVPacket *packet, AVRational from);

  // app_source_save_mp4 rejects a size with only one side set, so both are zero or both are not.
  bool reencoding() const { return width_ != 0 || height_ != 0; }

  std::string sourcePath_;
  std::string target_;
  std::string part_;
  int channel_;
  int width_;
  int height_;
  app_source_file *parser_ = nullptr;
  AVFormatContext *output_ = nullptr;
  bool fileOpen_ = false;
  bool headerWritten_ = false;
  std::array<Track, kChannels> tracks_;
  // The lowest channel that has a track. Its first key frame opens the output, and it is the
  // reference for sound gaps and for the final length of the sound.
  int firstChannel_ = -1;
  AVStream *audioStream_ = nullptr;
  app_voice_coder *aac_ = nullptr;
  app_voice_coder *audioDecoder_ = nullptr;
  bool audioDecoderMade_ = false;
  // 16-bit mono PCM at 16 kHz waiting to fill an AAC frame; after a successful pushPcm fewer than
  // 2048 bytes remain.
  std::vector<uint8_t> pcmRing_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> coded_;
  int64_t audioPackets_ = 0;
  bool audioSeen_ = false;
  // For the silence of gaps: the previous audio record and the first first-channel video
  // record after it.
  bool havePrevAudio_ = false;
  uint32_t prevAudioFrameNo_ = 0;
  bool videoAfterAudio_ = false;
  uint32_t videoAfterAudioTimestamp_ = 0;
  std::unique_ptr<app_video_picture> info_ = std::make_unique<app_video_picture>();
  // Shared by the sound and video paths, so each must leave it empty after its write.
  AVPacket *packet_ = av_packet_alloc();
  bool partMade_ = false;
  bool renamed_ = false;
};

Export::~Export() {
  for (Track &track : tracks_) {
    app_video_decoder_destroy(track.decoder);
    avcodec_free_context(&track.encoder);
    av_frame_free(&track.picture);
  }
  app_voice_coder_destroy(aac_);
  app_voice_coder_destroy(audioDecoder_);
  if (output_) {
    // The file is closed first, because its handle is reached through the context freed next.
    if (fileOpen_) avio_closep(&output_->pb);
    avformat_free_context(output_);
  }
  app_source_file_destroy(parser_);
  av_packet_free(&packet_);
  // A pass that did not finish (a failure, or an exception on its way out) leaves no part.
  if (partMade_ && !renamed_) std::remove(part_.c_str());
}

bool Export::open() {
  FILE *input = std::fopen(sourcePath_.c_str(), "rb");
  if (!input) {
    MP4_LOG("Could not open '%s': %s", sourcePath_.c_str(), std::strerror(errno));
    return false;
  }
  parser_ = app_source_file_open_input(input);
  if (!parser_) {
    // The file is closed here only when no parser was made; after that it goes with the parser.
    std::fclose(input);
    return false;
  }
  // Every record counts, key frame or not.
  app_source_file_key_seen(parser_)[0] = true;
  // The format follows the target's own name, not the ".part" it is written under.
  if (avformat_alloc_output_context2(&output_, nullptr, nullptr, target_.c_str()) < 0 || !output_) {
    MP4_LOG("Failed to alloc mp4 avformat ctx !");
    return false;
  }
  return true;
}

bool Export::survey() {
  // 255 asks for all channels, any other value for that one alone.
  bool single = channel_ != 255;
  for (;;) {
    app_source_frame *frame = nullptr;
    if (app_source_file_load(parser_, nullptr, nullptr, &frame) < 0) break;
    if (!frame || app_source_frame_kind(frame) != APP_SOURCE_KIND_VIDEO) continue;
    int c = recordChannel(frame->head);
    if (c < 0 || (single && c != channel_)) continue;
    Track &track = tracks_[size_t(c)];
    if (track.present || track.keySeen) continue;
    // The first key frame of the channel decides: frames before it are never written, so a
    // recording that opens in the middle of a group still has its track.
    uint8_t kind = frame->head.type;
    if (kind == APP_SOURCE_TYPE_H264 || kind == APP_SOURCE_TYPE_H265) continue;
    // Set even when the type is neither of the key types below; such a channel gets no track, and
    // its later frames do not change that.
    track.keySeen = true;
    track.size = resolutionSize(frame->head.resolution);
    uint8_t type = frame->head.type;
    if (type == APP_SOURCE_TYPE_H264_KEY) {
      track.present = true;
      const app_source_frame_head &h = frame->head;
      // Parameter sets are kept only for copying, since those of the source would describe the
      // wrong picture once it is encoded at another size.
      if (h.version != 0 && h.version != APP_SOURCE_VERSION_SENSOR && h.len >= 5 && h.len <= APP_SOURCE_MAX_LEN &&
          !reencoding()) {
        int size = int(h.len);
        const uint8_t *video = app_frame_info_parse(&h, frame->data, &size, info_.get());
        if (video && size > 0) track.extradata = h264ParameterSets(video, size_t(size));
      }
    } else if (type == APP_SOURCE_TYPE_H265_KEY) {
      track.present = true;
      track.h265 = true;
    }
    // One channel needs only its first key frame, but with all channels the file is read to its
    // end, because a channel may start late.
    if (single) break;
  }
  for (Track &track : tracks_) track.keySeen = false;
  for (int c = 0; c < kChannels; ++c)
    if (tracks_[size_t(c)].present) {
      firstChannel_ = c;
      break;
    }
  if (firstChannel_ < 0) {
    MP4_LOG("Could not find v_stream");
    return false;
  }
  // The second pass starts again from the first byte. The flag set in open() is set once more
  // because the parser has been reset.
  app_source_file_reset(parser_);
  app_source_file_set_input_offset(parser_, 0);
  app_source_file_key_seen(parser_)[0] = true;
  return true;
}

bool Export::createStreams() {
  // Streams follow the order of the channels present and not their numbers: channels 1 and 3
  // become streams 0 and 1, and sound is stream 2.
  for (int c = 0; c < kChannels; ++c) {
    Track &track = tracks_[size_t(c)];
    if (!track.present) continue;
    track.stream = avformat_new_stream(output_, nullptr);
    if (!track.stream) {
      MP4_LOG("Could not allocate v_stream sub=%d", c);
      return false;
    }
    AVCodecParameters *par = track.stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = track.h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    if (track.h265) {
      // By default the muxer marks HEVC as hev1, which some players refuse.
      par->codec_tag = MKTAG('h', 'v', 'c', '1');
      par->profile = 1;
    }
    par->format = AV_PIX_FMT_YUVJ420P;
    par->width = reencoding() ? width_ : track.size.width;
    par->height = reencoding() ? height_ : track.size.height;
    if (!track.extradata.empty()) {
      // libavformat frees this buffer together with the stream, so it must come from its own
      // allocator, and the zeroed padding is required because its readers may run past the end.
      par->extradata = static_cast<uint8_t *>(av_mallocz(track.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!par->extradata) return false;
      std::memcpy(par->extradata, track.extradata.data(), track.extradata.size());
      par->extradata_size = int(track.extradata.size());
    }
  }
  // Made even for a recording without sound, since the survey looks at video only and streams
  // cannot be added after the header.
  audioStream_ = avformat_new_stream(output_, nullptr);
  if (!audioStream_) {
    MP4_LOG("Could not allocate a_stream");
    return false;
  }
  AVCodecParameters *par = audioStream_->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_AAC;
  par->format = AV_SAMPLE_FMT_S16P;
  par->sample_rate = kAudioRate;
  par->frame_size = 1024;
  av_channel_layout_default(&par->ch_layout, 1);
  return true;
}

bool Export::writeHeader() {
  if (!(output_->oformat->flags & AVFMT_NOFILE)) {
    int rc = avio_open(&output_->pb, part_.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
      MP4_LOG("Could not open '%s': %s", target_.c_str(), errorText(rc).c_str());
      return false;
    }
    // Two flags, because they end at different times: one says that the handle still has to be
    // closed, the other that a file on disk has to be removed unless it is renamed.
    fileOpen_ = partMade_ = true;
  }
  int rc = avformat_write_header(output_, nullptr);
  if (rc < 0) {
    MP4_LOG("Error occurred when opening output file: %s", errorText(rc).c_str());
    return false;
  }
  headerWritten_ = true;
  aac_ = app_voice_coder_create(APP_VOICE_AAC_ADTS_ENCODER, kAudioRate);
  if (!aac_) {
    MP4_LOG("app_voice_coder_create create error");
    return false;
  }
  coded_.resize(16384);
  return true;
}

bool Export::write(AVPacket *packet, AVRational from) {
  AVStream *stream = output_->streams[packet->stream_index];
  // The muxer may choose its own time base while writing the header, so the stream's value is read
  // for each packet.
  av_packet_rescale_ts(packet, from, stream->time_base);
  // This call takes over the packet's data and leaves the packet blank, so the unref in the
  // callers finds nothing more to free.
  int rc = av_interleaved_write_frame(output_, packet);
  if (rc < 0) {
    MP4_LOG("Could not write frame '%s': %s", target_.c_str(), errorText(rc).c_str());
    return false;
  }
  return true;
}

// The encoder may hand back no ADTS frame, one or several for a chunk, and each becomes a packet
// of its own.
bool Export::encodeAudioChunk(const uint8_t *pcm) {
  app_source_frame_head head = {};
  int n = app_voice_coder_process(aac_, &head, pcm, int(kAacFrameBytes), coded_.data(), int(coded_.size()));
  int at = 0;
  while (at < n) {
    int length = app_aac_adts_frame_length(coded_.data() + at, n - at);
    // A broken or incomplete frame ends the chunk without failing the export.
    if (length <= 0 || at + length > n) break;
    if (av_new_packet(packet_, length) < 0) return false;
    std::memcpy(packet_->data, coded_.data() + at, size_t(length));
    packet_->stream_index = audioStream_->index;
    // Time is the number of packets written times 1024 samples: packet 16 starts at sample 16384,
    // or 1.024 seconds. A gap in the recording therefore has to be filled with real silence to
    // keep later sound in place.
    packet_->pts = packet_->dts = 1024 * audioPackets_;
    packet_->duration = 1024;
    bool ok = write(packet_, AVRational{1, kAudioRate});
    av_packet_unref(packet_);
    if (!ok) return false;
    ++audioPackets_;
    at += length;
  }
  return true;
}

bool Export::pushPcm(const uint8_t *pcm, size_t bytes) {
  pcmRing_.insert(pcmRing_.end(), pcm, pcm + bytes);
  size_t used = 0;
  bool ok = true;
  // With 1500 bytes left over and 3000 new ones, two frames of 2048 are encoded and 404 bytes
  // stay. The used part is erased once after the loop, so the rest is moved only once.
  while (ok && pcmRing_.size() - used >= kAacFrameBytes) {
    ok = encodeAudioChunk(pcmRing_.data() + used);
    used += kAacFrameBytes;
  }
  pcmRing_.erase(pcmRing_.begin(), pcmRing_.begin() + long(used));
  return ok;
}

bool Export::pushSilence(size_t bytes) {
  static const std::vector<uint8_t> zeros(kSilenceChunkBytes, 0);
  while (bytes > 0) {
    // A gap of 5000 ms is 160000 bytes and goes out as 131072 and then 28928.
    size_t n = std::min(bytes, zeros.size());
    if (!pushPcm(zeros.data(), n)) return false;
    bytes -= n;
  }
  return true;
}

bool Export::onAudio(app_source_frame &frame) {
  const app_source_frame_head &h = frame.head;
  if (!audioDecoderMade_) {
    audioDecoderMade_ = true;
    // Tried once, with the type of the first sound record. If no decoder results, the data of
    // every sound record is taken as PCM.
    audioDecoder_ = app_voice_coder_create_for_codec(h.type, 1);
  }
  audioSeen_ = true;
  bool ok = true;
  // A gap shows as a jump in the record number. It can be measured only if a first-channel video
  // record has come since the previous sound.
  if (h.time_flag >= APP_SOURCE_TIME_FLAG_STORED && havePrevAudio_ && h.frame_no != prevAudioFrameNo_ + 1 &&
      videoAfterAudio_) {
    int64_t distance = int64_t(h.timestamp) - int64_t(videoAfterAudioTimestamp_);
    // With sound at 61000, the video record at 60000 and timestamp_ms 40, the gap is 960 ms, which
    // gives 48 pieces or 30720 bytes of silence. A negative result adds none.
    int64_t gapMs = distance - int64_t(h.timestamp_ms);
    if (gapMs > kMaxGapMs) {
      MP4_LOG("Audio gap of %lld ms before sound record %u cut to %lld ms", (long long)gapMs, h.frame_no,
              (long long)kMaxGapMs);
      gapMs = kMaxGapMs;
    }
    // 20 ms of silence at 16 kHz is 640 bytes.
    if (gapMs > 0) ok = pushSilence(size_t(gapMs / 20) * 640);
  }
  // Noted before decoding, so a record whose data is skipped below still counts as the previous
  // one for the next gap.
  havePrevAudio_ = true;
  prevAudioFrameNo_ = h.frame_no;
  videoAfterAudio_ = false;
  if (!ok) return false;

  const uint8_t *pcm = frame.data;
  size_t bytes = h.len;
  if (audioDecoder_) {
    int factor = app_voice_coder_pcm_factor(h.type);
    // Room for the decoded sound: length times factor where the factor is fixed, otherwise 16384
    // bytes for every 7 bytes of input, plus 8192 to spare. With factor 2, a record of 160 bytes
    // gets 8512.
    size_t bound =
        (factor > 0 && factor <= 15 ? size_t(h.len) * size_t(factor) : (size_t(h.len) / 7 + 1) * 1024 * 8 * 2) + 8192;
    if (bound > (64u << 20)) return true;  // not audio a camera sends
    if (scratch_.size() < bound) scratch_.resize(bound);
    int n = app_voice_coder_process(audioDecoder_, &frame.head, frame.data, int(h.len), scratch_.data(),
                                    int(scratch_.size()));
    pcm = scratch_.data();
    // A failed decode counts as no data, and the record is then skipped.
    bytes = n > 0 ? size_t(n) : 0;
  }
  // Drops half a sample at the end, so 321 bytes become 320.
  bytes &= ~size_t(1);
  if (bytes == 0) return true;
  if (app_source_frame_sample_rate(&frame) != 8000) return pushPcm(pcm, bytes);
  // 8 kHz to 16 kHz: each sample, then the half-way point to the next; the last sample twice,
  // so that n samples last exactly as long at the new rate.
  size_t n = bytes / 2;
  std::vector<int16_t> in(n), out(2 * n);
  std::memcpy(in.data(), pcm, bytes);
  for (size_t i = 0; i < n; ++i) {
    // Samples 100 and 300 become 100, 200, 300, 300. The arithmetic is in int because the
    // difference of two 16-bit samples can exceed 16 bits.
    int a = in[i];
    int b = i + 1 < n ? in[i + 1] : a;
    out[2 * i] = int16_t(a);
    out[2 * i + 1] = int16_t(a + ((b - a) >> 1));
  }
  return pushPcm(reinterpret_cast<const uint8_t *>(out.data()), out.size() * 2);
}

bool Export::writeVideo(Track &track, const uint8_t *data, size_t size, bool key) {
  if (av_new_packet(packet_, int(size)) < 0) return false;
  std::memcpy(packet_->data, data, size);
  packet_->stream_index = track.stream->index;
  // Advanced before use, so at 15 frames a second the first packet is stamped 6000. A change to 30
  // continues from the last stamp in steps of 3000. Frames missing from the recording leave no
  // hole in the picture.
  track.lastPts += track.step;
  // Equal stamps require frames in display order, which is why the encoder below is kept from
  // making B-frames.
  packet_->pts = packet_->dts = track.lastPts;
  packet_->duration = track.step;
  if (key) packet_->flags |= AV_PKT_FLAG_KEY;
  bool ok = write(packet_, AVRational{1, int(kVideoClock)});
  av_packet_unref(packet_);
  return ok;
}

bool Export::reencode(Track &track, const app_source_frame &frame) {
  if (!track.decoder) track.decoder = app_video_decoder_create();
  app_video_picture &picture = *info_;
  // The picture is reused for every frame, so it is cleared to keep the planes of an earlier one
  // from passing for a new result.
  picture = {};
  if (!track.decoder ||
      !app_video_decoder_decode(track.decoder, &frame.head, frame.data, int(frame.head.len), &picture) || !picture.y)
    return true;  // a frame that does not decode is skipped
  if (!track.encoder) {
    // The track keeps the codec of the recording, because its stream was already declared with it.
    const AVCodec *codec = avcodec_find_encoder_by_name(track.h265 ? "libx265" : "libx264");
    track.encoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!track.encoder) return true;
    AVCodecContext *ctx = track.encoder;
    ctx->width = width_;
    ctx->height = height_;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, int(track.rate)};
    ctx->framerate = AVRational{int(track.rate), 1};
    // A key frame at least every two seconds at the rate of the first decoded picture, for example
    // every 30 frames at 15 a second.
    ctx->gop_size = int(track.rate) * 2;
    ctx->max_b_frames = 0;
    // One packet per picture, at once: the packet takes the record's place in time.
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    if (track.h265) av_opt_set(ctx->priv_data, "x265-params", "log-level=error", 0);
    track.picture = av_frame_alloc();
    if (avcodec_open2(ctx, codec, nullptr) < 0 || !track.picture) {
      avcodec_free_context(&track.encoder);
      return true;
    }
    track.picture->format = AV_PIX_FMT_YUV420P;
    track.picture->width = width_;
    track.picture->height = height_;
    if (av_frame_get_buffer(track.picture, 0) < 0) {
      avcodec_free_context(&track.encoder);
      return true;
    }
  }
  // The encoder may still hold a reference to the last picture's buffer; this provides a separate
  // one instead of overwriting it.
  if (av_frame_make_writable(track.picture) < 0) return true;
  AVFrame *f = track.picture;
  // The picture is stretched to the requested size; its proportions are not kept.
  libyuv::I420Scale(picture.y, picture.y_stride, picture.u, picture.u_stride, picture.v, picture.v_stride,
                    picture.width, picture.height, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                    f->linesize[2], width_, height_, libyuv::kFilterBilinear);
  // The encoder only needs a rising count. The time in the file comes from writeVideo, so a later
  // change of rate needs no new encoder.
  f->pts = track.encoded++;
  if (avcodec_send_frame(track.encoder, f) < 0) return true;
  while (avcodec_receive_packet(track.encoder, packet_) == 0) {
    // writeVideo fills packet_ itself, so the coded data must first move to a packet of its own.
    AVPacket *coded = av_packet_clone(packet_);
    av_packet_unref(packet_);
    if (!coded) return false;
    bool ok = writeVideo(track, coded->data, size_t(coded->size), coded->flags & AV_PKT_FLAG_KEY);
    av_packet_free(&coded);
    if (!ok) return false;
  }
  return true;
}

bool Export::onVideo(app_source_frame &frame, int channel) {
  Track &track = tracks_[size_t(channel)];
  uint8_t type = frame.head.type;
  bool key = type == APP_SOURCE_TYPE_H264_KEY || type == APP_SOURCE_TYPE_H265_KEY;
  // A record without a rate counts as 15 frames a second, a step of 6000 ticks.
  uint32_t rate = frame.head.frame_rate ? frame.head.frame_rate : 15;
  if (rate != track.rate) {
    track.rate = rate;
    track.step = kVideoClock / rate;
  }
  // Only the first such record after a sound record becomes the reference for the gap; onAudio
  // clears the flag to ask for a new one.
  if (channel == firstChannel_ && !videoAfterAudio_) {
    videoAfterAudio_ = true;
    videoAfterAudioTimestamp_ = frame.head.timestamp;
  }
  if (reencoding()) return reencode(track, frame);
  int size = int(frame.head.len);
  const uint8_t *video = app_frame_info_parse(&frame.head, frame.data, &size, info_.get());
  if (!video || size < 1 || uint32_t(size) > APP_SOURCE_MAX_LEN) return true;
  return writeVideo(track, video, size_t(size), key);
}

bool Export::onRecord(app_source_frame &frame) {
  bool video = app_source_frame_kind(&frame) == APP_SOURCE_KIND_VIDEO;
  int channel = -1;
  if (video) {
    channel = recordChannel(frame.head);
    if (channel < 0 || (channel_ != 255 && channel != channel_) || !tracks_[size_t(channel)].present) return true;
    Track &track = tracks_[size_t(channel)];
    uint8_t type = frame.head.type;
    // Only the track's own codec goes into it.
    bool fits = track.h265 ? (type == APP_SOURCE_TYPE_H265_KEY || type == APP_SOURCE_TYPE_H265)
                           : (type == APP_SOURCE_TYPE_H264_KEY || type == APP_SOURCE_TYPE_H264);
    if (!fits) return true;
    if (!track.keySeen) {
      bool key = type == APP_SOURCE_TYPE_H264_KEY || type == APP_SOURCE_TYPE_H265_KEY;
      // A track starts at a key frame, and no channel starts before the first one. A key frame of
      // channel 1 that comes ahead of channel 0's is dropped, and channel 1 waits for its next.
      if (!key || (channel != firstChannel_ && !tracks_[size_t(firstChannel_)].keySeen)) return true;
      track.keySeen = true;
    }
  } else if (!tracks_[size_t(firstChannel_)].keySeen) {
    // Sound ahead of the first picture is dropped, since both clocks count from zero at that
    // point.
    return true;
  }
  // Done after the filters, so that dropped records take no part in it, and before onAudio and
  // onVideo compare timestamps.
  app_source_file_normalize_time(parser_, &frame);
  return video ? onVideo(frame, channel) : onAudio(frame);
}

bool Export::padAudioToVideo() {
  // The ring's remainder and the frame the encoder holds back come out padded with silence, until
  // the sound is as long as the first channel's picture (within one AAC frame).
  if (!audioSeen_) return true;
  const Track &first = tracks_[size_t(firstChannel_)];
  // The video lasts its frame count times its step (the first frame is stamped one step in).
  int64_t videoSamples = first.lastPts * kAudioRate / kVideoClock;
  std::vector<uint8_t> silence(kAacFrameBytes, 0);
  // Ten seconds of video are 160000 samples, so padding stops at 156 packets, less than one frame
  // short. Each turn fills the buffer up to a whole frame, 1644 bytes if 404 are waiting. Four
  // turns at most cover the leftovers, not a long stretch without sound.
  for (int guard = 0; guard < 4 && (audioPackets_ + 1) * 1024 <= videoSamples; ++guard) {
    size_t missing = kAacFrameBytes - pcmRing_.size() % kAacFrameBytes;
    if (!pushPcm(silence.data(), missing)) return false;
  }
  return true;
}

int Export::run() {
  if (!open() || !survey() || !createStreams()) return -1;
  if (!writeHeader()) {
    if (fileOpen_) {
      // The handle is closed before the file is removed, and the cleared flag keeps the destructor
      // from closing it again.
      avio_closep(&output_->pb);
      fileOpen_ = false;
      std::remove(part_.c_str());
    }
    return -1;
  }
  bool ok = true;
  for (;;) {
    app_source_frame *frame = nullptr;
    if (app_source_file_load(parser_, nullptr, nullptr, &frame) < 0) break;
    if (frame && !onRecord(*frame)) {
      ok = false;
      break;
    }
  }
  if (ok) ok = padAudioToVideo();
  // The pointers are set to null as the decoders go, so the destructor does not release them a
  // second time.
  for (Track &track : tracks_) app_video_decoder_destroy(std::exchange(track.decoder, nullptr));
  // Written even after a failed pass to let the muxer finish; ok stays false, so that file is
  // never renamed.
  int rc = av_write_trailer(output_);
  if (rc < 0) {
    MP4_LOG("Could not write frame '%s': %s", target_.c_str(), errorText(rc).c_str());
    ok = false;
  }
  if (fileOpen_) {
    // Closing flushes the last buffered bytes, so an error such as a full disk may show only here.
    if (avio_closep(&output_->pb) < 0) ok = false;
    fileOpen_ = false;
  }
  // The target's name appears only once the file is complete and closed. On failure the destructor
  // removes the part.
  if (!ok || std::rename(part_.c_str(), target_.c_str()) != 0) return -1;
  renamed_ = true;
  return 0;
}

}  // namespace

// Returns 0 on success and -1 otherwise. A channel of 255 exports all channels, and a width and
// height of 0 copy the picture without encoding it again.
int app_source_save_mp4(const char *source, const char *target, int channel, int width, int height) {
  if (!source || !*source || !target || !*target) return -1;
  // Sides must be even because the 4:2:0 colour planes are half the picture in each direction.
  if (width < 0 || height < 0 || width > 8192 || height > 8192 || (width != 0) != (height != 0) || width % 2 ||
      height % 2) {
    MP4_LOG("Bad export size %dx%d", width, height);
    return -1;
  }
  // Nothing thrown inside (out of memory above all) reaches the caller: the export failed.
  try {
    // The job lives inside the try block, so after an exception its files are closed and the part
    // is removed before a handler logs the failure.
    Export job(source, target, channel, width, height);
    return job.run();
  } catch (const std::exception &error) {
    MP4_LOG("Export of '%s' failed: %s", source, error.what());
  } catch (...) {
    MP4_LOG("Export of '%s' failed", source);
  }
  return -1;
}
