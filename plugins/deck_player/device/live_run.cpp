// The live worker: each pass reads a frame of the camera, steps its voice and shows the frame on
// its channel's wall position, until the run is stopped or the camera goes.
//
// Lock order (as everywhere in the device): the graphics context before a slot mutex; a slot
// mutex before the compositor's scene mutex. The worker never holds a slot mutex while it calls
// RenderSnapshotFrame or submits a frame, so the compositor's render thread, which holds the
// graphics context, never waits for a slot mutex whose holder waits for graphics.
#include <obs.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "app_source.h"
#include "file_naming.h"
#include "live_player.h"
#include "live_voice.h"
#include "qel_device_state.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/video_layout_manager.h"

namespace deck_player {

namespace {

namespace fs = std::filesystem;

void Emit(const PlaybackEventCallback& callback, const char* event, int64_t a, int64_t b, int32_t channel,
          int32_t extra) {
  if (callback) callback(event, a, b, channel, extra);
}

// What the worker knows of one channel in this run.
struct ChannelRun {
  obs_source* bound = nullptr;  // the source bound in this run (a position source: never freed)
  bool pauseReported = false;
  bool okReported = false;
};

// One run of the live worker over one source: each pass reads a frame, steps the voice and shows
// the frame on its channel's wall position; the run waits on the player's wake signal when the
// camera has nothing new, and ends as the quit that took its source says.
class LiveRun {
 public:
  enum class Pass { kShown, kIdle, kEnd };

  LiveRun(LivePlayer& player, bool startedWithLoader, bool channel0Read, app_source* source, std::atomic<bool>& stop)
      : player_(player),
        device_(player.Device()),
        f_(player.Facade()),
        l_(player.state()),
        client_(f_.clientHandle),
        recorder_(f_.recorder.load()),
        stitched_(f_.supportStitch.load() && !recorder_),
        startedWithLoader_(startedWithLoader),
        channel0Read_(channel0Read),
        source_(source),
        stop_(stop),
        manager_(VideoLayoutManager::GetInstance()) {}

  bool stitched() const { return stitched_; }
  bool Running() const { return !stop_.load() && l_.running.load(); }

  Pass Step();
  // Until the camera may have a frame again (a pacing step) or the run is stopped.
  void WaitForFrame() {
    l_.wake.WaitFor(kIdleMs, [this] { return !Running(); });
  }
  // A stop recorded by the front clears the running flag before its quit reaches the device; the
  // run ends as that quit says, so it waits (briefly) for the quit to take the source.
  void AwaitQuit() {
    l_.wake.WaitFor(kQuitWaitMs, [this] { return stop_.load() || l_.running.load() || l_.source.load() != source_; });
  }
  void Finish();

 private:
  static constexpr int64_t kIdleMs = 5;
  static constexpr int64_t kQuitWaitMs = 2000;

  int64_t Read() {
    return channel0Read_        ? app_source_video_read_main(source_, &video_)
           : startedWithLoader_ ? app_source_video_read(source_, &video_)
                                : app_source_video_read_live(source_, &video_);
  }
  bool Wanted(int channel) const {
    const int64_t wanted = l_.requestedMask.load();
    return channel <= 15 && (wanted < 0 || (wanted & (int64_t{1} << channel)));
  }
  void Show(int64_t pauseMask);
  bool BindSlot(int channel, int firstFrameType, bool secondSensor);
  int BindPosition(int channel);
  void SetUpBoundSource(obs_source* bound, int channel, int firstFrameType);
  void Feed(int channel, ppcs_frame_block block, bool paused);
  void FeedPaused(QelRender& slot, ChannelRun& r, obs_source* target, int64_t texture, int channel,
                  ppcs_frame_block& block);
  void EndChannel(int n, int endCode);
  void SnapshotOnTimeout(int n, obs_source* shown);
  void ReleaseUnclaimed();
  void BreakDown();

  LivePlayer& player_;
  QelDevice& device_;
  QelDevice::State& f_;
  LiveState& l_;
  const int64_t client_;
  const bool recorder_;
  const bool stitched_;
  const bool startedWithLoader_;
  const bool channel0Read_;
  app_source* const source_;
  std::atomic<bool>& stop_;
  VideoLayoutManager* const manager_;
  ChannelRun run_[kPlaybackChannels];
  app_source_frame video_{};
  QelDevice::LiveVoice voice_;
  int channel_ = 0;  // of the current video frame
};

LiveRun::Pass LiveRun::Step() {
  const int64_t pauseMask = l_.pauseMask.load();
  if (startedWithLoader_) {
    // The loader's end is the stream's: what is still stored is already recorded, and showing
    // it would only delay the break-down by the worker's backlog.
    if (app_source_input_closed(source_)) {
      blog(LOG_WARNING, "Live stream closed, unread frames dropped, client=%lld", (long long)client_);
      return Pass::kEnd;
    }
    // A picture behind a newer key frame will never be current: decode from that key frame on.
    if (channel0Read_) app_source_video_skip_to_newest_key(source_);
  }
  const int64_t r = Read();
  if (r < 0) {
    blog(LOG_WARNING, "Live 'app_source_video_read' err! ret:%d", int(r));
    return Pass::kEnd;
  }
  if (r > 0) channel_ = stitched_ ? 0 : app_source_frame_channel(&video_);
  // A recorder's frame of a channel nobody asked for is dropped here, voice step included.
  if (recorder_ && r > 0 && !Wanted(channel_)) return Pass::kShown;
  if (player_.VoiceStep(voice_, source_, startedWithLoader_, r > 0, pauseMask) < 0) return Pass::kEnd;
  if (r == 0) return Pass::kIdle;
  Show(pauseMask);
  return Pass::kShown;
}

void LiveRun::Show(int64_t pauseMask) {
  ppcs_frame_block block{};
  block.type = video_.head.type;
  block.length = video_.head.len;
  block.flags = PPCS_BLOCK_VALID;
  if (video_.head.type == 0 || video_.head.type == 16) block.flags |= PPCS_BLOCK_KEY;
  block.data = uint64_t(uintptr_t(video_.data));
  const int channel = channel_;
  if (channel >= 0 && channel < kPlaybackChannels && device_.IsPlaybackBindingCurrent(0, channel)) {
    if (BindSlot(channel, video_.head.type, false)) Feed(channel, block, (pauseMask >> channel) & 1);
  }
  if (stitched_ && channel == 0 && device_.IsPlaybackBindingCurrent(0, 1)) {
    if (BindSlot(1, video_.head.type, true)) Feed(1, block, (pauseMask >> 1) & 1);
  }
}

// The wall position for the channel's slot: its stored one, else channel 0's, else 0.
int LiveRun::BindPosition(int channel) {
  std::lock_guard lock(l_.positionsMutex);
  const auto& stored = l_.positions;
  if (size_t(channel) < stored.size() && stored[channel] >= 0) return stored[channel];
  if (!stored.empty() && stored[0] >= 0) return stored[0];
  return 0;
}

// Binds the channel's slot to a position source of the wall; true when it has one.
bool LiveRun::BindSlot(int channel, int firstFrameType, bool secondSensor) {
  QelRender& slot = f_.slots[0][channel];
  {
    std::lock_guard lock(slot.mutex);
    if (slot.source) return true;
  }
  int position = BindPosition(channel);
  const std::string suffix = "-" + std::to_string(client_) + "-" + std::to_string(channel);
  obs_scene_item* item = manager_->BindPositionSource(suffix, &position, 0);
  if (!item) return false;
  if (!secondSensor) {
    std::lock_guard lock(l_.positionsMutex);
    if (l_.positions.size() <= size_t(channel)) l_.positions.resize(channel + 1, -1);
    l_.positions[channel] = position;
  }
  obs_source* bound = obs_sceneitem_get_source(item);
  const int64_t texture = VideoLayoutManager::NextTextureId();
  {
    std::lock_guard lock(slot.mutex);
    slot.perSlotTexture = false;
    slot.active = true;
    slot.source = bound;
    slot.position = position;
    slot.textureId = texture;
    AssignSceneItem(slot, item);
  }
  run_[channel].bound = bound;
  manager_->CacheTextureSource(texture, bound);
  SetUpBoundSource(bound, channel, firstFrameType);
  return true;
}

// The bound position source's settings for this camera and channel, and its authorisation.
void LiveRun::SetUpBoundSource(obs_source* bound, int channel, int firstFrameType) {
  std::string loading;
  {
    PpcsSettingsLock lock(bound);
    obs_data_t* settings = obs_source_get_settings(bound);
    loading = obs_data_get_string(settings, "loaddingFrame");
    obs_data_release(settings);
  }
  obs_data_t* changes = obs_data_create();
  obs_data_set_int(changes, "decode_id", PpcsDecodeIdForFrameType(firstFrameType));
  obs_data_set_int(changes, "sensor_id", channel);
  obs_data_set_int(changes, "client_pid", client_);
  obs_data_set_int(changes, "play_type", 0);
  obs_data_set_bool(changes, "support_dual_sensor_stitch", stitched_);
  obs_data_set_bool(changes, "dual_sensor_split_output", false);
  obs_data_set_string(changes, "currentFrame", loading.c_str());
  PpcsUpdateSettings(bound, changes);
  obs_data_release(changes);
  device_.ApplyPlaybackSourceAuthorization(bound, 0, channel);
}

// A paused channel's frame goes to its decoder unshown (its picture stays current).
void LiveRun::FeedPaused(QelRender& slot, ChannelRun& r, obs_source* target, int64_t texture, int channel,
                         ppcs_frame_block& block) {
  if (!r.pauseReported) {
    Emit(l_.callback, "LivePauseState", texture, 1, channel, 0);
    r.pauseReported = true;
  }
  block.flags |= PPCS_BLOCK_NO_SHOW;
  if (device_.SubmitFrameToSource(target, &block, int32_t(block.length), channel) >= 0) {
    std::lock_guard lock(slot.mutex);
    slot.firstFrameRendered = true;
  }
}

// Hands the frame to the channel's source; reports the first picture.
void LiveRun::Feed(int channel, ppcs_frame_block block, bool paused) {
  QelRender& slot = f_.slots[0][channel];
  ChannelRun& r = run_[channel];
  obs_source* target;
  int64_t texture;
  int32_t position;
  {
    std::lock_guard lock(slot.mutex);
    if (!r.bound || !slot.active || slot.source != r.bound) return;
    target = slot.source;
    texture = slot.textureId;
    position = slot.position;
  }
  if (paused) return FeedPaused(slot, r, target, texture, channel, block);
  if (r.pauseReported) {
    Emit(l_.callback, "LivePauseState", texture, 0, channel, 0);
    r.pauseReported = false;
  }
  block.flags &= ~uint32_t(PPCS_BLOCK_NO_SHOW);
  if (device_.SubmitFrameToSource(target, &block, int32_t(block.length), channel) >= 0) {
    bool first;
    {
      std::lock_guard lock(slot.mutex);
      first = !slot.firstFrameRendered;
      slot.firstFrameRendered = true;
    }
    // The crop follows the picture's height for a stitched camera; other cameras only drop a
    // stale stitch crop once per binding (it costs a scene walk per frame otherwise).
    if (stitched_ || first) device_.ApplyDualSensorStitchCrop(0, channel);
  }
  bool rendered;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.active) return;
    rendered = slot.firstFrameRendered;
  }
  QelDevice::RenderSnapshotFrame(&device_, 0, channel);
  if (rendered && !r.okReported) {
    r.okReported = true;
    Emit(l_.callback, "LivePlayOK", texture, position, channel, 0);
    Emit(l_.callback, "LivePauseState", texture, 0, channel, 0);
  }
}

// A run that ends keeping its last pictures (a break-down, or a quit that asks for it) writes each
// channel's picture to a file of the station's own, shown in its place; without one the source
// keeps the picture it shows. Never to the path of the user's last picture: that would write over
// a picture the user saved.
void LiveRun::SnapshotOnTimeout(int n, obs_source* shown) {
  const std::string target = f_.lastPictures.PathFor(device_.DeviceId(), client_, n);
  if (!target.empty()) {
    // A picture the user asked of this channel is taken before the run's own request replaces it.
    if (f_.snapshots.Pending(0, n)) QelDevice::RenderSnapshotFrame(&device_, 0, n);
    std::error_code ignored;
    fs::remove(Utf8ToPath(target), ignored);  // an older break-down's picture is never shown for this one
    f_.snapshots.Request(0, n, target, 1.0);
    QelDevice::RenderSnapshotFrame(&device_, 0, n);
  }
  if (target.empty() || !fs::exists(Utf8ToPath(target))) {
    blog(LOG_WARNING,
         "Live timeout snapshot path unavailable, preserve current frame: client=%lld "
         "channel=%d",
         (long long)client_, n);
    manager_->ResetPositionSource(shown, 0, kKeepPicture, nullptr, nullptr, 0, -1, 0, client_, n);
    return;
  }
  if (n <= 1) manager_->SetDualSensorStitchCrop(shown, 0, n, 0);
  manager_->ResetPositionSource(shown, 0, kKeepPicture, target.c_str(), nullptr, 0, -1, 0, client_, n);
}

// The end of the run for one channel: its pause cleared, its position reset as the end says.
void LiveRun::EndChannel(int n, int endCode) {
  QelRender& slot = f_.slots[0][n];
  if (run_[n].pauseReported) {
    int64_t texture;
    {
      std::lock_guard lock(slot.mutex);
      texture = slot.textureId;
    }
    Emit(l_.callback, "LivePauseState", texture, 0, n, 0);
  }
  obs_source* shown;
  int64_t texture;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.source || !slot.active) return;
    shown = slot.source;
    texture = slot.textureId;
  }
  if (endCode == -1) {
    SnapshotOnTimeout(n, shown);
  } else {
    if (n <= 1) manager_->SetDualSensorStitchCrop(shown, 0, n, 0);
    manager_->ResetPositionSource(shown, 0, endCode, nullptr, nullptr, 0, 0, 0, client_, n);
  }
  manager_->UnregisterTexture(texture, nullptr);
  manager_->UncacheTextureSource(texture);
  if (!l_.running.load() && l_.source.load() == nullptr)
    Emit(l_.callback, "LiveModeTextureSizeChanged", texture, -1, n, 0);
  std::lock_guard lock(slot.mutex);
  slot.active = false;
}

// Stopped with no quit to take the source (every live intent stopped, or the pool stopping): the
// run releases it and its slots itself, as a quit would; else nothing would.
void LiveRun::ReleaseUnclaimed() {
  if (player_.TalkActive()) player_.CloseAudioInput();
  DestroyLiveSource(l_.sourceUse, source_);
  for (int n = 0; n < kPlaybackChannels; ++n) ResetSlot(f_.slots[0][n]);
}

// The camera went away while the view still wanted it.
void LiveRun::BreakDown() {
  if (player_.TalkActive()) player_.CloseAudioInput();
  DestroyLiveSource(l_.sourceUse, l_.source.exchange(nullptr));
  for (int n = 0; n < kPlaybackChannels; ++n) {
    int64_t texture;
    {
      std::lock_guard lock(f_.slots[0][n].mutex);
      texture = f_.slots[0][n].textureId;
    }
    Emit(l_.callback, "livePlayBreakDown", texture, 0, n, 0);
    ResetSlot(f_.slots[0][n]);
  }
}

void LiveRun::Finish() {
  const bool breakDown = l_.running.load() && l_.source.load() != nullptr;
  const int endCode = breakDown ? -1 : l_.quitCode.load();
  app_source* expected = source_;
  const bool unclaimed = !breakDown && l_.source.compare_exchange_strong(expected, nullptr);
  for (int n = 0; n < kPlaybackChannels; ++n) EndChannel(n, endCode);
  l_.quitCode = 0;
  app_source_frame_free(&video_);
  player_.CloseVoice(voice_);
  if (unclaimed) ReleaseUnclaimed();
  if (breakDown) BreakDown();
}

}  // namespace

void LivePlayer::Worker(bool startedWithLoader, bool channel0Read, app_source* source, std::atomic<bool>& stop) {
  LiveRun run(*this, startedWithLoader, channel0Read, source, stop);
  if (!startedWithLoader) StartRecordingRun(run.stitched());
  StartAudioRun();
  while (run.Running()) {
    const LiveRun::Pass pass = run.Step();
    if (pass == LiveRun::Pass::kEnd) break;
    if (pass == LiveRun::Pass::kIdle) run.WaitForFrame();
  }
  app_source_set_frame_tap(source, nullptr, nullptr);
  EndRecordingRun();
  run.AwaitQuit();
  run.Finish();
}

}  // namespace deck_player
