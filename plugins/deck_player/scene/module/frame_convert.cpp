/*
 * Wraps a decoded picture for libobs by pointing at its planes, or at a swscaled I420 copy when
 * the pixel format has no direct match. The planes are borrowed, so the result is usable only
 * while the input, or the converter's buffer, stays alive and unchanged. The next converted
 * picture of the same size overwrites that buffer. One matrix rule serves both the picture
 * conversion and the tagging.
 */
#include "frame_convert.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace ppcs {

// An untagged 1280x720 picture gives true and an untagged 720x576 one false; any other tag gives
// false at every height.
bool ConvertsAsBt709(const AVFrame* in) {
  return in->colorspace == AVCOL_SPC_BT709 || (in->colorspace == AVCOL_SPC_UNSPECIFIED && in->height >= 720);
}

FrameConverter::~FrameConverter() {
  sws_freeContext(sws);
  av_frame_free(&converted);
}

bool ToObsPicture(const AVFrame* in, FrameConverter& converter, ObsPicture* out) {
  const AVFrame* src = in;
  video_format format = VIDEO_FORMAT_NONE;
  // An unspecified range counts as partial, unless a YUVJ format below implies full.
  bool full = in->color_range == AVCOL_RANGE_JPEG;
  int planes = 3, csx = 1, csy = 1;
  switch (in->format) {
    case AV_PIX_FMT_YUVJ420P:
      full = true;
      [[fallthrough]];
    case AV_PIX_FMT_YUV420P:
      format = VIDEO_FORMAT_I420;
      break;
    case AV_PIX_FMT_NV12:
      format = VIDEO_FORMAT_NV12;
      planes = 2;
      break;
    case AV_PIX_FMT_YUVJ422P:
      full = true;
      [[fallthrough]];
    case AV_PIX_FMT_YUV422P:
      format = VIDEO_FORMAT_I422;
      csy = 0;
      break;
    case AV_PIX_FMT_YUVJ444P:
      full = true;
      [[fallthrough]];
    case AV_PIX_FMT_YUV444P:
      format = VIDEO_FORMAT_I444;
      csx = csy = 0;
      break;
    default: {
      // Anything else (10-bit HEVC and the like) goes through swscale to 8-bit I420.
      converter.sws = sws_getCachedContext(converter.sws, in->width, in->height, AVPixelFormat(in->format), in->width,
                                           in->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!converter.sws) return false;
      if (!converter.converted) converter.converted = av_frame_alloc();
      AVFrame* o = converter.converted;
      if (!o) return false;
      // A new frame has size 0x0, so the first picture also allocates here.
      if (o->width != in->width || o->height != in->height) {
        // Unref resets the fields, so size and format must be set after it and before the buffer
        // is requested.
        av_frame_unref(o);
        o->width = in->width;
        o->height = in->height;
        o->format = AV_PIX_FMT_YUV420P;
        if (av_frame_get_buffer(o, 0) < 0) return false;
      }
      sws_scale(converter.sws, in->data, in->linesize, 0, in->height, o->data, o->linesize);
      src = o;
      format = VIDEO_FORMAT_I420;
      break;
    }
  }
  obs_source_frame2& f = out->frame;
  // Clears planes left unset below: NV12 keeps data[2] null.
  f = obs_source_frame2{};
  for (int p = 0; p < planes; ++p) {
    f.data[p] = src->data[p];
    f.linesize[p] = uint32_t(src->linesize[p]);
  }
  f.width = uint32_t(src->width);
  f.height = uint32_t(src->height);
  f.format = format;
  f.range = full ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
  // Asks `in`, not `src`, because the converted frame carries no colour tag.
  const video_colorspace cs = ConvertsAsBt709(in) ? VIDEO_CS_709 : VIDEO_CS_601;
  video_format_get_parameters(cs, f.range, f.color_matrix, f.color_range_min, f.color_range_max);
  out->planes = planes;
  out->chromaShiftX = csx;
  out->chromaShiftY = csy;
  return true;
}

void TagColourMatrix(AVFrame* frame) {
  if (frame->colorspace == AVCOL_SPC_UNSPECIFIED)
    frame->colorspace = ConvertsAsBt709(frame) ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
}

}  // namespace ppcs
