// Live sound of the live player: the audio-frame listeners, and the worker's voice step (decode,
// listeners, the output stream after 120 ms of buffering).
#include <obs.h>
#include <portaudio.h>

#include <memory>
#include <vector>

#include "app_source.h"
#include "app_voice_coder.h"
#include "live_player.h"
#include "live_voice.h"
#include "portaudio_use.h"
#include "qel_device_state.h"

namespace deck_player {

using LiveVoice = QelDevice::LiveVoice;

namespace {

constexpr int32_t kLiveAudioLimitMs = 300;
constexpr int32_t kLiveAudioPrebufferMs = 120;

void LogOutputDevice(const char* tag) {
  const PaDeviceIndex index = Pa_GetDefaultOutputDevice();
  if (index == paNoDevice) {
    const PortAudioHostError e = LastPortAudioHostError();
    blog(LOG_WARNING,
         "%s: no default output device deviceCount=%d hostApiCount=%d lastHostError(api=%ld "
         "code=%ld text=%s)",
         tag, int(Pa_GetDeviceCount()), int(Pa_GetHostApiCount()), e.api, e.code, e.text);
  } else if (const PaDeviceInfo* info = Pa_GetDeviceInfo(index)) {
    blog(LOG_WARNING, "%s: output device index=%d name=%s maxOutputChannels=%d defaultSampleRate=%.0f", tag, int(index),
         info->name ? info->name : "", info->maxOutputChannels, info->defaultSampleRate);
  } else {
    blog(LOG_WARNING, "%s: default output device index=%d info unavailable", tag, int(index));
  }
}

}  // namespace

bool LivePlayer::AddAudioFrameListener(const std::string& owner, int channel, AudioFrameListener listener) {
  LiveState& l = l_;
  if (owner.empty() || !listener || !l.source.load()) return false;
  std::lock_guard lock(l.listenerMutex);
  LiveState::Listener& entry = l.listeners[owner];
  entry.channel = int32_t(channel);
  entry.callback = std::move(listener);
  l.listenerCount = int32_t(l.listeners.size());
  return true;
}

void LivePlayer::RemoveAudioFrameListener(const std::string& owner) {
  LiveState& l = l_;
  std::lock_guard lock(l.listenerMutex);
  l.listeners.erase(owner);
  l.listenerCount = int32_t(l.listeners.size());
}

void LivePlayer::DispatchAudioFrame(int32_t channel, const int16_t* pcm, size_t samples, int32_t rate) {
  QelDevice::State& s = facade_;
  LiveState& l = l_;
  if (!pcm || samples == 0 || rate <= 0) return;
  std::vector<AudioFrameListener> calls;
  {
    std::lock_guard lock(l.listenerMutex);
    const bool recorder = s.recorder.load();
    for (const auto& [owner, entry] : l.listeners)
      if (!recorder || entry.channel < 0 || entry.channel == channel) calls.push_back(entry.callback);
  }
  for (const auto& call : calls) call(pcm, int(samples), rate, 1);
}

namespace {

// Closes the live output stream and gives back its PortAudio use.
void CloseOutput(PaStream*& stream) {
  if (!stream) return;
  Pa_StopStream(stream);
  Pa_CloseStream(stream);
  ReleasePortAudio();
  stream = nullptr;
}

}  // namespace

void LivePlayer::StartAudioRun() {
  QelDevice::State& s = facade_;
  LiveState& l = l_;
  std::lock_guard lock(l.audio.mutex);
  l.audio.blocks.clear();
  l.audio.started = false;
  l.audio.name = "Live";
  l.audio.sampleRate = 0;
  l.audio.channels = 1;
  l.audio.lastEnqueueMs = l.audio.lastUnderrunLogMs = l.audio.lastTrimLogMs = 0;
  l.audio.gainSource = &s.audioGain[0];
}

namespace {

void EmptyLiveQueue(AudioBlockQueue& queue, bool clearStarted) {
  std::lock_guard lock(queue.mutex);
  if (clearStarted) queue.started = false;
  queue.blocks.clear();
}

bool LiveQueueStarted(AudioBlockQueue& queue) {
  std::lock_guard lock(queue.mutex);
  return queue.started;
}

// A new voice coding: the decoder and the output are made again for it.
void DropDecoderOnNewType(LivePlayer& p, LiveVoice& v, int type) {
  QelDevice::State& s = p.Facade();
  LiveState& l = p.state();
  if (v.decoder && v.lastType > 0 && type != v.lastType) {
    app_voice_coder_destroy(v.decoder);
    v.decoder = nullptr;
    CloseOutput(v.stream);
    {
      std::lock_guard lock(l.audio.mutex);
      l.audio.started = false;
      l.audio.sampleRate = 0;
      l.audio.blocks.clear();
    }
    s.audioChannel[0] = -1;
  }
  if (!v.decoder) {
    v.decoder = app_voice_coder_create_for_codec(type, 1);
    blog(LOG_WARNING, "Live create_voice_coder type:%d", type);
    if (!v.decoder) {
      s.audioEnabled[0] = false;
      blog(LOG_WARNING, "Live 'create_voice_coder' err! ");
    }
  }
}

// True when a listener takes this channel's sound (a recorder's only for its channel).
bool ListenersWant(LivePlayer& p, int frameChannel) {
  const QelDevice::State& s = p.Facade();
  LiveState& l = p.state();
  if (l.listenerCount.load() <= 0) return false;
  std::lock_guard lock(l.listenerMutex);
  if (l.listeners.empty()) return false;
  bool wanted = !s.recorder.load();
  for (const auto& [owner, entry] : l.listeners) wanted = wanted || entry.channel < 0 || entry.channel == frameChannel;
  return wanted;
}

// Opens the live output at the decoder's rate; a failure turns the live sound off.
void OpenLiveOutput(LivePlayer& p, LiveVoice& v, int rate) {
  QelDevice::State& s = p.Facade();
  LiveState& l = p.state();
  AudioBlockQueue& queue = l.audio;
  const int32_t error = AcquirePortAudio();
  if (error != paNoError) {
    s.audioEnabled[0] = false;
    const PortAudioHostError e = LastPortAudioHostError();
    blog(LOG_WARNING, "Failed to initialize PortAudio for live audio: %s hostError(api=%ld code=%ld text=%s)",
         Pa_GetErrorText(error), e.api, e.code, e.text);
    return;
  }
  {
    std::lock_guard lock(queue.mutex);
    queue.sampleRate = rate;
  }
  l.wake.Raise();  // an opening microphone may wait for the rate
  PaStream* stream = nullptr;
  PaError opened =
      Pa_OpenDefaultStream(&stream, 0, 1, paInt16, rate, paFramesPerBufferUnspecified, &AudioOutputCallback, &queue);
  if (opened != paNoError) {
    s.audioEnabled[0] = false;
    LogOutputDevice("Live audio open failed");
    const PortAudioHostError e = LastPortAudioHostError();
    blog(LOG_WARNING, "Failed to open audio stream: %s sampleRate=%d hostError(api=%ld code=%ld text=%s)",
         Pa_GetErrorText(opened), rate, e.api, e.code, e.text);
    ReleasePortAudio();
  } else if (const PaError startError = Pa_StartStream(stream); startError != paNoError) {
    s.audioEnabled[0] = false;
    const PortAudioHostError e = LastPortAudioHostError();
    blog(LOG_WARNING, "Failed to start audio stream: %s hostError(api=%ld code=%ld text=%s)",
         Pa_GetErrorText(startError), e.api, e.code, e.text);
    Pa_CloseStream(stream);
    ReleasePortAudio();
  } else {
    v.stream = stream;
  }
}

// Queues decoded sound for the output; it starts once 120 ms are buffered.
void QueueLiveSound(LivePlayer& p, LiveVoice& v, int decoded, int rate) {
  LiveState& l = p.state();
  AudioBlockQueue& queue = l.audio;
  bool rateLearned;
  {
    std::lock_guard lock(queue.mutex);
    AppendLiveAudio(&queue, v.pcm.get(), size_t(decoded), kLiveAudioLimitMs);
    rateLearned = queue.sampleRate < 1 && rate > 0;
    if (queue.sampleRate < 1) queue.sampleRate = rate;
    if (v.stream || BufferedMs(&queue) >= kLiveAudioPrebufferMs) queue.started = true;
  }
  if (rateLearned) l.wake.Raise();  // an opening microphone may wait for the rate
}

// The live sound's gate before a read: 1 when the run may wait (no sound wanted, no video), 0 to
// skip the read, -1 to read.
int LiveVoiceGate(LivePlayer& p, LiveVoice& v, bool gotVideo, int64_t pauseMask) {
  QelDevice::State& s = p.Facade();
  LiveState& l = p.state();
  // The output was stopped from outside (live view quit): close it.
  if (v.stream && !LiveQueueStarted(l.audio)) {
    EmptyLiveQueue(l.audio, false);
    CloseOutput(v.stream);
  }
  const bool audioOn = s.audioEnabled[0].load();
  if (!audioOn) {
    CloseOutput(v.stream);
    EmptyLiveQueue(l.audio, true);
    s.audioChannel[0] = -1;
    if (!gotVideo && l.listenerCount.load() == 0) return 1;
  }
  if (!(audioOn || l.listenerCount.load() > 0) || (pauseMask & 1)) return 0;
  return -1;
}

}  // namespace

// One voice record read into `v.frame`: decoded for the speaker and the listeners.
void LivePlayer::PlayVoiceFrame(LiveVoice& v) {
  QelDevice::State& s = facade_;
  const int type = v.frame.head.type;
  DropDecoderOnNewType(*this, v, type);
  const int frameChannel = app_source_frame_channel(&v.frame);
  const int32_t audioChannel = s.audioChannel[0].load();
  const bool playable =
      !(v.frame.head.version == APP_SOURCE_VERSION_SENSOR && (audioChannel == -1 || audioChannel != frameChannel));
  const bool listenersWanted = ListenersWant(*this, frameChannel);

  int decoded = 0;
  int rate = 0;
  if (v.decoder && (playable || listenersWanted)) {
    decoded = app_voice_coder_process(v.decoder, &v.frame.head, v.frame.data, int(v.frame.head.len), v.pcm.get(),
                                      int(LiveVoice::kPcmBytes));
    LogVoiceCut("Live", &v.cutLog, app_voice_coder_last_cut(v.decoder), type, v.frame.head.len);
    rate = app_voice_coder_sample_rate(v.decoder);
    if (decoded > 0 && listenersWanted)
      DispatchAudioFrame(frameChannel, reinterpret_cast<const int16_t*>(v.pcm.get()), size_t(decoded) / 2, rate);
  }

  const bool started = LiveQueueStarted(l_.audio);
  if (s.audioEnabled[0].load() && playable && !v.stream && started && v.decoder) OpenLiveOutput(*this, v, rate);
  if (s.audioEnabled[0].load() && playable && decoded > 0) QueueLiveSound(*this, v, decoded, rate);
  v.lastType = type;
}

int LivePlayer::VoiceStep(LiveVoice& v, app_source* source, bool startedWithLoader, bool gotVideo, int64_t pauseMask) {
  QelDevice::State& s = facade_;
  LiveState& l = l_;
  if (const int gate = LiveVoiceGate(*this, v, gotVideo, pauseMask); gate >= 0) return gate;

  // A loader's store gives one voice record a step. A pull-mode read takes everything the link
  // holds off it, sound included: all it set aside is played now, or it would pile up behind.
  do {
    const int64_t got =
        startedWithLoader ? app_source_voice_read(source, &v.frame) : app_source_voice_read_live(source, &v.frame);
    if (got < 0) {
      blog(LOG_WARNING, "Live 'app_source_voice_read' err! ret:%d", int(got));
      return -1;
    }
    if (got == 0) {
      if (!s.audioEnabled[0].load() && v.stream) {
        CloseOutput(v.stream);
        EmptyLiveQueue(l.audio, true);
        s.audioChannel[0] = -1;
      }
      return 0;
    }
    PlayVoiceFrame(v);
  } while (!startedWithLoader);
  return 0;
}

void LivePlayer::FollowGain() {
  std::lock_guard lock(l_.audio.mutex);
  l_.audio.gainSource = &facade_.audioGain[0];
}

void LivePlayer::CloseVoice(LiveVoice& v) {
  app_source_frame_free(&v.frame);
  v.pcm.reset();
  app_voice_coder_destroy(v.decoder);
  v.decoder = nullptr;
  if (v.stream) {
    CloseOutput(v.stream);
    std::lock_guard lock(l_.audio.mutex);
    l_.audio.started = false;
    l_.audio.blocks.clear();
  }
}

}  // namespace deck_player
