/*
 * Compares two decoded frames on the CPU: their properties first, then each plane row by row,
 * stopping at the first row that differs too much.
 */
#include "still_picture.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace ppcs {
namespace {

bool RowWithin(const uint8_t* a, const uint8_t* b, size_t bytes, int tolerance) {
  if (std::memcmp(a, b, bytes) == 0) return true;  // most rows of a still picture
  if (tolerance <= 0) return false;
  for (size_t i = 0; i < bytes; ++i)
    if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
  return true;
}

}  // namespace

bool SameStillPicture(const AVFrame* next, const AVFrame* shown, int tolerance) {
  // A shown frame without a buffer holds no picture yet, so the next one counts as different.
  if (!next || !shown || !shown->buf[0] || next->format != shown->format || next->width != shown->width ||
      next->height != shown->height || next->color_range != shown->color_range || next->colorspace != shown->colorspace)
    return false;
  const AVPixelFormat format = AVPixelFormat(next->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  // Hardware frames have no samples to read here, and palette bytes are indexes, where close
  // values can be unrelated colours.
  if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL)))
    return false;
  if (desc->comp[0].depth > 8) tolerance = 0;  // a byte is not a sample
  // Only the bytes that hold pixels are compared; linesize may include padding with arbitrary
  // contents.
  int rowBytes[4] = {};
  if (av_image_fill_linesizes(rowBytes, format, next->width) < 0) return false;
  for (int p = 0; p < av_pix_fmt_count_planes(format); ++p) {
    const bool chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
    const int shift = chroma ? desc->log2_chroma_h : 0;
    // Rounds up so an odd height keeps its last chroma row: 1081 rows at shift 1 give 541.
    const int rows = (next->height + (1 << shift) - 1) >> shift;
    for (int y = 0; y < rows; ++y)
      if (!RowWithin(next->data[p] + ptrdiff_t(y) * next->linesize[p],
                     shown->data[p] + ptrdiff_t(y) * shown->linesize[p], size_t(rowBytes[p]), tolerance))
        return false;
  }
  return true;
}

}  // namespace ppcs
