#pragma once
// QelRender: the render slot of one (mode, channel) of a playback device.
//
// Lock order: the graphics context (obs_enter_graphics) is entered BEFORE a slot mutex on every
// path that needs both (the pixel provider's render side, snapshot rendering, slot reset). The
// compositor's render thread holds the graphics context when it calls into the device, so a
// thread holding a slot mutex must never wait for the graphics context.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct obs_source;
struct obs_scene_item;
struct gs_texture_render;
struct gs_stage_surface;

namespace deck_player {

// What a slot's source was last bound to by the replay render session.
struct SlotBinding {
  bool bound = false;
  uint64_t generation = 0;
  int32_t codecId = -1;
  int64_t clientId = 0;
  int32_t channel = -1;
  int32_t mode = -1;
  int64_t dualSensorSessionId = 0;
  bool stitch = false;
  bool split = false;
};

using PixelBuffer = std::shared_ptr<std::vector<uint8_t>>;

struct QelRender {
  int32_t position = 0;             // wall position id; 0 = none
  bool active = false;              // the live channel has a source attached
  bool firstFrameRendered = false;  // a frame has been accepted by the source
  bool perSlotTexture = true;       // kept by a reset
  bool fit = false;                 // the slot's own scene item was used
  uint64_t lastAnnouncedGeneration = 0;
  SlotBinding binding;
  int64_t textureId = 0;  // > 0 valid
  int64_t spareId = -1;   // kept by a reset

  std::mutex mutex;  // guards source, target and pixel buffer
  obs_source* source = nullptr;
  obs_scene_item* sceneItem = nullptr;  // counted reference
  gs_stage_surface* staging = nullptr;
  gs_texture_render* target = nullptr;
  uint8_t* pixels = nullptr;
  PixelBuffer pixelBuffer;  // shared with the UI texture while shown
  int64_t pixelLength = 0;  // width x height x 4; 0 = none
  int32_t width = 0;
  int32_t height = 0;
  bool mutexCreated = true;
};

// Drops the slot's reference to its pixel buffer (the UI may keep its own). The caller holds the
// slot mutex, as for AllocateRetainedFrame.
void ReleaseRetainedFrame(QelRender& slot);
// A new zeroed buffer of `size` bytes becomes the slot's pixel buffer; false when it cannot be had.
bool AllocateRetainedFrame(QelRender& slot, size_t size);
// Back to the zero values, keeping the per-slot texture flag, the spare id and the scene item.
// Enters the graphics context (when libobs runs) before the slot mutex: never call it holding a
// slot mutex or the compositor's scene mutex.
void ResetSlot(QelRender& slot);
// Reset, then the scene item's reference is released.
void DestroySlot(QelRender& slot);
// Takes a reference on `item` before releasing the old one. The caller holds the slot mutex.
void AssignSceneItem(QelRender& slot, obs_scene_item* item);

// Per-slot texture callbacks (user data = the slot): release unlocks the slot mutex taken by the
// pixel provider; retain answers a shared reference to the pixel buffer, or none.
void SlotTextureRelease(void* slot);
std::shared_ptr<void> SlotTextureRetain(void* slot);

}  // namespace deck_player
