// The replay audio output against a real PortAudio stream on ALSA's null device (not clocked: the
// callback drains at once, so these cases check logic, never timing). The callback is also called
// directly, with the processor's clock driven by the test.
#include "app_source.h"
#include "app_voice_coder.h"
#include "record_audio_processor.h"
#include "source_fixture.h"

#include <obs/util/base.h>
#include <portaudio.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <thread>

using fixture::Rec;

namespace {

// ALSA reads ~/.asoundrc when PortAudio is first initialised: a HOME of our own with the null device.
class NullAudioHome : public ::testing::Environment {
 public:
  // Leftovers of an earlier run are removed before the directory is made; std::remove on a
  // directory only succeeds when it is empty. A `.asoundrc` that is still there is overwritten by
  // the stream below.
  void SetUp() override {
    home_ = fixture::tempPath("replay_audio_home");
    std::remove(home_.c_str());
    mkdir(home_.c_str(), 0700);
    std::ofstream(home_ + "/.asoundrc") << "pcm.!default { type plug slave.pcm \"nullsink\" }\n"
                                           "pcm.nullsink { type null }\n";
    // The test framework runs this before the first case, so HOME already points here when a case
    // first makes PortAudio read the ALSA configuration. Set any later, the cases could open the
    // machine's real default device.
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // The file has to go first, because rmdir removes only an empty directory.
    std::remove((home_ + "/.asoundrc").c_str());
    rmdir(home_.c_str());
  }

 private:
  std::string home_;
};
// Registration has to happen before the tests run, so it is done by a static initialiser. The
// framework takes ownership of the environment and deletes it, and the pointer is kept only to
// give the initialiser something to set.
const auto *const g_home = ::testing::AddGlobalTestEnvironment(new NullAudioHome);

// The warning lines of the compositing library's log call.
class WarningLines {
 public:
  // The log handler is process-wide and keeps `this` as its context, so use one instance at a time
  // and keep it alive while anything may log. The cases declare it before the processor, which is
  // therefore destroyed first and can still log on its way out.
  WarningLines() { base_set_log_handler(&WarningLines::onLine, this); }
  ~WarningLines() { base_set_log_handler(nullptr, nullptr); }
  // Counts lines that contain the text, not occurrences, so a short prefix counts every line of
  // one kind while a longer needle pins down the numbers of a single line.
  int count(const std::string &needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto &line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  // May be called from any thread that logs, hence the lock shared with count(). A line longer
  // than 1023 characters is cut, and levels other than warning are dropped.
  static void onLine(int level, const char *format, va_list args, void *context) {
    auto *self = static_cast<WarningLines *>(context);
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (level == LOG_WARNING) self->lines_.emplace_back(text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The processor keeps pointers to these fields, so an Owner must be declared before its processor
// in order to be destroyed after it. The defaults let it run: not stopped, enabled, and a channel
// that is not negative.
struct Owner {
  bool stop = false;
  std::atomic<bool> enable{true};
  int32_t channel = 0;
};

// Calls the output callback on the test's own thread, with the processor as user data. A frame is
// one 16-bit sample because the output is mono, so 5 frames ask for 10 bytes. The callback has to
// answer paContinue even when the queue runs dry.
std::vector<int16_t> drain(RecordAudioProcessor &p, unsigned long frames) {
  std::vector<int16_t> out(frames);
  EXPECT_EQ(RecordAudioProcessor::OnOutput(nullptr, out.data(), frames, nullptr, 0, &p), paContinue);
  return out;
}

// A recording of a key frame and then `count` audio records of the type with the given payloads.
std::string audioRecording(uint8_t type, const std::vector<std::string> &payloads, uint16_t rateField = 0) {
  Rec key;
  key.type = APP_SOURCE_TYPE_H264_KEY;
  std::string out = fixture::bytes(key);
  for (size_t i = 0; i < payloads.size(); ++i) {
    Rec r;
    r.type = type;
    r.frameNo = uint32_t(i);
    // With no payload of its own the record ends in its 32-byte header, which the offset
    // arithmetic below depends on.
    r.len = 0;
    r.frameRate = rateField;
    out += fixture::bytes(r);
    // The header claims the payload's length.
    uint32_t len = uint32_t(payloads[i].size());
    // The length sits at offset 16 of the header just appended, low byte first: 320 is 0x140, so
    // the bytes become 40 01 00 00. This must happen before the payload is appended, since the
    // position is counted back from the end.
    for (int b = 0; b < 4; ++b) out[out.size() - 32 + 16 + size_t(b)] = char((len >> (8 * b)) & 0xFF);
    out += payloads[i];
  }
  return out;
}

// A-law uses one byte per sample, so 320 bytes last 40 ms at 8000 Hz and 640 bytes last 40 ms at
// 16000 Hz.
std::vector<std::string> alawPayloads(int count, size_t bytes) {
  return std::vector<std::string>(size_t(count), std::string(bytes, char(0xD5)));
}

// Owns the file and the source reading it. The destructor body destroys the source first, and only
// then does the file member go away.
struct LoadedSource {
  fixture::TempFile file;
  app_source *source = nullptr;
  explicit LoadedSource(const std::string &contents) : file(contents, "replay_audio") {
    void *args[] = {const_cast<char *>(file.path.c_str())};
    source = app_source_create(APP_SOURCE_KIND_RECORD_FILE, args, 1, nullptr);
    app_source_start(source);
    app_source_status status = {};
    // Loading goes on in the background, so this polls for up to 20 s (4000 times 5 ms). Any state
    // other than loading ends the wait, a failed one included.
    for (int i = 0; i < 4000; ++i) {
      app_source_info(source, &status);
      if (status.load_state != APP_SOURCE_LOADING) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~LoadedSource() { app_source_destroy(source); }
};

std::vector<uint8_t> pcmOf(std::initializer_list<int16_t> samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  std::memcpy(out.data(), samples.begin(), out.size());
  return out;
}

// 0.9995 counts as unity: scaled, 30000 would come out as 29985, but it is expected unchanged. A
// gain of 2.0 is stored as 1.5, where 30000 would become 45000 and -32768 would become -49152, so
// both saturate at the 16-bit limits instead of wrapping.
TEST(ReplayAudio, VolumeScalesOnlyOutsideUnityAndIsClamped) {
  struct Case {
    float set;
    float stored;
    std::vector<int16_t> out;
  } cases[] = {
      {1.0f, 1.0f, {1000, -1000, 30000, -32768}},
      {0.9995f, 0.9995f, {1000, -1000, 30000, -32768}},
      {0.5f, 0.5f, {500, -500, 15000, -16384}},
      {2.0f, 1.5f, {1500, -1500, 32767, -32768}},
      {-1.0f, 0.0f, {0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    Owner owner;
    RecordAudioProcessor p(nullptr, &owner.stop, &owner.enable, &owner.channel);
    EXPECT_EQ(p.Volume(), 1.0f);
    p.SetVolume(c.set);
    EXPECT_EQ(p.Volume(), c.stored) << c.set;
    auto pcm = pcmOf({1000, -1000, 30000, -32768});
    p.EnqueuePcm(pcm.data(), pcm.size(), 8000);
    std::vector<int16_t> out = drain(p, 4);
    EXPECT_EQ(out, c.out) << c.set;
  }
}

TEST(ReplayAudio, TwentyOneBlocksLeaveTwentyWithOneTrimLine) {
  WarningLines lines;
  Owner owner;
  RecordAudioProcessor p(nullptr, &owner.stop, &owner.enable, &owner.channel);
  // Starts far above the log times' initial 0, so a one-second limit counted from 0 has already
  // run out and the first trim can be logged.
  int64_t now = 50000;
  p.SetClock([&] { return now; });
  for (int16_t block = 0; block < 22; ++block) {
    auto pcm = pcmOf({block, block});
    p.EnqueuePcm(pcm.data(), pcm.size(), 8000);
    now += 1;  // faster than real time: a jitter line each, and no second trim line within a second
    if (block == 20) {
      EXPECT_EQ(p.QueuedBlocks(), 20u);
    }
  }
  EXPECT_EQ(p.QueuedBlocks(), 20u);
  // The 21st block causes this line, and its 4 bytes are two 16-bit samples. The 22nd block trims
  // again 1 ms later, within the same second, and so adds no line.
  EXPECT_EQ(lines.count("Replay audio queue trim(label=cache-replay) queue=21 max=20 pcm=4b sample_rate=8000"), 1);
  EXPECT_EQ(lines.count("Replay audio queue trim"), 1);
  // The oldest went first: blocks 2..21 remain.
  std::vector<int16_t> out = drain(p, 40);
  EXPECT_EQ(out.front(), 2);
  EXPECT_EQ(out.back(), 21);
  EXPECT_EQ(p.QueuedBlocks(), 0u);
}

TEST(ReplayAudio, EnqueueJitterIsLoggedOutsideTheExpectedSpacing) {
  WarningLines lines;
  Owner owner;
  RecordAudioProcessor p(nullptr, &owner.stop, &owner.enable, &owner.channel);
  int64_t now = 10000;
  p.SetClock([&] { return now; });
  std::vector<uint8_t> pcm(640);  // 40 ms at 8000 Hz
  // The spacing allowed runs from half to twice the block's length, both ends included: for 40 ms,
  // 20 and 80 pass while 19 and 81 are logged. The first block has no predecessor to be compared
  // with. Each gap is measured from the block just before, even a logged one, and the two lines
  // fall 161 ms apart, so they are not limited to one a second.
  struct Step {
    int64_t advance;
    bool logged;
  } steps[] = {{0, false}, {40, false}, {20, false}, {19, true}, {80, false}, {81, true}, {70, false}};
  int expected = 0;
  for (const Step &s : steps) {
    now += s.advance;
    p.EnqueuePcm(pcm.data(), pcm.size(), 8000);
    expected += s.logged;
    EXPECT_EQ(lines.count("Replay audio enqueue jitter(label=cache-replay)"), expected) << s.advance;
  }
  EXPECT_EQ(lines.count("delta=19ms expected=40ms pcm=640b"), 1);
}

TEST(ReplayAudio, AnEmptyQueueGivesSilenceAndAnUnderrunLineAtMostOnceASecond) {
  WarningLines lines;
  Owner owner;
  RecordAudioProcessor p(nullptr, &owner.stop, &owner.enable, &owner.channel);
  int64_t now = 20000;
  p.SetClock([&] { return now; });
  auto pcm = pcmOf({7, 7, 7});
  p.EnqueuePcm(pcm.data(), pcm.size(), 8000);
  std::vector<int16_t> out = drain(p, 5);
  EXPECT_EQ(out, (std::vector<int16_t>{7, 7, 7, 0, 0}));
  // Sizes are in bytes: 5 frames requested are 10, and the 3 queued samples are 6.
  EXPECT_EQ(lines.count("Replay audio underrun(label=cache-replay) requested=10 written=6 queue=0"), 1);
  // These calls come 300 and 900 ms after the first line, so both give silence without logging.
  // The later step to exactly 1000 ms is enough for a new line.
  for (int64_t advance : {300, 600}) {
    now += advance;
    EXPECT_EQ(drain(p, 4), std::vector<int16_t>(4, 0));
  }
  EXPECT_EQ(lines.count("Replay audio underrun"), 1);
  now += 100;  // a second after the first line
  drain(p, 4);
  EXPECT_EQ(lines.count("Replay audio underrun(label=cache-replay) requested=8 written=0 queue=0"), 1);
  EXPECT_EQ(lines.count("Replay audio underrun"), 2);
}

TEST(ReplayAudio, AnAudioTypeChangeReopensTheStreamAtTheNewRate) {
  LoadedSource eightK(audioRecording(APP_SOURCE_TYPE_ALAW, alawPayloads(10, 320)));
  LoadedSource sixteenK(audioRecording(APP_SOURCE_TYPE_ALAW_16K, alawPayloads(10, 640)));
  ASSERT_NE(eightK.source, nullptr);
  ASSERT_NE(sixteenK.source, nullptr);
  Owner owner;
  RecordAudioProcessor p(eightK.source, &owner.stop, &owner.enable, &owner.channel);
  p.Fill(eightK.source);
  ASSERT_TRUE(p.StreamOpen());
  EXPECT_EQ(p.StreamSampleRate(), 8000);
  // Emptied first, so that the fill reads (the A-law coder made at 8000 Hz stays): only the type
  // change makes a coder, and a stream, at 16000 Hz.
  p.Reset();
  p.Fill(sixteenK.source);
  EXPECT_TRUE(p.StreamOpen());
  EXPECT_EQ(p.StreamSampleRate(), 16000);
}

TEST(ReplayAudio, TheRateInTheHeaderPicksTheCoderAndTheStream) {
  // ADTS frames of a tone coded at 44100 Hz, the rate in header bytes 28-29.
  app_voice_coder *encoder = app_voice_coder_create(APP_VOICE_AAC_ADTS_ENCODER, 44100);
  ASSERT_NE(encoder, nullptr);
  std::vector<std::string> payloads;
  std::vector<int16_t> tone(1024);
  std::vector<uint8_t> coded(4096);
  for (int f = 0; f < 8; ++f) {
    // The sample index runs on across frames, so the tone has no phase jump where one frame ends
    // and the next begins.
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = int16_t(8000 * std::sin(2 * M_PI * 1000.0 * double(f * 1024 + int(i)) / 44100.0));
    app_source_frame_head head = {};
    int n = app_voice_coder_process(encoder, &head, reinterpret_cast<uint8_t *>(tone.data()), 2048, coded.data(),
                                    int(coded.size()));
    // An encoder may take in its first input without giving output, so only calls that return
    // bytes become records.
    if (n > 0) payloads.emplace_back(reinterpret_cast<char *>(coded.data()), size_t(n));
  }
  app_voice_coder_destroy(encoder);
  ASSERT_FALSE(payloads.empty());
  LoadedSource clip(audioRecording(APP_SOURCE_TYPE_AAC_ADTS, payloads, 44100));
  Owner owner;
  RecordAudioProcessor p(clip.source, &owner.stop, &owner.enable, &owner.channel);
  p.Fill(clip.source);
  EXPECT_TRUE(p.StreamOpen());
  EXPECT_EQ(p.StreamSampleRate(), 44100);
}

TEST(ReplayAudio, PausingEmptiesAndClosesAndTheNextFrameReopens) {
  LoadedSource clip(audioRecording(APP_SOURCE_TYPE_ALAW, alawPayloads(20, 320)));
  Owner owner;
  RecordAudioProcessor p(clip.source, &owner.stop, &owner.enable, &owner.channel);
  std::vector<uint8_t> pcm(320);
  p.EnqueuePcm(pcm.data(), pcm.size(), 8000);
  EXPECT_EQ(p.QueuedBlocks(), 1u);
  // The return value is the state before the call: false here, true on resuming, and false again
  // when an unpaused processor is told to resume.
  EXPECT_FALSE(p.SetPaused(true));
  EXPECT_EQ(p.QueuedBlocks(), 0u);
  EXPECT_FALSE(p.StreamOpen());
  // Nothing is queued or opened while paused.
  p.EnqueuePcm(pcm.data(), pcm.size(), 8000);
  EXPECT_FALSE(p.EnsureStream(8000));
  p.Fill(clip.source);
  EXPECT_EQ(p.QueuedBlocks(), 0u);
  EXPECT_FALSE(p.StreamOpen());
  EXPECT_TRUE(p.SetPaused(false));
  p.Fill(clip.source);
  EXPECT_TRUE(p.StreamOpen());
  EXPECT_EQ(p.StreamSampleRate(), 8000);
  EXPECT_FALSE(p.SetPaused(false));
  p.Reset();
  EXPECT_FALSE(p.StreamOpen());
}

TEST(ReplayAudio, WorkerPlaysUntilStoppedAndDisablesItselfForATypeWithoutCoder) {
  // 400 records of 40 ms are 16 s of audio.
  LoadedSource playable(audioRecording(APP_SOURCE_TYPE_ALAW, alawPayloads(400, 320)));
  LoadedSource raw(audioRecording(APP_SOURCE_TYPE_PCM, alawPayloads(5, 320)));
  auto waitFor = [](const std::function<bool()> &done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  {
    Owner owner;
    RecordAudioProcessor p(playable.source, &owner.stop, &owner.enable, &owner.channel);
    p.Start();
    EXPECT_TRUE(waitFor([&] { return p.StreamOpen(); }));
    // A negative channel guard idles it: the stream closes.
    std::atomic_ref<int32_t>(owner.channel).store(-1);
    EXPECT_TRUE(waitFor([&] { return !p.StreamOpen(); }));
    p.Stop();
    // The channel guard only idles the worker. The enable flag is cleared in the other case, where
    // the record type has no coder.
    EXPECT_TRUE(owner.enable.load());
  }
  {
    Owner owner;
    bool plainEnable = true;
    // A plain bool selects the second constructor, so this block also covers the non-atomic enable
    // flag.
    RecordAudioProcessor p(raw.source, &owner.stop, &plainEnable, &owner.channel);
    p.Start();
    EXPECT_TRUE(waitFor([&] { return !std::atomic_ref<bool>(plainEnable).load(); }));
    EXPECT_FALSE(p.StreamOpen());
    std::atomic_ref<bool>(owner.stop).store(true);
    p.Stop();
  }
}

}  // namespace
