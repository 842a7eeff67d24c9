#pragma once
// Live sound: a small queue of PCM blocks that a PortAudio output callback drains, with the gain,
// the underrun fill and the trim rules. The live worker fills it; the replay audio pump uses the
// same queue with a block limit.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

struct PaStreamCallbackTimeInfo;

namespace deck_player {

struct AudioBlock {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  size_t offset = 0;  // bytes already played
};

struct AudioBlockQueue {
  std::deque<AudioBlock> blocks;  // oldest first
  std::mutex mutex;               // guards the blocks and the fields below
  bool started = false;           // the output may drain the queue
  std::string name;               // tag of the log lines; empty = silent
  int32_t sampleRate = 0;
  int32_t channels = 1;  // 2: 4 bytes per sample frame, else 2
  int64_t lastEnqueueMs = 0;
  int64_t lastUnderrunLogMs = 0;
  int64_t lastTrimLogMs = 0;
  const std::atomic<float>* gainSource = nullptr;
  float ownGain = 1.0f;
};

// Scales samples in place (truncated, clamped); nothing for a gain within 0.001 of 1.
void ApplyPcmGain(int16_t* samples, size_t count, float gain);
// The caller holds the queue mutex. Drops the oldest blocks while more than `limitMs` are queued;
// a block longer than that alone keeps its last `limitMs`.
void AppendLiveAudio(AudioBlockQueue* queue, const uint8_t* pcm, size_t bytes, int32_t limitMs);
// Takes the mutex itself; keeps at most `maxBlocks` blocks.
void EnqueueAudioBlock(AudioBlockQueue* queue, const uint8_t* pcm, size_t bytes, size_t maxBlocks);
// The caller holds the mutex (or owns the queue alone).
int32_t BufferedMs(const AudioBlockQueue* queue);
void ClearAudioBlocks(AudioBlockQueue* queue);
// Aborts and closes an open stream (giving back its PortAudio use), then resets the queue.
void ResetAudioOutput(void** stream, AudioBlockQueue* queue);
// PortAudio's output callback with the queue as its user data: 0 continue, 1 complete.
int AudioOutputCallback(const void* input, void* output, unsigned long frameCount,
                        const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags, void* userData);

// The steady clock in ms (the queue's time stamps).
int64_t AudioSteadyMs();

// Says that a voice record of `type` and `recordBytes` decoded to `cutBytes` more sound than the
// buffer holds (left out): a line at most once a second per `log`, with the counts since the last.
struct VoiceCutLog {
  int64_t lastLogMs = 0;
  int64_t records = 0;
  int64_t bytes = 0;
};
void LogVoiceCut(const char* tag, VoiceCutLog* log, int cutBytes, int type, uint32_t recordBytes);

}  // namespace deck_player
