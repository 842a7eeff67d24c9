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

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

namespace {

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
  int block = w / 16, blockHeight = block / 2 > 8 ? block / 2 : 8;
  for (int b = 0; b < 16; ++b) {
    bool one = (number >> (15 - b)) & 1;
    for (int y = top; y < top + blockHeight && y < top + rows; ++y) {
      uint8_t *row = f->data[0] + y * f->linesize[0] + b * block;
      for (int x = 0; x < block; ++x) row[x] = one ? 235 : 16;
    }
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
  int side = (rows / 8) & ~1;
  if (side < 2) return;
  int x0 = ((index * 8) % (w > side ? w - side : 1)) & ~1;
  for (int y = top + rows - side; y < top + rows; ++y)
    std::fill_n(f->data[0] + y * f->linesize[0] + x0, side, uint8_t(126));
  for (int y = (top + rows - side) / 2; y < (top + rows) / 2; ++y) {
    std::fill_n(f->data[1] + y * f->linesize[1] + x0 / 2, side / 2, uint8_t(128));
    std::fill_n(f->data[2] + y * f->linesize[2] + x0 / 2, side / 2, uint8_t(128));
  }
}

// The natural street (two of them when stitched), the number blocks, then the tint.
struct NaturalStreets {
  std::unique_ptr<NaturalScene> upper, lower;
};

void paintNatural(AVFrame *f, uint32_t number, int index, const PictureStyle &style, const NaturalStreets &streets) {
  int half = style.stitched ? (f->height / 2) & ~1 : f->height;
  streets.upper->paint(f, 0, index);
  if (style.numbered) paintNumber(f, number, 0, half);
  if (style.stitched) {
    streets.lower->paint(f, half, index);
    if (style.numbered) paintNumber(f, number, half, f->height - half);
  }
  if (!style.coloured) return;
  applyTint(f, 0, half, tintOf(style.colour));
  if (style.stitched) applyTint(f, half, f->height - half, tintOf(style.lower));
}

void paint(AVFrame *f, uint32_t number, int index, const PictureStyle &style, const NaturalStreets &streets) {
  if (style.natural) {
    paintNatural(f, number, index, style, streets);
    return;
  }
  if (style.coloured) {
    int h = f->height;
    if (style.stitched) {
      int half = (h / 2) & ~1;
      paintColoured(f, 0, half, style.colour, index);
      paintColoured(f, half, h - half, style.lower, index);
      if (style.numbered) {
        paintNumber(f, number, 0, half);
        paintNumber(f, number, half, h - half);
      }
    } else {
      paintColoured(f, 0, h, style.colour, index);
      if (style.numbered) paintNumber(f, number, 0, h);
    }
    return;
  }
  int w = f->width, h = f->height;
  for (int y = 0; y < h; ++y) {
    uint8_t *row = f->data[0] + y * f->linesize[0];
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
  if (style.numbered) paintNumber(f, number, 0, h);
}

bool drain(AVCodecContext *ctx, AVPacket *packet, std::vector<AccessUnit> &out) {
  for (;;) {
    int rc = avcodec_receive_packet(ctx, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) return false;
    AccessUnit unit;
    unit.bytes.assign(reinterpret_cast<const char *>(packet->data), size_t(packet->size));
    unit.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    size_t statsSize = 0;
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
    default:
      return {640, 360};
  }
}

int64_t naturalBitrate(VideoSize size) {
  double pixels = double(size.width) * size.height / (1280.0 * 720.0);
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
  CodecContext c;
  c.ctx = avcodec_alloc_context3(encoder);
  AVCodecContext *ctx = c.ctx;
  ctx->width = size.width;
  ctx->height = size.height;
  ctx->time_base = AVRational{1, fps};
  ctx->framerate = AVRational{fps, 1};
  ctx->gop_size = 2 * fps;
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
  if (style.natural && codec != VideoCodec::Jpeg && fixedQp < 0) {
    ctx->bit_rate = naturalBitrate(size);
    ctx->rc_max_rate = ctx->bit_rate;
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
    ctx->global_quality = FF_QP2LAMBDA * (style.natural ? 8 : 5);
  }
  int rc = avcodec_open2(ctx, encoder, &options);
  av_dict_free(&options);
  if (rc < 0) {
    error = std::string("cannot open ") + name;
    return nullptr;
  }
  c.ctx = nullptr;
  return ctx;
}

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
  auto handOn = [&] {
    if (codec == VideoCodec::Jpeg)
      for (auto &unit : out) unit.key = true;
    if (!each) return;
    for (auto &unit : out) each(std::move(unit));
    out.clear();
  };
  for (int i = 0; i < count; ++i) {
    av_frame_make_writable(frame.frame);
    if (style.still)
      paint(frame.frame, 0, 0, style, streets);
    else
      paint(frame.frame, firstNumber + uint32_t(i), int(firstNumber) + i, style, streets);
    frame.frame->pts = i;
    frame.frame->pict_type = i % ctx->gop_size == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(ctx, frame.frame) < 0 || !drain(ctx, packet.packet, out)) {
      error = "encoding failed";
      out.clear();
      return out;
    }
    handOn();
  }
  avcodec_send_frame(ctx, nullptr);
  drain(ctx, packet.packet, out);
  handOn();
  return out;
}

const AccessUnit *VideoLoop::at(size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  grown_.wait(lock, [&] { return failed_ || done_ || index < units_.size(); });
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
  return !failed_ && !units_.empty();
}

const AccessUnit *VideoLoop::unit(size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  grown_.wait(lock, [&] { return failed_ || done_ || index < units_.size(); });
  return failed_ || index >= units_.size() ? nullptr : &units_[index];
}

VideoLoop &videoLoop(VideoCodec codec, VideoSize size, int fps, const PictureStyle &style) {
  // Never freed: a coding thread may still be at work while the process ends.
  static std::mutex &mutex = *new std::mutex;
  static auto &loops = *new std::map<std::tuple<int, int, int, int, std::string>, std::unique_ptr<VideoLoop>>;
  std::string look = style.coloured ? camera_sim::colourName(style.colour) : "";
  if (style.coloured && style.stitched) look += camera_sim::colourName(style.lower);
  if (style.still) look += " still";
  if (style.natural) look += style.stitched ? " natural stitched" : " natural";
  if (!style.numbered) look += " unnumbered";
  // A tinted natural H.264 loop is made from the untinted one, which is looked up first.
  bool retinted = style.natural && style.coloured && codec == VideoCodec::H264;
  VideoLoop *base = nullptr;
  if (retinted) {
    PictureStyle plain = style;
    plain.coloured = false;
    base = &videoLoop(codec, size, fps, plain);
  }
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<VideoLoop> &slot = loops[{int(codec), size.width, size.height, fps, look}];
  if (slot) return *slot;
  slot = std::make_unique<VideoLoop>();
  VideoLoop *loop = slot.get();
  auto add = [loop](AccessUnit &&unit) {
    std::lock_guard<std::mutex> lock(loop->mutex_);
    loop->units_.push_back(std::move(unit));
    loop->grown_.notify_all();
  };
  auto finish = [loop](const std::string &error) {
    std::lock_guard<std::mutex> lock(loop->mutex_);
    loop->failed_ = !error.empty();
    loop->done_ = true;
    loop->grown_.notify_all();
  };
  // Each look on a thread of its own: devices of other looks need not wait for this one.
  if (retinted) {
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
    return *slot;
  }
  std::thread([add, finish, codec, size, fps, style] {
    std::string error;
    encodeVideo(codec, size, fps, 4 * fps, 0, error, style, add);
    finish(error);
  }).detach();
  return *slot;
}

bool audioTypeSupported(int type) {
  return type == 7 || type == 12 || type == 14 || type == 15 || cameraAudioType(type);
}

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
    frame.frame->pts = n - samples;
    if (avcodec_send_frame(c.ctx, frame.frame) < 0) {
      error = "audio encoding failed";
      out.clear();
      return out;
    }
    while (avcodec_receive_packet(c.ctx, packet.packet) == 0) {
      out.emplace_back(reinterpret_cast<const char *>(packet.packet->data), size_t(packet.packet->size));
      av_packet_unref(packet.packet);
    }
  }
  return out;
}

const std::vector<std::string> &audioLoop(int type) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<std::vector<std::string>>> loops;
  std::lock_guard<std::mutex> lock(mutex);
  auto &slot = loops[type];
  if (!slot) {
    std::string error;
    slot = std::make_unique<std::vector<std::string>>(encodeAudio(type, 25, error));
  }
  return *slot;
}
