/*
 * Synthesises a clip frame by frame, or passes an existing clip through a callback that may
 * replace its video payloads. make() opens the encoders first, because the stream parameters they
 * fill in must be in the container before its header is written. It then alternates one picture
 * with the sound that lasts to that picture's end, flushes both encoders and writes the trailer.
 * remux() encodes nothing and moves packets across under copied stream parameters. Both return an
 * error text, and once one is set the remaining encoding and writing steps are skipped.
 */
#pragma once
// Standard media clips made at run time with FFmpeg's libraries, for the FFmpeg source tests: a
// moving picture and a tone, encoded and muxed into the container the file name asks for; and a
// copy of a clip with its video packets rewritten (camera headers embedded, packets merged).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace clips {

// The defaults give two seconds of silent video, 30 frames at 15 per second. frames and fps set
// the length even when video is none, since sound is produced picture by picture. Keep width and
// height even: the chroma planes are filled at half of each, rounded down.
struct Spec {
  AVCodecID video = AV_CODEC_ID_H264;
  int width = 64, height = 48, fps = 15, frames = 30;
  AVCodecID audio = AV_CODEC_ID_NONE;  // none: no audio track
  int rate = 16000, channels = 1;
  bool faststart = false;  // MP4: the index before the media (read front to back over HTTP)
};

namespace detail {

// Owns the codec context only; the stream belongs to the output format context and is freed with
// it.
struct Encoder {
  AVCodecContext *ctx = nullptr;
  AVStream *stream = nullptr;
  ~Encoder() { avcodec_free_context(&ctx); }
};

inline std::string text(int code) {
  char t[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, t, sizeof t);
  return t;
}

// Writes every packet the encoder has ready. Wanting more input and having reached the end are
// both the normal way out, so they count as 0. The write takes over the packet's reference and
// leaves it blank, which lets one packet serve the whole loop.
inline int drain(AVFormatContext *out, Encoder &e) {
  AVPacket *p = av_packet_alloc();
  int r;
  while ((r = avcodec_receive_packet(e.ctx, p)) >= 0) {
    // The muxer may replace the stream's time base when it writes the header. If 1/15 became
    // 1/15360, timestamp 1 turns into 1024.
    av_packet_rescale_ts(p, e.ctx->time_base, e.stream->time_base);
    p->stream_index = e.stream->index;
    r = av_interleaved_write_frame(out, p);
    if (r < 0) break;
  }
  av_packet_free(&p);
  return r == AVERROR(EAGAIN) || r == AVERROR_EOF ? 0 : r;
}

inline std::string openVideo(AVFormatContext *out, const Spec &s, Encoder &e) {
  const char *name = s.video == AV_CODEC_ID_H264 ? "libx264" : s.video == AV_CODEC_ID_HEVC ? "libx265" : "mjpeg";
  const AVCodec *codec = avcodec_find_encoder_by_name(name);
  if (!codec) return std::string("no encoder ") + name;
  e.ctx = avcodec_alloc_context3(codec);
  e.ctx->width = s.width;
  e.ctx->height = s.height;
  // One tick is one picture, so make() can use the picture's index as its timestamp.
  e.ctx->time_base = AVRational{1, s.fps};
  e.ctx->framerate = AVRational{s.fps, 1};
  e.ctx->gop_size = s.fps;
  e.ctx->max_b_frames = 0;
  e.ctx->pix_fmt = s.video == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  // Containers such as MP4 keep the codec's parameter sets in their header, not in the packets.
  // The flag has to be set before the encoder is opened, which is when that data is produced.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) e.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary *o = nullptr;
  if (s.video != AV_CODEC_ID_MJPEG) {
    av_dict_set(&o, "preset", "ultrafast", 0);
    av_dict_set(&o, "tune", "zerolatency", 0);
  }
  if (s.video == AV_CODEC_ID_HEVC) av_dict_set(&o, "x265-params", "open-gop=0:log-level=error", 0);
  int r = avcodec_open2(e.ctx, codec, &o);
  av_dict_free(&o);
  if (r < 0) return "video encoder: " + text(r);
  e.stream = avformat_new_stream(out, nullptr);
  // Must follow the open, as only then does the context hold the parameter sets to copy.
  avcodec_parameters_from_context(e.stream->codecpar, e.ctx);
  e.stream->time_base = e.ctx->time_base;
  e.stream->avg_frame_rate = AVRational{s.fps, 1};
  return "";
}

inline std::string openAudio(AVFormatContext *out, const Spec &s, Encoder &e) {
  const AVCodec *codec = avcodec_find_encoder(s.audio);
  if (!codec) return "no audio encoder";
  e.ctx = avcodec_alloc_context3(codec);
  e.ctx->sample_rate = s.rate;
  av_channel_layout_default(&e.ctx->ch_layout, s.channels);
  // make() fills just these two layouts, planar float and interleaved 16-bit, so another format
  // here needs a matching branch there.
  e.ctx->sample_fmt = s.audio == AV_CODEC_ID_AAC ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
  e.ctx->time_base = AVRational{1, s.rate};
  if (s.audio == AV_CODEC_ID_AAC) e.ctx->bit_rate = 32000;
  if (out->oformat->flags & AVFMT_GLOBALHEADER) e.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int r = avcodec_open2(e.ctx, codec, nullptr);
  if (r < 0) return "audio encoder: " + text(r);
  e.stream = avformat_new_stream(out, nullptr);
  avcodec_parameters_from_context(e.stream->codecpar, e.ctx);
  e.stream->time_base = e.ctx->time_base;
  return "";
}

}  // namespace detail

// "" when the clip was written, else what failed.
inline std::string make(const std::string &path, const Spec &s) {
  // This level is global to the process and stays in force after the call.
  av_log_set_level(AV_LOG_ERROR);  // the encoders' chatter
  AVFormatContext *out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, nullptr, path.c_str()) < 0) return "no container for " + path;
  detail::Encoder video, audio;
  std::string error;
  if (s.video != AV_CODEC_ID_NONE) error = detail::openVideo(out, s, video);
  if (error.empty() && s.audio != AV_CODEC_ID_NONE) error = detail::openAudio(out, s, audio);
  int r = 0;
  if (error.empty() && (r = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) error = "open: " + detail::text(r);
  AVDictionary *options = nullptr;
  if (s.faststart) av_dict_set(&options, "movflags", "faststart", 0);
  if (error.empty() && (r = avformat_write_header(out, &options)) < 0) error = "header: " + detail::text(r);
  // What is left here are options the muxer did not recognise; they are dropped without an error.
  av_dict_free(&options);
  AVFrame *frame = av_frame_alloc();
  int64_t samples = 0;
  for (int i = 0; error.empty() && i < s.frames; ++i) {
    if (video.ctx) {
      // The encoder may still hold the last picture's buffer, so each picture gets a new one. The
      // unref also resets format and size, which are therefore set again.
      av_frame_unref(frame);
      frame->format = video.ctx->pix_fmt;
      frame->width = s.width;
      frame->height = s.height;
      av_frame_get_buffer(frame, 0);
      // Luma is a diagonal ramp that brightens by 8 levels a picture and wraps at 256, which makes
      // the motion; chroma stays at neutral 128.
      for (int p = 0; p < 3; ++p) {
        int h = p ? s.height / 2 : s.height, w = p ? s.width / 2 : s.width;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            frame->data[p][y * frame->linesize[p] + x] = uint8_t(p ? 128 : (x + y + i * 4) * 2);
      }
      frame->pts = i;
      if ((r = avcodec_send_frame(video.ctx, frame)) < 0 || (r = detail::drain(out, video)) < 0)
        error = "video: " + detail::text(r);
    }
    // Audio up to the end of this picture.
    int64_t until = int64_t(s.rate) * (i + 1) / s.fps;
    // The target is counted from the clip's start, so rounding never adds up. At 16000 Hz and 15
    // fps the first target is 1066, reached with four blocks of 320 (1280 samples); the second is
    // 2133 and needs three more.
    while (error.empty() && audio.ctx && samples < until) {
      // A frame size of 0 means the codec takes blocks of any length, as PCM does.
      int n = audio.ctx->frame_size > 0 ? audio.ctx->frame_size : 320;
      av_frame_unref(frame);
      frame->format = audio.ctx->sample_fmt;
      frame->sample_rate = s.rate;
      av_channel_layout_copy(&frame->ch_layout, &audio.ctx->ch_layout);
      frame->nb_samples = n;
      av_frame_get_buffer(frame, 0);
      for (int k = 0; k < n; ++k) {
        // The phase comes from the absolute sample number, so the tone runs on without a click
        // between blocks.
        double v = 0.4 * std::sin(2 * M_PI * 440.0 * double(samples + k) / s.rate);
        for (int c = 0; c < s.channels; ++c) {
          if (audio.ctx->sample_fmt == AV_SAMPLE_FMT_FLTP)
            reinterpret_cast<float *>(frame->data[c])[k] = float(v);
          else
            reinterpret_cast<int16_t *>(frame->data[0])[k * s.channels + c] = int16_t(v * 32767);
        }
      }
      frame->pts = samples;
      samples += n;
      if ((r = avcodec_send_frame(audio.ctx, frame)) < 0 || (r = detail::drain(out, audio)) < 0)
        error = "audio: " + detail::text(r);
    }
  }
  av_frame_free(&frame);
  for (detail::Encoder *e : {&video, &audio}) {
    if (error.empty() && e->ctx) {
      // A null frame tells the encoder that input has ended; drain() then collects the packets it
      // still held, which must be written before the trailer.
      avcodec_send_frame(e->ctx, nullptr);
      if ((r = detail::drain(out, *e)) < 0) error = "flush: " + detail::text(r);
    }
  }
  if (error.empty() && (r = av_write_trailer(out)) < 0) error = "trailer: " + detail::text(r);
  avio_closep(&out->pb);
  avformat_free_context(out);
  return error;
}

// A copy of `in` at `out` whose video packets (counted from 0) are replaced by edit(index, bytes);
// audio packets are copied unchanged. "" or what failed.
using Edit = std::function<std::vector<uint8_t>(int, const std::vector<uint8_t> &)>;
// Streams are created in source order, so a packet's stream index is valid on both sides. The
// edited bytes may differ in length from the original.
inline std::string remux(const std::string &in, const std::string &out, const Edit &edit) {
  AVFormatContext *src = nullptr, *dst = nullptr;
  if (avformat_open_input(&src, in.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(src, nullptr) < 0)
    return "cannot read " + in;
  avformat_alloc_output_context2(&dst, nullptr, nullptr, out.c_str());
  for (unsigned i = 0; i < src->nb_streams; ++i) {
    AVStream *st = avformat_new_stream(dst, nullptr);
    avcodec_parameters_copy(st->codecpar, src->streams[i]->codecpar);
    // The tag belongs to the source container; zero lets the new muxer choose its own.
    st->codecpar->codec_tag = 0;
    st->time_base = src->streams[i]->time_base;
    st->avg_frame_rate = src->streams[i]->avg_frame_rate;
  }
  std::string error;
  int r = avio_open(&dst->pb, out.c_str(), AVIO_FLAG_WRITE);
  if (r < 0 || (r = avformat_write_header(dst, nullptr)) < 0) error = "header: " + detail::text(r);
  AVPacket *p = av_packet_alloc();
  int videoIndex = 0;
  while (error.empty() && av_read_frame(src, p) >= 0) {
    AVStream *ist = src->streams[p->stream_index];
    if (ist->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      std::vector<uint8_t> bytes(p->data, p->data + p->size);
      std::vector<uint8_t> edited = edit(videoIndex++, bytes);
      AVPacket *q = av_packet_alloc();
      av_new_packet(q, int(edited.size()));
      std::copy(edited.begin(), edited.end(), q->data);
      // Carries over timestamps and the key flag, so an edit changes nothing but the payload.
      av_packet_copy_props(q, p);
      q->stream_index = p->stream_index;
      // The move overwrites its target without freeing it, so the old payload has to be released
      // first.
      av_packet_unref(p);
      av_packet_move_ref(p, q);
      av_packet_free(&q);
    }
    av_packet_rescale_ts(p, ist->time_base, dst->streams[p->stream_index]->time_base);
    if ((r = av_interleaved_write_frame(dst, p)) < 0) error = "write: " + detail::text(r);
    av_packet_unref(p);
  }
  av_packet_free(&p);
  if (error.empty() && (r = av_write_trailer(dst)) < 0) error = "trailer: " + detail::text(r);
  avio_closep(&dst->pb);
  avformat_free_context(dst);
  avformat_close_input(&src);
  return error;
}

}  // namespace clips
