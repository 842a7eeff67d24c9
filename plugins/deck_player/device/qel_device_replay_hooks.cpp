// The device's side of its replay render session: the session is made on first use with thirteen
// hooks over the device's slots, positions, generations, operations and bindings. Also the
// replay helpers that go through the session (frames, crops, record textures).
//
// Present (hook 5) runs on the compositor's render thread inside the graphics context: it takes
// a slot mutex only after the graphics context, as every device path does, so it never waits for
// a slot whose holder waits for graphics.
#include <obs.h>

#include "qel_device_state.h"
#include "replay_hooks.h"
#include "replay_render_hub.h"
#include "replay_render_session.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/video_layout_manager.h"

namespace deck_player {

namespace replay_hooks {

// Gives the position shown on a channel, or -1 when there is none. In mode 1 with type 3 it comes
// from the recorder's lane map; otherwise it is read from the settings of the slot's source.
// Channels past kPlaybackChannels fall through the lane branch to the range check and give -1.
int32_t ChannelPosition(QelDevice& device, int mode, int channel) {
  QelDevice::State& st = device.state();
  if (mode == 1 && st.record.Type() == 3) {
    if (channel < 0) return -1;
    if (channel < kPlaybackChannels) return st.record.LaneOfChannel(channel);
  }
  if (mode != 1 && mode != 2) return -1;
  if (channel < 0 || channel >= kPlaybackChannels) return -1;
  QelRender& slot = st.slots[mode][channel];
  obs_source* source;
  {
    std::lock_guard slotLock(slot.mutex);
    // The reference is taken under the slot mutex, so the source survives a change of the slot
    // while its settings are read without that mutex.
    source = obs_source_get_ref(slot.source);
  }
  if (!source) return -1;
  int64_t position = -1;
  {
    // The inner block ends this lock before obs_source_release, which may drop the last reference
    // to the source it was made for.
    PpcsSettingsLock settingsLock(source);
    obs_data_t* settings = obs_source_get_settings(source);
    // Settings without position_id give 0 here, not -1; -1 remains when there are no settings at
    // all.
    if (settings) position = obs_data_get_int(settings, "position_id");
    obs_data_release(settings);
  }
  obs_source_release(source);
  return position < 0 ? -1 : int32_t(position);
}

// Packet mode and channel index the slots unchecked, so they must already be in range. The slot
// mutex covers just the read of the texture id and is free again before the manager and snapshot
// calls.
uint64_t PresentFrame(QelDevice& device, const ReplayRenderHubFramePacket& packet) {
  QelRender& slot = device.state().slots[packet.mode][packet.channel];
  int64_t texture;
  {
    std::lock_guard slotLock(slot.mutex);
    texture = slot.textureId;
  }
  // Without a texture there is nothing to hand back, but the frame still goes to the snapshot step
  // before 0 is returned.
  if (texture <= 0) {
    QelDevice::RenderSnapshotFrame(&device, packet.mode, packet.channel);
    return 0;
  }
  auto* manager = VideoLayoutManager::GetInstance();
  manager->SetSceneTextureStats(texture, packet.operationId, packet.sequence, packet.time);
  QelDevice::RenderSnapshotFrame(&device, packet.mode, packet.channel);
  return manager->FindSceneTexture(texture);
}

// A suspended mode still gets through while a snapshot is pending for the channel, so the snapshot
// can receive its frame. The mode test comes first and guards the index into suspended.
bool MayPresent(QelDevice& device, int mode, int channel) {
  QelDevice::State& st = device.state();
  if ((mode == 1 || mode == 2) && !st.suspended[mode].load()) return true;
  return st.snapshots.Pending(mode, channel);
}

uint64_t Generation(QelDevice& device, int mode) {
  if (mode == 1) return device.state().record.Starts();
  if (mode == 2) return device.state().cloud.Starts();
  return 0;
}

// Gives 0 when the current operation belongs to another mode, so frames aren't tagged with a
// foreign id: with operation 7 current in mode 1, asking for mode 2 gives 0.
uint64_t OperationId(QelDevice& device, int mode) {
  QelDevice::State& st = device.state();
  std::lock_guard stateLock(st.stateMutex);
  return st.current.mode == mode ? st.current.operationId : 0;
}

// Either stitch flag is enough, but a split stream or an active recorder rules stitching out. The
// flags are loaded one by one, not as one consistent set.
bool SupportsDualSensorStitch(QelDevice& device) {
  QelDevice::State& st = device.state();
  return !st.splitStream.load() && (st.supportStitch.load() || st.stitchCrop.load()) && !st.recorder.load();
}

void ReportRenderFact(QelDevice& device, int mode, int channel, uint64_t operationId, uint64_t frameVersion,
                      int64_t pts, uint64_t surfaceVersion, bool displayed, bool applies, bool outputRequested,
                      bool notifyOnly) {
  // Frames that weren't displayed or no longer apply leave no trace: no crop, no recorded fact,
  // and preserveRenders keeps its value.
  if (!applies || !displayed) return;
  if (!notifyOnly && (channel == 0 || channel == 1)) device.ApplyDualSensorStitchCrop(mode, channel);
  if (mode != 1 && mode != 2) return;
  QelDevice::State& st = device.state();
  int32_t position;
  {
    // The position is copied out so that the slot mutex is free again before RecordRenderHubFact
    // runs.
    QelRender& slot = st.slots[mode][channel];
    std::lock_guard slotLock(slot.mutex);
    position = slot.position;
  }
  device.RecordRenderHubFact(operationId, mode, channel, position, int64_t(frameVersion), pts, int64_t(surfaceVersion),
                             displayed, applies, outputRequested, notifyOnly);
  // The kept last picture has been replaced by a new frame.
  if (!notifyOnly) st.preserveRenders[mode] = false;
}

}  // namespace replay_hooks

// sessionMutex is held through creation, so callers racing on first use get the same session. The
// pointer is borrowed; s_ keeps ownership. The hooks capture this device, so they must not run
// after it is gone. They are passed by position, so their order must match the constructor's.
ReplayRenderSession* QelDevice::getReplayRenderSession() {
  State& s = *s_;
  std::lock_guard lock(s.sessionMutex);
  if (s.replaySession) return s.replaySession.get();
  s.replaySession = std::make_unique<ReplayRenderSession>(
      s.clientHandle, kPlaybackChannels,
      [this](int mode, int channel) -> QelRender& { return s_->slots[mode][channel]; },
      [this](int mode, int channel) { return replay_hooks::ChannelPosition(*this, mode, channel); },
      [this](int mode) { return GetModeEventCallback(mode); },
      // The slot's retained pixel-buffer texture.
      [](QelRender* slot) -> int64_t {
        // The slot is the user pointer of all three callbacks, and the casts depend on that. The
        // release callback is passed before the retain callback.
        return VideoLayoutManager::GetInstance()->RegisterRetainedPixelBufferTexture(
            [](void* user, int* width, int* height) -> void* {
              // Starting from 0 gives the caller a defined size even if no pixels are acquired.
              // Either size pointer may be null.
              uint32_t w = 0, h = 0;
              uint8_t* pixels = AcquireSlotPixels(static_cast<QelRender*>(user), &w, &h);
              if (width) *width = int(w);
              if (height) *height = int(h);
              return pixels;
            },
            slot, [](void* user) { SlotTextureRelease(user); }, [](void* user) { return SlotTextureRetain(user); });
      },
      [this](const ReplayRenderHubFramePacket& packet) { return replay_hooks::PresentFrame(*this, packet); },
      [this](int mode, int channel) { return replay_hooks::MayPresent(*this, mode, channel); },
      [this](int mode) { return replay_hooks::Generation(*this, mode); },
      [this](int mode) { return replay_hooks::OperationId(*this, mode); },
      [this] { return replay_hooks::SupportsDualSensorStitch(*this); }, static_cast<void*>(this),
      [this](int mode, int channel, uint64_t operationId, uint64_t frameVersion, int64_t pts, uint64_t surfaceVersion,
             bool displayed, bool applies, bool outputRequested, bool notifyOnly) {
        replay_hooks::ReportRenderFact(*this, mode, channel, operationId, frameVersion, pts, surfaceVersion, displayed,
                                       applies, outputRequested, notifyOnly);
      },
      [this](int mode, int channel) { return IsPlaybackBindingCurrent(mode, channel); },
      [this](obs_source* source, int mode, int channel) { ApplyPlaybackSourceAuthorization(source, mode, channel); },
      [this](int mode, int channel) { return uint64_t(GetPlaybackIntentId(mode, channel)); });
  return s.replaySession.get();
}

// Creates the session if needed, unlike ResetRecordRenders, which leaves a missing one missing.
bool QelDevice::RenderReplayFrame(const app_source_frame* frame, int channel, int mode, bool display) {
  ReplayRenderSession* session = getReplayRenderSession();
  return session && session->RenderFrame(frame, channel, mode, display);
}

// Handles channels 0 and 1, the same two that ReportRenderFact crops. References to the source and
// the item are taken under the slot mutex, and the crop is changed after it is released, so the
// slot isn't held during scene calls and neither object can vanish meanwhile.
void QelDevice::ClearStitchCrop(int mode, int channel) {
  if (mode < 0 || mode >= kPlaybackModes || channel < 0 || channel > 1) return;
  QelRender& slot = s_->slots[mode][channel];
  obs_source* source;
  obs_scene_item* item;
  {
    std::lock_guard lock(slot.mutex);
    source = obs_source_get_ref(slot.source);
    item = slot.sceneItem;
    if (item) obs_sceneitem_addref(item);
  }
  if (source) {
    // With a source, the manager clears the crop; the slot's own item is the fallback when no
    // source could be referenced.
    VideoLayoutManager::GetInstance()->SetDualSensorStitchCrop(source, mode, channel, 0);
  } else if (item) {
    const obs_sceneitem_crop zero{};
    obs_sceneitem_set_crop(item, &zero);
  }
  if (item) obs_sceneitem_release(item);
  if (source) obs_source_release(source);
}

// The item found through the source wins over the one passed in, which is used when the lookup
// finds nothing. No reference is taken on the passed item, so the caller must keep it alive during
// the call.
void QelDevice::ResetItemCrop(obs_source* source, obs_scene_item* item) {
  obs_scene_item* found = source ? VideoLayoutManager::GetInstance()->FindSceneItemBySource(source, -1) : nullptr;
  const obs_sceneitem_crop zero{};
  if (found)
    obs_sceneitem_set_crop(found, &zero);
  else if (item)
    obs_sceneitem_set_crop(item, &zero);
}

void QelDevice::ResetRecordRenders() {
  // While mode 1 keeps its last picture, nothing is reset for either mode. ReportRenderFact clears
  // the flag once a new frame has been displayed.
  if (s_->preserveRenders[1].load()) return;
  ReplayRenderSession* session;
  {
    std::lock_guard lock(s_->sessionMutex);
    // Read directly rather than through getReplayRenderSession, so a reset never creates a session
    // just to clean it.
    session = s_->replaySession.get();
  }
  if (!session) return;
  for (int mode : {1, 2})
    for (int channel : {0, 1}) ClearStitchCrop(mode, channel);
  session->CleanupRecordTextures();
}

}  // namespace deck_player
