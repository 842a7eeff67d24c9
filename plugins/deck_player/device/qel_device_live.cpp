// Live view of a device (mode 0): start and stop, the already-playing rule, the recycle of a
// source that never showed a picture, channel release, digital zoom, the stitch crop, and the
// live worker that carries every frame of the camera to its wall position.
//
// Lock order (as everywhere in the device): the graphics context before a slot mutex; a slot
// mutex before the compositor's scene mutex. The worker never holds a slot mutex while it calls
// RenderSnapshotFrame or submits a frame, so the compositor's render thread, which holds the
// graphics context, never waits for a slot mutex whose holder waits for graphics.
#include <obs.h>

#include <chrono>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "app_source.h"
#include "live_voice.h"
#include "qel_device.h"
#include "qel_device_state.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/video_layout_manager.h"
#include "threadkit/media_priority.h"
#include "threadkit/tovo_thread_pool.h"

namespace deck_player {

namespace {

constexpr int64_t kAlreadyPlayingMs = 3000;

// The device whose live worker runs on this thread (its last reference may go there).
thread_local const QelDevice* t_liveWorkerOf = nullptr;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The height of the picture the source decoded last: the compositor may be handed it smaller.
uint32_t PictureHeight(obs_source* source) {
  AVFrame* shown = PpcsCloneShownFrame(source);
  if (!shown) return obs_source_get_height(source);
  const uint32_t height = uint32_t(shown->height);
  av_frame_free(&shown);
  return height;
}

void Emit(const PlaybackEventCallback& callback, const char* event, int64_t a, int64_t b, int32_t channel,
          int32_t extra) {
  if (callback) callback(event, a, b, channel, extra);
}

bool WorkerRunning(const std::future<void>& task) {
  return task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

void WaitWorker(std::future<void>& task) {
  if (task.valid()) task.wait();
}

void DestroySource(app_source* source) {
  if (!source) return;
  app_source_interrupt(source);
  app_source_stop(source);
  app_source_destroy(source);
}

// For a live source already taken out of liveSource: a talk sender that loaded it just before may
// still be sending through it (SwitchInputAudio racing a quit).
void DestroyLiveSource(std::shared_mutex& use, app_source* source) {
  if (!source) return;
  app_source_interrupt(source);
  { std::unique_lock wait(use); }
  DestroySource(source);
}

bool SettingBool(obs_source* source, const char* key) {
  PpcsSettingsLock lock(source);
  obs_data_t* settings = obs_source_get_settings(source);
  const bool value = obs_data_get_bool(settings, key);
  obs_data_release(settings);
  return value;
}

}  // namespace

bool QelDevice::IsLiveRunning() const { return s_->liveRunning.load(); }

namespace {

// New wall positions by channel; a negative one keeps the channel's current position.
void MergeLivePositions(QelDevice::State& s, const std::vector<int32_t>& positions) {
  std::lock_guard lock(s.positionsMutex);
  std::vector<int32_t> merged = positions;
  for (size_t n = 0; n < merged.size(); ++n)
    if (merged[n] < 0) merged[n] = n < s.channelPositions.size() ? s.channelPositions[n] : -1;
  s.channelPositions = std::move(merged);
}

// A run whose source never showed a picture is ended, its source destroyed and its slots freed,
// so that a new start makes a fresh source.
void RecycleStalledLive(QelDevice& device, QelDevice::State& s) {
  const int64_t client = s.clientHandle;
  blog(LOG_WARNING, "Live source stalled before first frame, recycle client=%lld", (long long)client);
  // Talk first: its sender must not send through the source about to be destroyed.
  if (device.TalkActive()) device.CloseAudioInput();
  s.liveRunning = false;
  app_source* old = s.liveSource.exchange(nullptr);
  if (old) app_source_interrupt(old);
  s.stopSignal.Raise();
  TovoThreadPool::cancelQueuedTask(TaskName("LivePlay-", client));
  WaitWorker(s.liveTask);
  DestroyLiveSource(s.liveSourceUse, old);
  for (int n = 0; n < kPlaybackChannels; ++n) {
    int64_t texture;
    {
      std::lock_guard lock(s.slots[0][n].mutex);
      texture = s.slots[0][n].textureId;
    }
    if (texture > 0) Emit(s.liveCallback, "LiveModeTextureSizeChanged", texture, -1, n, 0);
  }
  for (int n = 0; n < kPlaybackChannels; ++n) ResetSlot(s.slots[0][n]);
}

}  // namespace

int QelDevice::LivePlay(const std::vector<int32_t>& positions, PlaybackEventCallback callback, int64_t requestedMask) {
  State& s = *s_;
  const int64_t client = s.clientHandle;
  CommitPlaybackBinding(0, -1);

  uint64_t bound = 0;
  for (int n = 0; n < kPlaybackChannels; ++n)
    if (GetPlaybackIntentId(0, n) != 0 && IsPlaybackBindingCurrent(0, n)) bound |= uint64_t{1} << n;
  const int64_t effective = requestedMask < 0 && bound != 0 ? int64_t(bound) : requestedMask;
  blog(LOG_INFO,
       "[NVR_TRACE][NATIVE] LivePlay mask client=%lld requested=%lld bound=0x%llx effective=%lld "
       "explicit=%d",
       (long long)client, (long long)requestedMask, (unsigned long long)bound, (long long)effective,
       requestedMask >= 0 ? 1 : 0);

  for (int n = 0; n < kPlaybackChannels; ++n) {
    obs_source* source;
    {
      std::lock_guard lock(s.slots[0][n].mutex);
      source = s.slots[0][n].source;
    }
    ApplyPlaybackSourceAuthorization(source, 0, n);
  }
  s.livePauseMask = 0;
  if (!s.liveCallback && callback) s.liveCallback = std::move(callback);
  if (effective >= 0) s.requestedLiveMask = effective;
  if (!positions.empty()) MergeLivePositions(s, positions);

  const bool workerRunning = WorkerRunning(s.liveTask);
  if (workerRunning) {
    bool anyActive = false;
    for (int n = 0; n < kPlaybackChannels && !anyActive; ++n) {
      std::lock_guard lock(s.slots[0][n].mutex);
      anyActive = s.slots[0][n].active && s.slots[0][n].source;
    }
    const int64_t started = s.liveStartMs.load();
    if (anyActive || SteadyMs() - started < kAlreadyPlayingMs) {
      Emit(s.liveCallback, "live_playing", client, -1, -1, -1);
      return 1;
    }
    RecycleStalledLive(*this, s);
  }

  int64_t handle = client;
  void* args[] = {&handle};
  app_source* source = app_source_create(APP_SOURCE_KIND_LIVE, args, 1, nullptr);
  if (!source) return -1;  // the client is not live
  const bool recorder = s.recorder.load();
  const bool stitched = s.supportStitch.load() && !recorder;
  // No worker runs here: a source still stored has no reader left, only its owner to go.
  if (app_source* stale = s.liveSource.exchange(source)) {
    blog(LOG_WARNING, "LivePlay released a source left by an ended run client=%lld", (long long)client);
    if (TalkActive()) CloseAudioInput();
    DestroyLiveSource(s.liveSourceUse, stale);
  }
  s.liveStartMs = SteadyMs();
  s.liveRunning = true;
  s.stopSignal.Raise();
  if (recorder || stitched) {
    // The recording takes the frames as the loader stores them: a worker that falls behind its
    // decoding must not leave frames the camera sent out of the file.
    StartLiveRecordingRun(stitched);
    s.liveArrivalChannel = 0;
    app_source_set_frame_tap(source, &QelDevice::RecordArrivingFrame, this);
    app_source_start(source);
  } else {
    app_source_start_live(source);
  }

  // The task holds the device while it runs. It must not hold it in its callable: the task's
  // future (kept by the device) keeps the callable, which would keep the device for ever.
  std::weak_ptr<QelDevice> weak = weak_from_this();
  const bool owned = !weak.expired();
  try {
    s.liveTask = TovoThreadPool::getInstance().submit(
        TovoThreadPool::Highest, TaskName("LivePlay-", client),
        [this, weak, owned, loader = recorder || stitched, main = stitched, source](std::atomic<bool>& stop) {
          std::shared_ptr<QelDevice> self = weak.lock();
          if (owned && !self) return;
          // The run decodes every frame of the camera: below the UI thread, which would
          // otherwise wait for a core behind a wall's worth of decoders.
          threadkit::runAtMediaPriority([&] {
            t_liveWorkerOf = this;
            LiveWorker(loader, main, source, stop);
            self.reset();  // may destroy the device here; its quit then does not wait for this run
            t_liveWorkerOf = nullptr;
          });
        });
  } catch (const std::exception& e) {
    // The pool is stopping: nothing will read the source.
    blog(LOG_WARNING, "LivePlay task refused client=%lld error=%s", (long long)client, e.what());
    s.liveRunning = false;
    DestroyLiveSource(s.liveSourceUse, s.liveSource.exchange(nullptr));
  }
  return 0;
}

void QelDevice::QuitLivePlay(int channel, int quitCode) {
  State& s = *s_;
  const int64_t client = s.clientHandle;
  // A stop is routine (a tile leaving the wall, the station closing): its steps are a debug trace.
  blog(LOG_DEBUG, "QuitLivePlay begin client=%lld target_channel=%d quit_code=%d", (long long)client, channel,
       quitCode);
  s.liveQuitCode = quitCode;
  if (channel >= 0 && channel < kPlaybackChannels) {
    s.requestedLiveMask &= ~(int64_t{1} << channel);
    ReleaseLiveChannel(channel);
    bool anyActive = false;
    for (int n = 0; n < kPlaybackChannels && !anyActive; ++n) {
      std::lock_guard lock(s.slots[0][n].mutex);
      anyActive = s.slots[0][n].active;
    }
    if (s.requestedLiveMask.load() > 0 || anyActive) return;
  }
  if (TalkActive()) CloseAudioInput();
  s.liveRunning = false;
  const bool neverRan = TovoThreadPool::cancelQueuedTask(TaskName("LivePlay-", client)) > 0;
  s.livePauseMask = 0;
  s.liveStartMs = 0;
  {
    std::lock_guard lock(s.liveAudio.mutex);
    s.liveAudio.started = false;
  }
  app_source* source = s.liveSource.exchange(nullptr);
  if (source) app_source_interrupt(source);
  s.stopSignal.Raise();
  if (t_liveWorkerOf != this && WorkerRunning(s.liveTask)) {
    blog(LOG_DEBUG, "QuitLivePlay wait live worker start client=%lld", (long long)client);
    WaitWorker(s.liveTask);
    blog(LOG_DEBUG, "QuitLivePlay wait live worker done client=%lld", (long long)client);
  }
  blog(LOG_DEBUG, "QuitLivePlay source destroy start client=%lld source=%p", (long long)client, (void*)source);
  DestroyLiveSource(s.liveSourceUse, source);
  blog(LOG_DEBUG, "QuitLivePlay source destroy done client=%lld", (long long)client);
  // A loader's recording started with the source: a run that never came closes it here.
  if (neverRan) EndLiveRecordingRun();
  if (quitCode != -1) VideoLayoutManager::GetInstance()->ReleaseLiveSources(client, -1);
  {
    std::lock_guard lock(s.positionsMutex);
    s.channelPositions.clear();
  }
  blog(LOG_DEBUG, "QuitLivePlay render deinit start client=%lld", (long long)client);
  for (int n = 0; n < kPlaybackChannels; ++n) ResetSlot(s.slots[0][n]);
  blog(LOG_DEBUG, "QuitLivePlay complete client=%lld", (long long)client);
}

void QelDevice::ReleaseLiveChannel(int channel) {
  if (channel < 0 || channel >= kPlaybackChannels) return;
  State& s = *s_;
  {
    std::lock_guard lock(s.positionsMutex);
    if (s.channelPositions.size() <= size_t(channel)) s.channelPositions.resize(channel + 1, -1);
    s.channelPositions[channel] = -1;
  }
  QelRender& slot = s.slots[0][channel];
  int64_t texture = 0;
  bool announce = false;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.active) {
      slot.active = false;
      if (slot.source) {
        texture = slot.textureId;
        announce = true;
      }
    }
  }
  if (announce) {
    auto* manager = VideoLayoutManager::GetInstance();
    manager->UnregisterTexture(texture, nullptr);
    manager->UncacheTextureSource(texture);
    Emit(s.liveCallback, "LiveModeTextureSizeChanged", texture, -1, channel, 0);
  }
  VideoLayoutManager::GetInstance()->ReleaseLiveSources(s.clientHandle, channel);
  ResetSlot(slot);
}

bool QelDevice::SetDigitalZoom(int mode, int channel, int level) {
  if (mode < 0 || mode >= kPlaybackModes || channel < 0 || channel >= kPlaybackChannels || level < 0 || level > 10)
    return false;
  QelRender& slot = s_->slots[mode][channel];
  obs_source* source;
  {
    std::lock_guard lock(slot.mutex);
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
      const int h = height < 2 ? 1440 : int(height);
      if (channel == 0)
        crop.bottom = h - h / 2;
      else
        crop.top = h / 2;
      if (!(stitchSet && stitchChannel == channel && stitchHeight == h))
        manager->SetDualSensorStitchCrop(source, mode, channel, h);
    }
    obs_sceneitem_crop current{};
    obs_sceneitem_get_crop(item, &current);
    if (current.left != crop.left || current.top != crop.top || current.right != crop.right ||
        current.bottom != crop.bottom)
      obs_sceneitem_set_crop(item, &crop);
  }
  if (own) obs_sceneitem_release(own);
  obs_source_release(source);
}

namespace {

// What the worker knows of one channel in this run.
struct ChannelRun {
  obs_source* bound = nullptr;  // the source bound in this run (a position source: never freed)
  bool pauseReported = false;
  bool okReported = false;
};

// One run of the live worker over one source: each pass reads a frame, steps the voice and shows
// the frame on its channel's wall position; the run waits on the device's stop signal when the
// camera has nothing new, and ends as the quit that took its source says.
class LiveRun {
 public:
  enum class Pass { kShown, kIdle, kEnd };

  LiveRun(QelDevice& device, bool startedWithLoader, bool channel0Read, app_source* source, std::atomic<bool>& stop)
      : device_(device),
        s_(device.state()),
        client_(s_.clientHandle),
        recorder_(s_.recorder.load()),
        stitched_(s_.supportStitch.load() && !recorder_),
        startedWithLoader_(startedWithLoader),
        channel0Read_(channel0Read),
        source_(source),
        stop_(stop),
        manager_(VideoLayoutManager::GetInstance()) {}

  bool stitched() const { return stitched_; }
  bool Running() const { return !stop_.load() && s_.liveRunning.load(); }

  Pass Step();
  // Until the camera may have a frame again (a pacing step) or the run is stopped.
  void WaitForFrame() {
    s_.stopSignal.WaitFor(kIdleMs, [this] { return !Running(); });
  }
  // A stop recorded by the front clears the running flag before its quit reaches the device; the
  // run ends as that quit says, so it waits (briefly) for the quit to take the source.
  void AwaitQuit() {
    s_.stopSignal.WaitFor(kQuitWaitMs,
                          [this] { return stop_.load() || s_.liveRunning.load() || s_.liveSource.load() != source_; });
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
    const int64_t wanted = s_.requestedLiveMask.load();
    return channel <= 15 && (wanted < 0 || (wanted & (int64_t{1} << channel)));
  }
  void Show(int64_t pauseMask);
  bool BindSlot(int channel, int firstFrameType, bool secondSensor);
  int BindPosition(int channel);
  void SetUpBoundSource(obs_source* bound, int channel, int firstFrameType);
  void Feed(int channel, ppcs_frame_block block, bool paused);
  void FeedPaused(QelRender& slot, ChannelRun& r, obs_source* target, int64_t texture, int channel,
                  ppcs_frame_block& block);
  void EndChannel(int n, int endCode, const std::string& snapshotPath);
  void SnapshotOnTimeout(int n, obs_source* shown, const std::string& snapshotPath);
  void ReleaseUnclaimed();
  void BreakDown();

  QelDevice& device_;
  QelDevice::State& s_;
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
  const int64_t pauseMask = s_.livePauseMask.load();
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
  if (device_.LiveVoiceStep(voice_, source_, startedWithLoader_, channel_, r > 0, pauseMask) < 0) return Pass::kEnd;
  if (r == 0) return Pass::kIdle;
  if (!startedWithLoader_) device_.RecordLiveRunFrame(&video_, channel_);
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
  std::lock_guard lock(s_.positionsMutex);
  const auto& stored = s_.channelPositions;
  if (size_t(channel) < stored.size() && stored[channel] >= 0) return stored[channel];
  if (!stored.empty() && stored[0] >= 0) return stored[0];
  return 0;
}

// Binds the channel's slot to a position source of the wall; true when it has one.
bool LiveRun::BindSlot(int channel, int firstFrameType, bool secondSensor) {
  QelRender& slot = s_.slots[0][channel];
  {
    std::lock_guard lock(slot.mutex);
    if (slot.source) return true;
  }
  int position = BindPosition(channel);
  const std::string suffix = "-" + std::to_string(client_) + "-" + std::to_string(channel);
  obs_scene_item* item = manager_->BindPositionSource(suffix, &position, 0);
  if (!item) return false;
  if (!secondSensor) {
    std::lock_guard lock(s_.positionsMutex);
    if (s_.channelPositions.size() <= size_t(channel)) s_.channelPositions.resize(channel + 1, -1);
    s_.channelPositions[channel] = position;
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
    Emit(s_.liveCallback, "LivePauseState", texture, 1, channel, 0);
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
  QelRender& slot = s_.slots[0][channel];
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
    Emit(s_.liveCallback, "LivePauseState", texture, 0, channel, 0);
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
    Emit(s_.liveCallback, "LivePlayOK", texture, position, channel, 0);
    Emit(s_.liveCallback, "LivePauseState", texture, 0, channel, 0);
  }
}

// A run that timed out keeps each channel's last picture as a snapshot file shown in its place.
void LiveRun::SnapshotOnTimeout(int n, obs_source* shown, const std::string& snapshotPath) {
  const std::string target = n == 0 ? snapshotPath : BuildChannelSnapshotPath(snapshotPath, n);
  if (target.empty()) {
    blog(LOG_WARNING,
         "Live timeout snapshot path unavailable, preserve current frame: client=%lld "
         "channel=%d",
         (long long)client_, n);
    manager_->ResetPositionSource(shown, 0, kKeepPicture, nullptr, nullptr, 0, -1, 0, client_, n);
    return;
  }
  s_.snapshots.Request(0, n, target, 1.0);
  QelDevice::RenderSnapshotFrame(&device_, 0, n);
  if (n <= 1) manager_->SetDualSensorStitchCrop(shown, 0, n, 0);
  manager_->ResetPositionSource(shown, 0, kKeepPicture, target.c_str(), nullptr, 0, -1, 0, client_, n);
}

// The end of the run for one channel: its pause cleared, its position reset as the end says.
void LiveRun::EndChannel(int n, int endCode, const std::string& snapshotPath) {
  QelRender& slot = s_.slots[0][n];
  if (run_[n].pauseReported) {
    int64_t texture;
    {
      std::lock_guard lock(slot.mutex);
      texture = slot.textureId;
    }
    Emit(s_.liveCallback, "LivePauseState", texture, 0, n, 0);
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
    SnapshotOnTimeout(n, shown, snapshotPath);
  } else {
    if (n <= 1) manager_->SetDualSensorStitchCrop(shown, 0, n, 0);
    manager_->ResetPositionSource(shown, 0, endCode, nullptr, nullptr, 0, 0, 0, client_, n);
  }
  manager_->UnregisterTexture(texture, nullptr);
  manager_->UncacheTextureSource(texture);
  if (!s_.liveRunning.load() && s_.liveSource.load() == nullptr)
    Emit(s_.liveCallback, "LiveModeTextureSizeChanged", texture, -1, n, 0);
  std::lock_guard lock(slot.mutex);
  slot.active = false;
}

// Stopped with no quit to take the source (every live intent stopped, or the pool stopping): the
// run releases it and its slots itself, as a quit would; else nothing would.
void LiveRun::ReleaseUnclaimed() {
  if (device_.TalkActive()) device_.CloseAudioInput();
  DestroyLiveSource(s_.liveSourceUse, source_);
  for (int n = 0; n < kPlaybackChannels; ++n) ResetSlot(s_.slots[0][n]);
}

// The camera went away while the view still wanted it.
void LiveRun::BreakDown() {
  if (device_.TalkActive()) device_.CloseAudioInput();
  DestroyLiveSource(s_.liveSourceUse, s_.liveSource.exchange(nullptr));
  for (int n = 0; n < kPlaybackChannels; ++n) {
    int64_t texture;
    {
      std::lock_guard lock(s_.slots[0][n].mutex);
      texture = s_.slots[0][n].textureId;
    }
    Emit(s_.liveCallback, "livePlayBreakDown", texture, 0, n, 0);
    ResetSlot(s_.slots[0][n]);
  }
}

void LiveRun::Finish() {
  const bool breakDown = s_.liveRunning.load() && s_.liveSource.load() != nullptr;
  const int endCode = breakDown ? -1 : s_.liveQuitCode.load();
  app_source* expected = source_;
  const bool unclaimed = !breakDown && s_.liveSource.compare_exchange_strong(expected, nullptr);
  const std::string snapshotPath = s_.snapshots.LastPath();
  for (int n = 0; n < kPlaybackChannels; ++n) EndChannel(n, endCode, snapshotPath);
  s_.liveQuitCode = 0;
  app_source_frame_free(&video_);
  device_.CloseLiveVoice(voice_);
  if (unclaimed) ReleaseUnclaimed();
  if (breakDown) BreakDown();
}

}  // namespace

void QelDevice::LiveWorker(bool startedWithLoader, bool channel0Read, app_source* source, std::atomic<bool>& stop) {
  LiveRun run(*this, startedWithLoader, channel0Read, source, stop);
  if (!startedWithLoader) StartLiveRecordingRun(run.stitched());
  StartLiveAudioRun();
  while (run.Running()) {
    const LiveRun::Pass pass = run.Step();
    if (pass == LiveRun::Pass::kEnd) break;
    if (pass == LiveRun::Pass::kIdle) run.WaitForFrame();
  }
  if (startedWithLoader) app_source_set_frame_tap(source, nullptr, nullptr);
  EndLiveRecordingRun();
  run.AwaitQuit();
  run.Finish();
}

}  // namespace deck_player
