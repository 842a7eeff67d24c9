#include "draw_scaler.h"

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "frame_convert.h"
#include "ppcs_user_call.h"

namespace ppcs {
namespace {

// The size a picture is handed over at: the size it is drawn at when that is smaller (the drawn
// size keeps the picture's aspect: items scale to fit their cell), else its own; false to hand
// the decoded planes over as they are.
bool DrawnPictureSize(const DrawSize::Drawn& drawn, uint32_t width, uint32_t height, int* w, int* h) {
  if (drawn.kind == DrawSize::Kind::kUnknown || width < 2 || height < 2) return false;
  *w = int(width);
  *h = int(height);
  if (drawn.kind == DrawSize::Kind::kLimited && (width > drawn.width || height > drawn.height)) {
    const double factor = std::min(double(drawn.width) / width, double(drawn.height) / height);
    *w = std::max(2, int(width * factor + 0.5));
    *h = std::max(2, int(height * factor + 0.5));
  }
  return true;
}

void DrawSizeProc(void* data, calldata_t* cd) {
  const long long width = calldata_int(cd, "width"), height = calldata_int(cd, "height");
  static_cast<DrawSize*>(data)->Report(calldata_ptr(cd, "renderer"), uint64_t(calldata_int(cd, "pass")),
                                       uint32_t(std::clamp(width, 0LL, 16384LL)),
                                       uint32_t(std::clamp(height, 0LL, 16384LL)), calldata_bool(cd, "per_picture"));
}

}  // namespace

DrawScaler::~DrawScaler() {
  av_frame_free(&scaled_);
  sws_freeContext(scaler_);
}

bool DrawScaler::ScaledSize(const DrawSize::Drawn& drawn, const obs_source_frame2& f, int* w, int* h) {
  return f.format == VIDEO_FORMAT_I420 && DrawnPictureSize(drawn, f.width, f.height, w, h);
}

void DrawScaler::Apply(const DrawSize::Drawn& drawn, const AVFrame* in, obs_source_frame2& f) {
  int w = 0, h = 0;
  if (!ScaledSize(drawn, f, &w, &h)) return;
  // Fast bilinear looks as the compositor's own sampling did, at little cost.
  scaler_ = sws_getCachedContext(scaler_, int(f.width), int(f.height), AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA,
                                 SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (!scaler_) return;
  // The colours as libobs would convert them.
  sws_setColorspaceDetails(scaler_, sws_getCoefficients(ConvertsAsBt709(in) ? SWS_CS_ITU709 : SWS_CS_ITU601),
                           f.range == VIDEO_RANGE_FULL ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                           1 << 16);
  if (!scaled_) scaled_ = av_frame_alloc();
  AVFrame* o = scaled_;
  if (!o) return;
  if (o->width != w || o->height != h || !o->buf[0]) {
    av_frame_unref(o);
    o->width = w;
    o->height = h;
    o->format = AV_PIX_FMT_BGRA;
    if (av_frame_get_buffer(o, 0) < 0) return;
  }
  const uint8_t* src[4] = {f.data[0], f.data[1], f.data[2], nullptr};
  const int srcStride[4] = {int(f.linesize[0]), int(f.linesize[1]), int(f.linesize[2]), 0};
  if (sws_scale(scaler_, src, srcStride, 0, int(f.height), o->data, o->linesize) != h) return;
  for (int p = 0; p < MAX_AV_PLANES; ++p) {
    f.data[p] = nullptr;
    f.linesize[p] = 0;
  }
  f.data[0] = o->data[0];
  f.linesize[0] = uint32_t(o->linesize[0]);
  f.width = uint32_t(w);
  f.height = uint32_t(h);
  f.format = VIDEO_FORMAT_BGRA;
  f.range = VIDEO_RANGE_DEFAULT;
}

void AddDrawSizeProc(obs_source_t* source, DrawSize* size) {
  proc_handler_add(obs_source_get_proc_handler(source), PPCS_DRAW_SIZE_PROC_DECL, DrawSizeProc, size);
}

}  // namespace ppcs
