// Render slot life cycle: retained frames, reset and destruction, scene item and texture
// callbacks.
#include "qel_render.h"

#include <obs.h>

#include <new>

namespace deck_player {

// The raw pointer points into the buffer, so both go together. A texture that still shares the
// buffer keeps the memory alive.
void ReleaseRetainedFrame(QelRender& slot) {
  slot.pixels = nullptr;
  slot.pixelBuffer.reset();
}

bool AllocateRetainedFrame(QelRender& slot, size_t size) {
  try {
    // Built before the slot is touched: if allocation throws, the slot keeps its old buffer and
    // pointer. Setting pixelLength is left to the caller.
    auto buffer = std::make_shared<std::vector<uint8_t>>(size, uint8_t{0});
    slot.pixelBuffer = std::move(buffer);
    slot.pixels = slot.pixelBuffer->data();
    return true;
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "Failed to allocate render pixel buffer: size=%zu error=%s", size, e.what());
    return false;
  }
}

void ResetSlot(QelRender& slot) {
  // Graphics context first, then the slot mutex (see the lock order in qel_render.h).
  const bool graphics = obs_initialized();
  if (graphics) obs_enter_graphics();
  {
    std::unique_lock<std::mutex> lock;
    // Without a created mutex the lock stays empty and the reset runs unlocked.
    if (slot.mutexCreated) lock = std::unique_lock(slot.mutex);
    slot.position = 0;
    slot.active = false;
    slot.firstFrameRendered = false;
    slot.fit = false;
    slot.lastAnnouncedGeneration = 0;
    slot.binding = SlotBinding{};
    slot.textureId = 0;
    slot.source = nullptr;
    ReleaseRetainedFrame(slot);
    slot.pixelLength = 0;
    // Graphics objects may only be destroyed inside the graphics context, which was entered above
    // only if OBS is running.
    if (graphics) {
      gs_texrender_destroy(slot.target);
      gs_stagesurface_destroy(slot.staging);
    }
    slot.target = nullptr;
    slot.staging = nullptr;
    slot.width = 0;
    slot.height = 0;
  }
  if (graphics) obs_leave_graphics();
}

void DestroySlot(QelRender& slot) {
  // Has to come before mutexCreated is cleared, because the reset locks according to that flag. It
  // leaves the scene item alone, so its reference is dropped here.
  ResetSlot(slot);
  slot.mutexCreated = false;
  slot.pixelBuffer.reset();
  if (slot.sceneItem) obs_sceneitem_release(slot.sceneItem);
  slot.sceneItem = nullptr;
}

void AssignSceneItem(QelRender& slot, obs_scene_item* item) {
  if (item == slot.sceneItem) return;
  if (item) obs_sceneitem_addref(item);
  if (slot.sceneItem) obs_sceneitem_release(slot.sceneItem);
  slot.sceneItem = item;
}

void SlotTextureRelease(void* user) {
  auto* slot = static_cast<QelRender*>(user);
  // Ends the lock that AcquireSlotPixels deliberately left held when it returned pixels.
  if (slot && slot->mutexCreated) slot->mutex.unlock();
}

std::shared_ptr<void> SlotTextureRetain(void* user) {
  auto* slot = static_cast<QelRender*>(user);
  if (!slot || !slot->pixels || !slot->pixelBuffer) return {};
  // While this share is held the use count is at least 2, and SlotDrawable defers drawing over the
  // pixels.
  return slot->pixelBuffer;
}

}  // namespace deck_player
