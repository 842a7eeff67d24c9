#pragma once
// QelDevice: the playback engine of one camera client (one object per P2P client handle). The
// media plugin front makes it, holds it in its registry and gives every task a shared reference;
// the object is destroyed when the last reference goes.
//
// Modes: 0 live, 1 record, 2 cloud. Channel arguments: negative = all 16, 0..15 one, above 15
// none. Failures are answered by value, never by exception, unless a method says otherwise.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "playback_types.h"
#include "qel_render.h"

struct obs_source;
struct obs_scene_item;
struct app_source;
struct ppcs_frame_block;
struct app_source_frame;

namespace deck_player {

using DeviceInfo = std::map<std::string, std::string>;

// Receives the page share's decoded live audio: PCM samples, sample count, rate, channel count.
using AudioFrameListener = std::function<void(const int16_t* samples, int sampleCount, int sampleRate, int channels)>;
// Talk events: (event, value) -> ignored result.
using TalkEventCallback = std::function<int32_t(const std::string& event, int64_t value)>;

class ReplayRenderSession;

class QelDevice : public std::enable_shared_from_this<QelDevice> {
 public:
  explicit QelDevice(int64_t clientHandle);
  ~QelDevice();
  QelDevice(const QelDevice&) = delete;
  QelDevice& operator=(const QelDevice&) = delete;

  int64_t ClientHandle() const;
  // Devices made and not yet destroyed in this process; and of them, those whose client is gone
  // (each only waits for its last user and its own teardown).
  static int64_t LiveCount();
  static int64_t RetiredCount();
  // True once no device is left (at once when none is), false after `timeout` with some left.
  static bool WaitUntilNone(std::chrono::milliseconds timeout);
  // Its client is gone: the registry has dropped it. Once; later calls change nothing.
  void Retire();

  // --- Device information, mode activity, sensors, frame hand-over ---
  void UpdateDeviceInfo(const DeviceInfo& info);
  std::string GetDeviceParam(const std::string& key, const std::string& fallback) const;
  DeviceInfo DeviceInfoCopy() const;
  std::string DeviceId() const;
  bool IsRecorder() const;
  bool SupportsStitch() const;
  int32_t DeviceTalkRate() const;
  bool UsesG711ALaw() const;
  void SetModeActive(int mode, bool active);
  bool IsModeSuspended(int mode) const;
  std::vector<int32_t> GetSensorPositionIds();
  // Stamps the block with the channel's intent and hands it to the source; -5 when refused.
  int32_t SubmitFrameToSource(obs_source* source, ppcs_frame_block* block, int32_t length, int32_t channel);
  // The render slot of (mode 0..2, channel 0..15).
  QelRender& Slot(int mode, int channel);

  // --- Playback intents and bindings ---
  PlaybackIntentToken BeginPlaybackIntent(int mode, int64_t revision, uint64_t channelMask, bool keepBoundRevision);
  void StorePlaybackIntentToken(const PlaybackIntentToken& token, uint64_t mask);
  uint64_t CurrentIntentMask(const PlaybackIntentToken& token);
  void CommitPlaybackBinding(int mode, int channel);
  bool IsPlaybackBindingCurrent(int mode, int channel) const;
  int64_t GetPlaybackIntentId(int mode, int channel) const;
  int64_t GetBindingSerial(int mode, int channel) const;
  bool SetPlaybackIntent(int mode, int64_t revision, bool playing, int channel);
  void MarkPlaybackStopGeneration(int mode, int64_t revision, int channel);
  PlaybackIntentStatus QueryPlaybackIntent(int mode, int channel, int64_t revision);
  // May throw (the quits it runs may).
  bool QuitPlaybackForIntent(int mode, int64_t revision, int channel, int64_t recordLanes, bool preserve,
                             uint64_t operationId, int quitCode);
  void ApplyPlaybackSourceAuthorization(obs_source* source, int mode, int channel);
  // `mask` AND the live channels whose intent is playing.
  uint64_t FilterBoundLiveChannels(uint64_t mask);

  // --- Playback operations, state and events ---
  bool RegisterPlaybackOperation(uint64_t operationId, const PlaybackOperationIdentity& identity);
  uint64_t BeginPlaybackOperation(uint64_t operationId, int32_t mode, int32_t recordType, const std::string& fileName);
  void UpdatePlaybackState(uint64_t operationId, int32_t lifecycle, int32_t errorCode, const std::string& errorMessage,
                           bool sourceActive, bool hasVideoFrame, bool paused, int32_t channel, int32_t position);
  void RecordRenderHubFact(uint64_t operationId, int32_t mode, int32_t channel, int32_t position, int64_t frameVersion,
                           int64_t pts, int64_t surfaceVersion, bool displayed, bool applies, bool outputRequested,
                           bool notifyOnly);
  PlaybackStateSnapshot QueryPlaybackState(uint64_t operationId);
  uint64_t ResolvePlaybackOperation(uint64_t operationId, int32_t mode);
  void SetPlaybackStateObserver(PlaybackStateObserver observer);
  PlaybackEventCallback GetModeEventCallback(int32_t mode);
  void SetLiveEventCallback(PlaybackEventCallback callback);
  void SetRecordEventCallback(PlaybackEventCallback callback);
  void SetRecorderEventCallback(PlaybackEventCallback callback);
  void SetCloudEventCallback(PlaybackEventCallback callback);
  void SetCacheEventCallback(int32_t scope, CacheEventCallback callback);
  void EmitRecordEvent(const std::string& event, int64_t a, int64_t b, int32_t channel, int32_t extra);
  void EmitCacheEvent(int32_t scope, const std::string& event, const std::string& file, int32_t value, int32_t type);
  void RefreshBoundChannels(int32_t mode, uint64_t channelMask, bool notify);

  // --- User cache folders and file names ---
  bool checkUsrCacheDir(const std::string& fileName, bool cloud, int32_t child);
  static bool checkUsrCacheDirStatic(const std::string& deviceId, std::string& folder, const std::string& fileName,
                                     bool cloud, int32_t child);
  std::string RecordCacheFolder() const;
  std::string CloudCacheFolder() const;

  // --- Live play (mode 0) ---
  // 1 = already playing ("live_playing" sent), 0 = started or restarted.
  int LivePlay(const std::vector<int32_t>& positions, PlaybackEventCallback callback, int64_t requestedMask);
  // quitCode: 0 empty, 1 time-out, 2 disconnected picture; -1 keeps the last pictures.
  void QuitLivePlay(int channel, int quitCode);
  void ReleaseLiveChannel(int channel);
  bool SetDigitalZoom(int mode, int channel, int level);
  void ApplyDualSensorStitchCrop(int mode, int channel);
  // Body of the pool task "LivePlay-<client>".
  void LiveWorker(bool startedWithLoader, bool channel0Read, app_source* source, std::atomic<bool>& stop);
  bool IsLiveRunning() const;

  // --- Slot render targets and snapshots ---
  // On success the slot mutex stays locked; the texture's release callback unlocks it.
  static uint8_t* AcquireSlotPixels(QelRender* slot, uint32_t* width, uint32_t* height);
  static void RenderSnapshotFrame(QelDevice* device, int mode, int channel);
  void ReregisterTexture(QelRender* slot, const PlaybackEventCallback& callback, int mode, int channel);
  bool Snapshot(int mode, int channel, const std::string& path, double scale);
  bool SnapshotOriginalSize(int mode, int channel, const std::string& path, double scale);
  // Writes `path` + ".part" and renames it onto `path`; false leaves no file.
  static bool WriteJpegSnapshot(const uint8_t* rgba, int width, int height, const std::string& path, float scale,
                                int quality);

  // --- Controls ---
  void SetPause(int mode, bool paused, int channel);
  int64_t LivePauseMask() const;
  void SetReplaySpeed(int mode, double speed);
  void SetAudioVolume(int mode, int percent, int channel);
  void SwitchAudio(int mode, bool on, int channel);
  void SetAudioInputVolume(int percent);
  bool SwitchInputAudio(int on, TalkEventCallback callback);
  // May throw.
  void SwitchRecordLive(int64_t on, int maxSeconds);

  // --- Live recording (the live worker's calls) ---
  // Closes the main file ("reset") and re-arms a pending request for the new run.
  void StartLiveRecordingRun(bool multiSensor);
  // Closes every file ("reset"); a recorder's child bits are cleared.
  void EndLiveRecordingRun();
  // Records a frame of `channel` into the main file or the recorder child's own file.
  void RecordLiveRunFrame(const app_source_frame* frame, int channel);
  // A live source's loader tap (context: the device): records each frame as it is stored, by the
  // rules the worker applies to the frames it reads.
  static void RecordArrivingFrame(void* device, const app_source_frame* frame);
  void DestroyLiveRecordings();
  // True when the cached recording exists and is not shorter than `targetSize` (a shorter one is
  // deleted). Type 2 looks in the cloud cache, others in the record cache.
  bool CleanTruncatedRecordFile(const std::string& name, int type, int32_t targetSize);

  // --- Replays (later parts of the engine; until then they answer failure) ---
  int RecordPlay(int recordType, int64_t size, int checkHead, int startSeconds, const std::string& file,
                 PlaybackEventCallback callback, uint64_t revision);
  void QuitRecordPlay(int64_t recordLanes, bool preserve, uint64_t operationId);
  void QuitCloudPlay(bool preserve, uint64_t operationId);
  int PlayFileByPath(const std::string& path, bool audioOn, int seekSeconds, PlaybackEventCallback callback,
                     uint64_t revision);
  // May throw.
  bool CacheRecordSource(int recordType, int64_t size, int channelValue, const std::string& file, bool cloud,
                         const std::string& exportTarget, CacheEventCallback callback);
  int CancelCacheRecordSource(bool cloud);

  // --- Cloud replay (mode 2) ---
  // 0 started (or reused), 1 the same file still downloads ("cloud_dowloading" sent), a recovery
  // request's 0 or -1, else -21xx (the operation then reads failed with the reason).
  // `type` 1: MP4 over FFmpeg (several video tracks); others: recording files.
  int CloudReplay(int type, int startSec, const std::string& fileName, const std::vector<std::string>& urls,
                  const std::string& localPath, PlaybackEventCallback callback, uint64_t operationId);
  // A source over the URLs (type 1: at most the first 8); `cachePath` names its cache file.
  app_source* OpenCloudUrlSource(int type, const std::vector<std::string>& urls, const std::string& cachePath);
  int ReportCloudStartFailure(uint64_t operationId, const std::string& fileName, size_t urlCount, int code,
                              const char* sourceKind, const char* reason);
  // Bodies of the pool tasks "CloudDownloading-", "CloudPlay-", "CloudRecoveryDownloading-".
  void CloudFileLoader(int type, int startSec, std::atomic<bool>& stop);
  void CloudReplayReadLoop(int fps, std::atomic<bool>& stop);
  void CloudRecoveryDownload(app_source* source, int type, const std::string& fileName, const std::string& staging,
                             int channelCount, std::atomic<bool>& stop);
  // Starts the read loop unless it still runs ("cloud_playing" then).
  void playCloudRecordFileSource(int fps);
  // 0 a recovery download runs, -1 none could be started.
  int startCloudReplayRecovery(int type, int targetSecond, const std::string& fileName,
                               const std::vector<std::string>& urls, int channelCount);
  // The cloud cache worker's stall clock in seconds (tests); none: the steady clock.
  void SetCacheStallClock(std::function<int64_t()> clock);
  // Body of the pool task "CacheRecordSource-<client>-<local|cloud>-<name>".
  struct CacheTask;
  void CacheRecordSourceWorker(const CacheTask& task, std::atomic<bool>& stop);

  // --- Page share audio and talk ---
  bool AddAudioFrameListener(const std::string& owner, int channel, AudioFrameListener listener);
  void RemoveAudioFrameListener(const std::string& owner);
  bool SetExternalTalkSource(const std::string& owner, std::function<void()> preempted);
  void ReleaseExternalTalkSource(const std::string& owner);
  void FeedExternalTalkAudio(const std::string& owner, const int16_t* samples, int bitsPerSample, int sampleRate,
                             int channels, int frames);

  // --- Sound (live output, listeners) and talk ---
  void DispatchAudioFrame(int32_t channel, const int16_t* pcm, size_t samples, int32_t rate);
  // Prepares the talk path (coder, buffers, ring, sender) for an outside feed.
  bool OpenTalk(int32_t rate);
  void CloseTalk();
  // Closes the microphone stream, then the talk path.
  void CloseAudioInput();
  void QueueTalkFrame(const app_source_frame* frame);
  // The live worker's voice step: -1 ends the run on a read error.
  struct LiveVoice;
  void StartLiveAudioRun();
  // True while the microphone or the talk path is open.
  bool TalkActive() const;
  int LiveVoiceStep(LiveVoice& voice, app_source* source, bool startedWithLoader, bool gotVideo, int64_t pauseMask);
  void CloseLiveVoice(LiveVoice& voice);

  // --- Record replay (mode 1): types, download, read loop, audio, media-file tracks ---
  // Recorder child channels (types 3 and 4): negative when refused.
  int RecordPlayNvr(int type, int64_t size, int checkHead, int startSeconds, const std::string& file,
                    PlaybackEventCallback callback, uint64_t operation);
  // The recorder branches of a stop of one channel: true when the stop is complete there.
  bool QuitRecordPlayNvr(int64_t onlyChannel, bool preserve, uint64_t operation);
  // The recorder's part of a full record stop: first pause its sound and the local child replays
  // and stop its source, then (after the flags are cleared) wait for its task, destroy the source
  // and quit the local child replays.
  void HaltRecorderReplay();
  void FinishRecorderReplay();
  // Body of the pool task "NvrRecordDownloading-<client>".
  void NvrReplayWorker(uint64_t operation, std::atomic<bool>& stop);
  // The recorder's render and release callbacks (remote lanes and local child replays).
  bool NvrRenderFrame(uint64_t operation, const app_source_frame* frame, int channel, int mode);
  void OnNvrSourceReleased(uint64_t operation, app_source* source, bool loading, const std::string& message,
                           int channel);
  // Play by path with standard media files: releases their sources; true when there were any.
  bool ReleaseMediaFilePlayback();
  // One "ffmpeg_source" per stream at record positions 0.., started at `seekSeconds`: 0, or -1
  // (nothing to show), -3 (source), -4 (scenes), -5 (texture), with the operation state set.
  int CreateMediaFileSources(const std::string& path, const std::vector<int32_t>& streams, bool audio, int seekSeconds,
                             uint64_t operation);
  // Starts the read loop once ("record_playing" when it runs already).
  void playRecordFileSource(int fps);
  // Bodies of the pool tasks "RecordDownloading-<client>" and "RecordPlay-<client>".
  void RecordFileLoader(int type, int64_t generation, int64_t size, std::atomic<bool>& stop);
  void RecordReplayReadLoop(int interval, std::atomic<bool>& stop);
  // SetPause of mode 1: false when media-file tracks took it (the operation state stays).
  bool SetRecordPause(bool paused, int channel);
  void MediaFileFirstFrame(int track);
  void MediaFileTrackEnded(int track);

  // --- Replay render session and the shared replay helpers ---
  // Made on first use with the device's hooks; lives as long as the device.
  ReplayRenderSession* getReplayRenderSession();
  bool RenderReplayFrame(const app_source_frame* frame, int channel, int mode, bool display);
  void ClearStitchCrop(int mode, int channel);
  static void ResetItemCrop(obs_source* source, obs_scene_item* item);
  // Clears the replay crops and record textures before a record start, unless renders are kept.
  void ResetRecordRenders();

  // Device state by group; defined in qel_device_state.h for the device's own units.
  struct State;
  State& state() { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

// Keeps the longer of two partial downloads under `primary` (the candidate is renamed over it,
// or deleted when the primary is at least as long); an empty or unreadable candidate keeps both.
void RetainLongestCloudPartial(const std::string& primary, const std::string& candidate);

// --- File naming helpers ---
// The per-channel form of a snapshot path: "dir/cam.jpg", 1 -> "dir/cam_1.jpg"; empty on failure.
std::string BuildChannelSnapshotPath(const std::string& path, int32_t channel);
bool EndsWithPartSuffix(const std::string& name);
bool EndsWithRecordingPartSuffix(const std::string& name);
// Comparison key of a file path: canonical as far as it exists, lexically normal. Case is kept.
std::string NormalizePathKey(const std::string& path);
// True when `name` is one plain path component (no separator, NUL, "." or "..").
bool IsPlainPathComponent(const std::string& name);

}  // namespace deck_player
