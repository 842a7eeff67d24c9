// The record replay's building blocks that need no compositor: the per-track frame batch over a
// recording file, the shared replay helpers, the catch-up speed ratio, pause and speed of a
// record replay, and RecordPlay's refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app_source.h"
#include "device/qel_device.h"
#include "device/qel_device_state.h"
#include "device/replay_audio.h"
#include "device/replay_frame_batch.h"
#include "device/replay_helpers.h"
#include "recording_fixture.h"

namespace deck_player {
namespace {

namespace fs = std::filesystem;

struct Rec {
  int type;
  int channel;
};

// A recording of 16-byte records with times in ms (40 ms apart); a channel above 0 is written
// as version 0x83 + channel.
std::string WriteRecording(const std::string& folder, const std::vector<Rec>& records) {
  const std::string path = folder + "/tracks.zr";
  FILE* file = std::fopen(path.c_str(), "wb");
  uint32_t n = 0;
  for (const Rec& r : records) {
    app_source_frame_head head{};
    head.start_code = APP_SOURCE_START_CODE;
    head.type = uint8_t(r.type);
    head.timestamp = n * 40;
    head.frame_no = n++;
    head.len = 16;
    head.version = r.channel > 0 ? uint8_t(APP_SOURCE_VERSION_CHANNEL0 + r.channel) : 0;
    head.channel = uint8_t(r.channel);
    head.time_flag = APP_SOURCE_TIME_FLAG_MS;
    head.frame_rate = 25;
    uint8_t bytes[APP_SOURCE_HEAD_SIZE];
    app_source_head_encode(&head, bytes);
    std::fwrite(bytes, 1, sizeof bytes, file);
    const uint8_t payload[16] = {0, 0, 0, 1, 0x65};
    std::fwrite(payload, 1, sizeof payload, file);
  }
  std::fclose(file);
  return path;
}

// A started recording-file source, loaded completely.
app_source* LoadedSource(const std::string& path) {
  app_source* source = CreateRecordFileSource(path);
  if (!source) return nullptr;
  app_source_start(source);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  app_source_status status{};
  while (std::chrono::steady_clock::now() < until &&
         !(app_source_info(source, &status) && status.load_state != APP_SOURCE_LOADING))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return source;
}

class ReplayBlocks : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = testing_support::DiskTempDir("replay-blocks"); }
  void TearDown() override { fs::remove_all(folder_); }
  std::string folder_;
};

TEST(ReplayFrameBatch, CountIsClampedAndFramesOutsideTheTableRaise) {
  const std::pair<int, int> counts[] = {{0, 1}, {-3, 1}, {1, 1}, {3, 3}, {8, 8}, {12, 8}};
  for (auto [given, kept] : counts) {
    ReplayFrameBatch batch;
    batch.Init(given);
    EXPECT_EQ(batch.ChannelCount(), kept) << given;
    EXPECT_FALSE(batch.Accept(0)) << "nothing read yet";
  }
  ReplayFrameBatch batch;
  batch.Init(2);
  EXPECT_NO_THROW(batch.Frame(7));
  EXPECT_THROW(batch.Frame(8), std::out_of_range);
  EXPECT_THROW(batch.Frame(-1), std::out_of_range);
  EXPECT_EQ(batch.ResultBytes(), 0);
}

TEST_F(ReplayBlocks, TheBatchReadsOneFramePerTrackAndKeyFramesEndTheWait) {
  // Track 0 starts on a key frame, track 1 on a predicted one, track 5 is not tracked for keys.
  app_source* source = LoadedSource(WriteRecording(
      folder_, {{0, 0}, {1, 1}, {1, 5}, {1, 0}, {0, 1}, {1, 0}}));
  ASSERT_NE(source, nullptr);
  ReplayFrameBatch batch;
  batch.Init(8);
  batch.ReadAllChannels(source);
  const int32_t* r = batch.Results();
  EXPECT_GT(r[0], 0);
  EXPECT_GT(r[1], 0);
  EXPECT_EQ(r[2], 0);
  EXPECT_GT(r[5], 0);
  EXPECT_EQ(batch.ResultBytes(), int32_t((r[0] & 0xFF) | (r[1] & 0xFF) << 8));
  EXPECT_TRUE(batch.Accept(0)) << "a key frame";
  EXPECT_FALSE(batch.Accept(1)) << "waits for its key frame";
  EXPECT_FALSE(batch.Accept(2)) << "no frame read";
  EXPECT_TRUE(batch.Accept(5)) << "tracks 4..7 do not wait";
  batch.ResetKeyWait();
  EXPECT_FALSE(batch.Accept(5)) << "after ResetKeyWait track 5 waits too";

  batch.ReadAllChannels(source);  // track 0 predicted, track 1 its key frame
  EXPECT_FALSE(batch.Accept(0)) << "ResetKeyWait made track 0 wait for a key frame again";
  EXPECT_TRUE(batch.Accept(1));
  EXPECT_FALSE(batch.IsExhausted(false));
  batch.ReadAllChannels(source);  // the last frame of track 0, then the end
  EXPECT_GT(batch.Results()[0], 0);
  EXPECT_EQ(batch.Results()[1], -1);
  EXPECT_FALSE(batch.IsExhausted(false)) << "one track still delivers";
  batch.ReadAllChannels(source);
  EXPECT_TRUE(batch.IsExhausted(false)) << "every track ended";
  EXPECT_FALSE(batch.IsExhausted(true)) << "never while loading";
  EXPECT_EQ(batch.ResultBytes(), -1) << "four bytes of 0xFF";
  // The single read has a cursor of its own: the first frame again, and no other track.
  batch.ReadSingle(source);
  EXPECT_GT(batch.Results()[0], 0);
  EXPECT_EQ(batch.Results()[1], 0);
  app_source_destroy(source);
}

TEST(ReplayHelpers, CommaListsLaneBytesAndErrorTexts) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,b", {"a", "b"}},
      {" a , ,\tb ,c,,", {"a", "b", "c"}},
      {"", {}},
      {" , ", {}},
      {"one", {"one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommaList(c.text), c.pieces) << c.text;

  std::atomic<uint64_t> packed{0xFFFFFFFFFFFFFFFFull};
  SetLaneByte(packed, 0, 0x12);
  SetLaneByte(packed, 7, 0x00);
  EXPECT_EQ(packed.load(), 0x00FFFFFFFFFFFF12ull);
  EXPECT_EQ(GetLaneByte(packed, 0), 0x12);
  EXPECT_EQ(GetLaneByte(packed, 3), 0xFF);
  try {
    GetLaneByte(packed, 8);
    ADD_FAILURE() << "k = 8 must raise";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Index must be between 0 and 7");
  }

  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_FALSE(ErrnoText(123456).empty());

  std::vector<int32_t> values = {7};
  SetAt(values, 3, 9);
  EXPECT_EQ(values, (std::vector<int32_t>{7, 0, 0, 9}));
  SetAt(values, 1, 5);
  EXPECT_EQ(values, (std::vector<int32_t>{7, 5, 0, 9}));
  WaitForFirstFrames(nullptr, 2, 10);  // no source: returns at once
}

TEST(ReplaySound, CatchUpSpeedRatioTable) {
  const int64_t start = 100000;
  struct Case {
    double speed;
    int64_t media, begin, now;
    double ratio;
  } cases[] = {
      {2.0, 5000, start, start + 10000, 0.5},   // data at half real time
      {2.0, 100, start, start + 10000, 0.25},   // never below 0.25
      {1.0, 9800, start, start + 10000, 1.0},   // a change below 0.05 is not made
      {1.0, 5000, start, start + 400, 1.0},     // less than 500 ms since the start
      {0, 5000, start, start + 10000, 0.5},     // speed 0 counts as 1
      {-1, 20000, start, start + 10000, 1.0},   // data ahead: the speed itself
      {1.5, 5000, 0, start, 1.5},               // no start time
      {1.5, 0, start, start + 10000, 1.5},      // no media time
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(CatchUpSpeedRatio(c.speed, c.media, c.begin, c.now), c.ratio)
        << c.speed << " " << c.media << " " << c.now - c.begin;
}

TEST_F(ReplayBlocks, PauseAndSpeedOfARecordReplay) {
  QelDevice device(1);
  QelDevice::State& s = device.state();
  const uint64_t op = device.BeginPlaybackOperation(0, 1, 0, "card.avi");
  device.UpdatePlaybackState(op, kLifecyclePlaying, 0, "", true, true, false, 0, 0);

  // No record source yet: the speed is not taken, but the operation records it.
  device.SetReplaySpeed(1, 3.0);
  EXPECT_DOUBLE_EQ(s.recordSpeed.load(), 1.0);
  EXPECT_DOUBLE_EQ(device.QueryPlaybackState(op).speed, 3.0);

  app_source* source = LoadedSource(WriteRecording(folder_, {{0, 0}, {1, 0}}));
  ASSERT_NE(source, nullptr);
  {
    std::lock_guard lock(s.recordSourceMutex);
    s.record.source = source;
  }
  s.recordType = 0;
  struct SpeedCase {
    double speed;
    double kept;
  } speeds[] = {{3.0, 3.0}, {0.0, 3.0}, {-2.0, 3.0}, {0.5, 0.5}, {16.0, 16.0}};
  for (const auto& c : speeds) {
    device.SetReplaySpeed(1, c.speed);
    EXPECT_DOUBLE_EQ(s.recordSpeed.load(), c.kept) << c.speed;
    EXPECT_DOUBLE_EQ(device.QueryPlaybackState(op).speed, c.kept) << c.speed;
  }

  struct PauseCase {
    bool paused;
    int channel;
    int64_t value;
    int lifecycle;
  } pauses[] = {
      {true, -1, 255, kLifecyclePaused},   {false, 3, 255 & ~8, kLifecyclePlaying},
      {false, -1, 0, kLifecyclePlaying},   {true, 2, 4, kLifecyclePaused},
      {true, 16, 4, kLifecyclePaused},     {false, 2, 0, kLifecyclePlaying},
  };
  for (const auto& c : pauses) {
    device.SetPause(1, c.paused, c.channel);
    EXPECT_EQ(s.recordPauseValue.load(), c.value) << c.paused << " " << c.channel;
    EXPECT_EQ(device.QueryPlaybackState(op).lifecycle, c.lifecycle) << c.paused << " " << c.channel;
  }

  // A recorder replay pauses lanes: byte k holds k while paused, 255 while playing.
  s.recordType = 3;
  device.SetPause(1, true, 2);
  EXPECT_EQ(s.recorderLanePause[2], 2);
  EXPECT_EQ(s.recorderLanePause[1], 255);
  device.SetPause(1, true, -1);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s.recorderLanePause[k], k);
  device.SetPause(1, false, 9);
  EXPECT_EQ(s.recorderLanePause[7], 7) << "no lane above 7";
  device.SetPause(1, false, -1);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s.recorderLanePause[k], 255);
  EXPECT_EQ(s.recordPauseValue.load(), 0) << "lanes leave the record pause value alone";

  {
    std::lock_guard lock(s.recordSourceMutex);
    s.record.source = nullptr;
  }
  app_source_destroy(source);
}

TEST(RecordPlay, TypesItCannotStartAreRefusedWithTheirState) {
  struct Case {
    int type;
    int result;
    const char* message;
  } cases[] = {
      {7, -1, "unsupported record type"},
      {-1, -1, "unsupported record type"},
      {3, -1, "NVR record play rejected"},
      {4, -1, "NVR record play rejected"},
  };
  for (const auto& c : cases) {
    QelDevice device(1);
    const uint64_t op = 9000 + uint64_t(c.type + 10);
    EXPECT_EQ(device.RecordPlay(c.type, 0, 0, 0, "20240102_120000.avi", nullptr, op), c.result)
        << c.type;
    const PlaybackStateSnapshot state = device.QueryPlaybackState(op);
    EXPECT_EQ(state.lifecycle, kLifecycleFailed) << c.type;
    EXPECT_EQ(state.errorMessage, c.message) << c.type;
  }
}

}  // namespace
}  // namespace deck_player
