/*
 * Queues 16-bit PCM blocks and lets a PortAudio callback drain them to the sound device, oldest
 * first. Sound is copied in through AppendLiveAudio, which trims by milliseconds, or
 * EnqueueAudioBlock, which trims by block count, while the callback takes it from the front and
 * fills a shortage with silence. Both ends share one AudioBlockQueue under its mutex. The sample
 * rate has to be set before durations mean anything, and the callback ends the stream while the
 * queue isn't marked started. ResetAudioOutput closes the stream first and then returns the queue
 * to that unstarted state.
 */
#include "audio_output.h"

#include <obs.h>
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "portaudio_use.h"

namespace deck_player {

namespace {

size_t FrameBytes(const AudioBlockQueue* queue) { return queue->channels == 2 ? 4 : 2; }

const char* LogName(const AudioBlockQueue* queue) { return queue->name.empty() ? "Live" : queue->name.c_str(); }

}  // namespace

int64_t AudioSteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void LogVoiceCut(const char* tag, VoiceCutLog* log, int cutBytes, int type, uint32_t recordBytes) {
  if (cutBytes <= 0) return;
  ++log->records;
  log->bytes += cutBytes;
  const int64_t now = AudioSteadyMs();
  // The first cut logs at once because lastLogMs is still 0. Cuts at 0, 300, 600 and 1100 ms give
  // two lines, the second one counting 3 records.
  if (log->lastLogMs != 0 && now - log->lastLogMs < 1000) return;
  blog(LOG_WARNING,
       "%s voice record cut: it decodes to more sound than the buffer holds (type=%d record_bytes=%u "
       "cut_bytes=%d; %lld record(s), %lld bytes cut since the last line)",
       tag, type, recordBytes, cutBytes, (long long)log->records, (long long)log->bytes);
  log->lastLogMs = now;
  log->records = log->bytes = 0;
}

void ApplyPcmGain(int16_t* samples, size_t count, float gain) {
  if (!samples || count == 0 || (gain > 0.999f && gain < 1.001f)) return;
  for (size_t n = 0; n < count; ++n) {
    // The product is clamped as an int before narrowing, so 30000 at gain 2 becomes 32767 instead
    // of wrapping negative.
    const int value = int(float(samples[n]) * gain);
    samples[n] = int16_t(std::clamp(value, -32768, 32767));
  }
}

// Counts only the unplayed part of each block and rounds down: 1600 bytes of mono at 8000 Hz are
// 100 ms. An unset rate gives 0, which also keeps AppendLiveAudio from trimming.
int32_t BufferedMs(const AudioBlockQueue* queue) {
  if (!queue || queue->sampleRate <= 0) return 0;
  uint64_t bytes = 0;
  for (const auto& block : queue->blocks) bytes += block.size - block.offset;
  return int32_t(bytes * 1000 / (FrameBytes(queue) * uint64_t(queue->sampleRate)));
}

void ClearAudioBlocks(AudioBlockQueue* queue) {
  if (queue) queue->blocks.clear();
}

namespace {

void PushCopy(AudioBlockQueue* queue, const uint8_t* pcm, size_t bytes) {
  AudioBlock block;
  block.data = std::make_unique<uint8_t[]>(bytes);
  std::memcpy(block.data.get(), pcm, bytes);
  block.size = bytes;
  queue->blocks.push_back(std::move(block));
}

}  // namespace

void AppendLiveAudio(AudioBlockQueue* queue, const uint8_t* pcm, size_t bytes, int32_t limitMs) {
  if (!queue || !pcm || bytes == 0) return;
  const int64_t now = AudioSteadyMs();
  PushCopy(queue, pcm, bytes);
  queue->lastEnqueueMs = now;
  // A limit of 0 means no trimming at all.
  if (limitMs == 0) return;
  bool trimmed = false;
  while (!trimmed && BufferedMs(queue) > limitMs && !queue->blocks.empty()) {
    if (queue->blocks.size() == 1) {
      trimmed = true;
      // One record longer than the limit on its own: its newest sound plays, not nothing.
      AudioBlock& newest = queue->blocks.front();
      const size_t frame = FrameBytes(queue);
      // Whole sample frames are counted before scaling to bytes, so the cut never splits a sample:
      // 500 ms of mono at 8000 Hz keeps 4000 frames, 8000 bytes.
      const size_t keep = size_t(limitMs) * size_t(queue->sampleRate) / 1000 * frame;
      if (newest.size - newest.offset > keep) newest.offset = newest.size - keep;
    } else {
      queue->blocks.pop_front();
    }
    if (now - queue->lastTrimLogMs >= 1000) {
      queue->lastTrimLogMs = now;
      blog(LOG_WARNING, "%s live audio buffer trim buffered_ms=%d queue=%zu sample_rate=%d", LogName(queue),
           BufferedMs(queue), queue->blocks.size(), queue->sampleRate);
    }
  }
}

void EnqueueAudioBlock(AudioBlockQueue* queue, const uint8_t* pcm, size_t bytes, size_t maxBlocks) {
  if (!queue || !pcm || bytes == 0) return;
  std::lock_guard lock(queue->mutex);
  const int64_t expected =
      queue->sampleRate > 0 ? int64_t(bytes * 1000 / (FrameBytes(queue) * uint64_t(queue->sampleRate))) : 0;
  const int64_t now = AudioSteadyMs();
  const int64_t delta = now - queue->lastEnqueueMs;
  if (!queue->name.empty() && queue->lastEnqueueMs > 0 && expected > 0) {
    // A 20 ms block is reported when it comes more than 50 ms or less than 10 ms after the
    // previous one. The floor of 1 ms keeps the early check meaningful for very short blocks.
    const int64_t half = expected / 2 < 2 ? 1 : expected / 2;
    if (delta > std::max(2 * expected, expected + 30) || delta < std::max<int64_t>(half, 1))
      blog(LOG_WARNING,
           "%s audio enqueue jitter delta=%lldms expected=%lldms pcm=%zub queue_before=%zu "
           "sample_rate=%d",
           queue->name.c_str(), (long long)delta, (long long)expected, bytes, queue->blocks.size(), queue->sampleRate);
  }
  queue->lastEnqueueMs = now;
  PushCopy(queue, pcm, bytes);
  // The new block is already in the queue, so a maxBlocks of 0 drops it too.
  while (queue->blocks.size() > maxBlocks) {
    if (!queue->name.empty() && now - queue->lastTrimLogMs >= 1000) {
      queue->lastTrimLogMs = now;
      blog(LOG_WARNING, "%s audio queue trim queue=%zu max=%zu pcm=%zub sample_rate=%d", queue->name.c_str(),
           queue->blocks.size(), maxBlocks, bytes, queue->sampleRate);
    }
    queue->blocks.pop_front();
  }
}

void ResetAudioOutput(void** stream, AudioBlockQueue* queue) {
  if (stream && *stream) {
    // The stream is closed before the mutex is taken, because the callback locks the same mutex
    // and aborting under it could leave both waiting.
    Pa_AbortStream(*stream);
    Pa_CloseStream(*stream);
    ReleasePortAudio();
    *stream = nullptr;
  }
  if (!queue) return;
  std::lock_guard lock(queue->mutex);
  // The name and the gain settings survive a reset; the format, time stamps and sound do not.
  queue->started = false;
  queue->sampleRate = 0;
  queue->channels = 1;
  queue->lastEnqueueMs = queue->lastUnderrunLogMs = queue->lastTrimLogMs = 0;
  queue->blocks.clear();
}

int AudioOutputCallback(const void*, void* output, unsigned long frameCount, const PaStreamCallbackTimeInfo*,
                        unsigned long, void* userData) {
  auto* queue = static_cast<AudioBlockQueue*>(userData);
  if (!queue) return paComplete;
  std::unique_lock lock(queue->mutex);
  if (!queue->started) return paComplete;
  const size_t wanted = frameCount * FrameBytes(queue);
  auto* out = static_cast<uint8_t*>(output);
  // Silence goes in first, so whatever the queue can't fill stays quiet.
  std::memset(out, 0, wanted);
  size_t written = 0;
  while (written < wanted && !queue->blocks.empty()) {
    AudioBlock& block = queue->blocks.front();
    const size_t take = std::min(wanted - written, block.size - block.offset);
    std::memcpy(out + written, block.data.get() + block.offset, take);
    block.offset += take;
    written += take;
    if (block.offset >= block.size) queue->blocks.pop_front();
  }
  if (written < wanted && !queue->name.empty()) {
    const int64_t now = AudioSteadyMs();
    if (now - queue->lastUnderrunLogMs >= 1000) {
      queue->lastUnderrunLogMs = now;
      blog(LOG_WARNING, "%s audio underrun requested=%zu written=%zu queue=%zu sample_rate=%d", queue->name.c_str(),
           wanted, written, queue->blocks.size(), queue->sampleRate);
    }
  }
  // The gain is read under the lock but applied after it, since the output buffer belongs to this
  // call alone and scaling needn't hold up the producer.
  const float gain = queue->gainSource ? queue->gainSource->load() : queue->ownGain;
  lock.unlock();
  if (written >= 2 && (gain <= 0.999f || gain >= 1.001f))
    ApplyPcmGain(reinterpret_cast<int16_t*>(out), written / 2, gain);
  return paContinue;
}

}  // namespace deck_player
