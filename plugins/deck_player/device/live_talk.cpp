// Talk of the live player: microphone PCM (or an outside feed) collected in a ring, cut into
// voice frames, encoded (G.711 A-law or IMA ADPCM), queued and sent, paced by each frame's
// duration, to the camera on P2P channel 3 through the live source.
#include <obs.h>
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "app_source.h"
#include "app_voice_coder.h"
#include "audio_output.h"
#include "live_player.h"
#include "portaudio_use.h"
#include "qel_device_state.h"

namespace deck_player {

namespace {

using Clock = std::chrono::steady_clock;

// How long an opening microphone waits for the live sound's rate.
constexpr int64_t kLiveRateWaitMs = 1000;

// Carries speech from a PortAudio microphone or an outside feed to the live source. Both producers
// write 16-bit mono PCM to one ring, EncodeTalkRing turns it into coded frames in a fixed set of
// slots, and a sender thread empties the slots at speaking pace. Coder, work buffer, ring and
// sender have to be ready before a microphone stream starts, and the stream has to be closed
// before they go, because its callback takes no talk lock. externalMutex guards who owns the
// outside feed and is taken before talkMutex, which guards coder and buffers; queueMutex guards
// the slots.
void Reply(const TalkEventCallback& reply, const char* text, int64_t code) {
  if (reply) reply(text, code);
}

// The text belongs to PortAudio or is a constant, so callers use it while PortAudio is still held.
const char* HostApiName(PaHostApiIndex index) {
  const PaHostApiInfo* api = Pa_GetHostApiInfo(index);
  return api && api->name ? api->name : "<unknown>";
}

// Queries PortAudio, so it has to run before the caller's ReleasePortAudio.
void LogInputDiagnostics(const char* tag) {
  const PaDeviceIndex index = Pa_GetDefaultInputDevice();
  if (index == paNoDevice) {
    const PortAudioHostError e = LastPortAudioHostError();
    blog(LOG_WARNING,
         "%s: no default input device deviceCount=%d hostApiCount=%d lastHostError(api=%ld "
         "code=%ld text=%s)",
         tag, int(Pa_GetDeviceCount()), int(Pa_GetHostApiCount()), e.api, e.code, e.text);
    return;
  }
  if (const PaDeviceInfo* info = Pa_GetDeviceInfo(index))
    blog(LOG_WARNING, "%s: input device index=%d name=%s maxInputChannels=%d defaultSampleRate=%.0f hostApi=%s", tag,
         int(index), info->name ? info->name : "", info->maxInputChannels, info->defaultSampleRate,
         HostApiName(info->hostApi));
  else
    blog(LOG_WARNING, "%s: default input device index=%d info unavailable", tag, int(index));
}

// The talk frame's header, reset when the coder is made.
void ResetTalkHeader(app_source_frame_head& head, bool alaw) {
  head = app_source_frame_head{};
  head.start_code = APP_SOURCE_START_CODE;
  head.type = APP_SOURCE_TYPE_PCM;  // 8: talk
  head.streamid = 1;
  // The one header field here that depends on the coding.
  head.reserved27 = alaw ? 7 : 0;
}

}  // namespace

// Resamples by picking the source frame at or before each output time, without interpolation, and
// averages its channels. 960 frames at 48000 Hz for a target of 8000 give 160 samples, and sample
// 1 comes from source frame 6. Rates, channels and frames must be above zero, which
// FeedExternalTalkAudio checks first.
std::vector<int16_t> DownmixTalkFeed(const int16_t* pcm, int sampleRate, int channels, int frames, int targetRate) {
  // At least one sample comes out even of a tiny block: 3 frames at 44100 Hz for 8000 would
  // otherwise round down to 0.
  const int64_t count = std::max<int64_t>(1, int64_t(targetRate) * frames / sampleRate);
  std::vector<int16_t> mono(static_cast<size_t>(count));
  for (int64_t k = 0; k < count; ++k) {
    const int64_t source = std::min<int64_t>(k * sampleRate / targetRate, frames - 1);
    int64_t sum = 0;
    for (int c = 0; c < channels; ++c) sum += pcm[source * channels + c];
    mono[size_t(k)] = int16_t(sum / channels);
  }
  return mono;
}

// An existing coder is kept, so a change of g711ALaw takes effect after CloseTalk has destroyed
// the old one.
bool LivePlayer::MakeTalkCoder() {
  TalkPath& t = l_.talk;
  if (t.coder) return true;
  const bool alaw = l_.g711ALaw.load();
  ResetTalkHeader(t.frame.head, alaw);
  // Here capacity is the PCM bytes cut from the ring for one voice frame, not the size of the
  // encoded data. EncodeTalkRing reads this many bytes and QueueTalkFrame derives the duration
  // from it.
  t.frame.capacity = alaw ? 1280 : 1024;
  t.coder = app_voice_coder_create(alaw ? APP_VOICE_ALAW_ENCODER : APP_VOICE_ADPCM_ENCODER, 8000);
  return t.coder != nullptr;
}

// The caller holds the talk mutex (or is the microphone callback, which runs only while talk is
// open). Builds the work buffer and the ring as needed.
bool LivePlayer::PrepareTalkBuffers() {
  TalkPath& t = l_.talk;
  if (!t.work) {
    t.work = std::make_unique<uint8_t[]>(kTalkWorkBytes);
    std::memset(t.work.get(), 0, kTalkWorkBytes);
  }
  // CloseTalk clears this pointer, and QueueTalkFrame drops frames without data, so it is set
  // again on each preparation.
  t.frame.data = t.work.get();
  if (t.ringReady.load()) {
    ring_buffer_clear(&t.ring);
  } else {
    // The area outlives ring_buffer_release, so reopening talk initialises the ring over the same
    // memory.
    if (!t.ringArea) t.ringArea = std::make_unique<uint8_t[]>(kTalkRingBytes);
    if (!ring_buffer_init(&t.ring, t.ringArea.get(), kTalkRingBytes)) return false;
    t.ringReady = true;
  }
  return true;
}

// A rate other than 16000 becomes 8000. The sender starts last, when coder and buffers are in
// place.
bool LivePlayer::OpenTalk(int32_t rate) {
  TalkPath& t = l_.talk;
  {
    std::lock_guard lock(t.talkMutex);
    l_.talkRate = rate == 16000 ? 16000 : 8000;
    if (!MakeTalkCoder()) return false;
    if (!PrepareTalkBuffers()) return false;
  }
  StartTalkSender();
  return true;
}

// The sender is joined before the buffers go. A microphone stream must already be closed, since
// its callback uses coder, work buffer and ring without talkMutex; CloseAudioInput keeps that
// order.
void LivePlayer::CloseTalk() {
  TalkPath& t = l_.talk;
  StopTalkSender();
  std::lock_guard lock(t.talkMutex);
  t.frame.data = nullptr;
  t.work.reset();
  if (t.ringReady.load()) {
    ring_buffer_release(&t.ring);
    t.ringReady = false;
  }
  l_.talkRate = l_.deviceTalkRate.load();
  app_voice_coder_destroy(t.coder);
  t.coder = nullptr;
}

// One remaining piece is enough, even a coder left without sender or microphone.
bool LivePlayer::TalkActive() const {
  const TalkPath& t = l_.talk;
  return t.microphone || t.microphoneOpen.load() || t.senderActive.load() || t.coder;
}

void LivePlayer::CloseAudioInput() {
  TalkPath& t = l_.talk;
  // Makes the callback return paComplete, so it stops touching the ring while the stream is being
  // stopped.
  t.captureState = -1;
  if (t.microphone) {
    Pa_StopStream(t.microphone);
    // The stream's finished callback raises the signal once it is inactive.
    PaStream* microphone = t.microphone;
    // An error from Pa_IsStreamActive is negative and counts as inactive too, so a broken stream
    // cannot hold the close forever.
    const auto inactive = [microphone] { return Pa_IsStreamActive(microphone) != 1; };
    while (!inactive()) l_.wake.WaitFor(10, inactive);
    Pa_CloseStream(t.microphone);
    ReleasePortAudio();
    t.microphone = nullptr;
  }
  // Back to 0, or the callback of the next microphone would complete at once.
  t.captureState = 0;
  t.microphoneOpen = false;
  CloseTalk();
}

// An empty alaw leaves the coding as it is. The values are only stored here; a running talk keeps
// its coder and rate.
void LivePlayer::SetTalkCoding(int32_t deviceRate, std::optional<bool> alaw) {
  l_.deviceTalkRate = deviceRate;
  if (alaw) l_.g711ALaw = *alaw;
}

// 100 percent is a gain of 1.0 and 200 is cut to 1.5. Both producers load the gain for each block,
// so a change is heard during a running talk.
void LivePlayer::SetInputVolume(int percent) { l_.talkGain = float(std::clamp(percent, 0, 150)) / 100.0f; }

namespace {

void ReleaseTalkRing(TalkPath& t) {
  if (t.ringReady.load()) {
    ring_buffer_release(&t.ring);
    t.ringReady = false;
  }
}

// 16-bit mono from the input device at its low latency.
PaStreamParameters MonoInput(PaDeviceIndex device, const PaDeviceInfo* info) {
  PaStreamParameters input{};
  input.device = device;
  input.channelCount = 1;
  input.sampleFormat = paInt16;
  // Without device info the latency falls back to 20 ms.
  input.suggestedLatency = info ? info->defaultLowInputLatency : 0.02;
  return input;
}

// A microphone takes the talk path from an outside feed: the feed is closed and its preempted
// call handed back (to be made once the lock is gone).
std::function<void()> TakeTalkFromOutsideFeed(LivePlayer& player, TalkPath& t) {
  std::function<void()> preempted;
  std::lock_guard lock(t.externalMutex);
  if (t.externalActive) {
    preempted = std::move(t.preempted);
    t.preempted = nullptr;
    t.externalActive = false;
    t.externalOwner.clear();
    // Runs under externalMutex, so a feed call is either finished or finds externalActive false
    // afterwards.
    player.CloseTalk();
  }
  // Set under the same lock that SetExternalTalkSource checks it under, so no outside feed can
  // slip in before the stream is open.
  t.microphoneOpen = true;
  return preempted;
}

}  // namespace

// The camera's own rate is preferred; otherwise the live sound's, once it is known (the live
// worker raises the signal when it learns it). 0 when it stays unknown.
int32_t LivePlayer::AwaitLiveSoundRate() {
  // With the live sound switched off the wait ends at once instead of using up the whole second.
  l_.wake.WaitFor(kLiveRateWaitMs, [this] {
    if (!facade_.audioEnabled[0].load()) return true;
    std::lock_guard lock(l_.audio.mutex);
    return l_.audio.sampleRate > 0;
  });
  std::lock_guard lock(l_.audio.mutex);
  return l_.audio.sampleRate;
}

// Switching on takes the path from an outside feed, checks source and device, picks the rate,
// prepares buffers and sender, and starts the stream last. The reply code is 1 when the microphone
// is open or closed as asked, -2 without a live source and -1 when PortAudio or the device fails.
// Switching off replies success even if nothing was open.
bool LivePlayer::SwitchInputAudio(int on, TalkEventCallback reply) {
  LiveState& s = l_;
  TalkPath& t = s.talk;
  if (!on) {
    if (t.microphone) CloseAudioInput();
    Reply(reply, "CloseAudioInputOK", 1);
    return true;
  }
  // Takes back the mark set by TakeTalkFromOutsideFeed, so that an outside feed can be accepted
  // again.
  auto fail = [&] {
    t.microphoneOpen = false;
    return false;
  };

  // Called with no lock held, so the former owner may call ReleaseExternalTalkSource from it
  // without blocking on externalMutex.
  if (std::function<void()> preempted = TakeTalkFromOutsideFeed(*this, t)) preempted();

  {
    std::lock_guard lock(t.talkMutex);
    MakeTalkCoder();
  }
  const bool live = s.source.load() != nullptr;
  if (t.microphone || !live) {
    if (live) {
      Reply(reply, "AudioInputAlreadyOpened", 1);
      return true;
    }
    Reply(reply, "AudioInputErr.client_ptr.nullptr", -2);
    return fail();
  }

  // Once this succeeds, each later failure has to give PortAudio back with ReleasePortAudio, and
  // an open microphone does so in CloseAudioInput.
  if (const int32_t error = AcquirePortAudio(); error != paNoError) {
    const PortAudioHostError e = LastPortAudioHostError();
    Reply(reply, "AudioInputErr.portaudio.init", -1);
    blog(LOG_ERROR, "AudioInputErr initialize:%s hostError(api=%ld code=%ld text=%s)", Pa_GetErrorText(error), e.api,
         e.code, e.text);
    return fail();
  }
  const PaDeviceIndex device = Pa_GetDefaultInputDevice();
  if (device == paNoDevice) {
    LogInputDiagnostics("AudioInput no default input device");
    ReleasePortAudio();
    Reply(reply, "NoAudioInputDevice", -1);
    return fail();
  }
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  const PaStreamParameters input = MonoInput(device, info);

  const int32_t liveRate = AwaitLiveSoundRate();
  const int32_t preferred = s.deviceTalkRate.load();
  // A preferred rate of 16000 decides alone. Otherwise a live rate of 16000 gives 16000, and
  // another or an unknown one, such as 44100 or 0, ends at 8000.
  int32_t rate = 8000;
  if (preferred == 16000)
    rate = 16000;
  else if (liveRate > 0)
    rate = liveRate == 16000 ? 16000 : 8000;
  s.talkRate = rate;
  // Both sizes are 20 ms of sound: 320 / 16000 and 160 / 8000.
  const unsigned long perCallback = rate == 16000 ? 320 : 160;
  blog(LOG_INFO,
       "AudioInput sample_rate:%d preferred_sample_rate:%d live_sample_rate:%d frame_size:%zu "
       "input_device:%s default_sample_rate:%.0f host_api:%s",
       rate, preferred, liveRate, size_t(t.frame.capacity), info && info->name ? info->name : "<unknown>",
       info ? info->defaultSampleRate : 0.0, info ? HostApiName(info->hostApi) : "<unknown>");

  {
    std::lock_guard lock(t.talkMutex);
    // Done before the stream starts, because the callback can run before Pa_StartStream has
    // returned.
    PrepareTalkBuffers();
  }
  StartTalkSender();

  PaStream* stream = nullptr;
  const char* step = "open";
  PaError error =
      Pa_OpenStream(&stream, &input, nullptr, rate, perCallback, paClipOff, &LivePlayer::MicrophoneCallback, this);
  // PortAudio accepts this callback only while the stream is stopped, hence its place between open
  // and start. A failure here is logged under the step "open".
  if (error == paNoError) error = Pa_SetStreamFinishedCallback(stream, &LivePlayer::MicrophoneFinished);
  if (error == paNoError) {
    step = "start";
    error = Pa_StartStream(stream);
  }
  if (error != paNoError) {
    StopTalkSender();
    {
      std::lock_guard lock(t.talkMutex);
      ReleaseTalkRing(t);
    }
    // The stream exists if opening worked and a later step failed.
    if (stream) Pa_CloseStream(stream);
    LogInputDiagnostics("AudioInput open failed");
    const PortAudioHostError e = LastPortAudioHostError();
    blog(LOG_ERROR,
         "AudioInputErr step:%s error:%s sample_rate:%d frames_per_callback:%lu "
         "hostError(api=%ld code=%ld text=%s)",
         step, Pa_GetErrorText(error), rate, perCallback, e.api, e.code, e.text);
    ReleasePortAudio();
    Reply(reply, "AudioInputErr", -1);
    return fail();
  }
  t.microphone = stream;
  Reply(reply, "AudioInputOK", 1);
  t.microphoneOpen = true;
  return true;
}

// Cuts whole frames from the ring, encodes and queues them. The caller holds the talk mutex or is
// the microphone callback.
void LivePlayer::EncodeTalkRing() {
  TalkPath& t = l_.talk;
  const size_t frameSize = size_t(t.frame.capacity);
  // Keeps the read below inside pcmFrame.
  if (frameSize < 1 || frameSize > sizeof t.pcmFrame) return;
  // A rest shorter than a frame waits in the ring. At 8000 Hz a callback brings 320 bytes, so the
  // fourth completes an A-law frame of 1280; an ADPCM frame of 1024 leaves 256 over.
  while (ring_buffer_data_len(&t.ring) >= frameSize) {
    ring_buffer_read(&t.ring, t.pcmFrame, frameSize);
    const int encoded =
        app_voice_coder_process(t.coder, &t.frame.head, t.pcmFrame, int(frameSize), t.work.get(), int(kTalkWorkBytes));
    if (encoded > 0) {
      t.frame.head.len = uint32_t(encoded);
      QueueTalkFrame(&t.frame);
    }
  }
}

// Ends the wait in CloseAudioInput early.
void LivePlayer::MicrophoneFinished(void* userData) { static_cast<LivePlayer*>(userData)->l_.wake.Raise(); }

// Runs on PortAudio's thread without talkMutex. If a part is missing the block is dropped but the
// stream goes on; paComplete is the answer when the microphone is closing.
int LivePlayer::MicrophoneCallback(const void* input, void*, unsigned long frameCount, const PaStreamCallbackTimeInfo*,
                                   unsigned long, void* userData) {
  auto* player = static_cast<LivePlayer*>(userData);
  if (!player) return paComplete;
  LiveState& s = player->l_;
  TalkPath& t = s.talk;
  if (t.captureState.load() == -1) return paComplete;
  if (!input || !t.coder || !t.work || !s.source.load() || !t.ringReady.load() || frameCount == 0) return paContinue;
  // Mend: the copy goes to a scratch area of its own size, never into the 4096-byte work buffer.
  const size_t bytes = std::min<size_t>(frameCount * 2, kMicrophoneScratchBytes);
  std::memcpy(t.scratch, input, bytes);
  // The gain works on the copy because PortAudio's input buffer is read-only.
  ApplyPcmGain(reinterpret_cast<int16_t*>(t.scratch), bytes / 2, s.talkGain.load());
  ring_buffer_write(&t.ring, t.scratch, bytes);
  player->EncodeTalkRing();
  return paContinue;
}

// Copies header and payload into a slot, so the caller can reuse the work buffer for the next
// frame at once.
void LivePlayer::QueueTalkFrame(const app_source_frame* frame) {
  TalkPath& t = l_.talk;
  if (!t.senderActive.load() || !frame || !frame->data || frame->head.len < 1 || frame->head.len > kTalkWorkBytes)
    return;
  {
    std::lock_guard lock(t.queueMutex);
    // A full queue loses its oldest frame, so the producer never waits for the network and the
    // delay stays bounded.
    if (t.count == kTalkQueueSlots) {
      t.readIndex = (t.readIndex + 1) % kTalkQueueSlots;
      t.count = kTalkQueueSlots - 1;
    }
    TalkPath::Slot& slot = t.slots[t.writeIndex];
    app_source_head_encode(&frame->head, slot.head);
    std::memcpy(slot.payload, frame->data, frame->head.len);
    slot.length = frame->head.len;
    const uint64_t bytesPerSecond = l_.talkRate.load() == 16000 ? 32000 : 16000;
    // Duration of the PCM behind the frame, rounded up: 1280 bytes last 80 ms at 8000 Hz and 40 ms
    // at 16000, 1024 bytes last 64 ms and 32 ms.
    const int64_t ms = int64_t((frame->capacity * 1000 + bytesPerSecond - 1) / bytesPerSecond);
    slot.durationMs = int32_t(std::clamp<int64_t>(ms, 20, 120));
    t.writeIndex = (t.writeIndex + 1) % kTalkQueueSlots;
    ++t.count;
  }
  t.queueWake.notify_one();
}

void LivePlayer::StartTalkSender() {
  TalkPath& t = l_.talk;
  // Assigning to a thread that is still joinable would end the program, so the old sender is
  // joined first.
  StopTalkSender();
  {
    std::lock_guard lock(t.queueMutex);
    t.readIndex = t.writeIndex = t.count = 0;
  }
  // Set before the thread starts; otherwise the loop could see a stopped, empty queue and return.
  t.senderActive = true;
  t.sender = std::thread([this] { TalkSenderLoop(); });
}

void LivePlayer::StopTalkSender() {
  TalkPath& t = l_.talk;
  // Cleared before queueMutex is taken, so a sender about to wait either sees the flag or gets the
  // notify. Emptying the queue drops unsent frames and lets the loop return.
  t.senderActive = false;
  {
    std::lock_guard lock(t.queueMutex);
    t.readIndex = t.writeIndex = t.count = 0;
  }
  t.queueWake.notify_all();
  // A thread cannot join itself, so a stop from the sender thread only signals.
  if (t.sender.joinable() && t.sender.get_id() != std::this_thread::get_id()) t.sender.join();
}

void LivePlayer::TalkSenderLoop() {
  TalkPath& t = l_.talk;
  // pace can supply its own clock and sleep; otherwise the steady clock and the queue's condition
  // are used.
  const auto clockNow = [&t] { return t.pace.now ? t.pace.now() : Clock::now(); };
  const auto sleepUntil = [&t](Clock::time_point due) {
    if (t.pace.sleepUntil) return t.pace.sleepUntil(due);
    // Paced to the frames' durations; stopping the sender ends the wait at once.
    std::unique_lock paced(t.queueMutex);
    t.queueWake.wait_until(paced, due, [&t] { return !t.senderActive.load(); });
  };
  bool first = true;
  Clock::time_point due{};
  TalkPath::Slot slot;
  std::unique_lock lock(t.queueMutex);
  for (;;) {
    t.queueWake.wait(lock, [&] { return !t.senderActive.load() || t.count > 0; });
    if (t.count == 0) return;  // stopped and empty
    slot = t.slots[t.readIndex];
    t.readIndex = (t.readIndex + 1) % kTalkQueueSlots;
    --t.count;
    // Pacing and sending run unlocked on a copy of the slot, so producers can go on queueing.
    lock.unlock();

    const auto each = std::chrono::milliseconds(slot.durationMs > 0 ? slot.durationMs : 20);
    Clock::time_point now = clockNow();
    // With frames of 80 ms, one that is 200 ms late is sent at once, and one more than 240 ms late
    // also restarts the schedule from now.
    if (first || now - due > 3 * each) {
      due = now;  // the lag is dropped, not sent in a burst
      first = false;
    } else if (due > now) {
      sleepUntil(due);
    }
    // Held from loading the pointer until the send returns, so whoever takes sourceUse exclusively
    // waits for the send. Without a source the frame is dropped and the pacing goes on.
    std::shared_lock use(l_.sourceUse);
    if (app_source* source = l_.source.load()) {
      app_source_frame frame{};
      app_source_head_decode(slot.head, &frame.head);
      frame.data = slot.payload;
      // Here capacity is the encoded length, unlike in the talk path's own frame.
      frame.capacity = slot.length;
      app_source_send_frame(source, 3, &frame);
    }
    use.unlock();
    now = clockNow();
    // A frame due at 1000 and sent by 1005 puts the next at 1085 for 80 ms, so lateness is never
    // made up by sending faster.
    due = now >= due ? now + each : due + each;
    lock.lock();
  }
}

// The microphone has priority, and a second owner is refused while the first is active. The same
// owner may call again, which restarts the sender, clears the ring and replaces its callback.
bool LivePlayer::SetExternalTalkSource(const std::string& owner, std::function<void()> preempted) {
  LiveState& s = l_;
  TalkPath& t = s.talk;
  if (owner.empty() || !s.source.load()) return false;
  std::lock_guard lock(t.externalMutex);
  if (t.microphoneOpen.load() || t.microphone) return false;
  if (t.externalActive && t.externalOwner != owner) return false;
  if (!OpenTalk(s.deviceTalkRate.load())) return false;
  t.externalOwner = owner;
  t.preempted = std::move(preempted);
  t.externalActive = true;
  return true;
}

// Blocks may have any length, since the ring gathers them into whole frames. Audio from an owner
// that has lost the path is dropped silently.
void LivePlayer::FeedExternalTalkAudio(const std::string& owner, const int16_t* pcm, int bitsPerSample, int sampleRate,
                                       int channels, int frames) {
  LiveState& s = l_;
  TalkPath& t = s.talk;
  if (!pcm || bitsPerSample != 16 || sampleRate <= 0 || channels <= 0 || frames <= 0) return;
  std::lock_guard lock(t.externalMutex);
  if (!t.externalActive || t.externalOwner != owner) return;
  std::vector<int16_t> mono =
      DownmixTalkFeed(pcm, sampleRate, channels, frames, s.talkRate.load() == 16000 ? 16000 : 8000);
  ApplyPcmGain(mono.data(), mono.size(), s.talkGain.load());
  std::lock_guard talkLock(t.talkMutex);
  if (!t.coder || !t.work || !t.ringReady.load() || !s.source.load()) return;
  ring_buffer_write(&t.ring, mono.data(), mono.size() * 2);
  EncodeTalkRing();
}

// After a microphone took over, externalActive is false, so a late release by the former owner
// does not close the microphone's talk. The preempted callback is dropped without being called.
void LivePlayer::ReleaseExternalTalkSource(const std::string& owner) {
  TalkPath& t = l_.talk;
  std::lock_guard lock(t.externalMutex);
  if (!t.externalActive || t.externalOwner != owner) return;
  t.externalActive = false;
  t.externalOwner.clear();
  t.preempted = nullptr;
  CloseTalk();
}

}  // namespace deck_player
