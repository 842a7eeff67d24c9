#pragma once
// Full-range pictures for swscale without its warning on the terminal: the full-range ("J") pixel
// formats are deprecated, and swscale warns about them for every context made with one. It gets
// the plain layout, and the range is told to it apart.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

// The same layout without the full-range mark.
inline AVPixelFormat SwsPlainFormat(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ411P:
      return AV_PIX_FMT_YUV411P;
    case AV_PIX_FMT_YUVJ420P:
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ440P:
      return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ444P:
      return AV_PIX_FMT_YUV444P;
    default:
      return format;
  }
}

// `frame` holds full-range YUV: a full-range format, or a plain one a decoder marked so (RGB has
// no range to tell).
inline bool SwsFullRange(const AVFrame* frame) {
  const AVPixelFormat format = AVPixelFormat(frame->format);
  const AVPixelFormat plain = SwsPlainFormat(format);
  if (plain != format) return true;
  const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(plain);
  return frame->color_range == AVCOL_RANGE_JPEG && described && !(described->flags & AV_PIX_FMT_FLAG_RGB);
}

// The source of `scaler` taken as full range, the rest of the conversion as swscale chose it.
inline void SwsTakeFullRange(SwsContext* scaler) {
  int* fromYuv = nullptr;
  int* toYuv = nullptr;
  int sourceFull = 0, targetFull = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(scaler, &fromYuv, &sourceFull, &toYuv, &targetFull, &brightness, &contrast,
                               &saturation) >= 0)
    sws_setColorspaceDetails(scaler, fromYuv, 1, toYuv, targetFull, brightness, contrast, saturation);
}
