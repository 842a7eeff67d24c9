// The pending snapshot, its stream-size capture and the JPEG writer.
#include "snapshotter.h"

#include <obs.h>

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "qel_render.h"
#include "scene/module/ppcs_user_call.h"
#include "slot_draw.h"
#include "sws_range.h"

namespace deck_player {

namespace {

// Rows [top, top + rows) of a decoded picture as RGBA, converted with the picture's range and
// matrix as the compositor converts it for the wall. False when it cannot be converted.
bool FrameRowsToRgba(const AVFrame* frame, int top, int rows, std::vector<uint8_t>* out) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  // The first row must start a chroma row. With 4:2:0 one chroma row covers two picture rows, so
  // log2_chroma_h is 1, the mask is 1 and an odd top is refused. Packed bitstream and hardware
  // formats are refused too, because their planes cannot be addressed row by row.
  if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)) || frame->width < 1 || rows < 1 ||
      top < 0 || top + rows > frame->height || (top & ((1 << desc->log2_chroma_h) - 1)))
    return false;
  const AVPixelFormat plain = SwsPlainFormat(AVPixelFormat(frame->format));
  // A format that SwsPlainFormat swaps for another counts as full range even when the frame's
  // range tag is not set.
  const bool full = frame->color_range == AVCOL_RANGE_JPEG || plain != frame->format;
  // The range is told below: swscale warns about the full-range formats on every new context.
  SwsContext* sws = sws_getContext(frame->width, rows, plain, frame->width, rows, AV_PIX_FMT_RGBA, SWS_POINT, nullptr,
                                   nullptr, nullptr);
  if (!sws) return false;
  // A picture not tagged BT.709, an untagged one included, is converted as BT.601.
  const int matrix = frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  // This must come before sws_scale. The last three values are neutral brightness, contrast and
  // saturation, the latter two in 16.16 fixed point, where 1 << 16 is 1.0.
  sws_setColorspaceDetails(sws, sws_getCoefficients(matrix), full ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                           1 << 16, 1 << 16);
  const uint8_t* src[4] = {};
  int stride[4] = {};
  // Each plane pointer is moved to the first wanted row, so sws_scale can start at row 0. With top
  // 540 in 4:2:0 the luma plane starts at row 540 and the chroma planes at row 270; a fourth
  // plane, alpha, moves by the full 540.
  for (int p = 0; p < 4 && frame->data[p]; ++p) {
    const bool chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
    const int row = top >> (chroma ? desc->log2_chroma_h : 0);
    src[p] = frame->data[p] + ptrdiff_t(row) * frame->linesize[p];
    stride[p] = frame->linesize[p];
  }
  out->resize(size_t(frame->width) * size_t(rows) * 4);
  uint8_t* dst[4] = {out->data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {frame->width * 4, 0, 0, 0};
  const int done = sws_scale(sws, src, stride, 0, rows, dst, dstStride);
  sws_freeContext(sws);
  // sws_scale returns the rows it wrote, so a short or negative result counts as a failure.
  return done == rows;
}

// The encoder's steps, each false (logged) when it fails.
bool Fail(const char* why) {
  blog(LOG_ERROR, "%s", why);
  return false;
}

// The caller owns the returned context and frees it; null means the reason is already logged.
AVCodecContext* OpenJpegEncoder(int width, int height, int quality) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) {
    Fail("JPEG codec not found");
    return nullptr;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) {
    Fail("Could not allocate codec context");
    return nullptr;
  }
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
  ctx->time_base = {1, 25};
  ctx->framerate = {25, 1};
  // With this flag the picture is coded at a fixed quantiser taken from global_quality, not
  // towards a bit rate. A lower quantiser is finer: quality 90 gives 10 * 30 / 100 = 3, and the
  // integer division gives 0 from quality 97 up.
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = ((100 - quality) * 30 / 100) * FF_QP2LAMBDA;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    Fail("Could not open codec");
    // Freeing also sets ctx to null, so the return below hands null to the caller after a failed
    // open.
    avcodec_free_context(&ctx);
  }
  return ctx;
}

// The RGBA picture scaled into a new YUV frame of the encoder's size; null when it fails.
AVFrame* ScaledFrame(const AVCodecContext* ctx, const uint8_t* rgba, int width, int height) {
  AVFrame* frame = av_frame_alloc();
  if (!frame) {
    Fail("Could not allocate JPEG frame");
    return nullptr;
  }
  frame->width = ctx->width;
  frame->height = ctx->height;
  frame->format = AV_PIX_FMT_YUVJ420P;
  // Fixed-quality encoding works from the frame's own value, so the context's quality travels with
  // the picture.
  frame->quality = ctx->global_quality;
  // The buffer is laid out from the width, height and format, so those must be set first.
  if (av_frame_get_buffer(frame, 0) < 0) {
    Fail("Could not allocate frame buffer");
    av_frame_free(&frame);
    return nullptr;
  }
  // Full-range planes as the JPEG encoder takes them, asked for as such (the full-range format
  // itself makes swscale warn on every picture).
  SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_RGBA, ctx->width, ctx->height, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) {
    Fail("Could not create SwsContext");
    av_frame_free(&frame);
    return nullptr;
  }
  // Both sides are told to be full range, and the YUV side uses the BT.601 matrix that JPEG
  // readers expect. Without this call the planes would be written in limited range and the file
  // would look washed out.
  sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU601), 1, 0,
                           1 << 16, 1 << 16);
  const uint8_t* src[1] = {rgba};
  const int stride[1] = {width * 4};
  sws_scale(sws, src, stride, 0, height, frame->data, frame->linesize);
  sws_freeContext(sws);
  return frame;
}

// MJPEG codes each picture on its own, so one frame sent gives one packet back without flushing
// the encoder.
bool Encode(AVCodecContext* ctx, AVFrame* frame, AVPacket* packet) {
  if (avcodec_send_frame(ctx, frame) < 0) return Fail("Error sending frame to encoder");
  if (avcodec_receive_packet(ctx, packet) < 0) return Fail("Error receiving packet from encoder");
  return true;
}

// Whole or nothing: the picture goes to "<path>.part" and is renamed only when written.
bool WriteWhole(const AVPacket* packet, const std::string& path) {
  const std::string part = path + ".part";
  FILE* file = std::fopen(part.c_str(), "wb");
  if (!file) return Fail("Could not open output file");
  const size_t written = std::fwrite(packet->data, 1, size_t(packet->size), file);
  // The close is checked as well as the write, because buffered bytes may reach the disk only here
  // and a full disk can show up this late. It also runs before the rename, so the final name is
  // never given to a file still being written.
  const bool closed = std::fclose(file) == 0;
  if (written != size_t(packet->size) || !closed || std::rename(part.c_str(), path.c_str()) != 0) {
    std::remove(part.c_str());
    return Fail("Could not write output file");
  }
  return true;
}

}  // namespace

// Gives back only the source reference. The render target and staging surface need the graphics
// context and are freed by DestroyGraphics, which therefore has to run earlier.
Snapshotter::~Snapshotter() {
  if (pending_.captureSource) obs_source_release(pending_.captureSource);
}

// Call with mutex_ held. The render target, staging surface and pixel buffer stay for the next
// capture of the same size, and the scale stays as the default for a later request that gives
// none.
void Snapshotter::ClearLocked() {
  pending_.mode = -1;
  if (pending_.captureSource) obs_source_release(pending_.captureSource);
  pending_.captureSource = nullptr;
}

void Snapshotter::Request(int mode, int channel, const std::string& path, double scale) {
  std::lock_guard lock(mutex_);
  if (pending_.mode != -1)
    blog(LOG_WARNING, "Replace pending snapshot task: old_mode=%d old_channel=%d new_mode=%d new_channel=%d",
         pending_.mode, pending_.channel, mode, channel);
  pending_.channel = channel;
  // The scale outlives its request: after one at 0.5, a request with scale 0 is written at 0.5
  // again.
  if (scale > 0) pending_.scale = scale;
  pending_.path = path;
  // While this is false the capture fields are ignored, so a source reference left by a replaced
  // stream-size request is not drawn from.
  pending_.sourceSize = false;
  pending_.half = false;
  pending_.mode = mode;
}

bool Snapshotter::RequestSourceSize(int mode, int channel, const std::string& path, double scale,
                                    const SourceCapture& capture) {
  std::lock_guard lock(mutex_);
  if (pending_.mode != -1) {
    blog(LOG_WARNING,
         "Replace pending original snapshot task: old_mode=%d old_channel=%d new_mode=%d "
         "new_channel=%d",
         pending_.mode, pending_.channel, mode, channel);
    // The old request is dropped before the capture is checked, so a false return below leaves
    // nothing pending.
    pending_.mode = -1;
  }
  if (!capture.source || !capture.width || !capture.height) return false;
  // The request holds one reference at most, so the old one goes before its pointer is
  // overwritten.
  if (pending_.captureSource) obs_source_release(pending_.captureSource);
  pending_.captureSource = obs_source_get_ref(capture.source);
  pending_.sourceSize = true;
  pending_.half = capture.half;
  pending_.channel = channel;
  if (scale > 0) pending_.scale = scale;
  pending_.path = path;
  pending_.captureWidth = capture.width;
  // For a half capture this is the height of one half; the whole stitched picture is twice as
  // high.
  pending_.captureHeight = capture.height;
  pending_.mode = mode;
  return true;
}

bool Snapshotter::Pending(int mode, int channel) const {
  // The answer can be out of date as soon as the lock is let go, so the serving methods compare
  // mode and channel again under their own lock.
  std::lock_guard lock(mutex_);
  return pending_.mode == mode && pending_.channel == channel;
}

// Matches, clones and clears under the lock, then converts and writes without it, so slow disk
// work does not hold up other requests. Once the request is cleared the result is true even if the
// conversion or the write fails, and the drawn path does not try again.
bool Snapshotter::ServeFromShownFrame(int mode, int channel) {
  AVFrame* frame = nullptr;
  std::string path;
  uint32_t rows = 0;
  int top = 0;
  {
    std::lock_guard lock(mutex_);
    if (pending_.mode != mode || pending_.channel != channel || !pending_.sourceSize || !pending_.captureSource)
      return false;
    // The clone belongs to this method and is freed on both ways out below.
    frame = PpcsCloneShownFrame(pending_.captureSource);
    if (!frame) return false;
    rows = pending_.captureHeight;
    const uint32_t fullHeight = pending_.half ? rows * 2 : rows;
    // The last decoded picture may not have the size that was asked for. A half request of
    // 1920x1080 needs a 1920x2160 picture; on a mismatch the request stays pending for the drawn
    // path.
    if (uint32_t(frame->width) != pending_.captureWidth || uint32_t(frame->height) != fullHeight) {
      av_frame_free(&frame);
      return false;
    }
    // Channel 1 is the lower half: with 1080 rows it starts at row 1080, while another channel
    // starts at row 0.
    top = pending_.half && channel == 1 ? int(rows) : 0;
    path = pending_.path;
    // Clearing under the lock that matched the request keeps a second thread from serving it, and
    // a request that arrives during the write below is not wiped out.
    ClearLocked();
  }
  std::vector<uint8_t> rgba;
  const int width = frame->width;
  const bool converted = FrameRowsToRgba(frame, top, int(rows), &rgba);
  av_frame_free(&frame);
  const bool ok = converted && WriteJpeg(rgba.data(), width, int(rows), path, 1.0f, 90);
  if (!converted) blog(LOG_ERROR, "Snapshot picture could not be converted: mode=%d channel=%d", mode, channel);
  blog(LOG_WARNING, "Snapshot origin frame ret:%d mode:%d channel:%d fname:%s", ok ? 1 : 0, mode, channel,
       path.c_str());
  return true;
}

// The capture's render target and staging surface at the request's size, made (inside the
// graphics context) when a request is first drawn.
bool Snapshotter::EnsureCaptureTargetsLocked() {
  const uint32_t w = pending_.captureWidth, h = pending_.captureHeight;
  // Only the staging surface has a fixed size to compare. The render target takes its size each
  // time drawing begins.
  if (pending_.captureStaging && gs_stagesurface_get_width(pending_.captureStaging) == w &&
      gs_stagesurface_get_height(pending_.captureStaging) == h && pending_.captureTarget)
    return true;
  gs_stagesurface_destroy(pending_.captureStaging);
  gs_texrender_destroy(pending_.captureTarget);
  // Set to null before anything can fail: ServeFromSlot takes a null target as the sign that the
  // request cannot be drawn and drops it.
  pending_.captureTarget = nullptr;
  pending_.captureStaging = gs_stagesurface_create(w, h, GS_RGBA);
  if (!pending_.captureStaging) {
    blog(LOG_ERROR, "Failed to create Snapshot stagesurface");
    return false;
  }
  pending_.captureTarget = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
  if (!pending_.captureTarget) {
    blog(LOG_ERROR, "Failed to create Snapshot texrender");
    return false;
  }
  return true;
}

// The capture source drawn at the capture size.
void Snapshotter::CaptureLocked(int channel, ServedSnapshot& out) {
  const uint32_t cw = pending_.captureWidth, ch = pending_.captureHeight;
  obs_source* capture = pending_.captureSource;
  // The size the source draws at now, which can differ from the stream size the capture wants; the
  // scaling below makes up the difference.
  const float csw = float(obs_source_get_width(capture));
  const float csh = float(obs_source_get_height(capture));
  const bool half = pending_.half;
  pending_.capturePixels.resize(size_t(cw) * ch * 4);
  RenderInto(pending_.captureTarget, pending_.captureStaging, capture, cw, ch, false, pending_.capturePixels.data(),
             [&] {
               // The whole stitched picture is scaled to twice the capture height and the target
               // shows one half of it. A 960x1080 source captured at 1920x1080 is scaled by 2
               // across and 1080 / 540 = 2 down, so it spans 2160 rows. A source that reports no
               // height is taken as already twice the capture height.
               if (half) {
                 const float fullH = csh < 2 ? float(ch) * 2.0f : csh;
                 // The shift precedes the scale, so it is measured in target pixels: exactly one
                 // capture height brings the lower half into view.
                 if (channel == 1) gs_matrix_translate3f(0.0f, -float(ch), 0.0f);
                 gs_matrix_scale3f(csw > 0 ? float(cw) / csw : 1.0f, float(ch) / (fullH / 2.0f), 1.0f);
               } else if (csw > 0 && csh > 0 && (csw != float(cw) || csh != float(ch))) {
                 // Shown at another size than the stream's (a scaled live picture).
                 gs_matrix_scale3f(float(cw) / csw, float(ch) / csh, 1.0f);
               }
               obs_source_video_render(capture);
             });
  // Copied, not moved, so capturePixels keeps its memory for the next capture.
  out.pixels = pending_.capturePixels;
  out.width = int(cw);
  out.height = int(ch);
  // The requested scale is not applied to a stream-size capture.
  out.scale = 1.0;
  out.originSize = true;
}

void Snapshotter::ServeFromSlot(const QelRender& slot, int mode, int channel, ServedSnapshot& out) {
  std::lock_guard lock(mutex_);
  if (pending_.mode != mode || pending_.channel != channel) return;
  if (!pending_.sourceSize) {
    const uint32_t w = uint32_t(slot.width), h = uint32_t(slot.height);
    // The slot's rows are read as tightly packed RGBA, width * 4 bytes each. The copy is what lets
    // the file be written after the slot's mutex is let go.
    out.pixels.assign(slot.pixels, slot.pixels + size_t(w) * h * 4);
    out.width = int(w);
    out.height = int(h);
    out.scale = pending_.scale;
  } else if (pending_.captureSource && EnsureCaptureTargetsLocked()) {
    CaptureLocked(channel, out);
  }
  if (pending_.sourceSize && !pending_.captureTarget) ClearLocked();  // cannot be drawn: dropped
  // Empty pixels mean nothing was taken, for example from a slot of zero size. A plain request
  // then stays pending for a later draw.
  if (!out.pixels.empty()) {
    out.path = pending_.path;
    ClearLocked();
  }
}

// Meant for a snapshot that ServeFromSlot has filled; an empty one fails the size check in
// WriteJpeg and is logged as a failure.
void Snapshotter::Write(const ServedSnapshot& served, int mode, int channel) {
  const bool ok = WriteJpeg(served.pixels.data(), served.width, served.height, served.path, float(served.scale), 90);
  blog(LOG_WARNING,
       served.originSize ? "Snapshot origin frame ret:%d mode:%d channel:%d fname:%s"
                         : "Snapshot frame ret:%d mode:%d channel:%d fname:%s",
       ok ? 1 : 0, mode, channel, served.path.c_str());
}

bool Snapshotter::WriteJpeg(const uint8_t* rgba, int width, int height, const std::string& path, float scale,
                            int quality) {
  if (!rgba || width < 1 || height < 1 || path.empty()) {
    blog(LOG_ERROR, "Invalid JPEG snapshot input, data=%p size=%dx%d file=%s", (const void*)rgba, width, height,
         path.empty() ? "<null>" : path.c_str());
    return false;
  }
  int outW = width, outH = height;
  // Only shrinks: a scale outside (0, 1] keeps the full size. 1920x1080 at 0.5 becomes 960x540,
  // and a side that would round down to 0 is held at 1 pixel.
  if (scale > 0.0f && scale <= 1.0f) {
    outW = std::max(1, int(float(width) * scale));
    outH = std::max(1, int(float(height) * scale));
  }
  AVCodecContext* ctx = OpenJpegEncoder(outW, outH, quality);
  if (!ctx) return false;
  AVFrame* frame = ScaledFrame(ctx, rgba, width, height);
  // From here each step runs only if the one before it succeeded, and the free calls below accept
  // null, so success and failure share one way out.
  AVPacket* packet = frame ? av_packet_alloc() : nullptr;
  if (frame && !packet) Fail("Could not allocate JPEG packet");
  const bool ok = packet && Encode(ctx, frame, packet) && WriteWhole(packet, path);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return ok;
}

void Snapshotter::DestroyGraphics() {
  std::lock_guard lock(mutex_);
  gs_texrender_destroy(pending_.captureTarget);
  gs_stagesurface_destroy(pending_.captureStaging);
  // With the pointers null, a second call does nothing and a later capture makes its targets anew.
  pending_.captureTarget = nullptr;
  pending_.captureStaging = nullptr;
}

void Snapshotter::Clear() {
  std::lock_guard lock(mutex_);
  ClearLocked();
}

}  // namespace deck_player
