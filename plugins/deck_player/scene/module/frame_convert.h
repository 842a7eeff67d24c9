#pragma once
// Decoded FFmpeg pictures as libobs async frames: the planar YUV layouts libobs takes as they are,
// anything else through swscale to 8-bit I420.
#include <obs.h>

struct AVFrame;
struct SwsContext;

namespace ppcs {

// The conversion state one source keeps between pictures (swscale context and its output).
struct FrameConverter {
  FrameConverter() = default;
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  SwsContext* sws = nullptr;
  AVFrame* converted = nullptr;
};

struct ObsPicture {
  obs_source_frame2 frame{};
  int planes = 3;
  int chromaShiftX = 1;  // log2 of the chroma subsampling
  int chromaShiftY = 1;
};

// Fills `out` with planes pointing into `in` (or into the converter's buffer); false when the
// picture cannot be converted. The timestamp is left 0.
bool ToObsPicture(const AVFrame* in, FrameConverter& converter, ObsPicture* out);

// The colour matrix ToObsPicture converts `in` with: BT.709 when tagged so, or untagged and HD;
// else BT.601.
bool ConvertsAsBt709(const AVFrame* in);
// Writes that matrix into `frame` when it names none, for those who convert the decoded picture
// themselves.
void TagColourMatrix(AVFrame* frame);

}  // namespace ppcs
