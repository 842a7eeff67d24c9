#pragma once
// Pictures handed to libobs at the size its renderers draw them at (see DrawSize): libobs converts
// a YUV picture to RGB on the graphics device, which here is a software rasteriser, in a render
// pass over the whole picture however small it is drawn. A source that knows its drawn size
// converts the picture on its decoding thread instead, with swscale, scaled down to that size
// when it is larger, and hands it over as BGRA, which libobs draws as it is.
#include <obs.h>

#include "draw_size.h"

struct AVFrame;
struct SwsContext;

namespace ppcs {

class DrawScaler {
 public:
  DrawScaler() = default;
  ~DrawScaler();
  DrawScaler(const DrawScaler&) = delete;
  DrawScaler& operator=(const DrawScaler&) = delete;

  // `f`: the I420 planes of `in` (or a crop of them) as they would go to libobs. When the source
  // is drawn, `f` is pointed at a BGRA picture of the drawn size (or of its own size when drawn as
  // large or larger: an enlarged cell keeps the compositor's filtering, a zoomed one the whole
  // picture), valid until the next call; otherwise it is left as it is.
  void Apply(const DrawSize::Drawn& drawn, const AVFrame* in, obs_source_frame2& f);
  // The size Apply would hand `f` over at; false when it would leave `f` as it is.
  static bool ScaledSize(const DrawSize::Drawn& drawn, const obs_source_frame2& f, int* w, int* h);

 private:
  SwsContext* scaler_ = nullptr;
  AVFrame* scaled_ = nullptr;
};

// Registers "tvv_draw_size" (see ppcs_user_call.h) on `source`, reporting into `size`, which must
// outlive the source's proc handler.
void AddDrawSizeProc(obs_source_t* source, DrawSize* size);

}  // namespace ppcs
