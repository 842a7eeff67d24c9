#pragma once
// The record-replay player of a device (mode 1). It owns the record source with its loading task
// ("RecordDownloading-") and read loop ("RecordPlay-"), the media-file tracks of play by path, and
// the recorder replay (record types 3 and 4: the time line "NVR" with its lanes, task
// ("NvrRecordDownloading-") and sound, and the local child replays), with their flags, counters,
// pause, speed and event callbacks. Its entry points run on the thread of the facade's caller,
// its tasks on the pool, the media-file signals on the compositor's threads.
//
// Its locks, in order: `mutex` (a start or a stop for its whole run; recursive, as play by path
// stops the replay before it starts) before `recorderMutex`, `mediaFileMutex` and `sourceMutex`,
// which are never held together; `recorderMutex` before `callbackMutex`; `sourceMutex` before the
// names and task locks of the record state. The tasks never take `mutex`. The facade's locks it
// takes (operations, intents, slots, session, folders) come after its own, and the facade never
// calls it while holding one of them.
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "playback_types.h"
#include "qel_device.h"
#include "record_replay_state.h"
#include "recorder_replay_state.h"
#include "worker_signal.h"

struct app_source;
struct app_source_frame;
struct obs_source;

namespace deck_player {

// The player's state; each field names its lock.
struct RecordPlayerState {
  std::recursive_mutex mutex;  // held by a start and a stop
  std::mutex sourceMutex;      // replay.source
  std::mutex recorderMutex;    // the recorder's source, sound, local replays and lane tables
  std::mutex mediaFileMutex;   // replay's media-file tracks and mediaSpeed

  // Record replay: source, tasks, seeks, track state, media-file tracks.
  RecordReplayState replay;
  // Recorder replay (types 3 and 4).
  RecorderReplayState recorder;

  std::atomic<bool> running{false};
  std::atomic<bool> loading{false};
  std::atomic<bool> recorderActive{false};
  std::atomic<int32_t> type{-1};  // record type of the running replay
  std::atomic<int64_t> pauseValue{0};
  std::atomic<double> speed{1.0};
  double mediaSpeed = 1.0;
  // Starts (the render session's generation) and loads (raised by every start, replaced run and
  // recording played by path: a loading task of an older load gives up, a card source lent from
  // an older load is no longer held).
  std::atomic<int64_t> starts{0};
  std::atomic<int64_t> loads{0};

  // The event callbacks, under callbackMutex.
  std::mutex callbackMutex;
  PlaybackEventCallback callback;
  PlaybackEventCallback recorderCallback;

  // The wait point of the loading task, the read loop and the recorder task; raised when their
  // flags are cleared and when loading ends.
  WorkerSignal pace;
};

class RecordReplayPlayer {
 public:
  RecordReplayPlayer(QelDevice& device, QelDevice::State& facade) : device_(device), facade_(facade) {}
  RecordReplayPlayer(const RecordReplayPlayer&) = delete;
  RecordReplayPlayer& operator=(const RecordReplayPlayer&) = delete;

  // --- What the facade forwards (same results as its methods) ---
  int Start(int type, int64_t size, int checkHead, int startSeconds, const std::string& file,
            PlaybackEventCallback callback, uint64_t operationId);
  void Quit(int64_t recordLanes, bool preserve, uint64_t operationId);
  int PlayFile(const std::string& path, bool audioOn, int seekSeconds, PlaybackEventCallback callback,
               uint64_t operationId);
  void Loader(int type, int64_t generation, int64_t size, std::atomic<bool>& stop);
  void ReadLoop(int interval, std::atomic<bool>& stop);
  void PlayReadLoop(int fps);
  int StartRecorder(int type, int64_t lanes, int child, int startSeconds, const std::string& file,
                    PlaybackEventCallback callback, uint64_t operation);
  bool QuitRecorderChannel(int64_t onlyChannel, bool preserve, uint64_t operation);
  void HaltRecorder();
  void FinishRecorder();
  void RecorderWorker(uint64_t operation, std::atomic<bool>& stop);
  bool RecorderRenderFrame(uint64_t operation, const app_source_frame* frame, int channel, int mode);
  void OnRecorderSourceReleased(uint64_t operation, app_source* source, bool loading, const std::string& message,
                                int channel);
  bool ReleaseMediaFiles();
  int CreateMediaFileSources(const std::string& path, const std::vector<int32_t>& streams, bool audio, int seekSeconds,
                             uint64_t operation);
  bool Pause(bool paused, int channel);
  void SetSpeed(double speed);
  void MediaFileFirstFrame(int track);
  void MediaFileTrackEnded(int track);

  // --- The facade's controls and questions ---
  // The replay gain (facade's mode 1 gain) reaches the media file, the recorder and the local
  // child replays of `channel` (all of them when it is not one).
  void SetVolume(float gain, int channel);
  void SwitchSound(bool on, int channel);
  // A stop of every record channel: the tasks end.
  void EndRun();
  // Frees the recorder lanes that carry a channel of `channels` (bit n = channel n): the lanes
  // left, packed.
  int64_t DropLanes(uint64_t channels);
  // Adds the media-file sources (each with a reference) with their tracks as channels.
  void AddMediaFileSources(std::vector<std::pair<obs_source*, int>>& sources);
  // The lane a recorder channel plays in; read without a lock (the render session asks from
  // inside a render the recorder task makes under its lock).
  int32_t LaneOfChannel(int channel) const;
  int32_t Type() const { return p_.type.load(); }
  uint64_t Starts() const { return uint64_t(p_.starts.load()); }
  void SetCallback(PlaybackEventCallback callback);
  void SetRecorderCallback(PlaybackEventCallback callback);
  // The record callback, else the recorder's.
  PlaybackEventCallback Callback();
  void Emit(const std::string& event, int64_t a, int64_t b, int32_t channel, int32_t extra);

  // --- The cache task's borrow of the memory-card stream (it has one reader: the replay's) ---
  // The running replay's card source when it loads `file`, with the load it belongs to.
  app_source* BorrowCardSource(const std::string& file, int64_t& load);
  // Runs `use(held)` under the source lock; `held`: the replay still holds `source` of `load`.
  template <typename Use>
  void WithSourceLock(app_source* source, int64_t load, Use use) {
    std::lock_guard lock(p_.sourceMutex);
    use(source != nullptr && p_.replay.source == source && p_.loads.load() == load);
  }

  // --- For its units and tests ---
  QelDevice& Device() { return device_; }
  QelDevice::State& Facade() { return facade_; }
  RecordPlayerState& state() { return p_; }

 private:
  // Record start steps.
  int StartRecorderChild(int type, int64_t size, int checkHead, int startSeconds, const std::string& file,
                         PlaybackEventCallback callback, uint64_t operation);
  void Prepare(int type, int checkHead, int startSeconds, PlaybackEventCallback callback);
  bool AlreadyLoading(int type, const std::string& file, uint64_t operation);
  void EndRunning(const std::shared_future<void>& loadTask, const std::shared_future<void>& readTask);
  int OpenSource(int type, int64_t size, int checkHead, const std::string& file, uint64_t operation);
  void ProbeDualSensorCache(const std::string& file);
  void StoreSource(app_source* source);
  void OpenTimeLine(int checkHead, const std::string& file);
  bool StartSource(const std::string& file);
  void SubmitLoader(int type, int64_t generation, int64_t size);
  // Quit steps.
  bool QuitMediaFiles(uint64_t operation);
  void EndTasks(bool preserve);
  // Play by path steps.
  bool KeepsCurrentFile(const std::string& path, const std::string& key, bool audio, int seekSeconds);
  int PlayMediaFile(const std::string& path, bool audio, int seekSeconds, uint64_t operation);
  int PlayRecordingFile(const std::string& path, const std::string& key, uint64_t operation);
  int AddMediaFileSource(const std::string& path, int32_t stream, bool audio, int k, uint64_t generation,
                         obs_source*& created);
  // Recorder steps.
  int StartLocalChild(int child, const std::string& file, int startSeconds, uint64_t operation);
  int StartRemoteLanes(int64_t lanes, int child, int startSeconds, const std::string& file, uint64_t operation);
  int SubmitRecorderTask(uint64_t operation);
  void StartRecorderSound();
  void ClearRecorderRun();
  void CleanRecorderSlot(int t);
  void EmitRecorder(const std::string& event, int64_t a, int64_t b, int32_t channel, int32_t extra);
  ReplayRenderSession* ExistingSession();

  QelDevice& device_;
  QelDevice::State& facade_;
  RecordPlayerState p_;
};

}  // namespace deck_player
