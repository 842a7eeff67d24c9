#pragma once
// The live player of a device (mode 0). It owns the live source with its use lock, the wanted
// channels, the wall positions, the pause mask, the quit code, the worker's task, running flag
// and event callback; the live sound (output queue, audio-frame listeners); the talk path with
// its rates and coding; and the live recording files.
//
// Threads: its entry points run on the thread of the facade's caller; the live worker on the pool
// task "LivePlay-<client>"; the talk sender on a thread of its own; the microphone callback on
// PortAudio's; a loader's frame tap on the live source's loader thread.
//
// Locks: `wake`'s conditions read atomics or take `audio.mutex` only. The talk's `externalMutex`
// before its `talkMutex`; every other lock of the player is a leaf (`positionsMutex`,
// `audio.mutex`, `listenerMutex`, the talk's `queueMutex`, a recording file's `mutex`);
// `sourceUse` is held shared by a talk sender around one send. The facade's locks it takes (a
// slot mutex, then the compositor's) come after none of its own, and the worker holds no slot
// mutex while it renders or submits a frame.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "audio_output.h"
#include "live_recording.h"
#include "qel_device.h"
#include "talk_path.h"
#include "worker_signal.h"

struct app_source;
struct app_source_frame;
struct PaStreamCallbackTimeInfo;

namespace deck_player {

// The player's state; each field names its lock.
struct LiveState {
  // The running source. Held shared by a talk sender from loading `source` until its send
  // returns: a source taken out of `source` is destroyed only once no sender can still use it.
  std::atomic<app_source*> source{nullptr};
  std::shared_mutex sourceUse;
  // Channels the view wants (-1: all), wall positions by channel under positionsMutex (-1 none).
  std::atomic<int64_t> requestedMask{-1};
  std::mutex positionsMutex;
  std::vector<int32_t> positions;
  std::atomic<int64_t> startMs{0};
  std::atomic<int64_t> pauseMask{0};
  std::atomic<int32_t> quitCode{0};
  // Written by a start and waited for by a stop, both on the facade caller's thread (a stop on
  // the worker's own thread, its device going there, leaves it alone).
  std::future<void> task;
  std::atomic<bool> running{false};
  // Set before the worker starts and read without a lock.
  PlaybackEventCallback callback;

  // The wait point of the worker and of an opening or closing microphone: raised when the run is
  // stopped, when the live sound's rate becomes known and when the microphone's stream finishes.
  WorkerSignal wake;

  // Live sound: the output queue (its gain source is the facade's mode-0 gain) and the
  // audio-frame listeners, by owner, under listenerMutex.
  AudioBlockQueue audio;
  std::mutex listenerMutex;
  struct Listener {
    int32_t channel = -1;
    AudioFrameListener callback;
  };
  std::map<std::string, Listener> listeners;
  std::atomic<int32_t> listenerCount{0};

  // Talk, its rates and coding (the camera's own from its information).
  TalkPath talk;
  std::atomic<bool> g711ALaw{true};
  std::atomic<int32_t> talkRate{8000};
  std::atomic<int32_t> deviceTalkRate{8000};
  std::atomic<float> talkGain{1.0f};

  // Live recording: the main file and, on a recorder, one per child channel with its bit.
  LiveRecordingFile recording;
  LiveRecordingFile childRecording[kPlaybackChannels];
  std::atomic<uint32_t> childRecordBits{0};
  // The channel of the last video frame the source's tap recorded (the tap's thread, set before
  // the tap): a voice frame is recorded under it.
  int arrivalChannel = 0;
};

class LivePlayer {
 public:
  LivePlayer(QelDevice& device, QelDevice::State& facade) : device_(device), facade_(facade) {}
  LivePlayer(const LivePlayer&) = delete;
  LivePlayer& operator=(const LivePlayer&) = delete;

  // --- What the facade forwards (same results as its methods) ---
  int Play(const std::vector<int32_t>& positions, PlaybackEventCallback callback, int64_t requestedMask);
  void Quit(int channel, int quitCode);
  void ReleaseChannel(int channel);
  void Worker(bool startedWithLoader, bool channel0Read, app_source* source, std::atomic<bool>& stop);
  bool IsRunning() const { return l_.running.load(); }

  // --- The facade's controls ---
  void Pause(bool paused, int channel);
  int64_t PauseMask() const { return l_.pauseMask.load(); }
  // A stop of every live channel: the worker ends.
  void EndRun();
  void SetCallback(PlaybackEventCallback callback) { l_.callback = std::move(callback); }
  PlaybackEventCallback Callback() const { return l_.callback; }

  // --- Sound and listeners ---
  // The output follows the facade's mode-0 gain again.
  void FollowGain();
  bool AddAudioFrameListener(const std::string& owner, int channel, AudioFrameListener listener);
  void RemoveAudioFrameListener(const std::string& owner);
  void DispatchAudioFrame(int32_t channel, const int16_t* pcm, size_t samples, int32_t rate);
  void StartAudioRun();
  int VoiceStep(QelDevice::LiveVoice& voice, app_source* source, bool startedWithLoader, bool gotVideo,
                int64_t pauseMask);
  void PlayVoiceFrame(QelDevice::LiveVoice& voice);
  void CloseVoice(QelDevice::LiveVoice& voice);

  // --- Talk ---
  void SetTalkCoding(int32_t deviceRate, std::optional<bool> alaw);
  int32_t DeviceTalkRate() const { return l_.deviceTalkRate.load(); }
  bool UsesG711ALaw() const { return l_.g711ALaw.load(); }
  void SetInputVolume(int percent);
  bool SwitchInputAudio(int on, TalkEventCallback reply);
  bool OpenTalk(int32_t rate);
  void CloseTalk();
  void CloseAudioInput();
  void QueueTalkFrame(const app_source_frame* frame);
  bool TalkActive() const;
  bool SetExternalTalkSource(const std::string& owner, std::function<void()> preempted);
  void ReleaseExternalTalkSource(const std::string& owner);
  void FeedExternalTalkAudio(const std::string& owner, const int16_t* pcm, int bitsPerSample, int sampleRate,
                             int channels, int frames);

  // --- Live recording ---
  void SwitchRecord(int64_t onOff, int maxSeconds);
  void StartRecordingRun(bool multiSensor);
  void EndRecordingRun();
  void RecordRunFrame(const app_source_frame* frame, int channel);
  // A live source's loader tap (context: the player).
  static void RecordArrivingFrame(void* player, const app_source_frame* frame);
  void DestroyRecordings();

  // --- For its units ---
  QelDevice& Device() { return device_; }
  QelDevice::State& Facade() { return facade_; }
  LiveState& state() { return l_; }

 private:
  void MergePositions(const std::vector<int32_t>& positions);
  void ShowCarriedPictures(const std::vector<int32_t>& positions);
  void RecycleStalled();
  bool AnySlotActive(bool withSource);
  bool MakeTalkCoder();
  bool PrepareTalkBuffers();
  void EncodeTalkRing();
  void StartTalkSender();
  void StopTalkSender();
  void TalkSenderLoop();
  int32_t AwaitLiveSoundRate();
  static int MicrophoneCallback(const void* input, void* output, unsigned long frameCount,
                                const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags, void* userData);
  static void MicrophoneFinished(void* userData);

  QelDevice& device_;
  QelDevice::State& facade_;
  LiveState l_;
};

// For a live source already taken out of the player: interrupts it, waits until no talk sender
// can be using it, destroys it.
void DestroyLiveSource(std::shared_mutex& use, app_source* source);

}  // namespace deck_player
