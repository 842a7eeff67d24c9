/*
 * Paints numbered test pictures in memory, codes them through FFmpeg and keeps the results as
 * short loops that many streams can share. For each picture a scene is drawn into one reused YUV
 * 4:2:0 frame, changed by flip, grey, number, clock and tint in a fixed order, sent to the
 * encoder, and the packets are copied out as access units. A shared loop is filled by a detached
 * thread through callbacks, while readers wait on the loop's own mutex and condition variable, so
 * early units can be played before the last is coded. A separate process-wide mutex guards the
 * table of loops. Sound takes a simpler path: it is coded on the caller's thread and cached by
 * audio type.
 */
#include "media_encoder.h"

#include "camera_audio.h"
#include "key_retint.h"
#include "natural_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

namespace {

// Owns an encoder context, so that every early return frees it. Set `ctx` to null to hand the
// context on, as openVideoEncoder does. Don't copy one of these: both copies would free the same
// context.
struct CodecContext {
  AVCodecContext *ctx = nullptr;
  ~CodecContext() { avcodec_free_context(&ctx); }
};
struct Frame {
  AVFrame *frame = av_frame_alloc();
  ~Frame() { av_frame_free(&frame); }
};
struct Packet {
  AVPacket *packet = av_packet_alloc();
  ~Packet() { av_packet_free(&packet); }
};

// The number as 16 blocks from row `top` (most significant first; white = 1).
void paintNumber(AVFrame *f, uint32_t number, int top, int rows) {
  int w = f->width;
  // A block is a sixteenth of the width and half as high as wide, but at least 8 rows: at 1280
  // wide, 80x40. If the width is no multiple of 16, the columns left over at the right keep the
  // scene.
  int block = w / 16, blockHeight = block / 2 > 8 ? block / 2 : 8;
  for (int b = 0; b < 16; ++b) {
    // Only the low 16 bits are shown, so number 65536 reads as 0 again. Block 0 tests bit 15.
    bool one = (number >> (15 - b)) & 1;
    for (int y = top; y < top + blockHeight && y < top + rows; ++y) {
      uint8_t *row = f->data[0] + y * f->linesize[0] + b * block;
      for (int x = 0; x < block; ++x) row[x] = one ? 235 : 16;
    }
    // Chroma has half the rows and columns of luma. The value 128 is neutral, so the blocks stay
    // black and white over any scene.
    for (int y = top / 2; y < (top + blockHeight) / 2 && y < (top + rows) / 2; ++y) {
      std::fill_n(f->data[1] + y * f->linesize[1] + b * block / 2, block / 2, uint8_t(128));
      std::fill_n(f->data[2] + y * f->linesize[2] + b * block / 2, block / 2, uint8_t(128));
    }
  }
}

// A band of `rows` rows from `top` in one colour, with a grey square moving along its bottom.
void paintColoured(AVFrame *f, int top, int rows, camera_sim::Rgb colour, int index) {
  int w = f->width;
  Yuv c = toYuv709(colour);
  for (int y = top; y < top + rows; ++y) std::fill_n(f->data[0] + y * f->linesize[0], w, c.y);
  for (int y = top / 2; y < (top + rows) / 2; ++y) {
    std::fill_n(f->data[1] + y * f->linesize[1], w / 2, c.u);
    std::fill_n(f->data[2] + y * f->linesize[2], w / 2, c.v);
  }
  // Side and position are kept even so that the square covers whole chroma samples. A band of 360
  // rows gives 360 / 8 = 45, rounded down to 44; a band under 16 rows gets no square.
  int side = (rows / 8) & ~1;
  if (side < 2) return;
  // The square moves 8 pixels a picture and starts again at the left before it would pass the
  // right edge: at 640 wide with side 44, the position wraps at 596. The 1 avoids a remainder by
  // zero when the square is as wide as the picture.
  int x0 = ((index * 8) % (w > side ? w - side : 1)) & ~1;
  for (int y = top + rows - side; y < top + rows; ++y)
    std::fill_n(f->data[0] + y * f->linesize[0] + x0, side, uint8_t(126));
  for (int y = (top + rows - side) / 2; y < (top + rows) / 2; ++y) {
    std::fill_n(f->data[1] + y * f->linesize[1] + x0 / 2, side / 2, uint8_t(128));
    std::fill_n(f->data[2] + y * f->linesize[2] + x0 / 2, side / 2, uint8_t(128));
  }
}

// The natural street (two of them when stitched).
struct NaturalStreets {
  // Both are null unless the style is natural, and `lower` is set only when it is stitched too;
  // paint relies on encodeVideo having filled them to match.
  std::unique_ptr<NaturalScene> upper, lower;
};

// Rows [top, top + rows) mirrored (bit 0 of `flip`) and/or upside down (bit 1), as the camera's
// sensor readout does it: all planes, whole rows swapped or reversed in place.
void flipBand(AVFrame *f, int top, int rows, int flip) {
  if (!(flip & 3)) return;
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma planes use half of every measure, so `top` has to be even for a band to start on the
    // same picture line in all three planes.
    const int shift = plane ? 1 : 0, width = f->width >> shift, from = top >> shift, count = rows >> shift;
    const int stride = f->linesize[plane];
    uint8_t *base = f->data[plane] + from * stride;
    if (flip & 1)
      for (int y = 0; y < count; ++y) std::reverse(base + y * stride, base + y * stride + width);
    if (flip & 2)
      for (int y = 0; y < count / 2; ++y)
        std::swap_ranges(base + y * stride, base + y * stride + width, base + (count - 1 - y) * stride);
  }
}

// Under infrared the picture has no colour, and things are as bright as they reflect infrared:
// red paint and leaves brighter, the blue sky darker than the eye sees them (a car of the same
// brightness as the road would vanish). Then the chroma planes go flat.
void greyOut(AVFrame *f) {
  for (int y = 0; y < f->height; ++y) {
    uint8_t *luma = f->data[0] + y * f->linesize[0];
    const uint8_t *u = f->data[1] + y / 2 * f->linesize[1], *v = f->data[2] + y / 2 * f->linesize[2];
    for (int x = 0; x < f->width; ++x) {
      // Adds four fifths of the red difference and takes off four fifths of the blue one. With
      // luma 100, u 100 and v 178 the sum is 100 + (200 + 112) / 5 = 162. This needs the original
      // chroma, so the planes may only be flattened after the whole luma loop.
      const int ir = luma[x] + ((v[x / 2] - 128) * 4 - (u[x / 2] - 128) * 4) / 5;
      luma[x] = uint8_t(std::clamp(ir, 16, 235));
    }
  }
  for (int plane = 1; plane <= 2; ++plane)
    for (int y = 0; y < f->height / 2; ++y) std::fill_n(f->data[plane] + y * f->linesize[plane], f->width / 2, 128);
}

// 5x7 glyphs of the camera's time, a row a byte (bit 4 the leftmost column).
const uint8_t *glyph(char c) {
  static const uint8_t digits[10][7] = {
      {14, 17, 19, 21, 25, 17, 14}, {4, 12, 4, 4, 4, 4, 14},    {14, 17, 1, 2, 4, 8, 31},   {31, 2, 4, 2, 1, 17, 14},
      {2, 6, 10, 18, 31, 2, 2},     {31, 16, 30, 1, 1, 17, 14}, {6, 8, 16, 30, 17, 17, 14}, {31, 1, 2, 4, 8, 8, 8},
      {14, 17, 17, 14, 17, 17, 14}, {14, 17, 17, 15, 1, 2, 12}};
  static const uint8_t dash[7] = {0, 0, 0, 31, 0, 0, 0}, colon[7] = {0, 12, 12, 0, 12, 12, 0};
  static const uint8_t blank[7] = {};
  if (c >= '0' && c <= '9') return digits[c - '0'];
  return c == '-' ? dash : c == ':' ? colon : blank;
}

// The camera's time, "YYYY-MM-DD HH:MM" in local time, white with a dark edge in the top left
// (on the upper sensor's picture when stitched), as its on-screen display draws it.
void paintClock(AVFrame *f, int64_t minute, int rows) {
  const time_t at = time_t(minute * 60);
  tm local{};
  localtime_r(&at, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  // The text grows with the band: 720 rows give scale 4, so a character advances 24 pixels and the
  // 16 characters take 16 * 24 + 4 = 388, the extra 4 being the dark edge.
  const int scale = std::max(1, rows / 180), advance = 6 * scale, margin = 4 * scale;
  const int width = int(std::strlen(text)) * advance + scale, height = 8 * scale;
  // The dot painter has no bounds check of its own, so a picture too small for the whole text gets
  // no clock at all.
  if (margin + width + scale > f->width || margin + height + scale > rows) return;
  auto dot = [&](int x, int y, uint8_t luma) {
    for (int yy = y; yy < y + scale; ++yy) std::fill_n(f->data[0] + yy * f->linesize[0] + x, scale, luma);
  };
  for (int pass = 0; pass < 2; ++pass)  // the edge first, one dot down and right, then the text
    for (int i = 0; text[i]; ++i) {
      const uint8_t *g = glyph(text[i]);
      for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 5; ++c)
          if (g[r] >> (4 - c) & 1)
            dot(margin + i * advance + c * scale + (pass ? 0 : scale), margin + r * scale + (pass ? 0 : scale),
                pass ? 235 : 16);
    }
  // Takes the colour out of the rectangle behind the text, so that the white and the dark edge
  // come out neutral.
  for (int plane = 1; plane <= 2; ++plane)
    for (int y = margin / 2; y < (margin + height + scale) / 2; ++y)
      std::fill_n(f->data[plane] + y * f->linesize[plane] + margin / 2, (width + scale) / 2, 128);
}

// The scene, turned as the camera is told, its number blocks, its time, then its colour (none
// at night: a tint would colour the grey picture).
void paint(AVFrame *f, uint32_t number, int index, const PictureStyle &style, const NaturalStreets &streets) {
  // The split is rounded down to an even row so that it falls between chroma rows; the lower half
  // takes whatever is left. encodeVideo sizes the two street scenes by the same sum, and both must
  // change together.
  const int h = f->height, half = style.stitched ? (h / 2) & ~1 : h;
  if (style.natural) {
    streets.upper->paint(f, 0, index);
    if (style.stitched) streets.lower->paint(f, half, index);
  } else if (style.coloured) {
    paintColoured(f, 0, half, style.colour, index);
    if (style.stitched) paintColoured(f, half, h - half, style.lower, index);
  } else {
    int w = f->width;
    for (int y = 0; y < h; ++y) {
      uint8_t *row = f->data[0] + y * f->linesize[0];
      // Luma stays between 16 and 215, and the diagonal bands move 8 pixels to the left with each
      // picture.
      for (int x = 0; x < w; ++x) row[x] = uint8_t(16 + ((x + y + index * 8) % 256) * 200 / 256);
    }
    for (int y = 0; y < h / 2; ++y) {
      uint8_t *u = f->data[1] + y * f->linesize[1];
      uint8_t *v = f->data[2] + y * f->linesize[2];
      for (int x = 0; x < w / 2; ++x) {
        u[x] = uint8_t(128 + 60 * std::sin((x + index * 3) / 40.0));
        v[x] = uint8_t(128 + 60 * std::cos((y + index * 2) / 30.0));
      }
    }
  }
  flipBand(f, 0, half, style.flip);
  if (style.stitched) flipBand(f, half, h - half, style.flip);
  if (style.grey) greyOut(f);
  if (style.numbered) {
    paintNumber(f, number, 0, half);
    if (style.stitched) paintNumber(f, number, half, h - half);
  }
  if (style.clockMinute >= 0) paintClock(f, style.clockMinute, half);
  // Flat coloured pictures got their colour when they were painted, so only a natural scene is
  // tinted here.
  if (!style.natural || !style.coloured || style.grey) return;
  applyTint(f, 0, half, tintOf(style.colour));
  if (style.stitched) applyTint(f, half, h - half, tintOf(style.lower));
}

// Takes every packet the encoder has ready. EAGAIN (it wants another picture) and EOF (it is fully
// flushed) are both normal ends; any other negative code is a failure, though units already added
// stay in `out`.
bool drain(AVCodecContext *ctx, AVPacket *packet, std::vector<AccessUnit> &out) {
  for (;;) {
    int rc = avcodec_receive_packet(ctx, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) return false;
    AccessUnit unit;
    // The bytes are copied because the packet is reused for the next unit.
    unit.bytes.assign(reinterpret_cast<const char *>(packet->data), size_t(packet->size));
    unit.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    size_t statsSize = 0;
    // The first four bytes of the statistics hold the quality, little-endian and in FFmpeg's
    // lambda units of 118 per quantiser step: 3068 gives 26. Without statistics `qp` keeps its -1.
    if (const uint8_t *stats = av_packet_get_side_data(packet, AV_PKT_DATA_QUALITY_STATS, &statsSize);
        stats && statsSize >= 4)
      unit.qp =
          int(uint32_t(stats[0]) | uint32_t(stats[1]) << 8 | uint32_t(stats[2]) << 16 | uint32_t(stats[3]) << 24) /
          FF_QP2LAMBDA;
    out.push_back(std::move(unit));
    av_packet_unref(packet);
  }
}

}  // namespace

uint8_t resolutionCode(VideoSize s) {
  struct Known {
    int w, h;
    uint8_t code;
  } const known[] = {{640, 360, 0},    {320, 180, 1},    {1280, 720, 2},  {1280, 960, 3},   {1920, 1080, 4},
                     {2304, 1296, 5},  {2560, 1440, 6},  {2688, 1520, 7}, {2592, 1456, 8},  {2592, 1944, 9},
                     {2560, 1920, 10}, {3840, 2160, 11}, {448, 256, 12},  {2336, 1536, 13}, {2880, 1620, 14},
                     {320, 320, 100},  {1536, 1536, 110}};
  for (const Known &k : known)
    if (k.w == s.width && k.h == s.height) return k.code;
  return 255;
}

VideoSize substreamSize(int substream) {
  switch (substream) {
    case 2:
      return {1280, 720};
    case 1:
      return {1920, 1080};
    case 100:
      return {2560, 1440};
    // Substream 4 ends up here, along with every value that has no case of its own.
    default:
      return {640, 360};
  }
}

int64_t naturalBitrate(VideoSize size) {
  double pixels = double(size.width) * size.height / (1280.0 * 720.0);
  // The exponent is chosen so that 2.25 times the pixels, the step from 1280x720 to 1920x1080,
  // exactly doubles the rate. It is about 0.855, so the rate grows more slowly than the picture:
  // 640x360 has a quarter of the pixels and gets about 0.61 Mbit/s. The 0.5 rounds to the nearest
  // bit.
  return int64_t(2000000 * std::pow(pixels, std::log(2.0) / std::log(2.25)) + 0.5);
}

AVCodecContext *openVideoEncoder(VideoCodec codec, VideoSize size, int fps, const PictureStyle &style, int fixedQp,
                                 std::string &error) {
  av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics would fill the test logs
  const char *name = codec == VideoCodec::H264 ? "libx264" : codec == VideoCodec::H265 ? "libx265" : "mjpeg";
  const AVCodec *encoder = avcodec_find_encoder_by_name(name);
  if (!encoder) {
    error = std::string("no encoder ") + name;
    return nullptr;
  }
  // Holds the context until the encoder is open, so a failed open frees it.
  CodecContext c;
  c.ctx = avcodec_alloc_context3(encoder);
  AVCodecContext *ctx = c.ctx;
  ctx->width = size.width;
  ctx->height = size.height;
  ctx->time_base = AVRational{1, fps};
  ctx->framerate = AVRational{fps, 1};
  ctx->gop_size = 2 * fps;
  // Without B pictures the units come out in the order they are shown, so a loop can be sent just
  // as it is stored.
  ctx->max_b_frames = 0;
  ctx->pix_fmt = codec == VideoCodec::Jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  ctx->thread_count = 1;
  if (style.coloured || style.natural) {
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;
  }
  AVDictionary *options = nullptr;
  // The natural picture as a camera's encoder codes it (CABAC, deblocking, a steady rate); the
  // others as cheaply as possible.
  if (codec != VideoCodec::Jpeg) {
    av_dict_set(&options, "preset", style.natural && codec == VideoCodec::H264 ? "veryfast" : "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
  }
  // A fixed quantiser excludes rate control, so the bitrate is set only when none was asked for.
  if (style.natural && codec != VideoCodec::Jpeg && fixedQp < 0) {
    ctx->bit_rate = naturalBitrate(size);
    ctx->rc_max_rate = ctx->bit_rate;
    // A buffer of one second at the peak rate limits how large a key frame can get.
    ctx->rc_buffer_size = int(ctx->bit_rate);
  }
  // Key frames only at the 2 s boundaries; later H.265 key frames are IDR, not CRA. Natural
  // H.264 keeps its parameter sets whatever the rate control and predicts without weights, so a
  // key frame coded again at a constant quantiser fits the loop's other pictures.
  std::string params = codec == VideoCodec::H265 ? "open-gop=0:scenecut=0:log-level=error" : "scenecut=0";
  if (style.natural && codec == VideoCodec::H264) params += ":stitchable=1:weightp=0";
  if (fixedQp >= 0 && codec != VideoCodec::Jpeg) params += ":qp=" + std::to_string(fixedQp) + ":ipratio=1";
  if (codec != VideoCodec::Jpeg)
    av_dict_set(&options, codec == VideoCodec::H264 ? "x264-params" : "x265-params", params.c_str(), 0);
  if (codec == VideoCodec::Jpeg) {
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    // JPEG has no rate control here, only a fixed quality, where a higher number is coarser: 8 for
    // the natural picture and 5 for the patterns. `fixedQp` has no effect on it.
    ctx->global_quality = FF_QP2LAMBDA * (style.natural ? 8 : 5);
  }
  int rc = avcodec_open2(ctx, encoder, &options);
  // The dictionary is the caller's to free whether or not the open succeeded, so this comes before
  // the check.
  av_dict_free(&options);
  if (rc < 0) {
    error = std::string("cannot open ") + name;
    return nullptr;
  }
  // Lets go of the context so that the guard does not free what is being returned.
  c.ctx = nullptr;
  return ctx;
}

// Runs paint, send and drain once for each picture, all with the same frame and packet. If coding
// fails midway the answer is empty and `error` is set, but units already passed to `each` are not
// taken back.
std::vector<AccessUnit> encodeVideo(VideoCodec codec, VideoSize size, int fps, int count, uint32_t firstNumber,
                                    std::string &error, const PictureStyle &style,
                                    const std::function<void(AccessUnit &&)> &each) {
  std::vector<AccessUnit> out;
  CodecContext c;
  c.ctx = openVideoEncoder(codec, size, fps, style, -1, error);
  if (!c.ctx) return out;
  AVCodecContext *ctx = c.ctx;
  NaturalStreets streets;
  if (style.natural) {
    int half = style.stitched ? (size.height / 2) & ~1 : size.height;
    streets.upper = std::make_unique<NaturalScene>(size.width, half, 4 * fps);
    if (style.stitched) streets.lower = std::make_unique<NaturalScene>(size.width, size.height - half, 4 * fps, 1);
  }
  Frame frame;
  frame.frame->format = ctx->pix_fmt;
  frame.frame->width = size.width;
  frame.frame->height = size.height;
  if (av_frame_get_buffer(frame.frame, 0) < 0) {
    error = "no picture buffer";
    return out;
  }
  Packet packet;
  // Runs after every picture, so a reader of the loop gets each unit at once. JPEG units are all
  // marked as key, whatever the packet flag said, since each one decodes alone.
  auto handOn = [&] {
    if (codec == VideoCodec::Jpeg)
      for (auto &unit : out) unit.key = true;
    if (!each) return;
    for (auto &unit : out) each(std::move(unit));
    out.clear();
  };
  for (int i = 0; i < count; ++i) {
    // The encoder may still hold a reference to the last picture's buffer. This gives the frame a
    // buffer of its own in that case, so painting can't change a picture in use.
    av_frame_make_writable(frame.frame);
    if (style.still)
      paint(frame.frame, 0, 0, style, streets);
    else
      paint(frame.frame, firstNumber + uint32_t(i), int(firstNumber) + i, style, streets);
    frame.frame->pts = i;
    // Asks for a key picture at each group boundary, counted from the start of this call and not
    // from `firstNumber`: at 15 fps, pictures 0, 30, 60.
    frame.frame->pict_type = i % ctx->gop_size == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(ctx, frame.frame) < 0 || !drain(ctx, packet.packet, out)) {
      error = "encoding failed";
      out.clear();
      return out;
    }
    handOn();
  }
  // A null picture tells the encoder that the input has ended, so that it gives out whatever it
  // still holds.
  avcodec_send_frame(ctx, nullptr);
  drain(ctx, packet.packet, out);
  handOn();
  return out;
}

// While the loop grows, an index past its end can't be wrapped, as the final length isn't known,
// so the call waits for the end. With 120 units, index 130 waits until all are coded and then
// gives unit 10. The pointer is used after the lock is released, which works because units are
// only ever appended to the deque; the caller must keep the loop itself alive.
const AccessUnit *VideoLoop::at(size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  grown_.wait(lock, [&] { return failed_ || done_ || index < units_.size(); });
  // A failure hides even the units coded before it. The check for empty also guards the remainder
  // below against dividing by zero.
  if (failed_ || units_.empty()) return nullptr;
  return &units_[done_ ? index % units_.size() : index];
}

const AccessUnit *VideoLoop::ready(size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_ || units_.empty() || (!done_ && index >= units_.size())) return nullptr;
  return &units_[done_ ? index % units_.size() : index];
}

bool VideoLoop::whole() {
  std::unique_lock<std::mutex> lock(mutex_);
  grown_.wait(lock, [&] { return failed_ || done_; });
  // A loop that ended without a single unit counts as failed too.
  return !failed_ && !units_.empty();
}

// Null means either the end or a failure; a caller that has to tell them apart asks whole() next,
// as the retinting thread does.
const AccessUnit *VideoLoop::unit(size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  grown_.wait(lock, [&] { return failed_ || done_ || index < units_.size(); });
  return failed_ || index >= units_.size() ? nullptr : &units_[index];
}

// Builds a key from everything that changes the picture, and returns the loop stored under it or
// stores a new empty one and starts its thread. The caller therefore gets a loop that may still be
// growing, and a second caller with the same key shares it rather than coding it again.
std::shared_ptr<VideoLoop> sharedVideoLoop(VideoCodec codec, VideoSize size, int fps, const PictureStyle &asked) {
  // Never freed: a coding thread may still be at work while the process ends.
  static std::mutex &mutex = *new std::mutex;
  static auto &loops = *new std::map<std::tuple<int, int, int, int, std::string, int64_t>, std::shared_ptr<VideoLoop>>;
  PictureStyle style = asked;
  // A night picture has no colour: every device's is the same loop.
  if (style.natural && style.grey) style.coloured = false;
  // A field that changes the picture must find its way into this text or the rest of the key, or
  // two different looks would share one loop. Colours count only when they are used, so devices
  // that differ in an unused colour still share.
  std::string look = style.coloured ? camera_sim::colourName(style.colour) : "";
  if (style.coloured && style.stitched) look += camera_sim::colourName(style.lower);
  if (style.still) look += " still";
  if (style.natural) look += style.stitched ? " natural stitched" : " natural";
  if (!style.numbered) look += " unnumbered";
  if (style.flip & 3) look += " flip" + std::to_string(style.flip & 3);
  if (style.grey) look += " grey";
  // A tinted natural H.264 loop is made from the untinted one, which is looked up first.
  bool retinted = style.natural && style.coloured && codec == VideoCodec::H264;
  std::shared_ptr<VideoLoop> base;
  if (retinted) {
    PictureStyle plain = style;
    plain.coloured = false;
    // Has to come before the lock below: the inner call takes the same mutex, which is not
    // recursive, and would deadlock. It goes only one level deep, because the plain style is not
    // coloured.
    base = sharedVideoLoop(codec, size, fps, plain);
  }
  std::lock_guard<std::mutex> lock(mutex);
  const int64_t minute = style.clockMinute;
  std::shared_ptr<VideoLoop> &slot = loops[{int(codec), size.width, size.height, fps, look, minute}];
  if (slot) return slot;
  slot = std::make_shared<VideoLoop>();
  // A copy of its own for the callbacks and the return value, independent of the table entry.
  std::shared_ptr<VideoLoop> loop = slot;
  if (minute >= 0)  // the streams still showing an older minute hold their loop themselves
    for (auto it = loops.begin(); it != loops.end();)
      it = std::get<5>(it->first) >= 0 && std::get<5>(it->first) < minute - 1 ? loops.erase(it) : std::next(it);
  // Both callbacks hold the loop by shared pointer, so it outlives its coding thread even if the
  // table has dropped it meanwhile.
  auto add = [loop](AccessUnit &&unit) {
    std::lock_guard<std::mutex> lock(loop->mutex_);
    loop->units_.push_back(std::move(unit));
    loop->grown_.notify_all();
  };
  // Must run however the coding ends, as readers waiting for a unit that never comes are only
  // released by `done_` or `failed_`. Both are set under one lock, so no reader sees a failed loop
  // as complete.
  auto finish = [loop](const std::string &error) {
    std::lock_guard<std::mutex> lock(loop->mutex_);
    loop->failed_ = !error.empty();
    loop->done_ = true;
    loop->grown_.notify_all();
  };
  // Each look on a thread of its own: devices of other looks need not wait for this one.
  if (retinted) {
    // Follows the untinted loop unit by unit, waiting for each, so the tinted loop can be read
    // while its base is still being coded. Units other than key frames are copied unchanged.
    std::thread([base, add, finish, size, fps, style] {
      std::string error;
      for (size_t i = 0; error.empty(); ++i) {
        const AccessUnit *unit = base->unit(i);
        if (!unit) {
          if (!base->whole()) error = "the untinted loop failed";
          break;
        }
        AccessUnit copy;
        if (!unit->key)
          copy = *unit;
        else if (!retintKey(*unit, size, fps, style, copy, error))
          break;
        add(std::move(copy));
      }
      finish(error);
    }).detach();
    return loop;
  }
  std::thread([add, finish, codec, size, fps, style] {
    std::string error;
    // Four seconds are two groups of pictures, so going round from the last unit to the first
    // lands on a key frame: at 15 fps that is 60 pictures with key frames at 0 and 30.
    encodeVideo(codec, size, fps, 4 * fps, 0, error, style, add);
    finish(error);
  }).detach();
  return loop;
}

// The reference stays valid because the table keeps its own pointer to the loop, which holds only
// for styles without a clock; those with one can be dropped from the table.
VideoLoop &videoLoop(VideoCodec codec, VideoSize size, int fps, const PictureStyle &style) {
  return *sharedVideoLoop(codec, size, fps, style);
}

bool audioTypeSupported(int type) {
  return type == 7 || type == 12 || type == 14 || type == 15 || cameraAudioType(type);
}

// Types that cameraAudioType accepts are passed on whole. The rest are G.711, at one byte a
// sample: 7 and 14 at 8 kHz, 12 and 15 at 16 kHz.
std::vector<std::string> encodeAudio(int type, int count, std::string &error) {
  if (cameraAudioType(type)) return encodeCameraAudio(type, count, error, nullptr);
  std::vector<std::string> out;
  if (!audioTypeSupported(type)) {
    error = "unsupported audio type";
    return out;
  }
  int rate = (type == 12 || type == 15) ? 16000 : 8000;
  bool alaw = type == 7 || type == 12;
  const AVCodec *encoder = avcodec_find_encoder(alaw ? AV_CODEC_ID_PCM_ALAW : AV_CODEC_ID_PCM_MULAW);
  if (!encoder) {
    error = "no G.711 encoder";
    return out;
  }
  CodecContext c;
  c.ctx = avcodec_alloc_context3(encoder);
  c.ctx->sample_rate = rate;
  c.ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&c.ctx->ch_layout, 1);
  if (avcodec_open2(c.ctx, encoder, nullptr) < 0) {
    error = "cannot open the G.711 encoder";
    return out;
  }
  // At 8 kHz a frame has 320 samples, exactly 40 periods of the tone, so frames played in a loop
  // join without a click.
  int samples = rate / 25;  // 40 ms
  Frame frame;
  frame.frame->format = AV_SAMPLE_FMT_S16;
  frame.frame->sample_rate = rate;
  frame.frame->nb_samples = samples;
  av_channel_layout_default(&frame.frame->ch_layout, 1);
  if (av_frame_get_buffer(frame.frame, 0) < 0) {
    error = "no sample buffer";
    return out;
  }
  Packet packet;
  int64_t n = 0;
  for (int i = 0; i < count; ++i) {
    av_frame_make_writable(frame.frame);
    auto *pcm = reinterpret_cast<int16_t *>(frame.frame->data[0]);
    for (int s = 0; s < samples; ++s, ++n) pcm[s] = int16_t(12000 * std::sin(2 * M_PI * 1000.0 * double(n) / rate));
    // `n` has already moved past this frame, so taking off its length gives the time of its first
    // sample.
    frame.frame->pts = n - samples;
    if (avcodec_send_frame(c.ctx, frame.frame) < 0) {
      error = "audio encoding failed";
      out.clear();
      return out;
    }
    // PCM coding holds nothing back, so each frame's packet is ready here and no flush is needed
    // after the loop.
    while (avcodec_receive_packet(c.ctx, packet.packet) == 0) {
      out.emplace_back(reinterpret_cast<const char *>(packet.packet->data), size_t(packet.packet->size));
      av_packet_unref(packet.packet);
    }
  }
  return out;
}

// The lock is held during coding, so simultaneous first callers get one result and nothing is
// coded twice. The entry is never replaced, so the reference stays good. The error text is not
// passed on: an unsupported type gives an empty list, which is kept like any other.
const std::vector<std::string> &audioLoop(int type) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<std::vector<std::string>>> loops;
  std::lock_guard<std::mutex> lock(mutex);
  auto &slot = loops[type];
  if (!slot) {
    std::string error;
    // 25 frames of 40 ms make the second.
    slot = std::make_unique<std::vector<std::string>>(encodeAudio(type, 25, error));
  }
  return *slot;
}
