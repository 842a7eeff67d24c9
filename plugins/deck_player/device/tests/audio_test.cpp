/*
 * Checks the sound side of a device without needing a sound card. The queue tests append PCM
 * blocks and call the PortAudio callback by hand, checking silence, trimming, stereo sizes, gain
 * and the limit on log lines. The device tests go through QelDevice's public calls and read the
 * result from its state, covering volume, frame listeners and talk. Where a call asks for a live
 * source, a fake pointer is put in place and removed before the device is destroyed.
 */
#include <gtest/gtest.h>
#include <portaudio.h>

#include <numeric>

#include "device/audio_output.h"
#include "portaudio_use.h"
#include "device/qel_device.h"
#include "device/qel_device_state.h"
#include "device/talk_path.h"
#include "recording_fixture.h"

namespace deck_player {
namespace {

using testing_support::LogLines;

// A queue of 20 ms mono blocks at 8000 Hz (320 bytes each).
void Fill(AudioBlockQueue& queue, int blocks, int16_t value = 1000) {
  // On a stereo queue the same 160 values make only 80 frames, which is 10 ms.
  std::vector<int16_t> pcm(160, value);
  // Takes the queue's lock itself, so it must be called without it; tests that append directly
  // hold the lock themselves. The limit of 0 passed below trims nothing, which is how 400 ms can
  // build up.
  std::lock_guard lock(queue.mutex);
  for (int n = 0; n < blocks; ++n)
    AppendLiveAudio(&queue, reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2, 0);
}

TEST(AudioQueue, OutputCallbackStartsCompletesAndFillsSilence) {
  AudioBlockQueue queue;
  queue.sampleRate = 8000;
  // Filled with 7 so that each zero found later was written by the callback.
  std::vector<int16_t> out(200, 7);
  EXPECT_EQ(AudioOutputCallback(nullptr, out.data(), 200, nullptr, 0, nullptr), paComplete);
  EXPECT_EQ(AudioOutputCallback(nullptr, out.data(), 200, nullptr, 0, &queue), paComplete)
      << "a queue not started stops the stream";
  queue.started = true;
  EXPECT_EQ(AudioOutputCallback(nullptr, out.data(), 200, nullptr, 0, &queue), paContinue);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 200) << "an empty started queue plays silence";

  // The callback asks for 200 samples and finds 160: those are played, the other 40 are silence,
  // and the used block leaves the queue.
  Fill(queue, 1, 1000);  // 160 samples
  EXPECT_EQ(AudioOutputCallback(nullptr, out.data(), 200, nullptr, 0, &queue), paContinue);
  EXPECT_EQ(std::count(out.begin(), out.begin() + 160, 1000), 160);
  EXPECT_EQ(std::count(out.begin() + 160, out.end(), 0), 40);
  EXPECT_TRUE(queue.blocks.empty());
}

TEST(AudioQueue, TrimStereoAndBufferedMs) {
  AudioBlockQueue queue;
  queue.sampleRate = 8000;
  Fill(queue, 20);  // 400 ms
  {
    std::lock_guard lock(queue.mutex);
    EXPECT_EQ(BufferedMs(&queue), 400);
    std::vector<int16_t> pcm(160, 5);
    LogLines log;
    AppendLiveAudio(&queue, reinterpret_cast<const uint8_t*>(pcm.data()), 320, 300);
    // 420 ms queued: six oldest blocks go, the trim line is written at most once a second.
    EXPECT_EQ(BufferedMs(&queue), 300);
    EXPECT_EQ(queue.blocks.size(), 15u);
    EXPECT_EQ(log.Count(LOG_WARNING, "Live live audio buffer trim"), 1);
  }
  // One record of 4 s (a camera's oversized voice record, cut at the decode buffer) after 100 ms
  // queued: its last 300 ms stay, rather than nothing at all.
  AudioBlockQueue longRecord;
  longRecord.sampleRate = 8000;
  Fill(longRecord, 5);
  {
    std::lock_guard lock(longRecord.mutex);
    std::vector<int16_t> pcm(32000);
    // Each sample holds its own index, so the first kept value tells where the record was cut.
    std::iota(pcm.begin(), pcm.end(), int16_t(0));
    AppendLiveAudio(&longRecord, reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2, 300);
    EXPECT_EQ(BufferedMs(&longRecord), 300);
    // The five older blocks are gone and one block remains. 300 ms at 8000 Hz is 2400 samples, so
    // the block's offset points at sample 32000 - 2400 = 29600.
    ASSERT_EQ(longRecord.blocks.size(), 1u);
    const AudioBlock& kept = longRecord.blocks.front();
    EXPECT_EQ(reinterpret_cast<const int16_t*>(kept.data.get() + kept.offset)[0], int16_t(32000 - 2400));
  }
  AudioBlockQueue stereo;
  stereo.sampleRate = 8000;
  stereo.channels = 2;
  Fill(stereo, 2);  // 640 bytes: 160 stereo frames
  EXPECT_EQ(BufferedMs(&stereo), 20);
  stereo.started = true;
  // 100 stereo frames are 200 values. They leave 60 of the 160 queued frames, or 7.5 ms, which is
  // reported as 7.
  std::vector<int16_t> out(2 * 100, 7);
  AudioOutputCallback(nullptr, out.data(), 100, nullptr, 0, &stereo);
  EXPECT_EQ(std::count(out.begin(), out.end(), 1000), 200) << "4 bytes a frame";
  EXPECT_EQ(BufferedMs(&stereo), 7);  // 60 frames left
}

TEST(AudioQueue, UnderrunLineAtMostOnceASecondAndGain) {
  AudioBlockQueue queue;
  queue.name = "Live";
  queue.sampleRate = 8000;
  queue.started = true;
  std::atomic<float> gain{0.5f};
  queue.gainSource = &gain;
  LogLines log;
  std::vector<int16_t> out(200);
  // Each round queues 320 bytes and asks for 400, so all three run short, yet they fall within one
  // second and give one line.
  for (int n = 0; n < 3; ++n) {
    Fill(queue, 1, 1000);
    AudioOutputCallback(nullptr, out.data(), 200, nullptr, 0, &queue);
  }
  EXPECT_EQ(log.Count(LOG_WARNING, "Live audio underrun requested=400 written=320 queue=0"), 1);
  EXPECT_EQ(out[0], 500);

  struct Case {
    float gain;
    int16_t in, want;
  } cases[] = {{1.0005f, 1234, 1234}, {1.5f, 30000, 32767}, {1.5f, -30000, -32768}, {0.0f, 1234, 0}, {0.5f, -3, -1}};
  // 30000 at 1.5 would be 45000 and is held at 32767, and the negative case likewise at -32768. -3
  // at 0.5 is -1.5 and comes out as -1, so the fraction is dropped towards zero.
  for (const auto& c : cases) {
    int16_t sample = c.in;
    ApplyPcmGain(&sample, 1, c.gain);
    EXPECT_EQ(sample, c.want) << c.gain << " " << c.in;
  }
}

TEST(DeviceSound, VolumeClampsAndReachesTheCurrentOperation) {
  QelDevice device(5);
  // An operation has to be running first, because the checks below also read the values stored in
  // the current one.
  ASSERT_NE(device.BeginPlaybackOperation(0, 0, -1, ""), 0u);
  struct Case {
    int percent;
    float gain;
    int stored;
  } cases[] = {{200, 1.5f, 150}, {-5, 0.0f, 0}, {80, 0.8f, 80}};
  // The percentage is held within 0 to 150 and the gain is that value over 100, so 200 gives 1.5.
  for (const auto& c : cases) {
    device.SetAudioVolume(0, c.percent, -1);
    EXPECT_FLOAT_EQ(device.state().audioGain[0].load(), c.gain);
    EXPECT_EQ(device.state().current.audioVolume, c.stored);
  }
  // The live queue points at the device's own gain, so a volume change reaches the playing sound
  // without being copied to it.
  EXPECT_EQ(device.state().live.state().audio.gainSource, &device.state().audioGain[0]);
  device.SetAudioVolume(3, 10, -1);  // no such mode
  device.SwitchAudio(0, true, 2);
  EXPECT_TRUE(device.state().audioEnabled[0].load());
  EXPECT_EQ(device.state().audioChannel[0].load(), 2);
  EXPECT_TRUE(device.state().current.audioEnabled);
  device.SetAudioInputVolume(200);
  EXPECT_FLOAT_EQ(device.state().live.state().talkGain.load(), 1.5f);
}

// A stand-in live source pointer: the listeners and talk checks only ask whether one exists. It is
// taken away before the device goes.
app_source* FakeSource() { return reinterpret_cast<app_source*>(uintptr_t(0x1000)); }

TEST(DeviceSound, ListenersNeedALiveSourceAndFilterOnARecorder) {
  QelDevice camera(5), recorder(6);
  recorder.UpdateDeviceInfo({{"isNvr", "1"}});
  // Records one entry per call, and only for mono sound with a positive rate, so the length of the
  // vector is the number of frames heard.
  auto count = [](std::vector<int>& seen) {
    return [&seen](const int16_t*, int samples, int rate, int channels) {
      if (rate > 0 && channels == 1) seen.push_back(samples);
    };
  };
  std::vector<int> early;
  // There is no live source yet, so the listener is refused.
  EXPECT_FALSE(camera.AddAudioFrameListener("share", -1, count(early)));
  const int16_t pcm[4] = {};
  for (QelDevice* d : {&camera, &recorder}) {
    d->state().live.state().source = FakeSource();
  }
  std::vector<int> first, second, onRecorder;
  ASSERT_TRUE(camera.AddAudioFrameListener("share", 2, count(first)));
  ASSERT_TRUE(camera.AddAudioFrameListener("share", 2, count(second)));  // replaces
  // The second listener has the same name and takes the first one's place, so the count stays at 1
  // and first hears nothing below.
  EXPECT_EQ(camera.state().live.state().listenerCount.load(), 1);
  for (int channel : {0, 2, 3}) camera.DispatchAudioFrame(channel, pcm, 4, 8000);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second.size(), 3u) << "a camera's listener hears every channel";
  ASSERT_TRUE(recorder.AddAudioFrameListener("share", 2, count(onRecorder)));
  for (int channel : {0, 2, 3}) recorder.DispatchAudioFrame(channel, pcm, 4, 8000);
  EXPECT_EQ(onRecorder.size(), 1u) << "filter 2 gets channel 2 only";
  // A frame without samples and one without a rate add no entry.
  recorder.DispatchAudioFrame(2, pcm, 0, 8000);
  recorder.DispatchAudioFrame(2, pcm, 4, 0);
  EXPECT_EQ(onRecorder.size(), 1u);
  camera.RemoveAudioFrameListener("share");
  EXPECT_EQ(camera.state().live.state().listenerCount.load(), 0);
  for (QelDevice* d : {&camera, &recorder}) d->state().live.state().source = nullptr;
}

TEST(DeviceTalk, FeedDownmixAndRepliesWithoutAMicrophone) {
  std::vector<int16_t> stereo(960 * 2);
  // Left is 100 and right is 300 throughout, so a correct mix is 200 at every position.
  for (size_t n = 0; n < stereo.size(); ++n) stereo[n] = int16_t(n % 2 ? 300 : 100);
  // 960 frames at 48000 Hz are 20 ms: 160 samples at 8000 Hz and 320 at 16000 Hz.
  EXPECT_EQ(DownmixTalkFeed(stereo.data(), 48000, 2, 960, 8000).size(), 160u);
  const auto wide = DownmixTalkFeed(stereo.data(), 48000, 2, 960, 16000);
  ASSERT_EQ(wide.size(), 320u);
  EXPECT_EQ(wide[5], 200) << "the channels are mixed";
  // One frame would come to 8000 / 48000, which is 0 as an integer, so the minimum of one sample
  // applies.
  EXPECT_EQ(DownmixTalkFeed(stereo.data(), 48000, 2, 1, 8000).size(), 1u);

  QelDevice device(5);
  std::vector<std::pair<std::string, int64_t>> replies;
  auto reply = [&](const std::string& text, int64_t code) {
    replies.emplace_back(text, code);
    return 0;
  };
  EXPECT_TRUE(device.SwitchInputAudio(0, reply));
  // Opening needs a live source and this device has none, hence the reply with -2. Closing above
  // succeeds although nothing was open.
  EXPECT_FALSE(device.SwitchInputAudio(1, reply));
  EXPECT_FALSE(device.state().live.state().talk.microphoneOpen.load());
  // Refused without a live source as well, and without a reply: the count below stays at two.
  EXPECT_FALSE(device.SetExternalTalkSource("share", [] {}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], std::make_pair(std::string("CloseAudioInputOK"), int64_t(1)));
  EXPECT_EQ(replies[1], std::make_pair(std::string("AudioInputErr.client_ptr.nullptr"), int64_t(-2)));
}

// Without a sound server or an ALSA configuration there is no input device: the switch answers so
// and gives its PortAudio use back.
TEST(DeviceTalk, NoInputDeviceKeepsThePortAudioCount) {
  const std::string home = testing_support::DiskTempDir("no-sound");
  // Home and runtime directories point at an empty directory and the server variable is removed,
  // so no sound configuration or server socket is found through them.
  setenv("HOME", home.c_str(), 1);
  unsetenv("PULSE_SERVER");
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  QelDevice device(5);
  // The fake source gets the call past the missing-source reply, so it reaches the search for an
  // input device.
  device.state().live.state().source = FakeSource();
  const int32_t before = PortAudioUseCount();
  std::vector<std::pair<std::string, int64_t>> replies;
  LogLines log;
  const bool opened = device.SwitchInputAudio(1, [&](const std::string& text, int64_t code) {
    replies.emplace_back(text, code);
    return 0;
  });
  // Taken away before the skip below, so the device is destroyed without the fake pointer on
  // either way out.
  device.state().live.state().source = nullptr;
  if (opened) GTEST_SKIP() << "this machine has an input device";
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], std::make_pair(std::string("NoAudioInputDevice"), int64_t(-1)));
  // The failed open must give back the PortAudio use it took, or the count would grow with each
  // attempt.
  EXPECT_EQ(PortAudioUseCount(), before);
  EXPECT_EQ(log.Count(LOG_WARNING, "AudioInput no default input device: no default input device"), 1);
  EXPECT_FALSE(device.state().live.state().talk.microphoneOpen.load());
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace deck_player
