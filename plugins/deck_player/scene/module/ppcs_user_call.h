#pragma once
// The source user call of our libobs source module, and the records it carries.
//
// libobs has no entry through which a caller hands a source private data, so every source of the
// module registers the proc "tvv_user_func" on its proc handler and obs_source_user_func() below
// goes through that proc. The compositor and the device engine include only this header; they do
// not link the module.
//
//   "ppcs_source":  data = a 48-byte ppcs_frame_block, length = its payload length. No data:
//                   the source drops its frames and shows its "currentFrame" picture again.
//   "color_source": data = a ppcs_grid_record allocated with bmalloc, length = the cell count.
//                   The source owns (and bfree()s) the record from then on.
//
// A "ppcs_source" also registers "tvv_settings_mutex": the lock of its settings. libobs keeps
// settings unlocked, yet the graphics thread reads them (the deferred update, the renderer) while
// device workers and the compositor write them; every reader and writer holds this lock
// (PpcsSettingsLock, PpcsUpdateSettings below). It is a leaf: nothing else is taken under it.
#include <graphics/matrix4.h>
#include <obs.h>
#include <stdint.h>

// Frame block, 48 bytes, little-endian, zero-filled.
struct ppcs_frame_block {
  uint32_t type;    // device frame type in the low byte: 0/1 H.264, 3 JPEG, 16/17 H.265
  uint32_t length;  // payload length in bytes
  uint32_t flags;   // PPCS_BLOCK_*
  uint32_t reserved;
  uint64_t data;      // address of the payload bytes (the caller keeps them during the call)
  int64_t client_id;  // with PPCS_BLOCK_IDENTITY
  int32_t mode;       // with PPCS_BLOCK_IDENTITY
  int32_t channel;    // with PPCS_BLOCK_IDENTITY
  int64_t intent_id;  // with PPCS_BLOCK_IDENTITY
};
static_assert(sizeof(struct ppcs_frame_block) == 48, "frame block is 48 bytes");

enum {
  PPCS_BLOCK_VALID = 0x01,     // always set
  PPCS_BLOCK_KEY = 0x20,       // key frame
  PPCS_BLOCK_NO_SHOW = 0x80,   // decode only: keeps the decoder's references, shows nothing
  PPCS_BLOCK_IDENTITY = 0x100  // client, mode, channel and intent id are filled
};

// FFmpeg codec ids the device writes into "decode_id".
enum { PPCS_DECODE_MJPEG = 7, PPCS_DECODE_H264 = 27, PPCS_DECODE_HEVC = 173 };

// The decoder for a camera frame type (0/1 H.264, 16/17 HEVC, 3 MJPEG); 0 when there is none.
inline int PpcsDecodeIdForFrameType(int frameType) {
  switch (frameType) {
    case 0:
    case 1:
      return PPCS_DECODE_H264;
    case 16:
    case 17:
      return PPCS_DECODE_HEVC;
    case 3:
      return PPCS_DECODE_MJPEG;
    default:
      return 0;
  }
}

// Results: 0 accepted (a picture may or may not have come out yet), negative refused.
enum {
  PPCS_USER_OK = 0,
  PPCS_USER_NO_SOURCE = -1,     // null source
  PPCS_USER_UNSUPPORTED = -2,   // the source has no user call
  PPCS_USER_BAD_BLOCK = -3,     // malformed block: no payload, length mismatch, bad flags
  PPCS_USER_BAD_CODEC = -4,     // no decoder for "decode_id" and the frame type
  PPCS_USER_STALE = -5,         // the identity is not the source's binding
  PPCS_USER_DECODE_FAILED = -6  // the decoder rejected the data
};

// The grid overlay's record: one box per occupied cell, in scene coordinates.
#define PPCS_GRID_MAX_CELLS 64
struct ppcs_grid_cell {
  struct matrix4 box_transform;  // maps the unit square onto the cell's box
  struct vec2 box_scale;         // the box's size
};
struct ppcs_grid_record {
  uint32_t count;              // cells recorded (at most PPCS_GRID_MAX_CELLS)
  float scale;                 // the scale value the compositor was started with
  gs_vertbuffer_t *unit_quad;  // (0,0) (0,1) (1,0) (1,1) strip, owned by the compositor
  struct ppcs_grid_cell cells[PPCS_GRID_MAX_CELLS];
};

#define PPCS_USER_PROC "tvv_user_func"
#define PPCS_USER_PROC_DECL "void tvv_user_func(ptr data, int length, int flags, ptr user, out int result)"

// source, data block, length, flags, user pointer -> result (see above).
static inline int obs_source_user_func(obs_source_t *source, const void *data, uint32_t length, uint32_t flags,
                                       void *user) {
  if (!source) return PPCS_USER_NO_SOURCE;
  uint8_t stack[256];
  calldata_t cd;
  calldata_init_fixed(&cd, stack, sizeof(stack));
  calldata_set_ptr(&cd, "data", (void *)data);
  calldata_set_int(&cd, "length", (long long)length);
  calldata_set_int(&cd, "flags", (long long)flags);
  calldata_set_ptr(&cd, "user", user);
  calldata_set_int(&cd, "result", PPCS_USER_UNSUPPORTED);
  if (!proc_handler_call(obs_source_get_proc_handler(source), PPCS_USER_PROC, &cd)) return PPCS_USER_UNSUPPORTED;
  return (int)calldata_int(&cd, "result");
}

// A "ppcs_source" also answers "tvv_shown_frame" with a new reference (av_frame_clone) to the
// decoded picture it shows now, digital zoom crop applied, or null while it shows a still picture.
// The caller frees it with av_frame_free. Snapshots at the stream's size read it on the CPU, so
// they never wait for the graphics thread.
#define PPCS_SHOWN_FRAME_PROC "tvv_shown_frame"
#define PPCS_SHOWN_FRAME_PROC_DECL "void tvv_shown_frame(out ptr frame)"

// A renderer tells a "ppcs_source" the size (target pixels) it draws it at, once per pass; 0 x 0
// means at its full size (a zoomed cell). `renderer` is the renderer's own key and `pass` the
// compositor frame, the same for every renderer within one frame: a size counts only while its
// renderer keeps reporting it. A playback slot, which draws the source once per new picture,
// reports with `per_picture` set: its size holds until its next report (or until the renderers
// drawing every frame have drawn a second's worth of frames without it). A camera's pictures are
// then handed to the compositor at that size when they are larger.
#define PPCS_DRAW_SIZE_PROC "tvv_draw_size"
#define PPCS_DRAW_SIZE_PROC_DECL "void tvv_draw_size(int width, int height, ptr renderer, int pass, bool per_picture)"

static inline void PpcsReportPictureDrawSize(obs_source_t *source, uint32_t width, uint32_t height,
                                             const void *renderer, uint64_t pass, bool per_picture) {
  if (!source) return;
  uint8_t stack[224];
  calldata_t cd;
  calldata_init_fixed(&cd, stack, sizeof(stack));
  calldata_set_int(&cd, "width", (long long)width);
  calldata_set_int(&cd, "height", (long long)height);
  calldata_set_ptr(&cd, "renderer", (void *)renderer);
  calldata_set_int(&cd, "pass", (long long)pass);
  calldata_set_bool(&cd, "per_picture", per_picture);
  proc_handler_call(obs_source_get_proc_handler(source), PPCS_DRAW_SIZE_PROC, &cd);
}

static inline void PpcsReportDrawSize(obs_source_t *source, uint32_t width, uint32_t height, const void *renderer,
                                      uint64_t pass) {
  PpcsReportPictureDrawSize(source, width, height, renderer, pass, false);
}

// The module answers "tvv_forget_pictures" on libobs's own proc handler: its still-picture cache
// lets go of every picture (those a source still shows stay with it), and `bytes` is what it held.
// The wall's release at sign-out asks for it, so that a signed-out station keeps no picture of
// the session.
#define PPCS_FORGET_PICTURES_PROC "tvv_forget_pictures"
#define PPCS_FORGET_PICTURES_PROC_DECL "void tvv_forget_pictures(out int bytes)"

// The bytes the cache let go, or -1 when no loaded module answers.
static inline long long PpcsForgetPictures(void) {
  uint8_t stack[128];
  calldata_t cd;
  calldata_init_fixed(&cd, stack, sizeof(stack));
  calldata_set_int(&cd, "bytes", 0);
  if (!proc_handler_call(obs_get_proc_handler(), PPCS_FORGET_PICTURES_PROC, &cd)) return -1;
  return calldata_int(&cd, "bytes");
}

#define PPCS_SETTINGS_PROC "tvv_settings_mutex"
#define PPCS_SETTINGS_PROC_DECL "void tvv_settings_mutex(out ptr mutex)"

#ifdef __cplusplus
#include <cmath>
#include <mutex>

struct AVFrame;

// The picture a source shows now (see "tvv_shown_frame"); null for none or another kind of source.
inline AVFrame *PpcsCloneShownFrame(obs_source_t *source) {
  if (!source) return nullptr;
  uint8_t stack[128];
  calldata_t cd;
  calldata_init_fixed(&cd, stack, sizeof(stack));
  calldata_set_ptr(&cd, "frame", nullptr);
  if (!proc_handler_call(obs_source_get_proc_handler(source), PPCS_SHOWN_FRAME_PROC, &cd)) return nullptr;
  return static_cast<AVFrame *>(calldata_ptr(&cd, "frame"));
}

// A "ppcs_source" bound to a camera channel that has shown no decoded picture yet shows `frame`
// (the caller keeps it during the call) instead of its loading picture, until its first decoded
// picture or its next reset: the camera's last picture at its former position, when it was moved
// by stopping its live play there and starting it here. Ignored once the source has decoded one.
#define PPCS_HOLD_PICTURE_PROC "tvv_hold_picture"
#define PPCS_HOLD_PICTURE_PROC_DECL "void tvv_hold_picture(ptr frame)"
inline void PpcsHoldPicture(obs_source_t *source, const AVFrame *frame) {
  if (!source || !frame) return;
  uint8_t stack[128];
  calldata_t cd;
  calldata_init_fixed(&cd, stack, sizeof(stack));
  calldata_set_ptr(&cd, "frame", (void *)frame);
  proc_handler_call(obs_source_get_proc_handler(source), PPCS_HOLD_PICTURE_PROC, &cd);
}

// A "ppcs_source" also answers "tvv_picture_stamps": the stamp of the newest picture it handed to
// the compositor (`handed`) and of the one its texture holds (`shown`). Stamps only grow. A
// replay's present compares them, so that it never draws a picture handed before its start.
#define PPCS_PICTURE_STAMPS_PROC "tvv_picture_stamps"
#define PPCS_PICTURE_STAMPS_PROC_DECL "void tvv_picture_stamps(out int handed, out int shown)"
inline bool PpcsPictureStamps(obs_source_t *source, uint64_t *handed, uint64_t *shown) {
  if (!source) return false;
  uint8_t stack[128];
  calldata_t cd;
  calldata_init_fixed(&cd, stack, sizeof(stack));
  calldata_set_int(&cd, "handed", 0);
  calldata_set_int(&cd, "shown", 0);
  if (!proc_handler_call(obs_source_get_proc_handler(source), PPCS_PICTURE_STAMPS_PROC, &cd)) return false;
  *handed = uint64_t(calldata_int(&cd, "handed"));
  *shown = uint64_t(calldata_int(&cd, "shown"));
  return true;
}

// The settings lock of a source; null for a source without one.
inline std::mutex *PpcsSettingsMutex(obs_source_t *source) {
  if (!source) return nullptr;
  uint8_t stack[128];
  calldata_t cd;
  calldata_init_fixed(&cd, stack, sizeof(stack));
  calldata_set_ptr(&cd, "mutex", nullptr);
  if (!proc_handler_call(obs_source_get_proc_handler(source), PPCS_SETTINGS_PROC, &cd)) return nullptr;
  return static_cast<std::mutex *>(calldata_ptr(&cd, "mutex"));
}

// Tells a scene item's source the size `renderer` draws it at (`sx`, `sy`: target pixels per
// canvas unit; see PpcsReportDrawSize). A cropped item draws a part of the picture, and an item
// not scaled to fit inside its bounds may draw it at any size: both ask for the whole picture.
inline void PpcsReportItemDrawSize(obs_sceneitem_t *item, const void *renderer, float sx, float sy, uint64_t pass,
                                   bool perPicture) {
  if (!item || !obs_sceneitem_visible(item)) return;
  vec2 bounds;
  obs_sceneitem_get_bounds(item, &bounds);
  obs_sceneitem_crop crop{};
  obs_sceneitem_get_crop(item, &crop);
  const bool whole = crop.left || crop.top || crop.right || crop.bottom ||
                     obs_sceneitem_get_bounds_type(item) != OBS_BOUNDS_SCALE_INNER ||
                     !(bounds.x >= 1.0f && bounds.y >= 1.0f && bounds.x <= 16384.0f && bounds.y <= 16384.0f);
  PpcsReportPictureDrawSize(obs_sceneitem_get_source(item), whole ? 0 : uint32_t(std::ceil(bounds.x * sx)),
                            whole ? 0 : uint32_t(std::ceil(bounds.y * sy)), renderer, pass, perPicture);
}

// Holds a source's settings lock for a scope of reads or direct writes of its settings. Never
// call into the source (obs_source_user_func, a frame) while holding it.
class PpcsSettingsLock {
 public:
  explicit PpcsSettingsLock(obs_source_t *source) : mutex_(PpcsSettingsMutex(source)) {
    if (mutex_) mutex_->lock();
  }
  ~PpcsSettingsLock() {
    if (mutex_) mutex_->unlock();
  }
  PpcsSettingsLock(const PpcsSettingsLock &) = delete;
  PpcsSettingsLock &operator=(const PpcsSettingsLock &) = delete;

 private:
  std::mutex *mutex_;
};

// obs_source_update under the settings lock: the changes are applied inside it, the source's
// update callback (which takes the lock itself) runs after it.
inline void PpcsUpdateSettings(obs_source_t *source, obs_data_t *changes) {
  if (!source) return;
  {
    PpcsSettingsLock lock(source);
    obs_data_t *settings = obs_source_get_settings(source);
    obs_data_apply(settings, changes);
    obs_data_release(settings);
  }
  obs_source_update(source, nullptr);
}
#endif
