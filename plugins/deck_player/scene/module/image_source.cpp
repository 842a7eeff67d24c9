// "image_source": a still picture from "file". With "unload" the texture is dropped while the
// source is not shown.
#include <obs-module.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "content_serial.h"
#include "image_loader.h"
#include "sources.h"

namespace ppcs {
namespace {

// Update puts a decoded picture here and marks it dirty; Render later turns it into a texture. The
// split lets settings change off the graphics thread while textures are handled on it.
struct ImageSource {
  obs_source_t* source = nullptr;
  std::mutex mutex;  // image, dirty, unload (update runs off the graphics thread)
  std::shared_ptr<const BgraImage> image;
  bool dirty = false;
  bool unload = false;
  std::atomic<bool> dropTexture{false};
  std::atomic<uint64_t> serial{0};  // pictures set (see PPCS_CONTENT_SERIAL_PROC)
  gs_texture_t* texture = nullptr;  // graphics thread only
};

void Update(void* data, obs_data_t* settings) {
  auto* s = static_cast<ImageSource*>(data);
  // Loaded before taking the lock, so Render and the size callbacks never wait for a decode. A
  // failed load gives null, which replaces the old picture and leaves the source empty.
  auto image = LoadImageBgra(obs_data_get_string(settings, "file"));
  std::lock_guard lock(s->mutex);
  s->image = std::move(image);
  s->unload = obs_data_get_bool(settings, "unload");
  s->dirty = true;
  ++s->serial;
}

void ContentSerialProc(void* data, calldata_t* cd) {
  // Atomic, so a caller reads it without the mutex. It is already 1 after Create, whose Update
  // counts too.
  calldata_set_int(cd, "serial", (long long)static_cast<ImageSource*>(data)->serial.load());
}

void* Create(obs_data_t* settings, obs_source_t* source) {
  auto* s = new ImageSource;
  s->source = source;
  proc_handler_add(obs_source_get_proc_handler(source), PPCS_CONTENT_SERIAL_PROC_DECL, ContentSerialProc, s);
  // Called directly, so the first picture is loaded before the source is returned to libobs.
  Update(s, settings);
  return s;
}

void Destroy(void* data) {
  auto* s = static_cast<ImageSource*>(data);
  if (s->texture) {
    // Textures may only be destroyed inside the graphics context, which has to be entered here.
    obs_enter_graphics();
    gs_texture_destroy(s->texture);
    obs_leave_graphics();
  }
  delete s;
}

void Hide(void* data) {
  auto* s = static_cast<ImageSource*>(data);
  std::lock_guard lock(s->mutex);
  if (s->unload) s->dropTexture = true;
}

void Render(void* data, gs_effect_t*) {
  auto* s = static_cast<ImageSource*>(data);
  {
    std::lock_guard lock(s->mutex);
    if (s->dirty || s->dropTexture.exchange(false)) {
      if (s->texture) gs_texture_destroy(s->texture);
      // Cleared so that the next step builds a texture from the current picture, or none when that
      // is null.
      s->texture = nullptr;
      s->dirty = false;
    }
    // The decoded pixels stay in memory, so a missing texture is rebuilt without reading the file.
    if (!s->texture && s->image) {
      const uint8_t* planes[1] = {s->image->pixels.data()};
      s->texture = gs_texture_create(s->image->width, s->image->height, GS_BGRA, 1, planes, 0);
    }
  }
  if (s->texture) obs_source_draw(s->texture, 0, 0, 0, 0, false);
}

uint32_t Width(void* data) {
  auto* s = static_cast<ImageSource*>(data);
  std::lock_guard lock(s->mutex);
  // Follows the picture, not the texture: a new size shows as soon as Update has stored it, and no
  // picture counts as 0.
  return s->image ? s->image->width : 0;
}

uint32_t Height(void* data) {
  auto* s = static_cast<ImageSource*>(data);
  std::lock_guard lock(s->mutex);
  return s->image ? s->image->height : 0;
}

const char* GetName(void*) { return "Image"; }

}  // namespace

void RegisterImageSource() {
  obs_source_info info{};
  info.id = "image_source";
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_VIDEO;
  info.get_name = GetName;
  info.create = Create;
  info.destroy = Destroy;
  info.update = Update;
  info.hide = Hide;
  info.video_render = Render;
  info.get_width = Width;
  info.get_height = Height;
  obs_register_source(&info);
}

}  // namespace ppcs
