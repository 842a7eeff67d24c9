// Live view of a device (mode 0): start and stop, the already-playing rule, the recycle of a
// source that never showed a picture, channel release and pause; and the facade's live methods,
// which forward here.
#include "live_player.h"

#include <obs.h>

#include <chrono>
#include <string>

#include "app_source.h"
#include "pause_bits.h"
#include "qel_device_state.h"
#include "scene/video_layout_manager.h"
#include "threadkit/media_priority.h"
#include "threadkit/tovo_thread_pool.h"

namespace deck_player {

namespace {

constexpr int64_t kAlreadyPlayingMs = 3000;

// The player whose live worker runs on this thread (its device's last reference may go there).
thread_local const LivePlayer* t_liveWorkerOf = nullptr;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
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

}  // namespace

// A talk sender that loaded the source just before it was taken may still be sending through it
// (SwitchInputAudio racing a quit).
void DestroyLiveSource(std::shared_mutex& use, app_source* source) {
  if (!source) return;
  app_source_interrupt(source);
  { std::unique_lock wait(use); }
  DestroySource(source);
}

// New wall positions by channel; a negative one keeps the channel's current position.
void LivePlayer::MergePositions(const std::vector<int32_t>& positions) {
  std::lock_guard lock(l_.positionsMutex);
  std::vector<int32_t> merged = positions;
  for (size_t n = 0; n < merged.size(); ++n)
    if (merged[n] < 0) merged[n] = n < l_.positions.size() ? l_.positions[n] : -1;
  l_.positions = std::move(merged);
}

// A channel is bound to its position at its first frame; until then a camera moved here shows its
// last picture there rather than the empty one.
void LivePlayer::ShowCarriedPictures(const std::vector<int32_t>& positions) {
  const std::string client = std::to_string(facade_.clientHandle);
  for (size_t n = 0; n < positions.size() && n < size_t(kPlaybackChannels); ++n) {
    if (positions[n] < 0) continue;
    bool bound;
    {
      std::lock_guard lock(facade_.slots[0][n].mutex);
      bound = facade_.slots[0][n].source != nullptr;
    }
    if (!bound)
      VideoLayoutManager::GetInstance()->ShowCarriedPicture("-" + client + "-" + std::to_string(n), positions[n]);
  }
}

bool LivePlayer::AnySlotActive(bool withSource) {
  for (int n = 0; n < kPlaybackChannels; ++n) {
    std::lock_guard lock(facade_.slots[0][n].mutex);
    if (facade_.slots[0][n].active && (!withSource || facade_.slots[0][n].source)) return true;
  }
  return false;
}

// A run whose source never showed a picture is ended, its source destroyed and its slots freed,
// so that a new start makes a fresh source.
void LivePlayer::RecycleStalled() {
  const int64_t client = facade_.clientHandle;
  blog(LOG_WARNING, "Live source stalled before first frame, recycle client=%lld", (long long)client);
  // Talk first: its sender must not send through the source about to be destroyed.
  if (TalkActive()) CloseAudioInput();
  l_.running = false;
  app_source* old = l_.source.exchange(nullptr);
  if (old) app_source_interrupt(old);
  l_.wake.Raise();
  TovoThreadPool::cancelQueuedTask(TaskName("LivePlay-", client));
  WaitWorker(l_.task);
  DestroyLiveSource(l_.sourceUse, old);
  for (int n = 0; n < kPlaybackChannels; ++n) {
    int64_t texture;
    {
      std::lock_guard lock(facade_.slots[0][n].mutex);
      texture = facade_.slots[0][n].textureId;
    }
    if (texture > 0) Emit(l_.callback, "LiveModeTextureSizeChanged", texture, -1, n, 0);
  }
  for (int n = 0; n < kPlaybackChannels; ++n) ResetSlot(facade_.slots[0][n]);
}

int LivePlayer::Play(const std::vector<int32_t>& positions, PlaybackEventCallback callback, int64_t requestedMask) {
  const int64_t client = facade_.clientHandle;
  device_.CommitPlaybackBinding(0, -1);

  uint64_t bound = 0;
  for (int n = 0; n < kPlaybackChannels; ++n)
    if (device_.GetPlaybackIntentId(0, n) != 0 && device_.IsPlaybackBindingCurrent(0, n)) bound |= uint64_t{1} << n;
  const int64_t effective = requestedMask < 0 && bound != 0 ? int64_t(bound) : requestedMask;
  blog(LOG_INFO,
       "[NVR_TRACE][NATIVE] LivePlay mask client=%lld requested=%lld bound=0x%llx effective=%lld "
       "explicit=%d",
       (long long)client, (long long)requestedMask, (unsigned long long)bound, (long long)effective,
       requestedMask >= 0 ? 1 : 0);

  for (int n = 0; n < kPlaybackChannels; ++n) {
    obs_source* source;
    {
      std::lock_guard lock(facade_.slots[0][n].mutex);
      source = facade_.slots[0][n].source;
    }
    device_.ApplyPlaybackSourceAuthorization(source, 0, n);
  }
  l_.pauseMask = 0;
  if (!l_.callback && callback) l_.callback = std::move(callback);
  if (effective >= 0) l_.requestedMask = effective;
  if (!positions.empty()) MergePositions(positions);
  ShowCarriedPictures(positions);

  if (WorkerRunning(l_.task)) {
    if (AnySlotActive(true) || SteadyMs() - l_.startMs.load() < kAlreadyPlayingMs) {
      Emit(l_.callback, "live_playing", client, -1, -1, -1);
      return 1;
    }
    RecycleStalled();
  }

  int64_t handle = client;
  void* args[] = {&handle};
  app_source* source = app_source_create(APP_SOURCE_KIND_LIVE, args, 1, nullptr);
  if (!source) return -1;  // the client is not live
  const bool recorder = facade_.recorder.load();
  const bool stitched = facade_.supportStitch.load() && !recorder;
  // No worker runs here: a source still stored has no reader left, only its owner to go.
  if (app_source* stale = l_.source.exchange(source)) {
    blog(LOG_WARNING, "LivePlay released a source left by an ended run client=%lld", (long long)client);
    if (TalkActive()) CloseAudioInput();
    DestroyLiveSource(l_.sourceUse, stale);
  }
  l_.startMs = SteadyMs();
  l_.running = true;
  l_.wake.Raise();
  // The recording takes the frames as they come off the link: a worker that falls behind its
  // decoding must not leave frames the camera sent out of the file, nor record them late.
  l_.arrivalChannel = 0;
  app_source_set_frame_tap(source, &LivePlayer::RecordArrivingFrame, this);
  if (recorder || stitched) {
    StartRecordingRun(stitched);
    app_source_start(source);
  } else {
    app_source_start_live(source);
  }

  // The task holds the device while it runs. It must not hold it in its callable: the task's
  // future (kept by the player) keeps the callable, which would keep the device for ever.
  std::weak_ptr<QelDevice> weak = device_.weak_from_this();
  const bool owned = !weak.expired();
  try {
    l_.task = TovoThreadPool::getInstance().submit(
        TovoThreadPool::Highest, TaskName("LivePlay-", client),
        [this, weak, owned, loader = recorder || stitched, main = stitched, source](std::atomic<bool>& stop) {
          std::shared_ptr<QelDevice> self = weak.lock();
          if (owned && !self) return;
          // The run decodes every frame of the camera: below the UI thread, which would
          // otherwise wait for a core behind a wall's worth of decoders.
          threadkit::runAtMediaPriority([&] {
            t_liveWorkerOf = this;
            Worker(loader, main, source, stop);
            self.reset();  // may destroy the device here; its quit then does not wait for this run
            t_liveWorkerOf = nullptr;
          });
        });
  } catch (const std::exception& e) {
    // The pool is stopping: nothing will read the source.
    blog(LOG_WARNING, "LivePlay task refused client=%lld error=%s", (long long)client, e.what());
    l_.running = false;
    DestroyLiveSource(l_.sourceUse, l_.source.exchange(nullptr));
  }
  return 0;
}

void LivePlayer::Quit(int channel, int quitCode) {
  const int64_t client = facade_.clientHandle;
  // A stop is routine (a tile leaving the wall, the station closing): its steps are a debug trace.
  blog(LOG_DEBUG, "QuitLivePlay begin client=%lld target_channel=%d quit_code=%d", (long long)client, channel,
       quitCode);
  l_.quitCode = quitCode;
  if (channel >= 0 && channel < kPlaybackChannels) {
    // A negative mask stands for every channel, and a negative mask lets every channel through:
    // with one channel stopped it names the others, or the worker and the recording tap would
    // go on taking the stopped one.
    constexpr int64_t kEveryChannel = (int64_t{1} << kPlaybackChannels) - 1;
    const int64_t bit = int64_t{1} << channel;
    int64_t before = l_.requestedMask.load();
    while (!l_.requestedMask.compare_exchange_weak(before, (before < 0 ? kEveryChannel : before) & ~bit)) {
    }
    ReleaseChannel(channel);
    if ((before >= 0 && l_.requestedMask.load() > 0) || AnySlotActive(false)) return;
    // The whole view stops: a later start that names no channel wants every one again.
    if (before < 0) l_.requestedMask = before;
  }
  if (TalkActive()) CloseAudioInput();
  l_.running = false;
  const bool neverRan = TovoThreadPool::cancelQueuedTask(TaskName("LivePlay-", client)) > 0;
  l_.pauseMask = 0;
  l_.startMs = 0;
  {
    std::lock_guard lock(l_.audio.mutex);
    l_.audio.started = false;
  }
  app_source* source = l_.source.exchange(nullptr);
  if (source) app_source_interrupt(source);
  l_.wake.Raise();
  if (t_liveWorkerOf != this && WorkerRunning(l_.task)) {
    blog(LOG_DEBUG, "QuitLivePlay wait live worker start client=%lld", (long long)client);
    WaitWorker(l_.task);
    blog(LOG_DEBUG, "QuitLivePlay wait live worker done client=%lld", (long long)client);
  }
  blog(LOG_DEBUG, "QuitLivePlay source destroy start client=%lld source=%p", (long long)client, (void*)source);
  DestroyLiveSource(l_.sourceUse, source);
  blog(LOG_DEBUG, "QuitLivePlay source destroy done client=%lld", (long long)client);
  // A loader's recording started with the source: a run that never came closes it here.
  if (neverRan) EndRecordingRun();
  if (quitCode != -1) VideoLayoutManager::GetInstance()->ReleaseLiveSources(client, -1);
  {
    std::lock_guard lock(l_.positionsMutex);
    l_.positions.clear();
  }
  blog(LOG_DEBUG, "QuitLivePlay render deinit start client=%lld", (long long)client);
  for (int n = 0; n < kPlaybackChannels; ++n) ResetSlot(facade_.slots[0][n]);
  blog(LOG_DEBUG, "QuitLivePlay complete client=%lld", (long long)client);
}

void LivePlayer::ReleaseChannel(int channel) {
  if (channel < 0 || channel >= kPlaybackChannels) return;
  {
    std::lock_guard lock(l_.positionsMutex);
    if (l_.positions.size() <= size_t(channel)) l_.positions.resize(channel + 1, -1);
    l_.positions[channel] = -1;
  }
  QelRender& slot = facade_.slots[0][channel];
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
    Emit(l_.callback, "LiveModeTextureSizeChanged", texture, -1, channel, 0);
  }
  VideoLayoutManager::GetInstance()->ReleaseLiveSources(facade_.clientHandle, channel);
  ResetSlot(slot);
}

void LivePlayer::Pause(bool paused, int channel) {
  if (SetPauseBits(l_.pauseMask, paused, channel, 0xFFFFFFFF))
    blog(LOG_INFO, "Live play pause flag: %lld", static_cast<long long>(l_.pauseMask));
}

void LivePlayer::EndRun() {
  l_.running = false;
  l_.wake.Raise();
}

// --- The facade's live methods ---

int QelDevice::LivePlay(const std::vector<int32_t>& positions, PlaybackEventCallback callback, int64_t requestedMask) {
  return s_->live.Play(positions, std::move(callback), requestedMask);
}

void QelDevice::QuitLivePlay(int channel, int quitCode) { s_->live.Quit(channel, quitCode); }

void QelDevice::ReleaseLiveChannel(int channel) { s_->live.ReleaseChannel(channel); }

void QelDevice::LiveWorker(bool startedWithLoader, bool channel0Read, app_source* source, std::atomic<bool>& stop) {
  s_->live.Worker(startedWithLoader, channel0Read, source, stop);
}

bool QelDevice::IsLiveRunning() const { return s_->live.IsRunning(); }

int64_t QelDevice::LivePauseMask() const { return s_->live.PauseMask(); }

bool QelDevice::AddAudioFrameListener(const std::string& owner, int channel, AudioFrameListener listener) {
  return s_->live.AddAudioFrameListener(owner, channel, std::move(listener));
}

void QelDevice::RemoveAudioFrameListener(const std::string& owner) { s_->live.RemoveAudioFrameListener(owner); }

void QelDevice::DispatchAudioFrame(int32_t channel, const int16_t* pcm, size_t samples, int32_t rate) {
  s_->live.DispatchAudioFrame(channel, pcm, samples, rate);
}

void QelDevice::StartLiveAudioRun() { s_->live.StartAudioRun(); }

int QelDevice::LiveVoiceStep(LiveVoice& voice, app_source* source, bool startedWithLoader, bool gotVideo,
                             int64_t pauseMask) {
  return s_->live.VoiceStep(voice, source, startedWithLoader, gotVideo, pauseMask);
}

void QelDevice::CloseLiveVoice(LiveVoice& voice) { s_->live.CloseVoice(voice); }

void QelDevice::SetAudioInputVolume(int percent) { s_->live.SetInputVolume(percent); }

bool QelDevice::SwitchInputAudio(int on, TalkEventCallback callback) {
  return s_->live.SwitchInputAudio(on, std::move(callback));
}

bool QelDevice::OpenTalk(int32_t rate) { return s_->live.OpenTalk(rate); }

void QelDevice::CloseTalk() { s_->live.CloseTalk(); }

void QelDevice::CloseAudioInput() { s_->live.CloseAudioInput(); }

void QelDevice::QueueTalkFrame(const app_source_frame* frame) { s_->live.QueueTalkFrame(frame); }

bool QelDevice::TalkActive() const { return s_->live.TalkActive(); }

bool QelDevice::SetExternalTalkSource(const std::string& owner, std::function<void()> preempted) {
  return s_->live.SetExternalTalkSource(owner, std::move(preempted));
}

void QelDevice::ReleaseExternalTalkSource(const std::string& owner) { s_->live.ReleaseExternalTalkSource(owner); }

void QelDevice::FeedExternalTalkAudio(const std::string& owner, const int16_t* samples, int bitsPerSample,
                                      int sampleRate, int channels, int frames) {
  s_->live.FeedExternalTalkAudio(owner, samples, bitsPerSample, sampleRate, channels, frames);
}

void QelDevice::SwitchRecordLive(int64_t on, int maxSeconds) { s_->live.SwitchRecord(on, maxSeconds); }

void QelDevice::StartLiveRecordingRun(bool multiSensor) { s_->live.StartRecordingRun(multiSensor); }

void QelDevice::EndLiveRecordingRun() { s_->live.EndRecordingRun(); }

void QelDevice::RecordLiveRunFrame(const app_source_frame* frame, int channel) {
  s_->live.RecordRunFrame(frame, channel);
}

void QelDevice::RecordArrivingFrame(void* device, const app_source_frame* frame) {
  LivePlayer::RecordArrivingFrame(&static_cast<QelDevice*>(device)->s_->live, frame);
}

void QelDevice::DestroyLiveRecordings() { s_->live.DestroyRecordings(); }

}  // namespace deck_player
