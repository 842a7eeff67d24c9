/*
 * Keeps one FFmpeg decoder context, plus a packet and a frame reused by every Decode; Open must
 * succeed before Decode accepts data.
 */
#include "video_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace ppcs {

VideoDecoder::VideoDecoder() : packet_(av_packet_alloc()), frame_(av_frame_alloc()) {}

VideoDecoder::~VideoDecoder() {
  Close();
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

bool VideoDecoder::Open(int codecId) {
  // The same codec keeps its context and reference pictures; Flush drops those.
  if (ctx_ && codecId_ == codecId) return true;
  Close();
  const AVCodec* codec = avcodec_find_decoder(AVCodecID(codecId));
  if (!codec) return false;
  ctx_ = avcodec_alloc_context3(codec);
  if (!ctx_) return false;
  // Camera streams are decoded as they come: no frame reordering delay, one thread per tile so a
  // wall of 64 tiles does not start 64 x cores threads.
  ctx_->thread_count = 1;
  ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx_, codec, nullptr) < 0) {
    avcodec_free_context(&ctx_);
    return false;
  }
  codecId_ = codecId;
  return true;
}

int VideoDecoder::Decode(const uint8_t* data, size_t length, const std::function<void(const AVFrame*)>& onFrame) {
  if (!ctx_ || !data || length == 0) return -1;
  av_packet_unref(packet_);
  // The copy gives the data the zeroed padding FFmpeg's parsers may read past the end.
  if (av_new_packet(packet_, int(length)) < 0) return -1;
  memcpy(packet_->data, data, length);
  int rc = avcodec_send_packet(ctx_, packet_);
  av_packet_unref(packet_);
  if (rc < 0 && rc != AVERROR(EAGAIN)) return rc;
  // Ends at any negative result, so 0 is returned even when no picture came out.
  while (avcodec_receive_frame(ctx_, frame_) >= 0) {
    // The frame is unreferenced right after the call; a callback that keeps the picture needs its
    // own reference.
    onFrame(frame_);
    av_frame_unref(frame_);
  }
  return 0;
}

void VideoDecoder::Flush() {
  if (ctx_) avcodec_flush_buffers(ctx_);
}

void VideoDecoder::Close() {
  avcodec_free_context(&ctx_);
  codecId_ = 0;
}

}  // namespace ppcs
