/*
 * Replays a cached recording file on a thread-pool worker. Play ends the former run, opens the
 * file as a source and submits the worker, whose passes read one frame under mutex_, then pace and
 * render it without the lock. Other threads steer the worker through atomic flags and a pending
 * seek position, and wake_ cuts its waits short on stop or a change of pause. The worker destroys
 * the source when it ends, after the release callback has seen it. Objects must be owned by a
 * shared_ptr, because the running task holds a reference to its player.
 */
#include "local_child_replay.h"

#include <obs.h>

#include <algorithm>
#include <chrono>

#include "app_source.h"
#include "file_attributes.h"
#include "record_audio_processor.h"
#include "replay_helpers.h"
#include "threadkit/tovo_thread_pool.h"

namespace deck_player {

namespace {

constexpr int kMaxSeekFailures = 10;  // a seek is tried at most 12 times
constexpr int64_t kIdlePassMs = 10;
// An upper limit for one wait; SetPaused and QuitPlay wake the worker sooner.
constexpr int64_t kPausedPassMs = 200;

// The local child replay whose worker runs on this thread (also while its task lets go of it).
thread_local const ReplayLocalFileInfo* t_worker = nullptr;

// Steady time, so a change of the system clock does not disturb the pacing.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Frames of these two types trigger the progress event and are logged throughout the replay.
bool IsKey(const app_source_frame& f) { return f.head.type == 0 || f.head.type == 16; }

}  // namespace

ReplayLocalFileInfo::ReplayLocalFileInfo(std::string deviceId, PlaybackEventCallback callback,
                                         CacheFolderResolver resolver, AttributeFailureLogger logger)
    : deviceId_(std::move(deviceId)),
      callback_(std::move(callback)),
      resolver_(std::move(resolver)),
      logger_(std::move(logger)) {}

// The running task holds a reference, so this may run on the worker thread when the task drops the
// last one. QuitPlay then does not wait for itself. The audio goes before the source it was built
// on.
ReplayLocalFileInfo::~ReplayLocalFileInfo() {
  QuitPlay();
  std::lock_guard lock(mutex_);
  audio_.reset();
  DestroyReplaySource(source_);
  source_ = nullptr;
}

std::string ReplayLocalFileInfo::TaskName(int channel) { return "ReplayLocalFileInfo-Play_" + std::to_string(channel); }

// Times 1000 and 1040 give 40 ms. An equal or backward time gives 60, and a gap of 5000 is cut to
// 1000 so that a hole in the recording does not stall the picture.
int64_t ReplayLocalFileInfo::PaceMs(int64_t previous, int64_t next) {
  const int64_t d = next - previous;
  return d < 1 ? 60 : std::min<int64_t>(d, 1000);
}

int32_t ReplayLocalFileInfo::Channel() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

std::string ReplayLocalFileInfo::CurrentFile() const {
  std::lock_guard lock(mutex_);
  return currentFile_;
}

// A wait of zero seconds only polls: timeout means that the task is queued or still running.
bool ReplayLocalFileInfo::WorkerRunning() const {
  std::lock_guard lock(mutex_);
  return worker_.valid() && worker_.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

// Compares a thread-local pointer that the task sets for its whole length, so it needs no lock and
// tells several players apart.
bool ReplayLocalFileInfo::OnWorkerThread() const { return t_worker == this; }

// Reads cacheFolder_, so the caller holds mutex_.
std::string ReplayLocalFileInfo::CacheFile(const std::string& file) const { return cacheFolder_ + "/" + file + ".zr"; }

// Channel and file are copied under the lock and the callback runs after it is gone, so the
// receiver may call back into this object. The event's name ends with the file, as in
// "RecordFilePlayEnd_" plus the file.
void ReplayLocalFileInfo::Event(const std::string& name, int64_t a, int64_t b, int64_t extra) {
  if (!callback_) return;
  int32_t channel;
  std::string file;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
    file = currentFile_;
  }
  callback_(name + file, a, b, channel, int32_t(extra));
}

void ReplayLocalFileInfo::SetVolume(float volume) {
  volume = std::clamp(volume, 0.0f, 1.5f);
  // Kept as well as applied, because the audio processor may not exist yet; ReadStep hands it this
  // value on creation.
  volume_ = volume;
  std::lock_guard lock(mutex_);
  if (audio_) audio_->SetVolume(volume);
}

void ReplayLocalFileInfo::SetPaused(bool paused) {
  paused_ = paused;
  {
    std::lock_guard lock(mutex_);
    if (audio_) audio_->SetPaused(paused);
  }
  // Ends the worker's current wait, so the change does not have to wait for the pass to run out.
  wake_.notify_all();
}

// Only sets the flag; the worker creates the processor or stops filling it on its next read.
void ReplayLocalFileInfo::SetAudioEnabled(bool on) { audioSwitch_ = on; }

void ReplayLocalFileInfo::Idle(int64_t ms) {
  if (ms <= 0) return;
  // The state at the start is remembered, so pausing and resuming both end the wait. A new seek
  // request does not.
  const bool paused = paused_.load();
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !playing_.load() || paused_.load() != paused; });
}

// The file that is still playing just gets a seek request. In other cases the old run is ended, a
// new source is opened and a worker submitted. The callbacks are then used by the new worker,
// while a plain seek keeps those of the running one.
void ReplayLocalFileInfo::Play(const std::string& file, int secPos, int channel, NvrRenderCallback render,
                               NvrReleaseCallback release) {
  {
    std::lock_guard lock(mutex_);
    blog(LOG_INFO,
         "[NVR_TRACE][LOCAL] Play enter device=%s channel=%d file=%s sec_pos=%d current_file=%s "
         "source=%p",
         deviceId_.c_str(), channel, file.c_str(), secPos, currentFile_.c_str(), static_cast<void*>(source_));
  }
  if (channel < 0 || channel > 15) {
    blog(LOG_WARNING, "[NVR_TRACE][LOCAL] Play reject invalid_channel=%d", channel);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (file == currentFile_ && source_) {
      if (playing_.load() && !ended_.load()) {
        seekRequest_ = secPos;
        blog(LOG_INFO, "[NVR_TRACE][LOCAL] Play branch=same_file_seek channel=%d file=%s sec_pos=%d", channel,
             file.c_str(), secPos);
        return;
      }
      blog(LOG_INFO,
           "[NVR_TRACE][LOCAL] Play branch=ended_session_rebuild channel=%d file=%s playing=%d "
           "play_end=%d",
           channel, file.c_str(), playing_.load() ? 1 : 0, ended_.load() ? 1 : 0);
    }
  }
  // Called without mutex_, since it waits for a worker that needs the mutex to finish.
  QuitPlay();
  blog(LOG_INFO, "[NVR_TRACE][LOCAL] Play branch=new_file_after_quit channel=%d file=%s sec_pos=%d", channel,
       file.c_str(), secPos);
  std::unique_lock lock(mutex_);
  // The start position travels as a seek request, which the worker's first ReadStep carries out
  // before it reads a frame; -1 means no seek.
  seekRequest_ = secPos;
  // A source can still be here when Play is called from the worker's own release callback, or when
  // an earlier task was refused.
  if (source_) {
    DestroyReplaySource(source_);
    source_ = nullptr;
    blog(LOG_INFO, "[NVR_TRACE][LOCAL] old_source_destroyed channel=%d", channel);
  }
  std::string folder;
  if (!resolver_ || !resolver_(deviceId_, folder, file, channel)) {
    blog(LOG_WARNING, "[NVR_TRACE][LOCAL] cache_directory_failed device=%s channel=%d file=%s", deviceId_.c_str(),
         channel, file.c_str());
    return;
  }
  cacheFolder_ = folder;
  const std::string path = CacheFile(file);
  app_source* source = CreateRecordFileSource(path);
  if (!source) {
    blog(LOG_ERROR, "[NVR_TRACE][LOCAL] CreateZrFile_failed path=%s", path.c_str());
    return;
  }
  app_source_start(source);
  source_ = source;
  blog(LOG_INFO, "[NVR_TRACE][LOCAL] source_started path=%s source=%p channel=%d sec_pos=%d", path.c_str(),
       static_cast<void*>(source), channel, secPos);
  channel_ = channel;
  currentFile_ = file;
  playing_ = true;
  loadDone_ = false;
  ended_ = false;
  // The next frame becomes the zero point of the reported progress.
  firstFrameTime_ = -1;
  const bool running = worker_.valid() && worker_.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  if (running) return;  // Play from the running worker's own thread: it goes on with the new file
  // Keeps the object alive until the task ends, even if its owner lets go of it.
  std::shared_ptr<ReplayLocalFileInfo> self = shared_from_this();
  try {
    worker_ = TovoThreadPool::getInstance()
                  .submit(TovoThreadPool::Highest, TaskName(channel),
                          [self, secPos, render = std::move(render), release = std::move(release),
                           file](std::atomic<bool>& stop) mutable {
                            t_worker = self.get();
                            self->LocalFileReplayWorker(stop, secPos, render, release, file);
                            self.reset();  // may be the last reference: still "on the worker"
                            t_worker = nullptr;
                          })
                  .share();
  } catch (const std::exception& e) {
    blog(LOG_WARNING, "[NVR_TRACE][LOCAL] worker refused channel=%d error=%s", channel, e.what());
    // The source stays open here; the next Play or the destructor destroys it.
    playing_ = false;
  }
}

// Stops the run and waits for the worker, except on the worker's own thread, where it only
// signals. It does not destroy the source; EndWorker or the next Play does.
void ReplayLocalFileInfo::QuitPlay() {
  std::shared_future<void> worker;
  {
    std::lock_guard lock(mutex_);
    blog(LOG_INFO,
         "[NVR_TRACE][LOCAL] QuitPlay enter device=%s channel=%d file=%s source=%p playing=%d "
         "loading=%d",
         deviceId_.c_str(), channel_, currentFile_.c_str(), static_cast<void*>(source_), playing_.load() ? 1 : 0,
         workerActive_.load() ? 1 : 0);
    audioSwitch_ = false;
    playing_ = false;
    if (audio_) audio_->SetPaused(true);
    // The future is copied so that the wait below can run without mutex_, which the worker needs
    // on its way out.
    worker = worker_;
  }
  wake_.notify_all();
  const bool onWorker = OnWorkerThread();
  if (!onWorker && worker.valid() && worker.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) {
    worker.wait();
    blog(LOG_INFO, "[NVR_TRACE][LOCAL] QuitPlay future_completed device=%s channel=%d", deviceId_.c_str(), Channel());
  }
  std::lock_guard lock(mutex_);
  // On the worker thread the run is not over yet, so the audio processor is left in place.
  if (!onWorker) audio_.reset();
  blog(LOG_INFO, "[NVR_TRACE][LOCAL] QuitPlay exit device=%s channel=%d file=%s source=%p", deviceId_.c_str(), channel_,
       currentFile_.c_str(), static_cast<void*>(source_));
}

void ReplayLocalFileInfo::LocalFileReplayWorker(std::atomic<bool>& stop, int secPos, const NvrRenderCallback& render,
                                                const NvrReleaseCallback& release, const std::string& file) {
  WorkerRun run;
  {
    std::lock_guard lock(mutex_);
    run.channel = channel_;
    blog(LOG_INFO, "[NVR_TRACE][LOCAL] worker_start device=%s channel=%d file=%s sec_pos=%d source=%p",
         deviceId_.c_str(), run.channel, file.c_str(), secPos, static_cast<void*>(source_));
  }
  workerThread_ = std::this_thread::get_id();
  workerActive_ = true;
  app_source_frame frame{};
  bool normalEnd = false;
  // The pool's stop flag, playing_ and workerActive_ can each end the run; they are checked once
  // per pass.
  while (!stop.load() && playing_.load() && workerActive_.load()) {
    const int64_t passStart = NowMs();
    // Nothing is read while paused, so a seek requested then is carried out after resuming.
    if (paused_.load()) {
      Idle(kPausedPassMs);
      continue;
    }
    const int64_t ret = ReadStep(run, frame);
    if (ret < 1) {
      if (ReachedEnd(run, ret, file)) {
        normalEnd = true;
        break;
      }
      // Fills the pass up to 10 ms: after a read that took 3 ms it waits 7, which keeps an empty
      // source from spinning the thread.
      Idle(passStart + kIdlePassMs - NowMs());
      continue;
    }
    ShowFrame(run, frame, ret, passStart, render, file);
  }
  EndWorker(run, normalEnd, release, file);
  // One frame is reused by all passes and freed once here.
  app_source_frame_free(&frame);
  // A pause does not carry over to the next run.
  paused_ = false;
  workerThread_ = std::thread::id();
  blog(LOG_INFO, "[NVR_TRACE][LOCAL] worker_exit device=%s channel=%d file=%s normal_end=%d frames=%llu",
       deviceId_.c_str(), run.channel, file.c_str(), normalEnd ? 1 : 0, (unsigned long long)run.shown);
}

// Holds mutex_ for the whole step, so source_ and audio_ cannot be replaced in between. The status
// comes first because the seek needs its duration, and the seek comes before the reads so that
// sound and picture start from the new place.
int64_t ReplayLocalFileInfo::ReadStep(WorkerRun& run, app_source_frame& frame) {
  std::lock_guard lock(mutex_);
  run.channel = channel_;
  app_source_status status{};
  const bool haveStatus = app_source_info(source_, &status);
  if (haveStatus && status.load_state == APP_SOURCE_INPUT_ENDED && !loadDone_) NoteLoaded(run.channel, status);
  if (const int32_t requested = seekRequest_.load(); requested != -1) Seek(run, status, requested);
  if (audioSwitch_.load()) {
    if (!audio_) {
      audio_ = std::make_shared<RecordAudioProcessor>(source_, &audioStop_, &playing_, &channel_);
      audio_->SetVolume(volume_.load());
      blog(LOG_INFO, "[NVR_TRACE][LOCAL] audio_processor_created device=%s channel=%d file=%s", deviceId_.c_str(),
           run.channel, currentFile_.c_str());
    }
    // Growth of the buffer shows that the file has sound; ReachedEnd uses this to report a file
    // without any.
    const int32_t before = audio_->BufferedMs();
    audio_->Fill(source_);
    if (audio_->BufferedMs() > before) run.audioSeen = true;
  }
  return app_source_video_read(source_, &frame);
}

// The cache file loaded to its end keeps its duration (set when missing); reported once.
void ReplayLocalFileInfo::NoteLoaded(int32_t channel, const app_source_status& status) {
  // Runs inside ReadStep with mutex_ held, so it uses callback_ directly instead of Event, which
  // takes the mutex itself.
  const std::string path = CacheFile(currentFile_);
  blog(LOG_INFO, "NVR local source loaded, file=%s channel=%d duration=%u progress=%u", currentFile_.c_str(), channel,
       status.duration, status.progress);
  blog(LOG_INFO, "[NVR_TRACE][LOCAL] source_loaded device=%s channel=%d file=%s duration=%u progress=%u",
       deviceId_.c_str(), channel, currentFile_.c_str(), status.duration, status.progress);
  std::string duration;
  const int got = FileAttributes::GetAttribute(path, "duration", duration);
  // 0 means the attribute was read. With another result the duration from the source's status is
  // written to the file.
  if (got == 0) {
    blog(LOG_WARNING, "GetAttribute 'duration: %s ' ok", duration.c_str());
  } else {
    if (logger_) logger_("GetAttribute", path, "duration", got);
    const int set = FileAttributes::SetAttribute(path, "duration", std::to_string(status.duration));
    if (logger_) logger_("SetAttribute", path, "duration", set);
  }
  // Stops a second report and lets ReachedEnd take a read result of 0 as the end.
  loadDone_ = true;
  if (callback_) callback_("RecordFileLoadDone_" + currentFile_, status.progress, 0, channel, int32_t(status.duration));
}

// A seek within the file's duration on the last frame's sensor; tried again on the next passes
// while it fails.
void ReplayLocalFileInfo::Seek(WorkerRun& run, const app_source_status& status, int32_t requested) {
  blog(LOG_INFO,
       "[NVR_TRACE][LOCAL] seek_request device=%s channel=%d file=%s requested=%d "
       "duration=%u load_status=%u",
       deviceId_.c_str(), run.channel, currentFile_.c_str(), requested, status.duration, status.load_state);
  int32_t target = requested;
  if (target < 0) {
    target = 0;
    blog(LOG_WARNING, "NVR seek clamped negative file=%s requested=%d target=0", currentFile_.c_str(), requested);
  }
  const uint32_t d = status.duration;
  // The last valid second is duration - 1: a request for 75 in a file of 60 becomes 59. With a
  // duration still at 0 there is no upper limit.
  if (d != 0 && uint32_t(target) >= d) {
    target = int32_t(d - 1);
    blog(LOG_WARNING, "NVR seek clamped file=%s requested=%d duration=%u target=%d", currentFile_.c_str(), requested, d,
         target);
  }
  const int64_t offset = app_source_seek_2(source_, uint32_t(target), run.lastSensor);
  // The count passes this test from 0 to 10, so eleven failures leave the request pending. The
  // twelfth try is accepted whatever its offset, which keeps a bad position from blocking the
  // replay.
  if (run.seekFailures <= kMaxSeekFailures && offset < 0) {
    ++run.seekFailures;
    return;
  }
  blog(LOG_WARNING, "nvr app_source_seek offset=%lld request_offset=%d target=%d", (long long)offset, requested,
       target);
  run.seekFailures = 0;
  // Compared with the position as requested, not the clamped target, because seekRequest_ holds
  // the former.
  int32_t expected = requested;  // a newer request stays for the next pass
  seekRequest_.compare_exchange_strong(expected, -1);
  blog(LOG_INFO,
       "[NVR_TRACE][LOCAL] seek_complete device=%s channel=%d requested=%d target=%d "
       "offset=%lld",
       deviceId_.c_str(), run.channel, requested, target, (long long)offset);
  run.previousTime = -1;  // the next frame is shown without waiting
}

bool ReplayLocalFileInfo::ReachedEnd(WorkerRun& run, int64_t ret, const std::string& file) {
  bool loadDone;
  {
    std::lock_guard lock(mutex_);
    loadDone = loadDone_;
  }
  // -1 is the end at once. 0 counts as the end only after the file is loaded, since until then
  // more data may follow.
  if (!(ret == -1 || (ret == 0 && loadDone)) || ended_.load()) return false;
  blog(LOG_INFO,
       "[NVR_TRACE][LOCAL] read_end device=%s channel=%d file=%s ret=%d load_done=%d "
       "frames=%llu",
       deviceId_.c_str(), run.channel, file.c_str(), int(ret), loadDone ? 1 : 0, (unsigned long long)run.shown);
  // Sound was wanted but nothing was ever buffered, so the listener is told before the end event.
  if (audioSwitch_.load() && !run.audioSeen) {
    audioSwitch_ = false;
    Event("RecordFileNoAudio_", 0, 0, 0);
  }
  {
    std::lock_guard lock(mutex_);
    if (audio_) audio_->Reset();
  }
  audioSwitch_ = false;
  Event("RecordFilePlayEnd_", 0, 0, 0);
  ended_ = true;
  playing_ = false;
  blog(LOG_INFO, "NVR local replay reached EOF, file=%s channel=%d frames=%llu last_ts=%lld", file.c_str(), run.channel,
       (unsigned long long)run.shown, (long long)run.lastShownTime);
  return true;
}

// Paced to the frames' times, then rendered; key frames report the progress.
void ReplayLocalFileInfo::ShowFrame(WorkerRun& run, const app_source_frame& frame, int64_t ret, int64_t passStart,
                                    const NvrRenderCallback& render, const std::string& file) {
  const int64_t time = int64_t(frame.head.timestamp);
  // Remembered for the next seek, which is made on this sensor.
  run.lastSensor = app_source_frame_sensor(&frame);
  // Counted from the start of the pass, so reading time is included: for frames 40 ms apart and a
  // read of 8 ms it waits 32. A negative previousTime, as after a seek, skips the wait.
  if (run.previousTime >= 0) Idle(passStart + PaceMs(run.previousTime, time) - NowMs());
  run.previousTime = time;
  int64_t first;
  {
    std::lock_guard lock(mutex_);
    if (firstFrameTime_ < 0) firstFrameTime_ = time;
    first = firstFrameTime_;
  }
  // Runs without mutex_, so a slow renderer does not block Play or SetPaused.
  const bool ok = render ? render(&frame, run.channel, 1) : false;
  if (run.shown < 3 || IsKey(frame))
    blog(LOG_INFO,
         "[NVR_TRACE][LOCAL] video_frame device=%s channel=%d file=%s count=%llu type=%d len=%u "
         "ts=%llu render=%d",
         deviceId_.c_str(), run.channel, file.c_str(), (unsigned long long)run.shown, frame.head.type, frame.head.len,
         (unsigned long long)frame.head.timestamp, ok ? 1 : 0);
  // Refused frames are not counted as shown, but previousTime has already moved on, so the pacing
  // stays right.
  if (ok) {
    ++run.shown;
    run.lastShownTime = time;
  }
  // Progress is the distance from the first frame: first 1000 and now 13000 report 12000.
  if (IsKey(frame)) Event("RecordFilePlayProgress_", time - first, ret, 0);
}

// The release callback hears how the replay ended; the source goes unless a Play from that
// callback replaced it.
void ReplayLocalFileInfo::EndWorker(WorkerRun& run, bool normalEnd, const NvrReleaseCallback& release,
                                    const std::string& file) {
  app_source* source;
  {
    std::lock_guard lock(mutex_);
    // Remembered so that, after the callback, a source put in by a new Play can be told from the
    // old one.
    source = source_;
  }
  const bool loading = normalEnd ? false : workerActive_.load();
  const char* message = normalEnd ? "nvrRecordPlayEnd" : "nvrRecordPlayBreakDown";
  // Called without mutex_ and before the source is destroyed, so the receiver can still use the
  // pointer during the call but must not keep it.
  if (release) release(source, loading, message, run.channel);
  blog(LOG_INFO,
       "[NVR_TRACE][LOCAL] release_callback device=%s channel=%d file=%s msg=%s normal_end=%d "
       "source=%p",
       deviceId_.c_str(), run.channel, file.c_str(), message, normalEnd ? 1 : 0, static_cast<void*>(source));
  {
    std::lock_guard lock(mutex_);
    if (source_ == source) {
      // The audio processor outlives this run's source, so it is detached before the source is
      // destroyed.
      if (audio_) audio_->SetSource(nullptr);
      DestroyReplaySource(source_);
      source_ = nullptr;
      // Cleared with the source, so that the next Play of the same file opens it anew.
      currentFile_.clear();
      seekRequest_ = -1;
      firstFrameTime_ = -1;
    }
  }
  audioSwitch_ = false;
  workerActive_ = false;
}

}  // namespace deck_player
