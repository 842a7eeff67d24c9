#pragma once
// The sound of a replay, played step by step by the replay read loops between their video reads:
// decode the next audio frame, keep it in step with the picture, change its tempo (not its pitch)
// when the replay runs at another speed, and queue it for a PortAudio output.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "app_source.h"
#include "audio_output.h"

struct app_voice_coder;

namespace deck_player {

// SoundTouch with the settings it was configured with.
class TempoChanger {
 public:
  TempoChanger();
  ~TempoChanger();
  TempoChanger(const TempoChanger&) = delete;
  TempoChanger& operator=(const TempoChanger&) = delete;

  // Drops what it holds and forgets its settings (the output buffer's capacity stays).
  void Clear();
  // Configures it for the rate, channels and tempo, as far as they changed.
  void Configure(int32_t sampleRate, int32_t channels, double tempo);
  void Put(const int16_t* samples, int frames);
  int Ready() const;
  // Receives up to `frames` sample frames into the output buffer; answers the count.
  int Receive(int frames);
  const int16_t* Output() const { return output_.data(); }

  int32_t sampleRate() const { return sampleRate_; }
  int32_t channels() const { return channels_; }
  double tempo() const { return tempo_; }
  bool configured() const { return configured_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int32_t sampleRate_ = 0;
  int32_t channels_ = 1;
  double tempo_ = 1.0;
  bool configured_ = false;
  std::vector<int16_t> output_;
};

// One read loop run's sound: decoder, pending frame, output stream, queue and tempo changer.
struct ReplayAudio {
  explicit ReplayAudio(const char* tag);
  ~ReplayAudio();
  ReplayAudio(const ReplayAudio&) = delete;
  ReplayAudio& operator=(const ReplayAudio&) = delete;

  // Closes the output stream and empties the queue.
  void ResetOutput();
  // ResetOutput, the tempo changer cleared and the pending frame dropped.
  void ResetAll();
  bool StreamOpen() const { return stream != nullptr; }
  int32_t Buffered();

  std::unique_ptr<uint8_t[]> work;  // decoded PCM, kWorkBytes
  app_voice_coder* coder = nullptr;
  int32_t lastType = 0;
  app_source_frame frame = {};
  bool pending = false;
  void* stream = nullptr;  // PaStream
  AudioBlockQueue queue;
  TempoChanger tempo;
  VoiceCutLog cutLog;

  static constexpr size_t kWorkBytes = 64000;
  static constexpr size_t kMaxBlocks = 8;
};

// Media ms per wall ms since the start when the data comes slower than `speed` (never below
// 0.25), else `speed`; changes under 0.05 are not made.
double CatchUpSpeedRatio(double speed, int64_t mediaMs, int64_t startMs, int64_t nowMs);

// Milliseconds between the read loop's passes when pacing by frame rate: `frameRate` 1..60 from
// the pictures, else the loop's `interval`, both divided by the speed (truncated).
int64_t FrameRatePacingMs(int32_t interval, int32_t frameRate, double speed);
// The read loop's interval for a frame rate (clamped to 1..120): 90 % of a frame, at least 1 ms.
int32_t ReadLoopIntervalMs(int32_t fps);

// Runs audio steps until `targetMs` are buffered, no frame is ready, or the next frame is more
// than `leadMs` ahead of the picture at `videoMs` (-1: unknown). Blocks ending more than 250 ms
// before the picture are dropped. Failures (no decoder, no output) switch `audioSwitch` off.
void ReplayAudioPump(app_source* source, ReplayAudio& audio, std::atomic<bool>& audioSwitch, const char* tag,
                     int32_t targetMs, int64_t videoMs, int64_t leadMs, double tempoRatio, int32_t channels);

}  // namespace deck_player
