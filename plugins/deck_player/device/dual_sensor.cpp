// Two-sensor recordings: the split of a packed file into two H.264 channels (upper half channel
// 0, lower half channel 1), the format test of a file and the in-place upgrade of a cache.
#include "dual_sensor.h"

#include <obs.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app_source_frame.h"
#include "cache_commit.h"
#include "file_attributes.h"

namespace deck_player {

namespace {

// Limits how many records, of any kind, the two scanning functions read from the start of a file;
// a channel that first appears later is not noticed.
constexpr int kScanRecords = 512;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct FileCloser {
  void operator()(FILE* file) const {
    if (file) std::fclose(file);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// One record of a file: 1 read, 0 clean end (no whole header), -1 cut short or too large.
int ReadRecord(FILE* file, app_source_frame_head& head, uint8_t time[8], std::vector<uint8_t>& payload,
               uint32_t maxLength) {
  // Fields come in the order head, optional time, payload. `time` is written only when the head
  // says a time is stored, so callers test time_flag before they use it.
  uint8_t bytes[APP_SOURCE_HEAD_SIZE];
  if (std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes) return 0;
  app_source_head_decode(bytes, &head);
  if (head.time_flag == APP_SOURCE_TIME_FLAG_STORED &&
      std::fread(time, 1, APP_SOURCE_TIME_SIZE, file) != APP_SOURCE_TIME_SIZE)
    return -1;
  // The length comes from the file, so it is checked before the resize; a damaged head cannot ask
  // for more than maxLength bytes.
  if (head.len > maxLength) return -1;
  payload.resize(head.len);
  if (head.len && std::fread(payload.data(), 1, head.len, file) != head.len) return -1;
  return 1;
}

// The channel marker of a video record: byte 20 = 0x83 + n and byte 26 = n; -1 when unmarked.
int MarkedChannel(const app_source_frame_head& head) {
  // Both fields must agree: channel 1 counts as marked only with version 0x84, and with 0x83 it
  // gives -1. WritePackets sets the same pair, so split files are recognised here.
  if (head.channel < 8 && head.version == APP_SOURCE_VERSION_CHANNEL0 + head.channel) return head.channel;
  return -1;
}

bool IsVideo(const app_source_frame_head& head) { return app_source_type_kind(head.type) == APP_SOURCE_KIND_VIDEO; }

AVCodecID CodecOfType(int type) {
  switch (type) {
    case 0:
    case 1:
      return AV_CODEC_ID_H264;
    case 3:
      return AV_CODEC_ID_MJPEG;
    case 16:
    case 17:
      return AV_CODEC_ID_HEVC;
    default:
      return AV_CODEC_ID_NONE;
  }
}

// The picture inside a payload: a camera extension (00 00 00 01, then 24 or 96) goes ahead of it.
bool PictureOf(const std::vector<uint8_t>& payload, size_t& offset) {
  // The extension has a 16-byte head with the kind at byte 4 and the entry count at byte 12; each
  // entry is 12 bytes plus the length stored at its byte 4. One entry of length 20 moves the
  // offset from 16 to 48. An H.264 start code can open with the same four bytes, so without kind
  // 24 or 96 the offset stays 0.
  offset = 0;
  if (payload.size() >= 16 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 1) {
    const uint32_t kind = app_source_read_u32(&payload[4]);
    if (kind == 24 || kind == 96) {
      const uint32_t entries = app_source_read_u32(&payload[12]);
      // Held in 64 bits, so that adding entry lengths of up to 4294967295 cannot wrap round and
      // slip past the size tests.
      uint64_t at = 16;
      for (uint32_t n = 0; n < entries; ++n) {
        if (at + 12 > payload.size()) return false;
        const uint32_t length = app_source_read_u32(&payload[at + 4]);
        at += 12 + uint64_t(length);
        if (at > payload.size()) return false;
      }
      offset = size_t(at);
    }
  }
  return offset < payload.size();
}

// A small FFmpeg decoder for the packed pictures.
struct Decoder {
  AVCodecID codec = AV_CODEC_ID_NONE;
  AVCodecContext* context = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ~Decoder() {
    avcodec_free_context(&context);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
  bool Open(AVCodecID id) {
    avcodec_free_context(&context);
    codec = id;
    const AVCodec* found = avcodec_find_decoder(id);
    if (!found) return false;
    context = avcodec_alloc_context3(found);
    if (!context) return false;
    // Frame threading would hold pictures back, while Repack pairs a picture with the head of the
    // record it has just sent.
    context->thread_count = 1;
    return avcodec_open2(context, found, nullptr) == 0;
  }
  // 1 with a picture in `frame`, 0 none yet, -1 on error.
  int Decode(const uint8_t* data, size_t size) {
    if (!context || !packet || !frame) return -1;
    av_packet_unref(packet);
    // The packet only borrows the caller's bytes: it has no buffer reference, so unref does not
    // free them, and they must stay valid during the call.
    packet->data = const_cast<uint8_t*>(data);
    packet->size = int(size);
    if (avcodec_send_packet(context, packet) < 0) return -1;
    av_frame_unref(frame);
    const int got = avcodec_receive_frame(context, frame);
    if (got == 0) return 1;
    return got == AVERROR(EAGAIN) ? 0 : -1;
  }
};

// The decoder's format as one the splitter handles, or none.
AVPixelFormat SplitFormat(int format) {
  // YUVJ420P has the same planes as YUV420P, so both share one case. Every format returned here
  // needs a case in EncodeHalf, which finds the lower half by plane layout.
  switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_YVYU422:
    case AV_PIX_FMT_YUYV422:
    case AV_PIX_FMT_UYVY422:
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_BGRA:
    case AV_PIX_FMT_BGR0:
    case AV_PIX_FMT_BGR24:
      return AVPixelFormat(format);
    default:
      return AV_PIX_FMT_NONE;
  }
}

// Encoder, scaler and buffers for one half of the picture. The destructor accepts members that are
// still null, so OpenSplitEncoder can return at any failed step without freeing anything itself.
struct SplitEncoder {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  AVPacket* packet = nullptr;
  int width = 0, height = 0;
  int64_t counter = 0;
  ~SplitEncoder() {
    avcodec_free_context(&context);
    av_frame_free(&frame);
    sws_freeContext(scaler);
    av_packet_free(&packet);
  }
};

bool OpenSplitEncoder(SplitEncoder& encoder, int width, int height, AVPixelFormat source, int fps) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!codec) return false;
  encoder.context = avcodec_alloc_context3(codec);
  if (!encoder.context) return false;
  const int rate = std::max(1, fps);
  AVCodecContext* c = encoder.context;
  c->width = width;
  c->height = height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, rate};
  c->framerate = AVRational{rate, 1};
  c->gop_size = std::max(1, 2 * fps);
  // Without B-frames and with the zerolatency tune below, packets come out in picture order
  // without lookahead, so WritePackets can give them the head and time of the record just decoded.
  c->max_b_frames = 0;
  c->thread_count = 1;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(c, codec, nullptr) < 0) return false;
  encoder.frame = av_frame_alloc();
  encoder.packet = av_packet_alloc();
  if (!encoder.frame || !encoder.packet) return false;
  encoder.frame->width = width;
  encoder.frame->height = height;
  encoder.frame->format = AV_PIX_FMT_YUV420P;
  if (av_frame_get_buffer(encoder.frame, 32) < 0) return false;
  encoder.scaler =
      sws_getContext(width, height, source, width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  encoder.width = width;
  encoder.height = height;
  return encoder.scaler != nullptr;
}

bool WriteBytes(FILE* file, const void* data, size_t size) {
  return size == 0 || std::fwrite(data, 1, size, file) == size;
}

// Writes every packet the encoder has ready as a record of half `half`. `source` is the header of
// the packed record (null while draining: zeros but the start code).
bool WritePackets(SplitEncoder& encoder, FILE* out, int half, int fps, const app_source_frame_head* source,
                  const uint8_t* time) {
  for (;;) {
    const int got = avcodec_receive_packet(encoder.context, encoder.packet);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
    if (got < 0) return false;
    app_source_frame_head head{};
    if (source) head = *source;
    head.start_code = APP_SOURCE_START_CODE;
    head.type = (encoder.packet->flags & AV_PKT_FLAG_KEY) ? 0 : 1;
    head.len = uint32_t(encoder.packet->size);
    head.version = uint8_t(APP_SOURCE_VERSION_CHANNEL0 + half);
    head.channel = uint8_t(half);
    head.frame_rate = uint16_t(fps);
    const bool withTime = source && source->time_flag == APP_SOURCE_TIME_FLAG_STORED;
    if (!source) head.time_flag = 0;
    uint8_t bytes[APP_SOURCE_HEAD_SIZE];
    app_source_head_encode(&head, bytes);
    const bool ok = WriteBytes(out, bytes, sizeof bytes) &&
                    (!withTime || WriteBytes(out, time, APP_SOURCE_TIME_SIZE)) &&
                    WriteBytes(out, encoder.packet->data, size_t(encoder.packet->size));
    av_packet_unref(encoder.packet);
    if (!ok) return false;
  }
}

bool EncodeHalf(SplitEncoder& encoder, const AVFrame* picture, AVPixelFormat format, int half, std::string& error) {
  // The encoder may still hold a reference to the buffer of the previous picture; this gives the
  // frame a buffer of its own before sws_scale writes to it.
  if (av_frame_make_writable(encoder.frame) < 0) {
    error = "HX51 half-frame sws_scale failed";
    return false;
  }
  const int rows = encoder.height;
  // Halves are picked by moving the plane pointers, not by copying. For a picture 2160 rows high,
  // half 1 skips 1080 luma rows and, in the 4:2:0 formats, 540 chroma rows.
  const int v = half == 0 ? 0 : rows;
  const uint8_t* planes[4] = {};
  int strides[4] = {};
  for (int p = 0; p < 4; ++p) {
    planes[p] = picture->data[p];
    strides[p] = picture->linesize[p];
  }
  switch (format) {
    case AV_PIX_FMT_YUV420P:
      planes[0] += ptrdiff_t(v) * strides[0];
      planes[1] += ptrdiff_t(v / 2) * strides[1];
      planes[2] += ptrdiff_t(v / 2) * strides[2];
      break;
    case AV_PIX_FMT_NV12:
      planes[0] += ptrdiff_t(v) * strides[0];
      planes[1] += ptrdiff_t(v / 2) * strides[1];
      break;
    case AV_PIX_FMT_YVYU422:
    case AV_PIX_FMT_YUYV422:
    case AV_PIX_FMT_UYVY422:
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_BGRA:
    case AV_PIX_FMT_BGR0:
    case AV_PIX_FMT_BGR24:
      planes[0] += ptrdiff_t(v) * strides[0];
      break;
    default:
      error = "unsupported HX51 source plane format";
      return false;
  }
  const int converted =
      sws_scale(encoder.scaler, planes, strides, 0, rows, encoder.frame->data, encoder.frame->linesize);
  if (converted != rows) {
    error = "HX51 half-frame sws_scale failed";
    return false;
  }
  encoder.frame->pts = encoder.counter++;
  return avcodec_send_frame(encoder.context, encoder.frame) >= 0;
}

// Walks the packed file once: non-video records are copied through, video records are decoded, cut
// in two and encoded again. A false return may leave `error` empty; RepackDualSensorFrames then
// puts in a general text.
bool Repack(FILE* in, FILE* out, std::string& error) {
  Decoder decoder;
  std::unique_ptr<SplitEncoder> halves[2];
  int width = 0, halfHeight = 0, fps = 15;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int packedChannel = -1;
  app_source_frame_head head{};
  uint8_t time[APP_SOURCE_TIME_SIZE] = {};
  std::vector<uint8_t> payload;
  for (;;) {
    const int got = ReadRecord(in, head, time, payload, APP_SOURCE_MAX_LEN);
    if (got == 0) break;
    if (got < 0) return false;
    const bool withTime = head.time_flag == APP_SOURCE_TIME_FLAG_STORED;
    if (!IsVideo(head)) {
      uint8_t bytes[APP_SOURCE_HEAD_SIZE];
      app_source_head_encode(&head, bytes);
      if (!WriteBytes(out, bytes, sizeof bytes) || (withTime && !WriteBytes(out, time, APP_SOURCE_TIME_SIZE)) ||
          !WriteBytes(out, payload.data(), payload.size()))
        return false;
      continue;
    }
    const int marked = MarkedChannel(head);
    if (marked >= 0) {
      // The first marked channel seen is the one converted, and records of other marked channels
      // are dropped. With packed pictures repeated on channels 0 and 1, this takes each picture
      // once. Unmarked video is not filtered.
      if (packedChannel < 0) packedChannel = marked;
      if (marked != packedChannel) continue;
    }
    const AVCodecID codec = CodecOfType(head.type);
    if (codec == AV_CODEC_ID_NONE) return false;
    if (codec != decoder.codec && !decoder.Open(codec)) return false;
    size_t offset = 0;
    if (!PictureOf(payload, offset)) {
      error = "invalid PPCS video extension";
      return false;
    }
    const int decoded = decoder.Decode(payload.data() + offset, payload.size() - offset);
    if (decoded < 0) {
      error = "decode packed HX51 frame failed";
      return false;
    }
    if (decoded == 0) continue;
    const AVFrame* picture = decoder.frame;
    if (picture->width <= 0 || picture->height < 2 || picture->height % 2) {
      error = "decode packed HX51 frame failed";
      return false;
    }
    const AVPixelFormat pictureFormat = SplitFormat(picture->format);
    if (pictureFormat == AV_PIX_FMT_NONE) {
      error = "unsupported decoded HX51 pixel format";
      return false;
    }
    // The size and format are known only from the first decoded picture, so both encoders open
    // here. A frame rate outside 1 to 60 is replaced by 15.
    if (!halves[0]) {
      fps = head.frame_rate >= 1 && head.frame_rate <= 60 ? head.frame_rate : 15;
      width = picture->width;
      halfHeight = picture->height / 2;
      format = pictureFormat;
      for (auto& half : halves) {
        half = std::make_unique<SplitEncoder>();
        if (!OpenSplitEncoder(*half, width, halfHeight, format, fps)) {
          error = "create HX51 split encoder failed";
          return false;
        }
      }
    } else if (picture->width != width || picture->height / 2 != halfHeight || pictureFormat != format) {
      error = "HX51 decoded frame format changed";
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (!EncodeHalf(*halves[i], picture, format, i, error)) return false;
      if (!WritePackets(*halves[i], out, i, fps, &head, time)) return false;
    }
  }
  // A null picture puts the encoder into draining mode, and what it still holds is written with a
  // blank head and no time. If no picture was decoded there are no encoders and the loop is
  // skipped.
  for (int i = 0; i < 2 && halves[0]; ++i) {
    avcodec_send_frame(halves[i]->context, nullptr);
    if (!WritePackets(*halves[i], out, i, fps, nullptr, nullptr)) return false;
  }
  return true;
}

uint64_t Fnv1a(const uint8_t* data, size_t size, uint64_t hash) {
  for (size_t n = 0; n < size; ++n) {
    hash ^= data[n];
    hash *= 0x100000001B3ull;
  }
  return hash;
}

}  // namespace

bool RepackDualSensorFrames(const std::string& input, const std::string& output, std::string& error) {
  error.clear();
  bool ok = false;
  {
    File in(std::fopen(input.c_str(), "rb"));
    // Opened only when the input is open, so a missing input neither creates nor empties the
    // output file.
    File out(in ? std::fopen(output.c_str(), "wb+") : nullptr);
    if (!in || !out) {
      error = "open decoded ZR repack file failed";
      if (out) {
        out.reset();
        std::remove(output.c_str());
      }
      return false;
    }
    ok = Repack(in.get(), out.get(), error);
    // Buffered bytes may fail to reach the disk only at this point, so both results count.
    // release() hands the file over so that File does not close it a second time.
    if (std::fflush(out.get()) != 0) ok = false;
    if (std::fclose(out.release()) != 0) ok = false;
  }
  if (!ok) {
    std::remove(output.c_str());
    if (error.empty()) error = "decoded ZR repack failed";
  }
  return ok;
}

// Looks for one pair of matching records, comparing the latest record of channel 0 with the latest
// of channel 1. Records 0:A, 1:A match at the second one; 0:A, 0:B, 1:A do not when B differs, as
// B has replaced A.
bool HasDuplicateDualStreams(const std::string& path) {
  if (!EndsWith(path, ".zr")) return false;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  bool seen[2] = {};
  uint32_t length[2] = {};
  uint64_t hash[2] = {};
  app_source_frame_head head{};
  uint8_t time[APP_SOURCE_TIME_SIZE];
  std::vector<uint8_t> payload;
  for (int n = 0; n < kScanRecords; ++n) {
    if (ReadRecord(file.get(), head, time, payload, 64u << 20) != 1) break;
    const int channel = IsVideo(head) ? MarkedChannel(head) : -1;
    if (channel != 0 && channel != 1) continue;
    // Only the first and last 64 bytes are hashed; the length is compared separately below. Up to
    // 64 bytes the two ranges are the same, so a payload of 40 bytes is hashed twice in full.
    const size_t edge = std::min<size_t>(payload.size(), 64);
    uint64_t h = Fnv1a(payload.data(), edge, 0x14650FB0739D0383ull);
    h = Fnv1a(payload.data() + payload.size() - edge, edge, h);
    seen[channel] = true;
    length[channel] = head.len;
    hash[channel] = h;
    if (seen[0] && seen[1] && length[0] == length[1] && hash[0] == hash[1]) return true;
  }
  return false;
}

int32_t CountRecordingFileChannels(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return 4;
  bool present[4] = {};
  app_source_frame_head head{};
  uint8_t time[APP_SOURCE_TIME_SIZE];
  std::vector<uint8_t> payload;
  for (int n = 0; n < kScanRecords; ++n) {
    if (ReadRecord(file.get(), head, time, payload, APP_SOURCE_MAX_LEN) != 1) break;
    if (!IsVideo(head)) continue;
    const int marked = MarkedChannel(head);
    // Unmarked video counts as channel 0, so a file with unmarked records and records marked 1 has
    // two channels.
    const int channel = marked < 0 ? 0 : marked;
    if (channel < 4) present[channel] = true;
  }
  const int32_t count = int32_t(std::count(std::begin(present), std::end(present), true));
  return std::max(1, count);
}

DualSensorFormat DetectDualSensorFormat(const std::string& path) {
  DualSensorFormat format;
  format.channels = CountRecordingFileChannels(path);
  std::string marker;
  format.marked = !path.empty() && FileAttributes::ReadAttributeStream(path, kDualSensorFormatAttribute, marker) == 0 &&
                  marker == kDualSensorFormat;
  format.duplicate = HasDuplicateDualStreams(path);
  // The attribute settles it alone. Otherwise a .zr file needs two or more channels that do not
  // repeat each other. A file that cannot be opened counts as 4 channels and, if named .zr, as
  // independent, so it is left unconverted.
  format.independent = format.marked || (EndsWith(path, ".zr") && format.channels >= 2 && !format.duplicate);
  return format;
}

bool UpgradeDualSensorCache(const std::string& path) {
  if (path.empty() || !CacheFileExists(path)) return true;
  const DualSensorFormat format = DetectDualSensorFormat(path);
  // Goes on only for repeated streams or a single channel. An ordinary one-channel recording fits
  // that too, as nothing here asks about the camera, so callers must pass only two-sensor
  // recordings.
  if (format.independent || !(format.duplicate || format.channels < 2)) return true;
  const std::string staging = path + ".dual_sensor.part";
  std::remove(staging.c_str());
  std::string error;
  if (!RepackDualSensorFrames(path, staging, error)) {
    std::remove(staging.c_str());
    blog(LOG_ERROR, "HX51 ZR cache upgrade failed, path=%s error=%s", path.c_str(), error.c_str());
    return false;
  }
  // Until here only the staging file has been written, so a failed conversion leaves the cache as
  // it was.
  if (!AtomicCacheCommit(staging, path)) {
    std::remove(staging.c_str());
    blog(LOG_ERROR, "HX51 ZR cache upgrade commit failed, path=%s", path.c_str());
    return false;
  }
  // Set after the commit, since a mark on the packed file would make it pass as independent. The
  // result is ignored: a .zr file with two differing channels is still recognised without the
  // mark.
  FileAttributes::WriteAttributeStream(path, kDualSensorFormatAttribute, kDualSensorFormat);
  blog(LOG_INFO, "HX51 ZR cache upgraded to explicit dual streams: %s", path.c_str());
  return true;
}

}  // namespace deck_player
