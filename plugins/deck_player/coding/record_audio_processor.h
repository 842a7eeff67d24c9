#pragma once
// Plays the audio of one replay source on the default output device: audio records are read from
// the source, decoded with the voice coder of their type and queued as PCM blocks that
// PortAudio's output callback drains, with a gain, pausing and a full reset.
//
// Two ways to run: Start() gives it a worker thread of its own (recorder replay), or the owner's
// replay loop calls Fill() itself (local-file replay). Lock order: stream mutex, then queue mutex;
// the output callback takes only the queue mutex and never allocates.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct app_source;
struct app_voice_coder;
struct PaStreamCallbackTimeInfo;

class RecordAudioProcessor {
 public:
  // The flags belong to the owner and outlive the processor: `stop` ends the worker, a false
  // enable flag or a negative channel guard keeps it idle.
  RecordAudioProcessor(app_source *source, bool *stop, std::atomic<bool> *enable, int32_t *channel);
  RecordAudioProcessor(app_source *source, bool *stop, bool *enable, int32_t *channel);
  ~RecordAudioProcessor();
  RecordAudioProcessor(const RecordAudioProcessor &) = delete;
  RecordAudioProcessor &operator=(const RecordAudioProcessor &) = delete;

  void Start();
  void Stop();
  void SetSource(app_source *source);
  // Answers the previous value; pausing also resets.
  bool SetPaused(bool paused);
  // Clamped to 0..1.5; 1.0 leaves samples unchanged.
  void SetVolume(float gain);
  float Volume() const { return volume_.load(); }
  // Closes the stream and empties the queue.
  void Reset();
  // Decodes from `source` until 120 ms are queued (the owner drives the processor).
  void Fill(app_source *source);
  // Queued PCM not yet played, in ms.
  int32_t BufferedMs();
  bool EnsureStream(int32_t sampleRate);
  void EnqueuePcm(const uint8_t *pcm, size_t length, int32_t sampleRate);

  // PortAudio's output callback, the processor as user data (16-bit mono samples).
  static int OnOutput(const void *input, void *output, unsigned long frames, const PaStreamCallbackTimeInfo *time,
                      unsigned long flags, void *user);

  // State as the callback and the owner see it.
  size_t QueuedBlocks();
  bool StreamOpen();
  int32_t StreamSampleRate();
  // The steady clock in ms behind the log rate limits and the enqueue times (tests drive it).
  void SetClock(std::function<int64_t()> clock);

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    size_t length = 0;
    size_t read = 0;
  };
  enum class Mode { Fill, Worker };

  void WorkerLoop();
  // One audio record read, decoded and queued; false when nothing was read or the coder/stream
  // could not be made.
  bool DecodeOne(app_source *source, Mode mode);
  void Disable();
  bool Enabled() const;
  int64_t NowMs() const;
  int32_t BufferedMsLocked() const;

  app_source *source_;
  bool *stop_;
  std::atomic<bool> *enableAtomic_;
  bool *enablePlain_;
  int32_t *channel_;
  std::thread worker_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> running_{false};
  std::mutex sourceMutex_;
  app_voice_coder *coder_ = nullptr;
  uint8_t coderType_ = 0;
  void *stream_ = nullptr;
  std::unique_ptr<uint8_t[]> scratch_;
  size_t scratchSize_ = 0;
  std::mutex queueMutex_;
  std::mutex streamMutex_;
  std::deque<Block> queue_;
  int32_t streamOpen_ = 0;
  int32_t streamRate_ = 0;
  int64_t lastEnqueueMs_ = 0;
  int64_t lastUnderrunLogMs_ = 0;
  int64_t lastTrimLogMs_ = 0;
  std::atomic<float> volume_{1.0f};
  std::function<int64_t()> clock_;
};
