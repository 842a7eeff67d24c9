// The record replay's building blocks that need no compositor: the per-track frame batch over a
// recording file, the shared replay helpers, the catch-up speed ratio, pause and speed of a
// record replay, and RecordPlay's refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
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
#include "device/replay_hooks.h"
#include "recording_fixture.h"

namespace deck_player {
namespace {

namespace fs = std::filesystem;

// One entry of the list a test hands to WriteRecording, which derives the frame number and time
// from the entry's place in that list.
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
    // The time must be taken before the next line advances n: entry 0 gets time 0 and number 0,
    // entry 2 gets 80 ms and number 2.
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
    // The array's size has to match head.len, because a reader finds the next head by skipping
    // that many bytes. Bytes not listed are zero. Key and predicted records carry the same
    // payload, so the tests tell them apart by head.type alone.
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
  // Polls every 5 ms until the status is available and no longer says loading, so a load that ends
  // in failure also leaves the loop. After 20 s the source is returned in whatever state it has,
  // and a stuck load shows up as failed expectations instead of a hanging test.
  while (std::chrono::steady_clock::now() < until &&
         !(app_source_info(source, &status) && status.load_state != APP_SOURCE_LOADING))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return source;
}

// Gives each test a fresh folder for its recording file and removes it with its contents
// afterwards.
class ReplayBlocks : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = testing_support::DiskTempDir("replay-blocks"); }
  void TearDown() override { fs::remove_all(folder_); }
  std::string folder_;
};

// Init keeps the channel count within 1 to 8, so -3 becomes 1 and 12 becomes 8. The frame table
// does not shrink with the count: after Init(2), Frame(7) is still valid, and only indexes outside
// 0 to 7 raise.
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

// Types: 0 is a key frame, 1 a predicted one. By track the file holds key, predicted, predicted
// for track 0, predicted, key for track 1, and one predicted frame for track 5. Successive
// ReadAllChannels calls therefore deliver (key, predicted), (predicted, key), (predicted, end) on
// tracks 0 and 1, and then only ends.
TEST_F(ReplayBlocks, TheBatchReadsOneFramePerTrackAndKeyFramesEndTheWait) {
  // Track 0 starts on a key frame, track 1 on a predicted one, track 5 is not tracked for keys.
  app_source* source = LoadedSource(WriteRecording(folder_, {{0, 0}, {1, 1}, {1, 5}, {1, 0}, {0, 1}, {1, 0}}));
  ASSERT_NE(source, nullptr);
  ReplayFrameBatch batch;
  batch.Init(8);
  batch.ReadAllChannels(source);
  const int32_t* r = batch.Results();
  EXPECT_GT(r[0], 0);
  EXPECT_GT(r[1], 0);
  EXPECT_EQ(r[2], 0);
  EXPECT_GT(r[5], 0);
  // ResultBytes packs the low byte of the first four results, track 0 lowest. Tracks 2 and 3 add
  // zero here, and track 5 has a positive result but no byte of its own.
  EXPECT_EQ(batch.ResultBytes(), int32_t((r[0] & 0xFF) | (r[1] & 0xFF) << 8));
  EXPECT_TRUE(batch.Accept(0)) << "a key frame";
  EXPECT_FALSE(batch.Accept(1)) << "waits for its key frame";
  EXPECT_FALSE(batch.Accept(2)) << "no frame read";
  EXPECT_TRUE(batch.Accept(5)) << "tracks 4..7 do not wait";
  // Init left tracks 4 to 7 free of the key frame wait; this call makes all the tracks checked
  // here wait, including track 0, which had already passed its key frame.
  batch.ResetKeyWait();
  EXPECT_FALSE(batch.Accept(5)) << "after ResetKeyWait track 5 waits too";

  batch.ReadAllChannels(source);  // track 0 predicted, track 1 its key frame
  EXPECT_FALSE(batch.Accept(0)) << "ResetKeyWait made track 0 wait for a key frame again";
  EXPECT_TRUE(batch.Accept(1));
  EXPECT_FALSE(batch.IsExhausted(false));
  batch.ReadAllChannels(source);  // the last frame of track 0, then the end
  EXPECT_GT(batch.Results()[0], 0);
  // A result of -1 marks a track that has ended, as opposed to 0 for a track without a frame in
  // this read.
  EXPECT_EQ(batch.Results()[1], -1);
  EXPECT_FALSE(batch.IsExhausted(false)) << "one track still delivers";
  batch.ReadAllChannels(source);
  EXPECT_TRUE(batch.IsExhausted(false)) << "every track ended";
  EXPECT_FALSE(batch.IsExhausted(true)) << "never while loading";
  // The low byte of -1 is 0xFF, so four ended tracks pack to 0xFFFFFFFF, which is -1 as a signed
  // 32-bit value.
  EXPECT_EQ(batch.ResultBytes(), -1) << "four bytes of 0xFF";
  // The single read has a cursor of its own: the first frame again, and no other track.
  batch.ReadSingle(source);
  EXPECT_GT(batch.Results()[0], 0);
  // Track 1 stood at -1 after the last full read, so a zero here shows that the single read also
  // resets the results of the other tracks.
  EXPECT_EQ(batch.Results()[1], 0);
  app_source_destroy(source);
}

TEST(ReplayHelpers, CommaListsLaneBytesAndErrorTexts) {
  // Spaces and tabs around a piece are trimmed and empty pieces are left out, so a list of nothing
  // but separators gives an empty vector.
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,b", {"a", "b"}}, {" a , ,\tb ,c,,", {"a", "b", "c"}}, {"", {}}, {" , ", {}}, {"one", {"one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommaList(c.text), c.pieces) << c.text;

  // Lane k is byte k counted from the lowest. Starting from all ones, setting lane 0 to 0x12 and
  // lane 7 to 0 changes just the two outer bytes, and lane 3 still reads 0xFF.
  std::atomic<uint64_t> packed{0xFFFFFFFFFFFFFFFFull};
  SetLaneByte(packed, 0, 0x12);
  SetLaneByte(packed, 7, 0x00);
  EXPECT_EQ(packed.load(), 0x00FFFFFFFFFFFF12ull);
  EXPECT_EQ(GetLaneByte(packed, 0), 0x12);
  EXPECT_EQ(GetLaneByte(packed, 3), 0xFF);
  // A try block instead of EXPECT_THROW, because the text of the exception is checked as well as
  // its type.
  try {
    GetLaneByte(packed, 8);
    ADD_FAILURE() << "k = 8 must raise";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Index must be between 0 and 7");
  }

  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_FALSE(ErrnoText(123456).empty());

  std::vector<int32_t> values = {7};
  // Writing past the end grows the vector and fills the gap with zeros; writing inside it, as in
  // the next call, replaces one value and keeps the size.
  SetAt(values, 3, 9);
  EXPECT_EQ(values, (std::vector<int32_t>{7, 0, 0, 9}));
  SetAt(values, 1, 5);
  EXPECT_EQ(values, (std::vector<int32_t>{7, 5, 0, 9}));
  WorkerSignal signal;
  WaitForFirstFrames(nullptr, 2, 10, signal, [] { return false; });  // no source: returns at once
}

// The rows fit media time divided by elapsed time, limited to the range from 0.25 to the requested
// speed: 5000 / 10000 gives 0.5, 100 / 10000 is raised to 0.25, and 20000 / 10000 is cut to 1.0.
// For 9800 / 10000 the result would differ from the speed by only 0.02, so the speed stays.
TEST(ReplaySound, CatchUpSpeedRatioTable) {
  const int64_t start = 100000;
  struct Case {
    double speed;
    int64_t media, begin, now;
    double ratio;
  } cases[] = {
      {2.0, 5000, start, start + 10000, 0.5},  // data at half real time
      {2.0, 100, start, start + 10000, 0.25},  // never below 0.25
      {1.0, 9800, start, start + 10000, 1.0},  // a change below 0.05 is not made
      {1.0, 5000, start, start + 400, 1.0},    // less than 500 ms since the start
      {0, 5000, start, start + 10000, 0.5},    // speed 0 counts as 1
      {-1, 20000, start, start + 10000, 1.0},  // data ahead: the speed itself
      {1.5, 5000, 0, start, 1.5},              // no start time
      {1.5, 0, start, start + 10000, 1.5},     // no media time
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(CatchUpSpeedRatio(c.speed, c.media, c.begin, c.now), c.ratio)
        << c.speed << " " << c.media << " " << c.now - c.begin;
}

// With a frame rate the step is 1000 / rate / speed, and the loop's interval plays no part: 15 fps
// at triple speed gives 22 ms although the interval is 13. Without one it is interval / speed, as
// in 60 / 2.
TEST(ReplayPacing, PassesFollowTheFrameRateOrTheIntervalAndTheSpeed) {
  struct Case {
    int32_t interval, frameRate;
    double speed;
    int64_t step;
  } cases[] = {
      {60, 0, 2.0, 30},                       // no frame rate in the pictures: the loop's interval
      {60, 25, 0.5, 80},                      // 25 fps at half speed
      {60, 25, 1.0, 40},  {13, 15, 3.0, 22},  // truncated
      {900, 0, 1.0, 900},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FrameRatePacingMs(c.interval, c.frameRate, c.speed), c.step)
        << c.interval << " " << c.frameRate << " " << c.speed;
  // The read interval is 900 / fps: 15 fps gives 60 ms and 120 fps gives 7.5, truncated to 7. A
  // rate of 0 counts like 1, and 500 fps still gives 7 instead of dropping to 1.
  const std::pair<int, int> intervals[] = {{0, 900}, {1, 900}, {15, 60}, {25, 36}, {500, 7}, {120, 7}};
  for (auto [fps, interval] : intervals) EXPECT_EQ(ReadLoopIntervalMs(fps), interval) << fps;
}

// The tempo changer plays a 1 kHz tone twice as fast without raising its pitch.
TEST(ReplaySound, TheTempoChangerKeepsThePitch) {
  const int rate = 8000;
  // Two seconds of sound, 16000 samples. That is exactly 50 blocks of 320, so the loop below never
  // reads past the end of the vector.
  std::vector<int16_t> tone(rate * 2);
  for (size_t n = 0; n < tone.size(); ++n) tone[n] = int16_t(12000 * std::sin(2 * M_PI * 1000.0 * double(n) / rate));
  TempoChanger changer;
  changer.Configure(rate, 1, 2.0);
  EXPECT_TRUE(changer.configured());
  std::vector<int16_t> out;
  for (size_t at = 0; at < tone.size(); at += 320) {
    changer.Put(tone.data() + at, 320);
    // Ready is asked again after each Receive, until nothing is left for this block. The check on
    // got ends the loop should samples be announced but not delivered.
    for (int n = changer.Ready(); n > 0; n = changer.Ready()) {
      const int got = changer.Receive(n);
      if (got <= 0) break;
      out.insert(out.end(), changer.Output(), changer.Output() + got);
    }
  }
  // About half the samples (SoundTouch keeps some back).
  EXPECT_GT(out.size(), tone.size() * 2 / 5);
  // At tempo 2.0 the 16000 samples should become about 8000; the two bounds allow 6400 to 9600.
  EXPECT_LT(out.size(), tone.size() * 3 / 5);
  // Only the middle half is measured, which keeps the start and end of the stretched sound out of
  // the comparison.
  const std::vector<int16_t> middle(out.begin() + long(out.size() / 4), out.end() - long(out.size() / 4));
  // Goertzel's algorithm: a two-term recurrence gives the signal's power at the single frequency f
  // without a full Fourier transform. Only ratios between these values are used, so they need no
  // scaling.
  auto power = [&](double f) {
    const double w = 2 * M_PI * f / rate, k = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t x : middle) {
      const double v = x + k * s1 - s2;
      s2 = s1;
      s1 = v;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
  };
  EXPECT_GT(power(1000), 20 * power(2000)) << "a resampled tone would sit at 2 kHz";
  // The check at 500 Hz covers the opposite error, a tone lowered by an octave.
  EXPECT_GT(power(1000), 20 * power(500));
  changer.Clear();
  EXPECT_FALSE(changer.configured());
  EXPECT_EQ(changer.sampleRate(), 0);
  EXPECT_DOUBLE_EQ(changer.tempo(), 1.0);
}

TEST_F(ReplayBlocks, PauseAndSpeedOfARecordReplay) {
  QelDevice device(1);
  QelDevice::State& s = device.state();
  const uint64_t op = device.BeginPlaybackOperation(0, 1, 0, "card.avi");
  device.UpdatePlaybackState(op, kLifecyclePlaying, 0, "", true, true, false, 0, 0);

  // No record source yet: the speed is not taken, but the operation records it.
  device.SetReplaySpeed(1, 3.0);
  EXPECT_DOUBLE_EQ(s.record.state().speed.load(), 1.0);
  EXPECT_DOUBLE_EQ(device.QueryPlaybackState(op).speed, 3.0);

  app_source* source = LoadedSource(WriteRecording(folder_, {{0, 0}, {1, 0}}));
  ASSERT_NE(source, nullptr);
  {
    std::lock_guard lock(s.record.state().sourceMutex);
    s.record.state().replay.source = source;
  }
  s.record.state().type = 0;
  struct SpeedCase {
    double speed;
    double kept;
  } speeds[] = {{3.0, 3.0}, {0.0, 3.0}, {-2.0, 3.0}, {0.5, 0.5}, {16.0, 16.0}};
  // The rows build on each other: 0.0 and -2.0 are ignored, which leaves the 3.0 of the first row
  // in both the record state and the operation.
  for (const auto& c : speeds) {
    device.SetReplaySpeed(1, c.speed);
    EXPECT_DOUBLE_EQ(s.record.state().speed.load(), c.kept) << c.speed;
    EXPECT_DOUBLE_EQ(device.QueryPlaybackState(op).speed, c.kept) << c.speed;
  }

  struct PauseCase {
    bool paused;
    int channel;
    int64_t value;
    int lifecycle;
  } pauses[] = {
      {true, -1, 255, kLifecyclePaused}, {false, 3, 255 & ~8, kLifecyclePlaying}, {false, -1, 0, kLifecyclePlaying},
      {true, 2, 4, kLifecyclePaused},    {true, 16, 4, kLifecyclePaused},         {false, 2, 0, kLifecyclePlaying},
  };
  // The pause value is a mask with one bit per channel, carried from row to row. Channel -1 sets
  // or clears all eight bits, releasing channel 3 takes 8 away from 255, and channel 2 sets 4.
  // Channel 16 has no bit, so the mask stays at 4. Releasing a single channel already reports
  // playing, even with other bits still set.
  for (const auto& c : pauses) {
    device.SetPause(1, c.paused, c.channel);
    EXPECT_EQ(s.record.state().pauseValue.load(), c.value) << c.paused << " " << c.channel;
    EXPECT_EQ(device.QueryPlaybackState(op).lifecycle, c.lifecycle) << c.paused << " " << c.channel;
  }

  // A recorder replay pauses lanes: byte k holds k while paused, 255 while playing.
  s.record.state().type = 3;
  device.SetPause(1, true, 2);
  EXPECT_EQ(s.record.state().recorder.lanePause[2], 2);
  EXPECT_EQ(s.record.state().recorder.lanePause[1], 255);
  device.SetPause(1, true, -1);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s.record.state().recorder.lanePause[k], k);
  device.SetPause(1, false, 9);
  EXPECT_EQ(s.record.state().recorder.lanePause[7], 7) << "no lane above 7";
  device.SetPause(1, false, -1);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s.record.state().recorder.lanePause[k], 255);
  EXPECT_EQ(s.record.state().pauseValue.load(), 0) << "lanes leave the record pause value alone";

  {
    std::lock_guard lock(s.record.state().sourceMutex);
    s.record.state().replay.source = nullptr;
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
      // A recorder replay needs a client the P2P units know; local child replays (type 4) start
      // without one and have their own tests.
      {3, -1, "NVR record play rejected"},
  };
  for (const auto& c : cases) {
    QelDevice device(1);
    // The id is chosen by the caller, so the failed state can be looked up although the start was
    // refused. Adding 10 before the cast keeps the sum positive for type -1, which gets 9009.
    const uint64_t op = 9000 + uint64_t(c.type + 10);
    EXPECT_EQ(device.RecordPlay(c.type, 0, 0, 0, "20240102_120000.avi", nullptr, op), c.result) << c.type;
    const PlaybackStateSnapshot state = device.QueryPlaybackState(op);
    EXPECT_EQ(state.lifecycle, kLifecycleFailed) << c.type;
    EXPECT_EQ(state.errorMessage, c.message) << c.type;
  }
}

TEST(ReplayHooks, PositionsPresentsOperationsAndStitch) {
  QelDevice device(1);
  QelDevice::State& s = device.state();
  // Live mode has no replay position, even for a slot that has one.
  device.Slot(0, 0).position = 3;
  EXPECT_EQ(replay_hooks::ChannelPosition(device, 0, 0), -1);
  EXPECT_EQ(replay_hooks::ChannelPosition(device, 1, 0), -1) << "no source";
  EXPECT_EQ(replay_hooks::ChannelPosition(device, 2, 16), -1);
  // A recorder replay places its children by their lanes.
  s.record.state().type = 3;
  // Channel 2 is placed on lane 5, so the expected position differs from the channel number and a
  // mix-up of the two would show.
  s.record.state().recorder.laneOfChannel[2] = 5;
  EXPECT_EQ(replay_hooks::ChannelPosition(device, 1, 2), 5);
  EXPECT_EQ(replay_hooks::ChannelPosition(device, 1, -1), -1);
  EXPECT_EQ(replay_hooks::ChannelPosition(device, 1, 20), -1);
  EXPECT_EQ(replay_hooks::ChannelPosition(device, 2, 2), -1) << "lanes are the record mode's";

  // A suspended replay mode presents only what a snapshot waits for.
  EXPECT_TRUE(replay_hooks::MayPresent(device, 2, 1));
  device.SetModeActive(2, false);
  EXPECT_FALSE(replay_hooks::MayPresent(device, 2, 1));
  // The request names mode 2 and channel 1, so it opens presenting for that pair alone; channel 0
  // of the same suspended mode stays refused.
  s.snapshots.Request(2, 1, std::string(), 0.0);
  EXPECT_TRUE(replay_hooks::MayPresent(device, 2, 1));
  EXPECT_FALSE(replay_hooks::MayPresent(device, 2, 0));
  EXPECT_FALSE(replay_hooks::MayPresent(device, 0, 0)) << "live presents only for a snapshot";
  EXPECT_TRUE(replay_hooks::MayPresent(device, 1, 0));

  // Generations and the current operation by mode.
  s.record.state().starts = 4;
  s.cloud.state().starts = 9;
  EXPECT_EQ(replay_hooks::Generation(device, 1), 4u);
  EXPECT_EQ(replay_hooks::Generation(device, 2), 9u);
  EXPECT_EQ(replay_hooks::Generation(device, 0), 0u);
  const uint64_t op = device.BeginPlaybackOperation(0, 1, 0, "card.avi");
  EXPECT_EQ(replay_hooks::OperationId(device, 1), op);
  EXPECT_EQ(replay_hooks::OperationId(device, 2), 0u) << "the current operation is a record one";

  // Stitched pictures: a two-sensor camera, never a recorder, never a file split per sensor.
  struct Stitch {
    const char* nvr;
    const char* support;
    bool split;
    bool stitch;
  } stitches[] = {{"0", "1", false, true}, {"1", "1", false, false}, {"0", "1", true, false}, {"0", "0", false, false}};
  for (const auto& c : stitches) {
    device.UpdateDeviceInfo({{"id", "cam"}, {"isNvr", c.nvr}, {"support_dual_sensor_stitch", c.support}});
    s.splitStream = c.split;
    EXPECT_EQ(replay_hooks::SupportsDualSensorStitch(device), c.stitch) << c.nvr << c.support << c.split;
  }
  s.splitStream = false;
}

TEST(ReplayHooks, RenderFactsReachTheOperationAndReplaceKeptPictures) {
  QelDevice device(1);
  QelDevice::State& s = device.state();
  const uint64_t op = device.BeginPlaybackOperation(0, 1, 0, "card.avi");
  // The position is not an argument of ReportRenderFact, so the 6 found in the operation's state
  // below must come from this slot.
  device.Slot(1, 3).position = 6;
  struct Case {
    const char* what;
    bool displayed, applies, notifyOnly;
    bool preserveAfter;
    int lifecycle;
  } cases[] = {
      {"not applying", true, false, false, true, kLifecycleStarting},
      {"not displayed", false, true, false, true, kLifecycleStarting},
      {"a notice of a present", true, true, true, true, kLifecycleStarting},
      {"a shown frame", true, true, false, false, kLifecyclePlaying},
  };
  // All rows report to the same operation, so the one that moves it to playing has to come last.
  // Only a frame that is displayed, applies and is not just a notice does that and ends the
  // keeping of old pictures.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again for each row, so that a cleared flag can only be the work of the call that
    // follows.
    s.preserveRenders[1] = true;
    replay_hooks::ReportRenderFact(device, 1, 3, op, 7, 1234, 2, c.displayed, c.applies, false, c.notifyOnly);
    EXPECT_EQ(s.preserveRenders[1].load(), c.preserveAfter);
    const PlaybackStateSnapshot state = device.QueryPlaybackState(op);
    EXPECT_EQ(state.lifecycle, c.lifecycle);
    if (c.lifecycle == kLifecyclePlaying) {
      EXPECT_EQ(state.channel, 3);
      EXPECT_EQ(state.position, 6);
      EXPECT_EQ(state.renderFramePts, 1234);
    }
  }
}

}  // namespace
}  // namespace deck_player
