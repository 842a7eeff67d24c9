#pragma once
// The pictures a record slot's source hands to the compositor (see HandedPictures), the size the
// slot draws them at, and a snapshot at the stream's size, for the replay tests.
#include <obs.h>
#include <util/platform.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "compositor_textures.h"
#include "deck_harness.h"
#include "device/qel_device.h"
#include "device/qel_render.h"
#include "handed_pictures.h"

namespace deck_player::testing_support {

class SlotPictures {
 public:
  using Picture = compositor_harness::HandedPictures::Picture;

  // Watches the source bound to `slot` now (see source()).
  explicit SlotPictures(QelRender& slot) : slot_(slot), source_(slot) {
    if (source_.source) handed_ = std::make_unique<compositor_harness::HandedPictures>(source_.source);
  }

  obs_source* source() const { return source_.source; }

  // The size a `width` x `height` picture is drawn at in the slot: fitted inside it, keeping its
  // shape, once the slot has drawn; false when it did not draw within `timeoutMs`.
  bool DrawnSize(uint32_t width, uint32_t height, int timeoutMs) {
    if (!compositor_harness::PumpUntil(
            [&] {
              std::lock_guard lock(slot_.mutex);
              slotWidth = uint32_t(std::max(0, slot_.width));
              slotHeight = uint32_t(std::max(0, slot_.height));
              return slotWidth > 0 && slotHeight > 0;
            },
            timeoutMs))
      return false;
    const double fit = std::min(double(slotWidth) / width, double(slotHeight) / height);
    drawnWidth = uint32_t(width * fit + 0.5);
    drawnHeight = uint32_t(height * fit + 0.5);
    return true;
  }

  // The first picture handed over from now on at `width` x `height` (the replay goes on meanwhile).
  bool HandedAt(uint32_t width, uint32_t height, Picture* picture, int timeoutMs) {
    return handed_ && handed_->WaitSince(
                          os_gettime_ns(), picture,
                          [&](const Picture& p) { return p.width == width && p.height == height; }, timeoutMs);
  }

  uint32_t slotWidth = 0, slotHeight = 0, drawnWidth = 0, drawnHeight = 0;

 private:
  struct Reference {
    explicit Reference(QelRender& slot) {
      std::lock_guard lock(slot.mutex);
      source = obs_source_get_ref(slot.source);
    }
    ~Reference() { obs_source_release(source); }
    obs_source* source = nullptr;
  };
  QelRender& slot_;
  Reference source_;  // outlives the filter below
  std::unique_ptr<compositor_harness::HandedPictures> handed_;
};

// A snapshot of the channel at its stream's size into `path`, read back; empty when none was
// written within `timeoutMs`.
inline compositor_harness::Image StreamSizeSnapshot(QelDevice& device, int mode, int channel, const std::string& path,
                                                    int timeoutMs) {
  if (!device.SnapshotOriginalSize(mode, channel, path, 1.0) ||
      !compositor_harness::PumpUntil([&] { return std::filesystem::exists(path); }, timeoutMs))
    return {};
  return deck_harness::ReadJpeg(path);
}

}  // namespace deck_player::testing_support
