// The replay audio step against a PulseAudio null sink of the test's own: when a block is late,
// ahead of the picture or not wanted, and a change of audio type. Recordings come from
// camera_sim --make-clip; every case runs in its own process.
#include <gtest/gtest.h>
#include <obs.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app_source.h"
#include "app_voice_coder.h"
#include "compositor_harness.h"
#include "compositor_textures.h"
#include "portaudio_use.h"
#include "device/replay_audio.h"
#include "device/replay_helpers.h"
#include "recording_fixture.h"
#include "sound_fixture.h"

namespace {

namespace fs = std::filesystem;
using deck_player::ReplayAudio;
using deck_player::ReplayAudioPump;

const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";

class ReplaySoundStep : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = deck_player::testing_support::DiskTempDir("replay-sound");
    pulse_ = std::make_unique<sound_fixture::PulseServer>(folder_ + "/pulse", false);
    ASSERT_TRUE(pulse_->Ready()) << "pulseaudio did not start";
  }
  void TearDown() override {
    pulse_.reset();
    fs::remove_all(folder_);
  }

  // The audio records of a camera_sim clip with `audioType`, after its first key frame (a store
  // keeps nothing before a key frame).
  std::vector<deck_player::testing_support::Record> AudioRecords(int audioType) {
    const std::string clip = folder_ + "/clip" + std::to_string(audioType) + ".zr";
    const std::string command = kCameraExe + " --make-clip " + clip +
                                " --video-codec h264 --size 160x96 --fps 25 --seconds 1 --audio-type " +
                                std::to_string(audioType) + " --time-flag none 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<deck_player::testing_support::Record> out;
    for (auto& r : deck_player::testing_support::ReadRecords(clip))
      if (app_source_type_kind(r.head.type) == APP_SOURCE_KIND_AUDIO) out.push_back(r);
    for (auto& r : deck_player::testing_support::ReadRecords(clip))
      if (r.head.type == APP_SOURCE_TYPE_H264_KEY) {
        key_ = r;
        break;
      }
    return out;
  }

  // A loaded recording-file source of the key frame and these records, with times in ms from
  // `startMs`, 40 apart.
  app_source* SourceOf(std::vector<deck_player::testing_support::Record> records, int64_t startMs,
                       const std::string& name) {
    const std::string path = folder_ + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    int64_t t = startMs;
    records.insert(records.begin(), key_);
    for (auto& r : records) {
      r.head.time_flag = APP_SOURCE_TIME_FLAG_MS;
      r.head.timestamp = uint32_t(t);
      t += 40;
      uint8_t head[APP_SOURCE_HEAD_SIZE];
      app_source_head_encode(&r.head, head);
      std::fwrite(head, 1, sizeof head, file);
      std::fwrite(r.payload.data(), 1, r.payload.size(), file);
    }
    std::fclose(file);
    app_source* source = deck_player::CreateRecordFileSource(path);
    app_source_start(source);
    EXPECT_TRUE(compositor_harness::PumpUntil(
        [&] {
          app_source_status s{};
          return app_source_info(source, &s) && s.load_state != APP_SOURCE_LOADING;
        },
        20000));
    return source;
  }

  // The time the source gives its first audio frame (the store may rebase times).
  static int64_t FirstAudioTime(const std::string& path) {
    app_source* source = deck_player::CreateRecordFileSource(path);
    app_source_start(source);
    app_source_frame frame{};
    int64_t got = 0;
    for (int n = 0; n < 1000 && got < 1; ++n) {
      got = app_source_voice_read(source, &frame);
      if (got < 1) compositor_harness::PumpUntil([] { return false; }, 5);
    }
    const int64_t t = got > 0 ? int64_t(frame.head.timestamp) : -1;
    app_source_frame_free(&frame);
    app_source_destroy(source);
    return t;
  }

  std::string folder_;
  std::unique_ptr<sound_fixture::PulseServer> pulse_;
  deck_player::testing_support::Record key_;
};

// One A-law block of 40 ms against the picture's position: late by more than 250 ms it is
// dropped, ahead by more than 180 ms it waits undecoded, and with 100 ms queued nothing is read.
TEST_F(ReplaySoundStep, LateAheadAndFullBlocks) {
  auto records = AudioRecords(7);
  ASSERT_FALSE(records.empty());
  records.resize(1);
  struct Case {
    const char* what;
    int64_t videoFromFrame;  // the picture's position minus the frame's time
    bool prefill;
    bool played, pending, dropped;
  } cases[] = {
      {"ends 251 ms before the picture", 40 + 251, false, false, false, true},
      {"ends 250 ms before the picture", 40 + 250, false, true, false, false},
      {"181 ms ahead of the picture", -181, false, false, true, false},
      {"180 ms ahead of the picture", -180, false, true, false, false},
      {"100 ms queued already", 0, true, false, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "one" + std::to_string(index++) + ".zr";
    app_source* source = SourceOf(records, 5000, name);
    const int64_t t = FirstAudioTime(folder_ + "/" + name);
    ASSERT_GE(t, 0);
    ReplayAudio audio("Sound test");
    std::atomic<bool> on{true};
    if (c.prefill) {
      {
        std::lock_guard lock(audio.queue.mutex);
        audio.queue.sampleRate = 8000;
      }
      std::vector<uint8_t> silence(1600, 0);  // 100 ms at 8 kHz mono
      deck_player::EnqueueAudioBlock(&audio.queue, silence.data(), silence.size(), 8);
    }
    const int32_t before = audio.Buffered();
    ReplayAudioPump(source, audio, on, "Sound test", 100, t + c.videoFromFrame, 180, 1.0, 1);
    EXPECT_TRUE(on.load());
    EXPECT_EQ(audio.StreamOpen(), c.played);
    // A played block opened the output (which may have drained it already); nothing else queues.
    if (!c.played) {
      EXPECT_EQ(audio.Buffered(), before);
    }
    EXPECT_EQ(audio.pending, c.pending);
    EXPECT_EQ(audio.coder != nullptr, c.played || c.dropped) << "decoded";
    EXPECT_EQ(audio.lastType, c.played || c.dropped ? 7 : 0);
    audio.ResetAll();
    app_source_destroy(source);
  }
  EXPECT_TRUE(compositor_harness::LogContains("Sound test audio drop late block"));
  EXPECT_EQ(PortAudioUseCount(), 0);
}

// A-law, then AAC: the stream of the first type is closed and a new decoder and stream follow.
TEST_F(ReplaySoundStep, AChangeOfAudioTypeReopensTheOutput) {
  auto alaw = AudioRecords(7);
  auto aac = AudioRecords(10);
  ASSERT_GE(alaw.size(), 2u);
  ASSERT_GE(aac.size(), 2u);
  std::vector<deck_player::testing_support::Record> records = {alaw[0], alaw[1], aac[0], aac[1]};
  app_source* source = SourceOf(records, 1000, "mixed.zr");
  ReplayAudio audio("Sound test");
  std::atomic<bool> on{true};
  ReplayAudioPump(source, audio, on, "Sound test", 10000, -1, 180, 1.0, 1);
  ASSERT_TRUE(on.load());
  ASSERT_NE(audio.coder, nullptr);
  EXPECT_EQ(app_voice_coder_type(audio.coder), APP_VOICE_AAC_ADTS_DECODER);
  EXPECT_EQ(audio.lastType, 10);
  EXPECT_TRUE(audio.StreamOpen());
  EXPECT_EQ(PortAudioUseCount(), 1) << "the first stream gave its use back";
  {
    std::lock_guard lock(audio.queue.mutex);
    EXPECT_EQ(audio.queue.sampleRate, app_voice_coder_sample_rate(audio.coder));
  }
  EXPECT_TRUE(compositor_harness::LogContains("frame_type=7"));
  EXPECT_TRUE(compositor_harness::LogContains("frame_type=10"));
  audio.ResetAll();
  EXPECT_EQ(PortAudioUseCount(), 0);
  app_source_destroy(source);
}

}  // namespace
