// Digital zoom and the two-sensor stitch crop of a playing slot, for every mode.
#include <obs.h>

#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "qel_device.h"
#include "qel_device_state.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/video_layout_manager.h"
#include "source_settings.h"

namespace deck_player {

namespace {

// The height of the picture the source decoded last: the compositor may be handed it smaller.
uint32_t PictureHeight(obs_source* source) {
  // The clone is freed here, so its height is copied out first; with no shown frame, the height
  // the source reports stands in.
  AVFrame* shown = PpcsCloneShownFrame(source);
  if (!shown) return obs_source_get_height(source);
  const uint32_t height = uint32_t(shown->height);
  av_frame_free(&shown);
  return height;
}

}  // namespace

// Stores the level in steps of five, so 3 becomes 15 and 10 becomes 50. False means an argument
// out of range or a slot without a source.
bool QelDevice::SetDigitalZoom(int mode, int channel, int level) {
  if (mode < 0 || mode >= kPlaybackModes || channel < 0 || channel >= kPlaybackChannels || level < 0 || level > 10)
    return false;
  QelRender& slot = s_->slots[mode][channel];
  obs_source* source;
  {
    std::lock_guard lock(slot.mutex);
    // The reference taken under the mutex keeps the source alive once the lock is dropped, so the
    // settings update runs without holding the slot.
    source = obs_source_get_ref(slot.source);
  }
  if (!source) return false;
  obs_data_t* changes = obs_data_create();
  obs_data_set_int(changes, "croped_per", level * 5);
  PpcsUpdateSettings(source, changes);
  obs_data_release(changes);
  obs_source_release(source);
  return true;
}

// Leaves channel 0 the upper half of a stacked two-sensor picture and channel 1 the lower, by
// cropping the scene item and passing the frame height to the layout manager. Other channels are
// ignored.
void QelDevice::ApplyDualSensorStitchCrop(int mode, int channel) {
  if (mode < 0 || mode >= kPlaybackModes || channel < 0 || channel > 1) return;
  State& s = *s_;
  QelRender& slot = s.slots[mode][channel];
  obs_source* source;
  obs_scene_item* own;
  {
    std::lock_guard lock(slot.mutex);
    source = obs_source_get_ref(slot.source);
    own = slot.sceneItem;
    // AssignSceneItem below may drop the slot's own reference to this item, so it needs one of its
    // own until the end.
    if (own) obs_sceneitem_addref(own);
  }
  if (!source) {
    if (own) obs_sceneitem_release(own);
    return;
  }
  auto* manager = VideoLayoutManager::GetInstance();
  const uint32_t height = PictureHeight(source);
  obs_scene_item* found = manager->FindSceneItemBySource(source, -1);
  obs_scene_item* item = found ? found : own;
  // In mode 0 only the source's split setting clears the crop. In other modes a picture of 1 to
  // 720 rows also stays whole, but an unknown height of 0 does not count as small.
  const bool clear = (mode != 0 && height >= 1 && height <= 720) || (mode != 0 && s.splitStream.load()) ||
                     SettingBool(source, "dual_sensor_split_output");
  if (clear) {
    if (item) {
      const obs_sceneitem_crop zero{};
      obs_sceneitem_set_crop(item, &zero);
    }
    manager->SetDualSensorStitchCrop(source, mode, channel, 0);
  } else if (item) {
    {
      std::lock_guard lock(slot.mutex);
      AssignSceneItem(slot, item);
    }
    obs_sceneitem_crop crop{};
    bool stitchSet;
    int64_t stitchChannel, stitchHeight;
    {
      PpcsSettingsLock lock(source);
      obs_data_t* settings = obs_source_get_settings(source);
      stitchSet = obs_data_get_bool(settings, "support_dual_sensor_stitch");
      stitchChannel = obs_data_get_int(settings, "dual_sensor_stitch_channel");
      stitchHeight = obs_data_get_int(settings, "dual_sensor_stitch_frame_height");
      obs_data_release(settings);
    }
    if (!s.supportStitch.load()) {
      if (stitchSet) manager->SetDualSensorStitchCrop(source, mode, channel, 0);
    } else {
      // Rounding differs by channel so that the halves meet: with h = 1441, channel 0 cuts 721
      // rows and keeps the top 720, while channel 1 cuts 720 and keeps the other 721.
      const int h = height < 2 ? 1440 : int(height);
      if (channel == 0)
        crop.bottom = h - h / 2;
      else
        crop.top = h / 2;
      if (!(stitchSet && stitchChannel == channel && stitchHeight == h))
        manager->SetDualSensorStitchCrop(source, mode, channel, h);
    }
    // Without stitch support the crop is still all zeros here, which removes one left on the item.
    obs_sceneitem_crop current{};
    obs_sceneitem_get_crop(item, &current);
    if (current.left != crop.left || current.top != crop.top || current.right != crop.right ||
        current.bottom != crop.bottom)
      obs_sceneitem_set_crop(item, &crop);
  }
  if (own) obs_sceneitem_release(own);
  obs_source_release(source);
}

}  // namespace deck_player
