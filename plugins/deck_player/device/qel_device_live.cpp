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
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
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

void Emit(const PlaybackEventCallback& callback, const char* event, int64_t a, int64_t b,
          int32_t channel, int32_t extra) {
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

int QelDevice::LivePlay(const std::vector<int32_t>& positions, PlaybackEventCallback callback,
                        int64_t requestedMask) {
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
       (long long)client, (long long)requestedMask, (unsigned long long)bound,
       (long long)effective, requestedMask >= 0 ? 1 : 0);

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
  if (!positions.empty()) {
    std::lock_guard lock(s.positionsMutex);
    std::vector<int32_t> merged = positions;
    for (size_t n = 0; n < merged.size(); ++n)
      if (merged[n] < 0) merged[n] = n < s.channelPositions.size() ? s.channelPositions[n] : -1;
    s.channelPositions = std::move(merged);
  }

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
    blog(LOG_WARNING, "Live source stalled before first frame, recycle client=%lld",
         (long long)client);
    // Talk first: its sender must not send through the source about to be destroyed.
    if (TalkActive()) CloseAudioInput();
    s.liveRunning = false;
    app_source* old = s.liveSource.exchange(nullptr);
    if (old) app_source_interrupt(old);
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
  if (recorder || stitched)
    app_source_start(source);
  else
    app_source_start_live(source);

  // The task holds the device while it runs. It must not hold it in its callable: the task's
  // future (kept by the device) keeps the callable, which would keep the device for ever.
  std::weak_ptr<QelDevice> weak = weak_from_this();
  const bool owned = !weak.expired();
  try {
    s.liveTask = TovoThreadPool::getInstance().submit(
        TovoThreadPool::Highest, TaskName("LivePlay-", client),
        [this, weak, owned, loader = recorder || stitched, main = stitched,
         source](std::atomic<bool>& stop) {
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
  blog(LOG_WARNING, "QuitLivePlay begin client=%lld target_channel=%d quit_code=%d",
       (long long)client, channel, quitCode);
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
  TovoThreadPool::cancelQueuedTask(TaskName("LivePlay-", client));
  s.livePauseMask = 0;
  s.liveStartMs = 0;
  {
    std::lock_guard lock(s.liveAudio.mutex);
    s.liveAudio.started = false;
  }
  app_source* source = s.liveSource.exchange(nullptr);
  if (source) app_source_interrupt(source);
  if (t_liveWorkerOf != this && WorkerRunning(s.liveTask)) {
    blog(LOG_WARNING, "QuitLivePlay wait live worker start client=%lld", (long long)client);
    WaitWorker(s.liveTask);
    blog(LOG_WARNING, "QuitLivePlay wait live worker done client=%lld", (long long)client);
  }
  blog(LOG_WARNING, "QuitLivePlay source destroy start client=%lld source=%p", (long long)client,
       (void*)source);
  DestroyLiveSource(s.liveSourceUse, source);
  blog(LOG_WARNING, "QuitLivePlay source destroy done client=%lld", (long long)client);
  if (quitCode != -1) VideoLayoutManager::GetInstance()->ReleaseLiveSources(client, -1);
  {
    std::lock_guard lock(s.positionsMutex);
    s.channelPositions.clear();
  }
  blog(LOG_WARNING, "QuitLivePlay render deinit start client=%lld", (long long)client);
  for (int n = 0; n < kPlaybackChannels; ++n) ResetSlot(s.slots[0][n]);
  blog(LOG_WARNING, "QuitLivePlay complete client=%lld", (long long)client);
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
  if (mode < 0 || mode >= kPlaybackModes || channel < 0 || channel >= kPlaybackChannels ||
      level < 0 || level > 10)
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
  const bool clear = (mode != 0 && height >= 1 && height <= 720) ||
                     (mode != 0 && s.splitStream.load()) ||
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

}  // namespace

void QelDevice::LiveWorker(bool startedWithLoader, bool channel0Read, app_source* source,
                           std::atomic<bool>& stop) {
  State& s = *s_;
  const int64_t client = s.clientHandle;
  const bool recorder = s.recorder.load();
  const bool stitched = s.supportStitch.load() && !recorder;
  auto* manager = VideoLayoutManager::GetInstance();
  ChannelRun run[kPlaybackChannels];
  app_source_frame video{};
  StartLiveRecordingRun(stitched);
  StartLiveAudioRun();
  LiveVoice voice;
  int channel = 0;  // of the current video frame

  // Binds the channel's slot to a position source of the wall; true when it has one.
  auto bindSlot = [&](int channel, int firstFrameType, bool secondSensor) {
    QelRender& slot = s.slots[0][channel];
    {
      std::lock_guard lock(slot.mutex);
      if (slot.source) return true;
    }
    int position = 0;
    {
      std::lock_guard lock(s.positionsMutex);
      const auto& stored = s.channelPositions;
      if (size_t(channel) < stored.size() && stored[channel] >= 0)
        position = stored[channel];
      else if (!stored.empty() && stored[0] >= 0)
        position = stored[0];
    }
    const std::string suffix = "-" + std::to_string(client) + "-" + std::to_string(channel);
    obs_scene_item* item = manager->BindPositionSource(suffix, &position, 0);
    if (!item) return false;
    if (!secondSensor) {
      std::lock_guard lock(s.positionsMutex);
      if (s.channelPositions.size() <= size_t(channel))
        s.channelPositions.resize(channel + 1, -1);
      s.channelPositions[channel] = position;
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
    run[channel].bound = bound;
    manager->CacheTextureSource(texture, bound);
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
    obs_data_set_int(changes, "client_pid", client);
    obs_data_set_int(changes, "play_type", 0);
    obs_data_set_bool(changes, "support_dual_sensor_stitch", stitched);
    obs_data_set_bool(changes, "dual_sensor_split_output", false);
    obs_data_set_string(changes, "currentFrame", loading.c_str());
    PpcsUpdateSettings(bound, changes);
    obs_data_release(changes);
    ApplyPlaybackSourceAuthorization(bound, 0, channel);
    return true;
  };

  // Hands the frame to the channel's source; reports the first picture.
  auto feed = [&](int channel, ppcs_frame_block block, bool paused) {
    QelRender& slot = s.slots[0][channel];
    ChannelRun& r = run[channel];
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
    if (paused) {
      if (!r.pauseReported) {
        Emit(s.liveCallback, "LivePauseState", texture, 1, channel, 0);
        r.pauseReported = true;
      }
      block.flags |= PPCS_BLOCK_NO_SHOW;
      if (SubmitFrameToSource(target, &block, int32_t(block.length), channel) >= 0) {
        std::lock_guard lock(slot.mutex);
        slot.firstFrameRendered = true;
      }
      return;
    }
    if (r.pauseReported) {
      Emit(s.liveCallback, "LivePauseState", texture, 0, channel, 0);
      r.pauseReported = false;
    }
    block.flags &= ~uint32_t(PPCS_BLOCK_NO_SHOW);
    if (SubmitFrameToSource(target, &block, int32_t(block.length), channel) >= 0) {
      bool first;
      {
        std::lock_guard lock(slot.mutex);
        first = !slot.firstFrameRendered;
        slot.firstFrameRendered = true;
      }
      // The crop follows the picture's height for a stitched camera; other cameras only drop a
      // stale stitch crop once per binding (it costs a scene walk per frame otherwise).
      if (stitched || first) ApplyDualSensorStitchCrop(0, channel);
    }
    bool rendered;
    {
      std::lock_guard lock(slot.mutex);
      if (!slot.active) return;
      rendered = slot.firstFrameRendered;
    }
    RenderSnapshotFrame(this, 0, channel);
    if (rendered && !r.okReported) {
      r.okReported = true;
      Emit(s.liveCallback, "LivePlayOK", texture, position, channel, 0);
      Emit(s.liveCallback, "LivePauseState", texture, 0, channel, 0);
    }
  };

  while (!stop.load() && s.liveRunning.load()) {
    const int64_t pauseMask = s.livePauseMask.load();
    const int64_t r = channel0Read       ? app_source_video_read_main(source, &video)
                      : startedWithLoader ? app_source_video_read(source, &video)
                                          : app_source_video_read_live(source, &video);
    if (r < 0) {
      blog(LOG_WARNING, "Live 'app_source_video_read' err! ret:%d", int(r));
      break;
    }
    if (r > 0) channel = stitched ? 0 : app_source_frame_channel(&video);
    if (recorder && r > 0) {
      const int64_t wanted = s.requestedLiveMask.load();
      if (channel > 15 || (wanted >= 0 && !(wanted & (int64_t{1} << channel)))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
    }
    if (LiveVoiceStep(voice, source, startedWithLoader, channel, r > 0, pauseMask) < 0) break;
    if (r == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    RecordLiveRunFrame(&video, channel);
    ppcs_frame_block block{};
    block.type = video.head.type;
    block.length = video.head.len;
    block.flags = PPCS_BLOCK_VALID;
    if (video.head.type == 0 || video.head.type == 16) block.flags |= PPCS_BLOCK_KEY;
    block.data = uint64_t(uintptr_t(video.data));
    if (channel >= 0 && channel < kPlaybackChannels && IsPlaybackBindingCurrent(0, channel)) {
      if (bindSlot(channel, video.head.type, false))
        feed(channel, block, (pauseMask >> channel) & 1);
    }
    if (stitched && channel == 0 && IsPlaybackBindingCurrent(0, 1)) {
      if (bindSlot(1, video.head.type, true)) feed(1, block, (pauseMask >> 1) & 1);
    }
  }

  EndLiveRecordingRun();

  // End of the run. A stop recorded by the front clears the running flag before its quit reaches
  // the device; the run ends as that quit says, so it waits (briefly) for the quit to take the
  // source.
  for (int waited = 0; waited < 2000 && !stop.load() && !s.liveRunning.load() &&
                       s.liveSource.load() == source;
       waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool breakDown = s.liveRunning.load() && s.liveSource.load() != nullptr;
  const int endCode = breakDown ? -1 : s.liveQuitCode.load();
  // Stopped with no quit to take the source (every live intent stopped, or the pool stopping):
  // the run releases it and its slots itself, as a quit would; else nothing would.
  app_source* expected = source;
  const bool unclaimed = !breakDown && s.liveSource.compare_exchange_strong(expected, nullptr);
  std::string snapshotPath;
  {
    std::lock_guard lock(s.snapshotMutex);
    snapshotPath = s.snapshot.path;
  }
  for (int n = 0; n < kPlaybackChannels; ++n) {
    QelRender& slot = s.slots[0][n];
    if (run[n].pauseReported) {
      int64_t texture;
      {
        std::lock_guard lock(slot.mutex);
        texture = slot.textureId;
      }
      Emit(s.liveCallback, "LivePauseState", texture, 0, n, 0);
    }
    obs_source* shown;
    int64_t texture;
    {
      std::lock_guard lock(slot.mutex);
      if (!slot.source || !slot.active) continue;
      shown = slot.source;
      texture = slot.textureId;
    }
    if (endCode == -1) {
      const std::string target = n == 0 ? snapshotPath : BuildChannelSnapshotPath(snapshotPath, n);
      if (target.empty()) {
        blog(LOG_WARNING,
             "Live timeout snapshot path unavailable, preserve current frame: client=%lld "
             "channel=%d",
             (long long)client, n);
        manager->ResetPositionSource(shown, 0, kKeepPicture, nullptr, nullptr, 0, -1, 0, client, n);
      } else {
        {
          std::lock_guard lock(s.snapshotMutex);
          if (s.snapshot.mode != -1)
            blog(LOG_WARNING,
                 "Replace pending snapshot task: old_mode=%d old_channel=%d new_mode=%d "
                 "new_channel=%d",
                 s.snapshot.mode, s.snapshot.channel, 0, n);
          s.snapshot.channel = n;
          s.snapshot.scale = 1.0;
          s.snapshot.path = target;
          s.snapshot.sourceSize = false;
          s.snapshot.half = false;
          s.snapshot.mode = 0;
        }
        RenderSnapshotFrame(this, 0, n);
        if (n <= 1) manager->SetDualSensorStitchCrop(shown, 0, n, 0);
        manager->ResetPositionSource(shown, 0, kKeepPicture, target.c_str(), nullptr, 0, -1, 0,
                                     client, n);
      }
    } else {
      if (n <= 1) manager->SetDualSensorStitchCrop(shown, 0, n, 0);
      manager->ResetPositionSource(shown, 0, endCode, nullptr, nullptr, 0, 0, 0, client, n);
    }
    manager->UnregisterTexture(texture, nullptr);
    manager->UncacheTextureSource(texture);
    if (!s.liveRunning.load() && s.liveSource.load() == nullptr)
      Emit(s.liveCallback, "LiveModeTextureSizeChanged", texture, -1, n, 0);
    std::lock_guard lock(slot.mutex);
    slot.active = false;
  }
  s.liveQuitCode = 0;
  app_source_frame_free(&video);
  CloseLiveVoice(voice);

  if (unclaimed) {
    if (TalkActive()) CloseAudioInput();
    DestroyLiveSource(s.liveSourceUse, source);
    for (int n = 0; n < kPlaybackChannels; ++n) ResetSlot(s.slots[0][n]);
  }

  if (breakDown) {
    if (TalkActive()) CloseAudioInput();
    DestroyLiveSource(s.liveSourceUse, s.liveSource.exchange(nullptr));
    for (int n = 0; n < kPlaybackChannels; ++n) {
      int64_t texture;
      {
        std::lock_guard lock(s.slots[0][n].mutex);
        texture = s.slots[0][n].textureId;
      }
      Emit(s.liveCallback, "livePlayBreakDown", texture, 0, n, 0);
      ResetSlot(s.slots[0][n]);
    }
  }
}

}  // namespace deck_player
