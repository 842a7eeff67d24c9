// The replay audio path: decoding, keeping the sound with the picture, tempo change and output.
#include "replay_audio.h"

#include <obs.h>
#include <portaudio.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "app_voice_coder.h"
#include "portaudio_use.h"

namespace deck_player {

// Debian's SoundTouch works on float samples.
static_assert(std::is_same_v<soundtouch::SAMPLETYPE, float>);

// Keeps SoundTouch out of the header. The two float buffers are scratch space that Put and Receive
// reuse from call to call.
struct TempoChanger::Impl {
  soundtouch::SoundTouch touch;
  std::vector<float> in, out;
};

TempoChanger::TempoChanger() : impl_(std::make_unique<Impl>()) {}
TempoChanger::~TempoChanger() = default;

// Resetting configured_ makes the next Configure apply every setting again, even when the values
// are the same as before.
void TempoChanger::Clear() {
  impl_->touch.clear();
  sampleRate_ = 0;
  channels_ = 1;
  tempo_ = 1.0;
  configured_ = false;
  output_.clear();
}

// A new rate or channel count throws away the samples still held, since they no longer fit. A new
// tempo alone keeps them, so the speed can change in the middle of the sound.
void TempoChanger::Configure(int32_t sampleRate, int32_t channels, double tempo) {
  if (!configured_ || sampleRate_ != sampleRate || channels_ != channels) {
    Clear();
    impl_->touch.setSampleRate(uint32_t(sampleRate));
    impl_->touch.setChannels(uint32_t(channels));
    impl_->touch.setPitchSemiTones(0);
    sampleRate_ = sampleRate;
    channels_ = channels;
  }
  if (!configured_ || std::fabs(tempo_ - tempo) > 0.0001) {
    impl_->touch.setTempo(tempo);
    tempo_ = tempo;
  }
  configured_ = true;
}

void TempoChanger::Put(const int16_t* samples, int frames) {
  if (frames <= 0) return;
  // The count covers all channels, so Configure must have run first: 400 stereo frames are 800
  // samples.
  const size_t count = size_t(frames) * size_t(channels_);
  impl_->in.resize(count);
  for (size_t i = 0; i < count; ++i) impl_->in[i] = float(samples[i]) / 32768.0f;
  impl_->touch.putSamples(impl_->in.data(), uint32_t(frames));
}

int TempoChanger::Ready() const { return int(impl_->touch.numSamples()); }

int TempoChanger::Receive(int frames) {
  if (frames <= 0) return 0;
  const size_t count = size_t(frames) * size_t(channels_);
  // The buffer only grows. A pointer from Output() holds until a later Receive has to enlarge it.
  if (output_.size() < std::max<size_t>(4096, count)) output_.resize(std::max<size_t>(4096, count));
  impl_->out.resize(count);
  const int got = int(impl_->touch.receiveSamples(impl_->out.data(), uint32_t(frames)));
  // Rounds back to 16 bits and clamps, because a float sample of 1.0 would become 32768, one above
  // the largest int16_t.
  for (size_t i = 0; i < size_t(got) * size_t(channels_); ++i)
    output_[i] = int16_t(std::clamp(std::lround(double(impl_->out[i]) * 32768.0), -32768L, 32767L));
  return got;
}

ReplayAudio::ReplayAudio(const char* tag) : work(new uint8_t[kWorkBytes]) { queue.name = tag; }

// The output goes first, because its callback was given a pointer to the queue, which is destroyed
// with this object.
ReplayAudio::~ReplayAudio() {
  ResetAll();
  app_voice_coder_destroy(coder);
  app_source_frame_free(&frame);
}

void ReplayAudio::ResetOutput() { ResetAudioOutput(&stream, &queue); }

// The coder stays, and so does the frame's payload, which the destructor frees. Only the mark that
// the frame still has to be played is dropped.
void ReplayAudio::ResetAll() {
  ResetOutput();
  tempo.Clear();
  pending = false;
}

int32_t ReplayAudio::Buffered() {
  std::lock_guard lock(queue.mutex);
  return BufferedMs(&queue);
}

// With x = 1 and 600 media ms in 1000 wall ms the answer is 0.6; 970 media ms give 0.97, too close
// to 1, so x stays. 100 media ms give 0.1, raised to 0.25. The first 500 ms after the start are
// too short to measure and answer x.
double CatchUpSpeedRatio(double x, int64_t a, int64_t b, int64_t c) {
  if (x <= 0) x = 1;
  if (b <= 0 || a <= 0 || c - b < 500) return x;
  const double r = double(a) / double(c - b);
  if (!std::isfinite(r) || !(r > 0)) return x;
  const double y = r > x ? x : std::max(r, 0.25);
  return std::fabs(y - x) >= 0.05 ? y : x;
}

// A frame rate of 25 at speed 2 gives 20 ms. With frame rate 0, an interval of 36 at speed 2 gives
// 18 ms. A speed that is not positive counts as 1.
int64_t FrameRatePacingMs(int32_t interval, int32_t frameRate, double speed) {
  if (!(speed > 0)) speed = 1;
  return frameRate == 0 ? int64_t(double(interval) / speed) : int64_t(1000.0 / frameRate / speed);
}

// 25 fps gives 40 ms * 0.9 = 36 ms; 0 fps is clamped to 1 and gives 900 ms.
int32_t ReadLoopIntervalMs(int32_t fps) { return std::max(1, int((1000.0 / std::clamp(fps, 1, 120)) * 0.9)); }

namespace {

// Opens and starts the default output at `rate`; false (audio switched off) on failure.
bool OpenOutput(ReplayAudio& audio, std::atomic<bool>& audioSwitch, const char* tag, int rate) {
  // From a successful acquire on, each failure path has to release PortAudio again. A failed
  // acquire returns without a release.
  const int32_t error = AcquirePortAudio();
  if (error != paNoError) {
    blog(LOG_WARNING, "%s failed to initialize PortAudio: %s", tag, Pa_GetErrorText(error));
    audioSwitch = false;
    return false;
  }
  int channels;
  {
    // The queue is set up before the stream starts, because the callback may run as soon as
    // Pa_StartStream is called.
    std::lock_guard lock(audio.queue.mutex);
    audio.queue.started = true;
    audio.queue.sampleRate = rate;
    channels = audio.queue.channels == 2 ? 2 : 1;
  }
  // Buffers of 10 ms: 80 frames at 8000 Hz. Rates below 100 would give 0 and take 64 instead.
  const unsigned long perBuffer = rate * 10 / 1000 ? unsigned(rate * 10 / 1000) : 64u;
  PaStream* stream = nullptr;
  PaError opened =
      Pa_OpenDefaultStream(&stream, 0, channels, paInt16, rate, perBuffer, &AudioOutputCallback, &audio.queue);
  if (opened == paNoError) opened = Pa_StartStream(stream);
  if (opened != paNoError) {
    blog(LOG_WARNING, "%s failed to open output stream: %s", tag, Pa_GetErrorText(opened));
    // The stream is set here when opening worked but starting failed, and must then be closed.
    if (stream) Pa_CloseStream(stream);
    {
      std::lock_guard lock(audio.queue.mutex);
      audio.queue.started = false;
    }
    ReleasePortAudio();
    audioSwitch = false;
    return false;
  }
  audio.stream = stream;
  return true;
}

}  // namespace

// Runs inside the read loop's thread and returns instead of waiting. Each pass takes one frame
// through the time check, the decoder, the late check and the tempo changer to the queue, then
// measures the buffer again. A return before the end of a pass leaves the frame pending for the
// next call.
void ReplayAudioPump(app_source* source, ReplayAudio& audio, std::atomic<bool>& audioSwitch, const char* tag,
                     int32_t targetMs, int64_t videoMs, int64_t leadMs, double tempoRatio, int32_t channels) {
  int decodeLogs = 0, dropLogs = 0;
  for (;;) {
    if (!audioSwitch.load()) return;
    const int32_t buffered = audio.Buffered();
    if (buffered >= targetMs) return;
    // A frame read earlier but held back is used before a new one is read; reading again would
    // overwrite it.
    if (!audio.pending) {
      const int64_t got = app_source_voice_read(source, &audio.frame);
      if (got < 1) {
        if (decodeLogs < 3)
          blog(LOG_WARNING, "%s audio read stalled ret=%d buffered_ms=%d source=%p target_buffer_ms=%d", tag, int(got),
               buffered, static_cast<void*>(source), targetMs);
        return;
      }
      audio.pending = true;
    }
    app_source_frame& frame = audio.frame;
    // With the picture at 5000 and a lead of 200, a frame at 5200 is played, while one at 5300
    // stays pending. A negative videoMs skips this check and the late check below.
    const int64_t frameTime = int64_t(frame.head.timestamp);
    // Sound ahead of the picture waits for it.
    if (videoMs >= 0 && videoMs + leadMs < frameTime) return;

    const int type = frame.head.type;
    // A decoder is made for one frame type. On a change the output closes too, so that it opens
    // again with the new decoder's rate.
    if (audio.coder && audio.lastType > 0 && type != audio.lastType) {
      audio.ResetOutput();
      audio.tempo.Clear();
      app_voice_coder_destroy(audio.coder);
      audio.coder = nullptr;
    }
    if (!audio.coder) {
      // The rate in the frame header wins; without one the type decides between 16000 and 8000.
      const int rate =
          frame.head.frame_rate != 0 ? int(frame.head.frame_rate)
          : (type == APP_SOURCE_TYPE_ALAW_16K || type == APP_SOURCE_TYPE_AAC_16K || type == APP_SOURCE_TYPE_ULAW_16K)
              ? 16000
              : 8000;
      audio.coder = app_voice_coder_create_for_codec_rate(type, rate, 1);
      if (!audio.coder) {
        audioSwitch = false;
        blog(LOG_WARNING, "%s create_voice_coder failed type:%d", tag, type);
        return;
      }
    }
    // The coder writes at most the work buffer: the sound of a longer record is cut there.
    const int p = app_voice_coder_process(audio.coder, &frame.head, frame.data, int(frame.head.len), audio.work.get(),
                                          int(ReplayAudio::kWorkBytes));
    LogVoiceCut(tag, &audio.cutLog, app_voice_coder_last_cut(audio.coder), type, frame.head.len);
    const int rate = app_voice_coder_sample_rate(audio.coder);
    if (decodeLogs < 3) {
      ++decodeLogs;
      blog(LOG_WARNING,
           "%s audio decode ret_audio=%d pcm_bytes=%d sample_rate=%d frame_type=%d frame_len=%d "
           "buffered_ms=%d",
           tag, p, p, rate, type, int(frame.head.len), buffered);
    }
    const int c = channels == 2 ? 2 : 1;
    {
      // Set before any output is opened, since OpenOutput takes the channel count from the queue.
      std::lock_guard lock(audio.queue.mutex);
      audio.queue.channels = c;
    }
    // Two bytes per sample and channel: 1600 bytes at 8000 Hz are 100 ms in mono and 50 ms in
    // stereo.
    const int64_t blockMs = rate > 0 ? int64_t(p) * 1000 / ((c == 2 ? 4 : 2) * int64_t(rate)) : 0;
    const int64_t audioEnd = frameTime + blockMs;
    // With the picture at 1000, a block ending at 700 is dropped and one ending at 750 is kept. A
    // dropped block still reaches the end of the pass, so the next frame is read.
    if (p >= 1 && videoMs >= 0 && blockMs >= 1 && audioEnd < videoMs - 250) {
      if (dropLogs < 4) {
        ++dropLogs;
        blog(LOG_WARNING,
             "%s audio drop late block audio_end=%lld video=%lld lag=%lldms pcm=%d sample_rate=%d "
             "channels=%d",
             tag, (long long)audioEnd, (long long)videoMs, (long long)(videoMs - audioEnd), p, rate, c);
      }
    } else if (p > 0) {
      const double t = tempoRatio <= 0 ? 1.0 : tempoRatio;
      bool change = false;
      // At normal speed the block bypasses the changer, and whatever the changer still held is
      // discarded.
      if (std::fabs(t - 1.0) <= 0.001) {
        if (audio.tempo.configured()) audio.tempo.Clear();
      } else {
        audio.tempo.Configure(rate, c, t);
        change = true;
      }
      if (change) {
        audio.tempo.Put(reinterpret_cast<const int16_t*>(audio.work.get()), p / (2 * c));
        // SoundTouch may hold samples back until it has enough input. Nothing is queued then, and
        // the sound comes out with later frames.
        for (int n = audio.tempo.Ready(); n > 0; n = audio.tempo.Ready()) {
          // The output is opened only once there is sound to queue. On failure the switch is
          // already off, so later calls return at once.
          if (!audio.stream && !OpenOutput(audio, audioSwitch, tag, audio.tempo.sampleRate())) return;
          const int got = audio.tempo.Receive(n);
          if (got <= 0) break;
          EnqueueAudioBlock(&audio.queue, reinterpret_cast<const uint8_t*>(audio.tempo.Output()),
                            size_t(got) * 2 * size_t(c), ReplayAudio::kMaxBlocks);
        }
      } else {
        if (!audio.stream && !OpenOutput(audio, audioSwitch, tag, rate)) return;
        EnqueueAudioBlock(&audio.queue, audio.work.get(), size_t(p), ReplayAudio::kMaxBlocks);
      }
    }
    // Played, dropped and empty blocks all end here, which lets the next pass read a new frame.
    audio.lastType = type;
    audio.pending = false;
  }
}

}  // namespace deck_player
