#pragma once
// The pictures a source hands to libobs, as an async video filter on it sees them: their size and
// format, and a copy of each BGRA picture (the sizes tests hand over are small). One at a time
// per process. Header-only; needs the compositor started.
#include <obs.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "compositor_harness.h"
#include "compositor_textures.h"

namespace compositor_harness {

class HandedPictures {
 public:
  struct Picture {
    uint64_t timestamp = 0;
    video_format format = VIDEO_FORMAT_NONE;
    uint32_t width = 0, height = 0;
    uint8_t left[4] = {}, right[4] = {};  // BGRA at a quarter and three quarters of the middle row
    Image rgba;                           // the whole picture, for BGRA pictures
  };

  explicit HandedPictures(obs_source_t* source) : source_(source) {
    static std::once_flag registered;
    std::call_once(registered, [] {
      obs_source_info info{};
      info.id = "test_handed_pictures";
      info.type = OBS_SOURCE_TYPE_FILTER;
      info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
      info.get_name = [](void*) { return "handed pictures"; };
      // libobs calls a filter only when it has data.
      info.create = [](obs_data_t*, obs_source_t* filter) -> void* { return filter; };
      info.destroy = [](void*) {};
      info.filter_video = [](void*, obs_source_frame* frame) {
        std::lock_guard lock(Mutex());
        if (Current()) Current()->Take(frame);
        return frame;
      };
      obs_register_source(&info);
    });
    filter_ = obs_source_create_private("test_handed_pictures", "handed pictures", nullptr);
    {
      std::lock_guard lock(Mutex());
      Current() = this;
    }
    obs_source_filter_add(source_, filter_);
  }
  ~HandedPictures() {
    obs_source_filter_remove(source_, filter_);
    obs_source_release(filter_);
    std::lock_guard lock(Mutex());
    Current() = nullptr;
  }
  HandedPictures(const HandedPictures&) = delete;
  HandedPictures& operator=(const HandedPictures&) = delete;

  // The first picture the source output after `sinceNs` (that `match` accepts, when given).
  bool WaitSince(uint64_t sinceNs, Picture* out, const std::function<bool(const Picture&)>& match = {},
                 int timeoutMs = 20000) {
    return PumpUntil(
        [&] {
          std::lock_guard lock(Mutex());
          for (const Picture& p : pictures_)
            if (p.timestamp >= sinceNs && (!match || match(p))) {
              *out = p;
              return true;
            }
          return false;
        },
        timeoutMs);
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static HandedPictures*& Current() {
    static HandedPictures* current = nullptr;
    return current;
  }
  void Take(const obs_source_frame* frame) {
    Picture p;
    p.timestamp = frame->timestamp;
    p.format = frame->format;
    p.width = frame->width;
    p.height = frame->height;
    if (frame->format == VIDEO_FORMAT_BGRA && frame->width >= 4 && frame->height >= 2) {
      const uint8_t* row = frame->data[0] + size_t(frame->height / 2) * frame->linesize[0];
      memcpy(p.left, row + size_t(frame->width / 4) * 4, 4);
      memcpy(p.right, row + size_t(frame->width * 3 / 4) * 4, 4);
      p.rgba.width = frame->width;
      p.rgba.height = frame->height;
      p.rgba.rgba.resize(size_t(frame->width) * frame->height * 4);
      for (uint32_t y = 0; y < frame->height; ++y) {
        const uint8_t* in = frame->data[0] + size_t(y) * frame->linesize[0];
        uint8_t* out = &p.rgba.rgba[size_t(y) * frame->width * 4];
        for (uint32_t x = 0; x < frame->width; ++x, in += 4, out += 4) {
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
          out[3] = in[3];
        }
      }
    }
    pictures_.push_back(std::move(p));
  }

  obs_source_t* source_;
  obs_source_t* filter_ = nullptr;
  std::vector<Picture> pictures_;
};

}  // namespace compositor_harness
