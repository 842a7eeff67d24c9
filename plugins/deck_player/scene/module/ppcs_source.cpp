// "ppcs_source": one wall position. Shows the picture named by "currentFrame" (or a picture held
// for it, see PPCS_HOLD_PICTURE_PROC) until it has decoded frames; decodes the 48-byte frame
// blocks of the user call with FFmpeg.
#include <obs-module.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "content_serial.h"
#include "draw_scaler.h"
#include "draw_size.h"
#include "frame_convert.h"
#include "frame_hand_off.h"
#include "image_loader.h"
#include "ppcs_user_call.h"
#include "sources.h"
#include "still_picture.h"
#include "video_decoder.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace ppcs {
namespace {

struct PpcsSource {
  explicit PpcsSource(obs_source_t* source) : source(source), handOff(source) {}

  obs_source_t* const source;
  FrameHandOff handOff;
  std::mutex settingsMutex;  // the source's settings (see ppcs_user_call.h); a leaf
  DrawSize drawSize;

  // A "currentFrame" the update could not apply at once (a decode held `mutex`); a leaf.
  std::mutex pendingMutex;
  std::optional<std::string> pendingFrame;

  std::mutex mutex;  // everything below
  std::string currentFrame;
  bool hasFrames = false;
  bool holding = false;  // a held picture stands in for "currentFrame" until the first decoded one
  VideoDecoder decoder;
  FrameConverter converter;  // for decoder formats libobs cannot take directly
  int cropPercent = 0;
  AVFrame* shown = nullptr;      // a reference to the decoded picture shown last; null for a still
  int shownCrop = 0;             // the crop it was shown with
  bool scaleToDrawSize = false;  // a camera's picture (live or replayed), at the drawn size
  DrawScaler scaler;
  // What the last picture was handed over as: its crop and size (0 x 0: unscaled), so that an
  // unchanged picture of a still camera is not handed over again.
  struct Handed {
    int crop = -1;
    int width = 0, height = 0;
    bool operator==(const Handed&) const = default;
  } handed;

  std::atomic<uint64_t> serial{0};  // pictures put into the texture (see PPCS_CONTENT_SERIAL_PROC)
  // Picture stamps (see PPCS_PICTURE_STAMPS_PROC): a picture's timestamp, made to grow with each
  // picture handed over (`lastStamp`, under `mutex`); libobs keeps it with its copy of the picture.
  uint64_t lastStamp = 0;
  std::atomic<uint64_t> handedStamp{0};
  std::atomic<uint64_t> shownStamp{0};

  ~PpcsSource() { av_frame_free(&shown); }
};

// The binding as the source's settings hold it now. libobs applies updates of video sources at
// the next frame, so a block arriving right after the device wrote its settings reads them here
// rather than waiting for the update callback.
struct Binding {
  int64_t clientPid = 0;
  int64_t intentId = 0;
  int64_t sensorId = 0;
  int decodeId = 0;
  int cropPercent = 0;
  bool stitch = false;
  std::string currentFrame;
};

Binding ReadBinding(PpcsSource* s) {
  Binding b;
  std::lock_guard lock(s->settingsMutex);
  obs_data_t* settings = obs_source_get_settings(s->source);
  b.clientPid = obs_data_get_int(settings, "client_pid");
  b.intentId = obs_data_get_int(settings, "playback_intent_id");
  b.sensorId = obs_data_get_int(settings, "sensor_id");
  b.decodeId = int(obs_data_get_int(settings, "decode_id"));
  b.stitch = obs_data_get_bool(settings, "support_dual_sensor_stitch");
  b.cropPercent = int(obs_data_get_int(settings, "croped_per"));
  b.currentFrame = obs_data_get_string(settings, "currentFrame");
  obs_data_release(settings);
  return b;
}

// The timestamp of a picture about to be handed over: now, and later than the one before. Under
// the source's mutex.
uint64_t NextStamp(PpcsSource* s) {
  s->lastStamp = std::max(os_gettime_ns(), s->lastStamp + 1);
  return s->lastStamp;
}

// Hands a picture over with its stamp.
void HandOver(PpcsSource* s, obs_source_frame2& frame) {
  frame.timestamp = NextStamp(s);
  s->handOff.Output(frame);
  s->handedStamp.store(frame.timestamp, std::memory_order_release);
}

void ShowPicture(PpcsSource* s) {
  auto image = LoadImageBgra(s->currentFrame);
  if (!image || image->i420.empty()) {
    s->handOff.Clear();  // the tick hides the texture (and counts it)
    return;
  }
  obs_source_frame2 frame{};
  for (int p = 0; p < 3; ++p) {
    frame.data[p] = const_cast<uint8_t*>(image->i420.data() + image->offsets[p]);
    frame.linesize[p] = image->strides[p];
  }
  frame.width = image->width;
  frame.height = image->height;
  frame.format = VIDEO_FORMAT_I420;
  frame.range = VIDEO_RANGE_PARTIAL;
  video_format_get_parameters(VIDEO_CS_601, frame.range, frame.color_matrix, frame.color_range_min,
                              frame.color_range_max);
  HandOver(s, frame);
}

// Crops `percent` of the picture away around its centre (the digital zoom of the device engine).
void ApplyCrop(obs_source_frame2& f, int percent, int chromaShiftX, int chromaShiftY, int planes) {
  if (percent <= 0 || percent >= 100) return;
  uint32_t cropX = (f.width * uint32_t(percent) / 200) & ~1u;
  uint32_t cropY = (f.height * uint32_t(percent) / 200) & ~1u;
  if (cropX * 2 >= f.width || cropY * 2 >= f.height) return;
  for (int p = 0; p < planes; ++p) {
    const int sx = p == 0 ? 0 : chromaShiftX;
    const int sy = p == 0 ? 0 : chromaShiftY;
    const uint32_t bytesPerPixel = (p == 1 && planes == 2) ? 2 : 1;  // NV12's UV plane
    f.data[p] += size_t(cropY >> sy) * f.linesize[p] + size_t(cropX >> sx) * bytesPerPixel;
  }
  f.width -= cropX * 2;
  f.height -= cropY * 2;
}

// The picture a camera's decoder gave, scaled to the size the compositor draws it at (see
// DrawScaler). The decoded picture itself stays whole for stream-size snapshots. Stitched
// two-sensor pictures stay whole (their crop is measured in picture rows).
void ScaleToDrawSize(PpcsSource* s, const AVFrame* in, const DrawSize::Drawn& drawn, obs_source_frame2& f) {
  if (s->scaleToDrawSize) s->scaler.Apply(drawn, in, f);
}

void ForgetShownFrame(PpcsSource* s) {
  if (s->shown) av_frame_unref(s->shown);
  s->handed = {};
}

void OutputFrame(PpcsSource* s, const AVFrame* in) {
  ObsPicture picture;
  if (!ToObsPicture(in, s->converter, &picture)) return;
  obs_source_frame2& f = picture.frame;
  ApplyCrop(f, s->cropPercent, picture.chromaShiftX, picture.chromaShiftY, picture.planes);
  const DrawSize::Drawn drawn = s->drawSize.Current();
  int w = 0, h = 0;
  const bool scale = s->scaleToDrawSize && DrawScaler::ScaledSize(drawn, f, &w, &h);
  const PpcsSource::Handed handed{s->cropPercent, scale ? w : 0, scale ? h : 0};
  // A camera whose picture did not change hands nothing over: its texture, and every scene that
  // shows it, stays as it is (the picture is compared before it costs a scale and a copy). `shown`
  // stays the picture handed over last.
  if (handed == s->handed && SameStillPicture(in, s->shown)) return;
  ScaleToDrawSize(s, in, drawn, f);
  HandOver(s, f);
  s->handed = handed;
  // A reference, not a copy: the decoder's buffer stays alive until the next picture.
  if (!s->shown) s->shown = av_frame_alloc();
  if (s->shown) {
    av_frame_unref(s->shown);
    if (av_frame_ref(s->shown, in) == 0) s->shownCrop = s->cropPercent;
  }
}

// The shown picture with its crop, as a new reference; null when none is shown.
AVFrame* CloneShownFrame(PpcsSource* s) {
  std::lock_guard lock(s->mutex);
  if (!s->hasFrames || !s->shown || !s->shown->buf[0]) return nullptr;
  AVFrame* out = av_frame_clone(s->shown);
  if (!out) return nullptr;
  TagColourMatrix(out);  // the matrix the shown frame was converted with
  const int percent = s->shownCrop;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(out->format));
  if (percent <= 0 || percent >= 100 || !desc || (desc->flags & AV_PIX_FMT_FLAG_BITSTREAM)) return out;
  // The same centre crop ApplyCrop gives the shown frame.
  const int cropX = (out->width * percent / 200) & ~1;
  const int cropY = (out->height * percent / 200) & ~1;
  if (cropX * 2 >= out->width || cropY * 2 >= out->height) return out;
  int steps[4] = {};
  av_image_fill_max_pixsteps(steps, nullptr, desc);
  for (int p = 0; p < 4 && out->data[p]; ++p) {
    const bool chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
    const int sx = chroma ? desc->log2_chroma_w : 0, sy = chroma ? desc->log2_chroma_h : 0;
    out->data[p] += ptrdiff_t(cropY >> sy) * out->linesize[p] + ptrdiff_t(cropX >> sx) * steps[p];
  }
  out->width -= cropX * 2;
  out->height -= cropY * 2;
  return out;
}

// Applies a "currentFrame" the update left pending. Under the source's mutex.
void ApplyPendingFrame(PpcsSource* s) {
  std::optional<std::string> pending;
  {
    std::lock_guard lock(s->pendingMutex);
    pending.swap(s->pendingFrame);
  }
  if (!pending || *pending == s->currentFrame) return;
  s->currentFrame = std::move(*pending);
  if (!s->hasFrames && !s->holding) ShowPicture(s);
}

// Shows `in` as it is (its crop already applied) until the first decoded picture. It is not the
// source's own: snapshots and the still-camera check never see it.
void HoldPicture(PpcsSource* s, const AVFrame* in) {
  if (s->hasFrames) return;
  ObsPicture picture;
  if (!ToObsPicture(in, s->converter, &picture)) return;
  HandOver(s, picture.frame);
  s->holding = true;
  ForgetShownFrame(s);
}

int HandleBlock(PpcsSource* s, const ppcs_frame_block* block, long long length) {
  const auto* payload = reinterpret_cast<const uint8_t*>(uintptr_t(block->data));
  if (!payload || block->length == 0 || uint64_t(length) != block->length || !(block->flags & PPCS_BLOCK_VALID))
    return PPCS_USER_BAD_BLOCK;
  const Binding binding = ReadBinding(s);
  if (block->flags & PPCS_BLOCK_IDENTITY) {
    if (binding.clientPid > 0 && (block->client_id != binding.clientPid || block->channel != binding.sensorId))
      return PPCS_USER_STALE;
    if (binding.intentId > 0 && block->intent_id != binding.intentId) return PPCS_USER_STALE;
  }
  int codec = binding.decodeId;
  if (codec <= 0) codec = PpcsDecodeIdForFrameType(int(block->type & 0xFF));
  std::lock_guard lock(s->mutex);
  if (codec <= 0 || !s->decoder.Open(codec)) return PPCS_USER_BAD_CODEC;
  s->cropPercent = binding.cropPercent;
  s->scaleToDrawSize = binding.clientPid > 0 && !binding.stitch;
  const bool show = !(block->flags & PPCS_BLOCK_NO_SHOW);
  int rc = s->decoder.Decode(payload, block->length, [&](const AVFrame* frame) {
    if (!show) return;
    OutputFrame(s, frame);
    s->hasFrames = true;
    s->holding = false;
  });
  ApplyPendingFrame(s);
  return rc < 0 ? PPCS_USER_DECODE_FAILED : PPCS_USER_OK;
}

void UserProc(void* data, calldata_t* cd) {
  auto* s = static_cast<PpcsSource*>(data);
  void* block = calldata_ptr(cd, "data");
  int result = PPCS_USER_OK;
  if (!block) {
    std::string current = ReadBinding(s).currentFrame;
    std::lock_guard lock(s->mutex);
    {
      std::lock_guard pendingLock(s->pendingMutex);
      s->pendingFrame.reset();  // the settings' value is read here
    }
    s->currentFrame = std::move(current);
    s->decoder.Flush();
    s->hasFrames = false;
    s->holding = false;
    ForgetShownFrame(s);
    ShowPicture(s);
  } else {
    result = HandleBlock(s, static_cast<const ppcs_frame_block*>(block), calldata_int(cd, "length"));
  }
  calldata_set_int(cd, "result", result);
}

void ShownFrameProc(void* data, calldata_t* cd) {
  calldata_set_ptr(cd, "frame", CloneShownFrame(static_cast<PpcsSource*>(data)));
}

void HoldPictureProc(void* data, calldata_t* cd) {
  auto* s = static_cast<PpcsSource*>(data);
  const auto* frame = static_cast<const AVFrame*>(calldata_ptr(cd, "frame"));
  if (!frame) return;
  std::lock_guard lock(s->mutex);
  HoldPicture(s, frame);
}

void ContentSerialProc(void* data, calldata_t* cd) {
  calldata_set_int(cd, "serial", (long long)static_cast<PpcsSource*>(data)->serial.load());
}

void PictureStampsProc(void* data, calldata_t* cd) {
  auto* s = static_cast<PpcsSource*>(data);
  calldata_set_int(cd, "handed", (long long)s->handedStamp.load(std::memory_order_acquire));
  calldata_set_int(cd, "shown", (long long)s->shownStamp.load(std::memory_order_acquire));
}

// Graphics thread, once per compositor frame: the newest picture goes into the texture (see
// ShowPickedPicture); then the pictures that wait for the tick go to libobs (see FrameHandOff),
// for the next one.
void Tick(void* data, float) {
  auto* s = static_cast<PpcsSource*>(data);
  uint64_t stamp = 0;
  if (ShowPickedPicture(s->source, &stamp)) {
    if (stamp > s->shownStamp.load(std::memory_order_relaxed)) s->shownStamp.store(stamp, std::memory_order_release);
    s->serial.fetch_add(1, std::memory_order_release);
  }
  if (s->handOff.Tick()) s->serial.fetch_add(1, std::memory_order_release);  // hidden at once
  std::unique_lock lock(s->mutex, std::try_to_lock);
  if (lock.owns_lock()) ApplyPendingFrame(s);
}

void SettingsMutexProc(void* data, calldata_t* cd) {
  calldata_set_ptr(cd, "mutex", &static_cast<PpcsSource*>(data)->settingsMutex);
}

// libobs runs it on the graphics thread (deferred) with the source's own settings.
void Update(void* data, obs_data_t* settings) {
  auto* s = static_cast<PpcsSource*>(data);
  std::string current;
  {
    std::lock_guard settingsLock(s->settingsMutex);
    current = obs_data_get_string(settings, "currentFrame");
  }
  {
    std::lock_guard lock(s->pendingMutex);
    s->pendingFrame = std::move(current);
  }
  // Never waits for a decode (the graphics thread would wait behind a media thread that runs at
  // a lower priority): a busy source applies it itself after its decode, or the next tick does.
  std::unique_lock lock(s->mutex, std::try_to_lock);
  if (lock.owns_lock()) ApplyPendingFrame(s);
}

void* Create(obs_data_t* settings, obs_source_t* source) {
  auto* s = new PpcsSource(source);
  // The newest frame is shown at once: a wall shows live pictures, it does not play them back.
  obs_source_set_async_unbuffered(source, true);
  proc_handler_add(obs_source_get_proc_handler(source), PPCS_USER_PROC_DECL, UserProc, s);
  proc_handler_add(obs_source_get_proc_handler(source), PPCS_SETTINGS_PROC_DECL, SettingsMutexProc, s);
  proc_handler_add(obs_source_get_proc_handler(source), PPCS_SHOWN_FRAME_PROC_DECL, ShownFrameProc, s);
  proc_handler_add(obs_source_get_proc_handler(source), PPCS_HOLD_PICTURE_PROC_DECL, HoldPictureProc, s);
  AddDrawSizeProc(source, &s->drawSize);
  proc_handler_add(obs_source_get_proc_handler(source), PPCS_CONTENT_SERIAL_PROC_DECL, ContentSerialProc, s);
  proc_handler_add(obs_source_get_proc_handler(source), PPCS_PICTURE_STAMPS_PROC_DECL, PictureStampsProc, s);
  Update(s, settings);
  return s;
}

void Destroy(void* data) {
  auto* s = static_cast<PpcsSource*>(data);
  delete s;
}

const char* GetName(void*) { return "Camera position"; }

}  // namespace

void RegisterPpcsSource() {
  obs_source_info info{};
  info.id = "ppcs_source";
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_DO_NOT_DUPLICATE;
  info.get_name = GetName;
  info.create = Create;
  info.destroy = Destroy;
  info.update = Update;
  info.video_tick = Tick;
  obs_register_source(&info);
}

}  // namespace ppcs
