// The H.264 and H.265 decoders: one access unit in, one picture out, its planes copied into
// buffers the decoder owns.
#include "app_video_decoder.h"

#include <zr_log/zr_log.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <stdlib.h>
#include <string.h>

// Starts zeroed, so null and 0 mean "not made yet". The plane buffers are kept from picture to
// picture, and plane_size holds the allocated bytes of each.
struct app_h26x_decoder {
  AVCodecContext *ctx;
  AVFrame *frame;
  uint8_t *plane[3];
  int32_t plane_size[3];
};

namespace {

ZrLogModule *module() { return zr_log_get_module("deck_player", "legacy"); }

// A macro, so that __LINE__ is the line of the failing step; fn names the public function, since
// the helpers below serve both codecs.
#define DECODER_LOG(fn, ...) \
  zr_log_printf(module(), ZR_LOG_LEVEL_FILE, "PLAY", "app_ffmpeg_decoder", __LINE__, fn, __VA_ARGS__)

// Also takes a half-built decoder: members not reached by create() are still null, which free and
// the FFmpeg free functions accept.
void destroy(app_h26x_decoder *d) {
  if (!d) return;
  for (auto &p : d->plane) free(p);
  av_frame_free(&d->frame);
  avcodec_free_context(&d->ctx);
  free(d);
}

// Each step of the chain runs only when the one before it succeeded. Any failure is logged and
// falls through to destroy(), so the caller gets a complete decoder or null.
app_h26x_decoder *create(AVCodecID id, const char *fn, const char *missing) {
  auto *d = static_cast<app_h26x_decoder *>(calloc(1, sizeof(app_h26x_decoder)));
  if (!d) return nullptr;
  const AVCodec *codec = avcodec_find_decoder(id);
  if (!codec) {
    DECODER_LOG(fn, "%s", missing);
  } else if (!(d->ctx = avcodec_alloc_context3(codec))) {
    DECODER_LOG(fn, "avcodec_alloc_context3: error");
  } else if (avcodec_open2(d->ctx, codec, nullptr) < 0) {
    DECODER_LOG(fn, "avcodec_open2: error");
  } else if (!(d->frame = av_frame_alloc())) {
    DECODER_LOG(fn, "av_frame_alloc: error");
  } else {
    return d;
  }
  destroy(d);
  return nullptr;
}

// Sends one packet and takes at most one frame. False can also mean that the decoder holds the
// data but has no picture to give yet. `picture` is written only on success; `h265` changes
// nothing but the log texts.
bool decode(app_h26x_decoder *d, const uint8_t *data, int size, app_video_picture *picture, const char *fn, bool h265) {
  if (!d || !data || size <= 0) return false;
  AVPacket *packet = av_packet_alloc();
  if (!packet || av_new_packet(packet, size) < 0) {
    av_packet_free(&packet);
    return false;
  }
  // The copy gives the data the zeroed padding that av_new_packet adds and FFmpeg's bitstream
  // readers need behind the input; the caller's buffer need not have it.
  memcpy(packet->data, data, size_t(size));
  int rc = avcodec_send_packet(d->ctx, packet);
  av_packet_free(&packet);
  if (rc < 0) {
    DECODER_LOG(fn, h265 ? "avcodec_send_packet: error" : "avcodec_send_packet error");
    return false;
  }
  if (avcodec_receive_frame(d->ctx, d->frame) < 0) {
    DECODER_LOG(fn, h265 ? "avcodec_receive_frame: error" : "avcodec_receive_frame error");
    return false;
  }
  if (d->frame->width == 0 || d->frame->height == 0) {
    DECODER_LOG(fn, "av_frame->width is zero and height is zero: error");
    return false;
  }
  // Copies whole buffers rather than visible rows, so the frame's strides hold for the copies as
  // well.
  for (int p = 0; p < 3; ++p) {
    AVBufferRef *buffer = d->frame->buf[p];
    if (!buffer) {
      free(d->plane[p]);
      d->plane[p] = nullptr;
      d->plane_size[p] = 0;
      continue;
    }
    int32_t bytes = int32_t(buffer->size);
    // Allocates again only when the buffer size changes. A failed malloc records size 0 and a null
    // plane, so the next picture tries again.
    if (bytes != d->plane_size[p] || !d->plane[p]) {
      free(d->plane[p]);
      d->plane[p] = static_cast<uint8_t *>(malloc(size_t(bytes)));
      d->plane_size[p] = d->plane[p] ? bytes : 0;
      if (!d->plane[p]) return false;
    }
    memcpy(d->plane[p], buffer->data, size_t(bytes));
  }
  if (picture) {
    // The plane data start where the frame's planes start inside their buffers.
    uint8_t **targets[3] = {&picture->y, &picture->u, &picture->v};
    int32_t *strides[3] = {&picture->y_stride, &picture->u_stride, &picture->v_stride};
    for (int p = 0; p < 3; ++p) {
      // Carries the offset over to the copy: if the frame's data begins 64 bytes into its buffer,
      // the picture's pointer is the copied plane + 64.
      AVBufferRef *buffer = d->frame->buf[p];
      *targets[p] = (buffer && d->plane[p]) ? d->plane[p] + (d->frame->data[p] - buffer->data) : nullptr;
      *strides[p] = d->frame->linesize[p];
    }
    picture->width = d->frame->width;
    picture->height = d->frame->height;
  }
  return true;
}

}  // namespace

// The resolution code has no effect here; the picture's size is taken from the decoded frame.
app_h26x_decoder *app_h264_ffmpeg_decoder_create(uint32_t) {
  return create(AV_CODEC_ID_H264, "app_h264_ffmpeg_decoder_create", "avcodec_find_decoder:AV_CODEC_ID_H264 error");
}

app_h26x_decoder *app_h265_ffmpeg_decoder_create(uint32_t) {
  return create(AV_CODEC_ID_HEVC, "app_h265_ffmpeg_decoder_create", "avcodec_find_decoder:AV_CODEC_ID_H265 error");
}

bool app_h264_ffmpeg_decoder_frame(app_h26x_decoder *d, const uint8_t *data, int size, app_video_picture *picture) {
  return decode(d, data, size, picture, "app_h264_ffmpeg_decoder_frame", false);
}

bool app_h265_ffmpeg_decoder_frame(app_h26x_decoder *d, const uint8_t *data, int size, app_video_picture *picture) {
  return decode(d, data, size, picture, "app_h265_ffmpeg_decoder_frame", true);
}

void app_h264_ffmpeg_decoder_destroy(app_h26x_decoder *d) { destroy(d); }
void app_h265_ffmpeg_decoder_destroy(app_h26x_decoder *d) { destroy(d); }
