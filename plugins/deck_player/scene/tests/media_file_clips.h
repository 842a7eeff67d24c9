/*
 * Make encodes and muxes a whole file in one call. It adds the streams (cover, then videos, then
 * audio), writes the header, encodes pictures and sound in step, flushes the encoders and writes
 * the trailer. The error string steers it all: the first failure fills it, the later encoding and
 * writing steps are skipped, and the clean-up at the end still runs. Each encoder sits in a Coder,
 * and Drain moves its finished packets into the container.
 */
#pragma once
// Media files made at run time with FFmpeg's libraries, for the media-file source and play by
// path: any number of H.264 video streams, each a sequence of solid colours of equal length, an
// optional AAC tone (mono or stereo) and an optional cover picture (an attached MJPEG picture,
// which players must not count as video).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace media_files {

struct Colour {
  int r = 0, g = 0, b = 0;
};

// The length in seconds is frames / fps, so the defaults give 1 s. An empty colour list still
// makes a stream, which is black; an empty videos list makes none.
struct Spec {
  int width = 64, height = 48, fps = 10;
  int frames = 10;                                            // per video stream
  std::vector<std::vector<Colour>> videos = {{{255, 0, 0}}};  // per stream: its colour segments
  int audioChannels = 0;                                      // 0: no sound
  int audioRate = 48000;
  bool cover = false;  // a cover picture stream first
};

namespace detail {

inline std::string Text(int code) {
  char t[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, t, sizeof t);
  return t;
}

// Owns the encoder context only. The stream belongs to the format context and is freed with it, so
// the destructor must not touch it.
struct Coder {
  AVCodecContext* ctx = nullptr;
  AVStream* stream = nullptr;
  ~Coder() { avcodec_free_context(&ctx); }
};

// Writes out each packet the encoder has ready. EAGAIN (it wants more input) and EOF (it is fully
// flushed) are the normal ends and give 0; other codes are returned as failures. Timestamps are
// rescaled because the muxer may replace the stream's time base when the header is written.
inline int Drain(AVFormatContext* out, Coder& c) {
  AVPacket* p = av_packet_alloc();
  int r;
  while ((r = avcodec_receive_packet(c.ctx, p)) >= 0) {
    av_packet_rescale_ts(p, c.ctx->time_base, c.stream->time_base);
    p->stream_index = c.stream->index;
    if ((r = av_interleaved_write_frame(out, p)) < 0) break;
  }
  av_packet_free(&p);
  return r == AVERROR(EAGAIN) || r == AVERROR_EOF ? 0 : r;
}

// Converts the colour to limited-range BT.601 and fills three planes, the two chroma planes at
// half width and height. Red (255, 0, 0) gives y 81, u 90, v 240: for y, 16 + 65.481 + 0.5 is
// 81.981, cut to 81.
inline void Fill(AVFrame* f, Colour c) {
  const double R = c.r / 255.0, G = c.g / 255.0, B = c.b / 255.0;
  const auto y = uint8_t(16 + 65.481 * R + 128.553 * G + 24.966 * B + 0.5);
  const auto u = uint8_t(128 - 37.797 * R - 74.203 * G + 112.0 * B + 0.5);
  const auto v = uint8_t(128 + 112.0 * R - 93.786 * G - 18.214 * B + 0.5);
  for (int p = 0; p < 3; ++p) {
    const int h = p ? f->height / 2 : f->height, w = p ? f->width / 2 : f->width;
    for (int row = 0; row < h; ++row)
      for (int x = 0; x < w; ++x) f->data[p][row * f->linesize[p] + x] = p == 0 ? y : p == 1 ? u : v;
  }
}

// One JPEG picture (the cover), or empty.
inline std::vector<uint8_t> Jpeg(int width, int height) {
  std::vector<uint8_t> bytes;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!c) return bytes;
  c->width = width;
  c->height = height;
  c->time_base = AVRational{1, 1};
  c->pix_fmt = AV_PIX_FMT_YUVJ420P;
  AVFrame* f = av_frame_alloc();
  AVPacket* p = av_packet_alloc();
  if (avcodec_open2(c, codec, nullptr) >= 0) {
    f->format = c->pix_fmt;
    f->width = width;
    f->height = height;
    av_frame_get_buffer(f, 0);
    Fill(f, {0, 0, 255});
    f->pts = 0;
    // The null frame ends the input, so the encoder hands over its single packet without waiting
    // for more pictures.
    if (avcodec_send_frame(c, f) >= 0 && avcodec_send_frame(c, nullptr) >= 0 && avcodec_receive_packet(c, p) >= 0)
      bytes.assign(p->data, p->data + p->size);
  }
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return bytes;
}

}  // namespace detail

// "" when the file was written, else what failed.
inline std::string Make(const std::string& path, const Spec& s) {
  using namespace detail;
  // This level holds for the whole process, not just for this call.
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* out = nullptr;
  // The container format is guessed from the path's extension.
  if (avformat_alloc_output_context2(&out, nullptr, nullptr, path.c_str()) < 0) return "no container for " + path;
  std::string error;
  std::vector<uint8_t> cover;
  AVStream* coverStream = nullptr;
  if (s.cover) {
    cover = Jpeg(s.width, s.height);
    // Created before the others, so the cover takes stream index 0 and the first real video
    // becomes index 1.
    coverStream = avformat_new_stream(out, nullptr);
    if (cover.empty() || !coverStream)
      error = "cover picture";
    else {
      coverStream->disposition = AV_DISPOSITION_ATTACHED_PIC;
      coverStream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
      coverStream->codecpar->codec_id = AV_CODEC_ID_MJPEG;
      coverStream->codecpar->width = s.width;
      coverStream->codecpar->height = s.height;
      coverStream->time_base = AVRational{1, 90000};
    }
  }
  std::vector<std::unique_ptr<Coder>> videos;
  for (size_t k = 0; error.empty() && k < s.videos.size(); ++k) {
    auto c = std::make_unique<Coder>();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
      error = "no libx264";
      break;
    }
    c->ctx = avcodec_alloc_context3(codec);
    c->ctx->width = s.width;
    c->ctx->height = s.height;
    c->ctx->time_base = AVRational{1, s.fps};
    c->ctx->framerate = AVRational{s.fps, 1};
    c->ctx->gop_size = s.fps;
    // Without B-frames, packets leave the encoder in display order.
    c->ctx->max_b_frames = 0;
    c->ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    c->ctx->thread_count = 1;
    // Containers such as MP4 keep the codec headers in the file header, not in the packets. The
    // flag must be set before avcodec_open2, which produces them.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) c->ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* o = nullptr;
    av_dict_set(&o, "preset", "ultrafast", 0);
    av_dict_set(&o, "tune", "zerolatency", 0);
    const int r = avcodec_open2(c->ctx, codec, &o);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&o);
    if (r < 0) {
      error = "video encoder: " + Text(r);
      break;
    }
    c->stream = avformat_new_stream(out, nullptr);
    // Copied after opening, when the encoder's extradata exists.
    avcodec_parameters_from_context(c->stream->codecpar, c->ctx);
    c->stream->time_base = c->ctx->time_base;
    c->stream->avg_frame_rate = AVRational{s.fps, 1};
    videos.push_back(std::move(c));
  }
  Coder audio;
  if (error.empty() && s.audioChannels > 0) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    audio.ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!audio.ctx)
      error = "no AAC encoder";
    else {
      audio.ctx->sample_rate = s.audioRate;
      av_channel_layout_default(&audio.ctx->ch_layout, s.audioChannels);
      // Planar float: each channel has its own data plane, which is why the tone below is written
      // once per channel.
      audio.ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
      audio.ctx->time_base = AVRational{1, s.audioRate};
      audio.ctx->bit_rate = 64000;
      if (out->oformat->flags & AVFMT_GLOBALHEADER) audio.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      const int r = avcodec_open2(audio.ctx, codec, nullptr);
      if (r < 0)
        error = "audio encoder: " + Text(r);
      else {
        audio.stream = avformat_new_stream(out, nullptr);
        avcodec_parameters_from_context(audio.stream->codecpar, audio.ctx);
        audio.stream->time_base = audio.ctx->time_base;
      }
    }
  }
  int r = 0;
  if (error.empty() && (r = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) error = "open: " + Text(r);
  if (error.empty() && (r = avformat_write_header(out, nullptr)) < 0) error = "header: " + Text(r);
  if (error.empty() && coverStream) {
    AVPacket* p = av_packet_alloc();
    av_new_packet(p, int(cover.size()));
    std::copy(cover.begin(), cover.end(), p->data);
    p->stream_index = coverStream->index;
    p->flags |= AV_PKT_FLAG_KEY;
    if ((r = av_interleaved_write_frame(out, p)) < 0) error = "cover: " + Text(r);
    av_packet_free(&p);
  }
  AVFrame* frame = av_frame_alloc();
  int64_t samples = 0;
  for (int i = 0; error.empty() && i < s.frames; ++i) {
    for (size_t k = 0; error.empty() && k < videos.size(); ++k) {
      Coder& c = *videos[k];
      const auto& segments = s.videos[k];
      // The encoder may still hold the last picture's buffer, so each picture gets a new one
      // instead of overwriting it.
      av_frame_unref(frame);
      frame->format = c.ctx->pix_fmt;
      frame->width = s.width;
      frame->height = s.height;
      av_frame_get_buffer(frame, 0);
      // Splits the frames evenly among the colours. With 20 frames and 2 colours, frame 9 gives 18
      // / 20 = 0 and frame 10 gives 20 / 20 = 1. As i stays below s.frames, the index stays in
      // range.
      Fill(frame, segments.empty() ? Colour{} : segments[size_t(i) * segments.size() / size_t(s.frames)]);
      frame->pts = i;
      if ((r = avcodec_send_frame(c.ctx, frame)) < 0 || (r = Drain(out, c)) < 0) error = "video: " + Text(r);
    }
    // Sound is encoded up to the end of picture i, which keeps the streams close together in the
    // file. At 48000 Hz and 10 fps the first limit is 4800 samples; with 1024-sample frames, five
    // are sent, reaching 5120. The overshoot stays below one audio frame and is not made up for,
    // since samples carries on.
    const int64_t until = int64_t(s.audioRate) * (i + 1) / s.fps;
    while (error.empty() && audio.ctx && samples < until) {
      const int n = audio.ctx->frame_size > 0 ? audio.ctx->frame_size : 1024;
      av_frame_unref(frame);
      frame->format = audio.ctx->sample_fmt;
      frame->sample_rate = s.audioRate;
      av_channel_layout_copy(&frame->ch_layout, &audio.ctx->ch_layout);
      frame->nb_samples = n;
      av_frame_get_buffer(frame, 0);
      for (int x = 0; x < n; ++x) {
        // The phase comes from the running sample count, so the 440 Hz tone continues without a
        // jump between audio frames.
        const double v = 0.4 * std::sin(2 * M_PI * 440.0 * double(samples + x) / s.audioRate);
        for (int ch = 0; ch < s.audioChannels; ++ch) reinterpret_cast<float*>(frame->data[ch])[x] = float(v);
      }
      frame->pts = samples;
      samples += n;
      if ((r = avcodec_send_frame(audio.ctx, frame)) < 0 || (r = Drain(out, audio)) < 0) error = "audio: " + Text(r);
    }
  }
  av_frame_free(&frame);
  // A null frame starts draining, and Drain then collects what the encoder still holds. This must
  // come before the trailer, after which no packet can be written.
  for (auto& c : videos)
    if (error.empty() && avcodec_send_frame(c->ctx, nullptr) >= 0 && (r = Drain(out, *c)) < 0)
      error = "flush: " + Text(r);
  if (error.empty() && audio.ctx && avcodec_send_frame(audio.ctx, nullptr) >= 0 && (r = Drain(out, audio)) < 0)
    error = "flush: " + Text(r);
  if (error.empty() && (r = av_write_trailer(out)) < 0) error = "trailer: " + Text(r);
  // Also reached after a failure, where pb may still be null; avio_closep accepts that. It must
  // come before the context holding pb is freed.
  avio_closep(&out->pb);
  avformat_free_context(out);
  return error;
}

}  // namespace media_files
