#include "record_audio_processor.h"

#include "app_source.h"
#include "app_voice_coder.h"
#include "portaudio_use.h"

#include <obs/util/base.h>
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr int32_t kFillTargetMs = 120;
constexpr size_t kMaxBlocks = 20;
constexpr size_t kScratchBytes = 64000;
// Decoded output of one record beyond this is garbage, not audio: the record is skipped.
constexpr size_t kMaxDecodedBytes = 8u << 20;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The most PCM a record can decode to, plus one suppressor block of 16 kHz audio.
size_t decodedBound(const app_source_frame &frame) {
  int factor = app_voice_coder_pcm_factor(frame.head.type);
  size_t len = frame.head.len;
  size_t pcm;
  if (factor > 0 && factor <= 15)
    pcm = len * size_t(factor);
  else if (frame.head.type == APP_SOURCE_TYPE_AAC_ADTS)
    pcm = (len / 7 + 1) * 1024 * 8 * 2;  // the shortest ADTS frame, up to 8 channels
  else
    pcm = size_t(1024) * 8 * 2;
  return pcm + 320;
}

bool rateLimitPassed(int64_t &last, int64_t now) {
  if (last != 0 && now - last < 1000) return false;
  last = now;
  return true;
}

}  // namespace

RecordAudioProcessor::RecordAudioProcessor(app_source *source, bool *stop, std::atomic<bool> *enable, int32_t *channel)
    : source_(source), stop_(stop), enableAtomic_(enable), enablePlain_(nullptr), channel_(channel) {}

RecordAudioProcessor::RecordAudioProcessor(app_source *source, bool *stop, bool *enable, int32_t *channel)
    : source_(source), stop_(stop), enableAtomic_(nullptr), enablePlain_(enable), channel_(channel) {}

RecordAudioProcessor::~RecordAudioProcessor() {
  Stop();
  Reset();
  app_voice_coder_destroy(coder_);
}

void RecordAudioProcessor::SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

int64_t RecordAudioProcessor::NowMs() const { return clock_ ? clock_() : steadyMs(); }

void RecordAudioProcessor::Start() {
  if (running_.exchange(true)) return;
  worker_ = std::thread(&RecordAudioProcessor::WorkerLoop, this);
}

void RecordAudioProcessor::Stop() {
  if (!running_.exchange(false)) return;
  if (worker_.joinable()) worker_.join();
}

void RecordAudioProcessor::SetSource(app_source *source) {
  std::lock_guard<std::mutex> lock(sourceMutex_);
  source_ = source;
}

bool RecordAudioProcessor::SetPaused(bool paused) {
  bool previous = paused_.exchange(paused);
  if (paused) Reset();
  return previous;
}

void RecordAudioProcessor::SetVolume(float gain) {
  if (!(gain >= 0.0f))  // negative, or not a number
    gain = 0.0f;
  if (gain > 1.5f) gain = 1.5f;
  volume_.store(gain);
}

void RecordAudioProcessor::Reset() {
  std::lock_guard<std::mutex> streamLock(streamMutex_);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    streamOpen_ = 0;
    streamRate_ = 0;
    lastEnqueueMs_ = 0;
    lastUnderrunLogMs_ = 0;
    lastTrimLogMs_ = 0;
    queue_.clear();
  }
  if (stream_) {
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    ReleasePortAudio();
    stream_ = nullptr;
  }
}

bool RecordAudioProcessor::Enabled() const {
  if (enableAtomic_) return enableAtomic_->load();
  if (enablePlain_) return std::atomic_ref<bool>(*enablePlain_).load();
  return true;
}

void RecordAudioProcessor::Disable() {
  if (enableAtomic_)
    enableAtomic_->store(false);
  else if (enablePlain_)
    std::atomic_ref<bool>(*enablePlain_).store(false);
}

bool RecordAudioProcessor::DecodeOne(app_source *source, Mode mode) {
  app_source_frame frame = {};
  struct FrameGuard {
    app_source_frame &f;
    ~FrameGuard() { app_source_frame_free(&f); }
  } guard{frame};
  if (!source || app_source_voice_read(source, &frame) <= 0) return false;
  uint8_t type = frame.head.type;
  if (coder_ && coderType_ != 0 && coderType_ != type) {
    Reset();
    app_voice_coder_destroy(coder_);
    coder_ = nullptr;
  }
  if (!coder_) {
    int rate = frame.head.frame_rate;
    if (rate == 0) rate = (type == 12 || type == 13 || type == 15) ? 16000 : 8000;
    coder_ = app_voice_coder_create_for_codec_rate(type, rate, 1);
    if (!coder_) {
      if (mode == Mode::Fill)
        blog(LOG_WARNING, "RecordAudioProcessor create_voice_coder failed type:%d", int(type));
      else
        Disable();
      coderType_ = type;
      return false;
    }
  }
  coderType_ = type;
  size_t bound = decodedBound(frame);
  if (bound > kMaxDecodedBytes) return true;
  size_t scratchBytes = std::max(kScratchBytes, bound);
  if (!scratch_ || scratchSize_ < scratchBytes) {
    scratch_.reset(new uint8_t[scratchBytes]);
    scratchSize_ = scratchBytes;
  }
  int n =
      app_voice_coder_process(coder_, &frame.head, frame.data, int(frame.head.len), scratch_.get(), int(scratchSize_));
  if (n > 0) {
    int32_t rate = app_voice_coder_sample_rate(coder_);
    if (EnsureStream(rate))
      EnqueuePcm(scratch_.get(), size_t(n), rate);
    else if (mode == Mode::Worker)
      Disable();
  }
  return true;
}

void RecordAudioProcessor::Fill(app_source *source) {
  if (paused_.load()) return;
  while (BufferedMs() < kFillTargetMs)
    if (!DecodeOne(source, Mode::Fill)) break;
}

void RecordAudioProcessor::WorkerLoop() {
  while (running_.load()) {
    if (stop_ && std::atomic_ref<bool>(*stop_).load()) break;
    bool idle = !Enabled() || (channel_ && std::atomic_ref<int32_t>(*channel_).load() < 0) || paused_.load();
    if (idle) {
      Reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    while (BufferedMs() < kFillTargetMs) {
      bool decoded;
      {
        std::lock_guard<std::mutex> lock(sourceMutex_);
        decoded = DecodeOne(source_, Mode::Worker);
      }
      if (!decoded || !Enabled()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(BufferedMs() >= kFillTargetMs ? 5 : 10));
  }
  Reset();
}

bool RecordAudioProcessor::EnsureStream(int32_t sampleRate) {
  std::lock_guard<std::mutex> streamLock(streamMutex_);
  if (paused_.load()) return false;
  if (stream_) return true;
  PaError error = AcquirePortAudio();
  if (error != paNoError) {
    blog(LOG_WARNING, "RecordAudioProcessor failed to initialize PortAudio: %s", Pa_GetErrorText(error));
    return false;
  }
  PaStream *stream = nullptr;
  error = Pa_OpenDefaultStream(&stream, 0, 1, paInt16, double(sampleRate), paFramesPerBufferUnspecified,
                               &RecordAudioProcessor::OnOutput, this);
  if (error == paNoError) {
    error = Pa_StartStream(stream);
    if (error != paNoError) Pa_CloseStream(stream);
  }
  if (error != paNoError) {
    blog(LOG_WARNING, "RecordAudioProcessor failed to open output stream: %s", Pa_GetErrorText(error));
    ReleasePortAudio();
    return false;
  }
  stream_ = stream;
  std::lock_guard<std::mutex> lock(queueMutex_);
  streamOpen_ = 1;
  streamRate_ = sampleRate;
  return true;
}

int32_t RecordAudioProcessor::BufferedMsLocked() const {
  if (streamRate_ <= 0) return 0;
  uint64_t bytes = 0;
  for (const Block &block : queue_) bytes += block.length - block.read;
  return int32_t(bytes * 1000 / (uint64_t(streamRate_) * 2));
}

int32_t RecordAudioProcessor::BufferedMs() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return BufferedMsLocked();
}

void RecordAudioProcessor::EnqueuePcm(const uint8_t *pcm, size_t length, int32_t sampleRate) {
  if (!pcm || length == 0 || paused_.load()) return;
  int64_t expected = sampleRate > 0 ? int64_t(length) * 1000 / (int64_t(sampleRate) * 2) : 0;
  Block block;
  block.data.reset(new uint8_t[length]);
  std::memcpy(block.data.get(), pcm, length);
  block.length = length;
  int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (paused_.load()) return;
  if (lastEnqueueMs_ != 0 && expected > 0) {
    int64_t delta = now - lastEnqueueMs_;
    if (delta > std::max(2 * expected, expected + 30) || delta < std::max<int64_t>(expected / 2, 1))
      blog(LOG_WARNING,
           "Replay audio enqueue jitter(label=cache-replay) delta=%lldms expected=%lldms pcm=%zub "
           "queue_before=%zu sample_rate=%d",
           (long long)delta, (long long)expected, length, queue_.size(), sampleRate);
  }
  lastEnqueueMs_ = now;
  queue_.push_back(std::move(block));
  if (queue_.size() > kMaxBlocks) {
    if (rateLimitPassed(lastTrimLogMs_, now))
      blog(LOG_WARNING, "Replay audio queue trim(label=cache-replay) queue=%zu max=%d pcm=%zub sample_rate=%d",
           queue_.size(), int(kMaxBlocks), length, sampleRate);
    while (queue_.size() > kMaxBlocks) queue_.pop_front();
  }
}

int RecordAudioProcessor::OnOutput(const void *, void *output, unsigned long frames, const PaStreamCallbackTimeInfo *,
                                   unsigned long, void *user) {
  auto *self = static_cast<RecordAudioProcessor *>(user);
  size_t wanted = size_t(frames) * 2;
  auto *out = static_cast<uint8_t *>(output);
  std::memset(out, 0, wanted);
  size_t written = 0;
  {
    std::lock_guard<std::mutex> lock(self->queueMutex_);
    while (written < wanted && !self->queue_.empty()) {
      Block &block = self->queue_.front();
      size_t n = std::min(wanted - written, block.length - block.read);
      std::memcpy(out + written, block.data.get() + block.read, n);
      block.read += n;
      written += n;
      // Freeing a played block is the only free here; nothing is allocated.
      if (block.read >= block.length) self->queue_.pop_front();
    }
    if (written < wanted && rateLimitPassed(self->lastUnderrunLogMs_, self->NowMs()))
      blog(LOG_WARNING, "Replay audio underrun(label=cache-replay) requested=%zu written=%zu queue=%zu sample_rate=%d",
           wanted, written, self->queue_.size(), self->streamRate_);
  }
  float gain = self->volume_.load();
  size_t samples = written / 2;
  if (samples > 0 && (gain < 0.999f || gain > 1.001f)) {
    auto *pcm = reinterpret_cast<int16_t *>(out);
    for (size_t i = 0; i < samples; ++i) {
      float v = float(pcm[i]) * gain;
      pcm[i] = int16_t(std::clamp(v, -32768.0f, 32767.0f));
    }
  }
  return paContinue;
}

size_t RecordAudioProcessor::QueuedBlocks() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.size();
}

bool RecordAudioProcessor::StreamOpen() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return streamOpen_ != 0;
}

int32_t RecordAudioProcessor::StreamSampleRate() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return streamRate_;
}
