// Cloud replay through the playback device against fake_cloud on loopback: downloads into the
// cloud cache, replays from it, the start's choices and failures, and the stop.
#include "cloud_replay_fixture.h"

namespace cloud_test {
namespace {

constexpr char kMp4[] = "20240105_101500.mp4";
constexpr char kZr[] = "20240105_120000.zr";

TEST_F(CloudTest, Mp4DownloadFillsTheStandardCacheAndARestartPlaysItWithoutARequest) {
  MakeMp4(kMp4);
  ASSERT_EQ(Start(1, kMp4, {cloud_.http(kMp4)}), 0);
  EXPECT_EQ(State().lifecycle, deck_player::kLifecycleStarting);
  const std::string file = kMp4;
  ASSERT_TRUE(events_.WaitFor("CloudFileLoadDone_" + file, 1, kWait));
  const auto done = events_.Named("CloudFileLoadDone_" + file).front();
  EXPECT_EQ(done.extra, 4);  // the duration in seconds
  EXPECT_EQ(done.b, 100);

  const std::string cache = CachePath(file);
  ASSERT_TRUE(Exists(cache));
  EXPECT_FALSE(Exists(cache + ".part"));
  EXPECT_EQ(Attribute(cache, "duration"), "4");
  EXPECT_EQ(Attribute(cache, "cloud_cache_format"), "standard_multi_track_v2");
  EXPECT_EQ(deck_player::ProbeMediaVideoStreamCount(cache), 1);

  // The first picture reached the cloud slot of channel 0.
  ASSERT_TRUE(events_.WaitFor("CloudRecordPlayOK", 1, kWait, 0));
  EXPECT_GT(events_.Named("CloudRecordPlayOK", 0)[0].a, 0);  // its texture
  // The read loop plays it through to its end, once.
  ASSERT_TRUE(events_.WaitFor("CloudFilePlayEnd_" + file, 1, kWait));
  const auto progress = events_.Named("CloudFilePlayProgress_" + file);
  ASSERT_FALSE(progress.empty());
  EXPECT_GE(progress.back().a, 3000);

  device_->QuitCloudPlay(false, operations_);
  EXPECT_EQ(State().lifecycle, deck_player::kLifecycleIdle);
  const int requests = Requests(kMp4);
  events_.Clear();

  ASSERT_EQ(Start(1, kMp4, {cloud_.http(kMp4)}), 0);
  ASSERT_TRUE(events_.WaitFor("CloudFileLoadDone_" + file, 1, kWait));
  ASSERT_TRUE(events_.WaitFor("CloudFilePlayEnd_" + file, 1, kWait));
  EXPECT_EQ(Requests(kMp4), requests) << "the replay came from the cache";
  EXPECT_TRUE(compositor_harness::LogContains("sourceKind=local_cache"));
}

TEST_F(CloudTest, RecordingDownloadIsCommittedWithItsDurationAndReplaysFromTheCache) {
  ASSERT_TRUE(MakeRecording(files_ + "/" + kZr, 3));
  ASSERT_EQ(Start(0, kZr, {cloud_.http(kZr)}), 0);
  const std::string file = kZr;
  ASSERT_TRUE(events_.WaitFor("CloudFileLoadDone_" + file, 1, kWait));
  const std::string cache = CachePath(file);
  ASSERT_TRUE(Exists(cache));
  EXPECT_FALSE(Exists(cache + ".part"));
  EXPECT_FALSE(Attribute(cache, "duration").empty());
  ASSERT_TRUE(events_.WaitFor("CloudFilePlayEnd_" + file, 1, kWait));

  device_->QuitCloudPlay(false, operations_);
  const int requests = Requests(kZr);
  events_.Clear();
  ASSERT_EQ(Start(0, kZr, {cloud_.http(kZr)}), 0);
  ASSERT_TRUE(events_.WaitFor("CloudFilePlayEnd_" + file, 1, kWait));
  EXPECT_EQ(Requests(kZr), requests);
}

// Start failures: the code, and the operation failed with the reason.
TEST_F(CloudTest, StartFailuresReportTheirCodeAndReason) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> urls;
    std::string local;
    int code;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"missing explicit file, no URLs",
       kMp4,
       {},
       files_ + "/absent.mp4",
       -2102,
       "explicit local cloud file is missing"},
      {"a name that is not one file name",
       "../20240105_101500.mp4",
       {cloud_.http(kMp4)},
       "",
       -2101,
       "cloud replay cache directory unavailable"},
      {"no cache and no URLs", "20240105_130000.mp4", {}, "", -2103, "remote cloud source could not be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Start(1, c.file, c.urls, 0, c.local), c.code);
    const auto state = State();
    EXPECT_EQ(state.lifecycle, deck_player::kLifecycleFailed);
    EXPECT_EQ(state.errorCode, c.code);
    EXPECT_EQ(state.errorMessage, c.reason);
  }
}

TEST_F(CloudTest, MissingExplicitFileWithUrlsGoesToTheCache) {
  MakeMp4(kMp4);
  ASSERT_EQ(Start(1, kMp4, {cloud_.http(kMp4)}, 0, files_ + "/absent.mp4"), 0);
  ASSERT_TRUE(events_.WaitFor(std::string("CloudFileLoadDone_") + kMp4, 1, kWait));
  EXPECT_TRUE(Exists(CachePath(kMp4)));
}

TEST_F(CloudTest, ShortCacheIsDeletedAndTheStartGoesRemote) {
  MakeMp4(kMp4);
  ASSERT_TRUE(device_->checkUsrCacheDir(kMp4, true, -1));
  {
    std::ofstream small(CachePath(kMp4), std::ios::binary);
    small << std::string(10239, 'x');
  }
  ASSERT_EQ(Start(1, kMp4, {cloud_.http(kMp4)}), 0);
  EXPECT_TRUE(compositor_harness::LogContains("Clean record file:"));
  EXPECT_TRUE(compositor_harness::LogContains("sourceKind=remote"));
  ASSERT_TRUE(events_.WaitFor(std::string("CloudFileLoadDone_") + kMp4, 1, kWait));
  EXPECT_GT(SizeOf(CachePath(kMp4)), 10239);
  EXPECT_EQ(Requests(kMp4), 1);
}

TEST_F(CloudTest, SingleTrackCacheIsUpgradedWhenSeveralStreamsAreExpected) {
  info_["cloud_interleaved_video_stream_count"] = "3";
  device_->UpdateDeviceInfo(info_);
  const std::string source = MakeMp4(kMp4);
  ASSERT_TRUE(device_->checkUsrCacheDir(kMp4, true, -1));
  fs::copy_file(source, CachePath(kMp4));
  ASSERT_EQ(Start(1, kMp4, {cloud_.http(kMp4)}), 0);
  EXPECT_TRUE(
      compositor_harness::LogContains("Upgrade legacy single-track cloud cache before replay: " + CachePath(kMp4)));
  EXPECT_TRUE(compositor_harness::LogContains("sourceKind=remote"));
  ASSERT_TRUE(events_.WaitFor(std::string("CloudFileLoadDone_") + kMp4, 1, kWait));
  EXPECT_EQ(Requests(kMp4), 1);
}

TEST_F(CloudTest, NineUrlsGiveEightChannelsOverTheFirstEight) {
  clips::Spec spec = Mp4Spec(2);
  spec.width = 320;
  spec.height = 180;
  std::vector<std::string> urls;
  for (int n = 0; n < 9; ++n) {
    const std::string name = "track" + std::to_string(n) + ".mp4";
    MakeMp4(name, spec);
    urls.push_back(cloud_.http(name));
  }
  ASSERT_EQ(Start(1, kMp4, urls), 0);
  EXPECT_EQ(device_->state().cloudChannelCount.load(), 8);
  ASSERT_TRUE(events_.WaitFor(std::string("CloudFileLoadDone_") + kMp4, 1, kWait));
  for (int n = 0; n < 8; ++n) EXPECT_GE(Requests("track" + std::to_string(n) + ".mp4"), 1) << n;
  EXPECT_EQ(Requests("track8.mp4"), 0);
}

TEST_F(CloudTest, SameFileWhileDownloadingAnswersOneAndOnlyMovesTheSeekTarget) {
  MakeMp4(kMp4);
  // The download stops after its first 200 kB and waits there.
  ASSERT_TRUE(
      cloud_.script(std::string("/files/") + kMp4,
                    {{{"file", files_ + "/" + kMp4}, {"stallAfterBytes", 200000}, {"contentType", "video/mp4"}}}));
  ASSERT_EQ(Start(1, kMp4, {cloud_.http(kMp4)}), 0);
  ASSERT_EQ(Start(1, kMp4, {cloud_.http(kMp4)}, 2), 1);
  const auto busy = events_.Named("cloud_dowloading");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].a, kClient);
  EXPECT_EQ(busy[0].b, -1);
  EXPECT_EQ(busy[0].channel, -1);
  EXPECT_EQ(Requests(kMp4), 1);
}

TEST_F(CloudTest, StopDuringAnMp4DownloadDeletesItsStagingAndANonStandardFinalFile) {
  MakeMp4(kMp4);
  ASSERT_TRUE(
      cloud_.script(std::string("/files/") + kMp4,
                    {{{"file", files_ + "/" + kMp4}, {"stallAfterBytes", 200000}, {"contentType", "video/mp4"}}}));
  ASSERT_TRUE(device_->checkUsrCacheDir(kMp4, true, -1));
  ASSERT_EQ(Start(1, kMp4, {cloud_.http(kMp4)}), 0);
  const std::string cache = CachePath(kMp4);
  ASSERT_TRUE(compositor_harness::PumpUntil([&] { return SizeOf(cache + ".part") > 0; }, kWait));
  // A file under the final name without the standard attributes (left by an older version).
  { std::ofstream(cache) << "stale"; }
  device_->QuitCloudPlay(false, operations_);
  EXPECT_FALSE(Exists(cache + ".part"));
  EXPECT_FALSE(Exists(cache));
  EXPECT_TRUE(compositor_harness::LogContains("Clean canceled cloud replay cache: "));
}

}  // namespace
}  // namespace cloud_test

namespace cloud_test {
namespace {

TEST_F(CloudTest, CutDownloadWaitsAtItsBoundaryAndTheRecoveryTakesOver) {
  const std::string file = "20240105_123000.zr";
  const std::string path = files_ + "/" + file;
  ASSERT_TRUE(MakeRecording(path, 8));
  const int64_t size = SizeOf(path);
  ASSERT_TRUE(cloud_.script("/files/" + file,
                            {{{"file", path}, {"cutAfter", size / 2}, {"contentType", "application/octet-stream"}}}));
  ASSERT_EQ(Start(0, file, {cloud_.http(file)}), 0);
  ASSERT_TRUE(events_.WaitFor("CloudFileLoadBreak_" + file, 1, kWait));
  ASSERT_TRUE(events_.WaitFor("CloudRecoveryWaiting_" + file, 1, kWait));
  EXPECT_EQ(events_.Count("CloudFilePlayEnd_" + file), 0u);
  EXPECT_FALSE(Exists(CachePath(file)));
  const auto waiting = events_.Named("CloudRecoveryWaiting_" + file);
  EXPECT_GT(waiting[0].a, 1000);  // the last frame time played

  // The cut is gone: the next start of the file is a recovery request.
  ASSERT_EQ(Start(0, file, {cloud_.http(file)}), 0);
  EXPECT_TRUE(compositor_harness::LogContains("Cloud recovery request file=" + file + " loading_status=2"));
  EXPECT_TRUE(compositor_harness::LogContains("Cloud recovery source started, file=" + file));
  ASSERT_TRUE(compositor_harness::WaitForLog("Cloud recovery source took over, target_sec=", kWait));
  ASSERT_TRUE(events_.WaitFor("CloudFilePlayEnd_" + file, 1, kWait));
  // The recovery's events carry extra 1, its Done the duration; the cache is complete.
  ASSERT_TRUE(events_.WaitFor("CloudFileLoadDone_" + file, 1, kWait));
  EXPECT_EQ(events_.Named("CloudFileLoadDone_" + file).back().extra, 8);
  for (const auto& e : events_.Named("CloudFileLoadProgress_" + file)) EXPECT_EQ(e.extra, 1);
  EXPECT_TRUE(Exists(CachePath(file)));
  EXPECT_EQ(Attribute(CachePath(file), "duration"), "8");
  EXPECT_FALSE(Exists(CachePath(file) + ".part"));
  // Played past the cut: progress beyond the boundary second.
  const auto progress = events_.Named("CloudFilePlayProgress_" + file);
  ASSERT_FALSE(progress.empty());
  EXPECT_GT(progress.back().a, 6000);
}

TEST(CloudPartials, TheLongerPartialDownloadIsKept) {
  struct Case {
    const char* what;
    int64_t primary;    // -1: no file
    int64_t candidate;  // -1: no file
    int64_t kept;       // size under the primary name afterwards, -1 none
    bool candidateStays;
  };
  const Case cases[] = {
      {"longer candidate replaces", 3000, 5000, 5000, false},
      {"shorter candidate is deleted", 3000, 2000, 3000, false},
      {"equal keeps the primary", 3000, 3000, 3000, false},
      {"no primary: the candidate takes its name", -1, 4000, 4000, false},
      {"empty candidate keeps both", 3000, 0, 3000, true},
      {"missing candidate keeps the primary", 3000, -1, 3000, false},
  };
  const std::string dir = deck_player::testing_support::DiskTempDir("partials");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string primary = dir + "/clip.mp4.part", candidate = dir + "/clip.mp4.recovery.mp4.part";
    fs::remove(primary);
    fs::remove(candidate);
    if (c.primary >= 0) std::ofstream(primary) << std::string(size_t(c.primary), 'p');
    if (c.candidate >= 0) std::ofstream(candidate) << std::string(size_t(c.candidate), 'c');
    deck_player::RetainLongestCloudPartial(primary, candidate);
    EXPECT_EQ(SizeOf(primary), c.kept);
    EXPECT_EQ(Exists(candidate), c.candidateStays);
  }
  deck_player::RetainLongestCloudPartial(dir + "/same", dir + "/same");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace cloud_test

#include "device/cloud_pacing.h"

namespace cloud_test {
namespace {

TEST(CloudPacing, PassWaitFollowsTheFrameStepTheRatesAndTheSpeed) {
  struct Case {
    int64_t step;
    double speed;
    int streamRate, fps;
    int64_t waitMs;
  };
  const Case cases[] = {
      {40, 2.0, 25, 15, 20},        // faster than 1.01: the frame step, halved
      {-1, 1.0, 25, 15, 40},        // the larger of the two rates
      {40, 1.0, 10, 15, 66},        // at speed 1 the step is not used
      {-1, 2.0, 25, 25, 20},        // no step yet: the rate's interval
      {40, 0.5, 25, 25, 80},        // slower
      {40, 0.0, 25, 25, 4000},      // speed floors at 0.01
      {0, 4.0, 0, 0, 250},          // no rate at all counts as 1 per second
      {90000, 1.5, 25, 25, 40000},  // the step clamps to 60 s
  };
  for (const Case& c : cases)
    EXPECT_EQ(deck_player::CloudPassWaitMs(c.step, c.speed, c.streamRate, c.fps), c.waitMs)
        << c.step << " " << c.speed << " " << c.streamRate << " " << c.fps;
}

TEST(CloudPacing, LoaderProgressComesEveryFrameRatePassesAndTheLoopRateIsClamped) {
  for (int64_t pass = 1; pass <= 75; ++pass)
    EXPECT_EQ(deck_player::LoaderReportsProgress(pass, 25), pass % 25 == 0) << pass;
  EXPECT_TRUE(deck_player::LoaderReportsProgress(15, 0));  // no rate counts as 15
  EXPECT_FALSE(deck_player::LoaderReportsProgress(25, 0));
  EXPECT_EQ(deck_player::ClampLoopFps(0), 1);
  EXPECT_EQ(deck_player::ClampLoopFps(500), 120);
  EXPECT_EQ(deck_player::ClampLoopFps(25), 25);
}

class CloudLoopTest : public CloudTest {
 protected:
  // A recording of `seconds` downloaded into the cache, the replay stopped again.
  void Cache(const std::string& file, int seconds) {
    ASSERT_TRUE(MakeRecording(files_ + "/" + file, seconds, 1, "320x180"));
    ASSERT_EQ(Start(0, file, {cloud_.http(file)}), 0);
    ASSERT_TRUE(events_.WaitFor("CloudFileLoadDone_" + file, 1, kWait));
    device_->QuitCloudPlay(false, operations_);
    events_.Clear();
  }
};

TEST_F(CloudLoopTest, SeekDecodesUpToTheSecondAndCountsFromIt) {
  const std::string file = "20240105_140000.zr";
  Cache(file, 40);
  // Key frames every 2 s: second 31 lands on the key frame at 30 s and decodes one second.
  // (While the cache is still being read in, the seek fails and the loop plays from the start
  // meanwhile: the positions before the seek are the first seconds.)
  ASSERT_EQ(Start(0, file, {cloud_.http(file)}, 31), 0);
  const std::string progress = "CloudFilePlayProgress_" + file;
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] {
        for (const auto& e : events_.Named(progress))
          if (e.a >= 30000) return true;
        return false;
      },
      kWait));
  EXPECT_TRUE(compositor_harness::WaitForLog("cloud app_source_seek offset=30000 request_offset=31", kWait));
  // The first position shown after the seek is the asked second; the second decoded from the
  // key frame up to it is not shown.
  for (const auto& e : events_.Named(progress)) {
    if (e.a < 30000) continue;
    EXPECT_EQ(e.a, 31000);
    break;
  }
}

TEST_F(CloudLoopTest, SeekBeyondACompleteStreamGivesUpOnTheTwelfthPass) {
  const std::string file = "20240105_141500.zr";
  Cache(file, 4);
  ASSERT_EQ(Start(0, file, {cloud_.http(file)}, 100), 0);
  ASSERT_TRUE(compositor_harness::WaitForLog("request_offset=100 attempts=12", kWait));
  EXPECT_TRUE(compositor_harness::LogContains("cloud app_source_seek offset=-1 request_offset=100 attempts=12 "));
  // Playing went on where it was: from the start, to the end.
  ASSERT_TRUE(events_.WaitFor("CloudFilePlayEnd_" + file, 1, kWait));
  EXPECT_LT(events_.Named("CloudFilePlayProgress_" + file).front().a, 4000);
}

TEST_F(CloudLoopTest, PauseIsReportedOnceEachWayAndTheEndOnce) {
  const std::string file = "20240105_143000.zr";
  Cache(file, 3);
  ASSERT_EQ(Start(0, file, {cloud_.http(file)}), 0);
  ASSERT_TRUE(events_.WaitFor("CloudFilePlayProgress_" + file, 1, kWait));
  device_->SetPause(2, true, -1);
  device_->SetPause(2, true, -1);
  ASSERT_TRUE(events_.WaitFor("CloudPauseState", 1, kWait));
  device_->SetPause(2, false, -1);
  ASSERT_TRUE(events_.WaitFor("CloudPauseState", 2, kWait));
  const auto pauses = events_.Named("CloudPauseState");
  EXPECT_EQ(pauses[0].b, 1);
  EXPECT_EQ(pauses[1].b, 0);

  ASSERT_TRUE(events_.WaitFor("CloudFilePlayEnd_" + file, 1, kWait));
  EXPECT_EQ(events_.Named("CloudFilePlayEnd_" + file)[0].channel, 0);
  // The loop idles on: a pause and a resume still come through, and no second end.
  device_->SetPause(2, true, -1);
  ASSERT_TRUE(events_.WaitFor("CloudPauseState", 3, kWait));
  device_->SetPause(2, false, -1);
  ASSERT_TRUE(events_.WaitFor("CloudPauseState", 4, kWait));
  EXPECT_EQ(events_.Count("CloudPauseState"), 4u);
  EXPECT_EQ(events_.Count("CloudFilePlayEnd_" + file), 1u);
  // The file ended: a new start of it is not "the same file".
  ASSERT_EQ(Start(0, file, {cloud_.http(file)}), 0);
  ASSERT_TRUE(events_.WaitFor("CloudFilePlayEnd_" + file, 2, kWait));
}

}  // namespace
}  // namespace cloud_test

namespace cloud_test {
namespace {

class PartialMp4Test : public CloudTest {
 protected:
  // A fragmented MP4 of `seconds` on fake_cloud and its first `partialShare` as the local partial
  // download.
  void Make(int seconds, double partialShare, const std::string& size = "320x180") {
    whole_ = files_ + "/" + file_;
    cache_ = CachePath(file_);
    partial_ = cache_ + ".part";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size +
                           ":rate=25 -f lavfi -i "
                           "sine=frequency=440:sample_rate=16000 -t " +
                           std::to_string(seconds) +
                           " -c:v libx264 -preset ultrafast -g 25 -c:a aac -ac 1 -movflags "
                           "frag_keyframe+empty_moov " +
                           whole_)
                              .c_str()),
              0);
    ASSERT_TRUE(device_->checkUsrCacheDir(file_, true, -1));
    fs::copy_file(whole_, partial_);
    fs::resize_file(partial_, uintmax_t(double(fs::file_size(whole_)) * partialShare));
  }
  const std::string file_ = "20240105_150000.mp4";
  std::string whole_, cache_, partial_;
};

// With the download answered, the recovery takes over at the boundary and commits the cache.
TEST_F(PartialMp4Test, RecoveryTakesOverAndCompletesTheStandardCache) {
  ASSERT_NO_FATAL_FAILURE(Make(6, 0.5));
  ASSERT_EQ(Start(1, file_, {cloud_.http(file_)}, 0, partial_), 0);
  ASSERT_TRUE(compositor_harness::WaitForLog("Cloud recovery source took over, target_sec=", kWait));
  ASSERT_TRUE(events_.WaitFor("CloudFileLoadDone_" + file_, 1, kWait));
  EXPECT_EQ(events_.Named("CloudFileLoadDone_" + file_)[0].extra, 6);
  ASSERT_TRUE(events_.WaitFor("CloudFilePlayEnd_" + file_, 1, kWait));
  EXPECT_GT(events_.Named("CloudFilePlayProgress_" + file_).back().a, 4000);
  EXPECT_EQ(Attribute(cache_, "cloud_cache_format"), "standard_multi_track_v2");
  EXPECT_EQ(Attribute(cache_, "duration"), "6");
  EXPECT_FALSE(Exists(partial_));
  EXPECT_FALSE(Exists(cache_ + ".recovery.mp4.part"));
}

}  // namespace
}  // namespace cloud_test

#include "sound_fixture.h"

namespace cloud_test {
namespace {

using compositor_harness::Image;

const std::string kArtifacts = TVV_BUILD_DIR "/artifacts";

void Save(const Image& image, const std::string& name) {
  fs::create_directories(kArtifacts);
  compositor_harness::WritePng(image, kArtifacts + "/" + name);
}

// The clip's picture, scaled to the tile: grey diagonal bands whose brightness climbs along a row
// and wraps every 128 pixels of the clip. True when most steps of the middle row climb and the row
// spans dark to light (a blank, black or torn picture does not).
bool ShowsTheClip(const Image& image) {
  if (image.rgba.empty() || image.width < 64) return false;
  const uint32_t y = image.height / 2;
  int climbing = 0, low = 255, high = 0;
  for (uint32_t x = 0; x + 1 < image.width; ++x) {
    const int a = image.Pixel(x, y)[1], b = image.Pixel(x + 1, y)[1];
    climbing += b - a >= 0 && b - a <= 40;
    low = std::min(low, a);
    high = std::max(high, a);
  }
  return climbing * 10 >= int(image.width) * 8 && high - low > 180;
}

int64_t CloudTexture(QelDevice& device, int channel) {
  auto& slot = device.Slot(2, channel);
  std::lock_guard lock(slot.mutex);
  return slot.textureId;
}

// The tile plays the 1280x720 clip (screenshot in the artifacts); a stop that keeps the pictures
// leaves the cloud textures and the last picture in place; a plain stop then clears them.
TEST_F(CloudTest, TheTilePlaysTheClipAndAStopThatKeepsThePicturesLeavesIt) {
  MakeMp4(kMp4, Mp4Spec(8));
  ASSERT_EQ(Start(1, kMp4, {cloud_.http(kMp4)}), 0);
  ASSERT_TRUE(events_.WaitFor("CloudRecordPlayOK", 1, kWait, 0));
  Image first, later;
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] {
        first = deck_harness::SlotPixels(*device_, 2, 0);
        return ShowsTheClip(first);
      },
      kWait));
  // It moves on while it plays.
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] {
        later = deck_harness::SlotPixels(*device_, 2, 0);
        return ShowsTheClip(later) && later.rgba != first.rgba;
      },
      kWait));
  Save(later, "cloud_replay_tile.png");

  const int64_t texture = CloudTexture(*device_, 0);
  ASSERT_GT(texture, 0);
  EXPECT_EQ(events_.Named("CloudRecordPlayOK", 0)[0].a, texture);
  device_->QuitCloudPlay(true, operations_);
  EXPECT_EQ(State().lifecycle, deck_player::kLifecycleIdle);
  EXPECT_TRUE(compositor_harness::LogContains("Cloud replay source stopped, preserve OBS renders for retry, client=" +
                                              std::to_string(kClient)));
  EXPECT_FALSE(device_->state().cloudReading.load());
  EXPECT_EQ(CloudTexture(*device_, 0), texture) << "kept";
  const Image kept = deck_harness::SlotPixels(*device_, 2, 0);
  EXPECT_TRUE(ShowsTheClip(kept)) << "the last picture stays in the tile";
  Save(kept, "cloud_replay_tile_kept.png");

  device_->QuitCloudPlay(false, operations_);
  for (int n = 0; n < deck_player::kPlaybackChannels; ++n) EXPECT_EQ(CloudTexture(*device_, n), 0) << n;
  EXPECT_TRUE(deck_harness::SlotPixels(*device_, 2, 0).rgba.empty());
}

// Sound of a cloud replay on a PulseAudio null sink of the test's own (started before PortAudio).
class CloudSoundTest : public CloudTest {
 protected:
  void SetUp() override {
    sound_ = deck_player::testing_support::DiskTempDir("cloud-sound");
    pulse_ = std::make_unique<sound_fixture::PulseServer>(sound_ + "/pulse", false);
    ASSERT_TRUE(pulse_->Ready()) << "pulseaudio did not start";
    CloudTest::SetUp();
  }
  void TearDown() override {
    CloudTest::TearDown();
    pulse_.reset();
    fs::remove_all(sound_);
  }
  // The last 2000 samples of the sink's monitor (empty until there are so many).
  std::vector<int16_t> Tail(const std::string& monitor) {
    auto pcm = sound_fixture::ReadPcm(monitor);
    if (pcm.size() < 2000) return {};
    return std::vector<int16_t>(pcm.end() - 2000, pcm.end());
  }
  std::string sound_;
  std::unique_ptr<sound_fixture::PulseServer> pulse_;
};

// The clip's 440 Hz tone reaches the sink while it plays; switched off, the sink goes quiet.
TEST_F(CloudSoundTest, TheClipsToneReachesTheSinkUntilTheSoundIsSwitchedOff) {
  clips::Spec spec = Mp4Spec(30);
  spec.width = 320;
  spec.height = 180;
  MakeMp4(kMp4, spec);
  const std::string monitor = sound_ + "/monitor.raw";
  pulse_->StartRecording(monitor, 16000);
  device_->SwitchAudio(2, true, -1);
  ASSERT_EQ(Start(1, kMp4, {cloud_.http(kMp4)}), 0);
  ASSERT_TRUE(events_.WaitFor("CloudRecordPlayOK", 1, kWait, 0));
  EXPECT_TRUE(compositor_harness::PumpUntil(
      [&] {
        const auto window = Tail(monitor);
        return sound_fixture::Rms(window) > 300 && sound_fixture::PeaksAt(window, 440, 16000);
      },
      kWait))
      << "the clip's tone never reached the null sink";

  device_->SwitchAudio(2, false, -1);
  EXPECT_TRUE(compositor_harness::PumpUntil(
      [&] {
        const auto window = Tail(monitor);
        return !window.empty() && sound_fixture::Rms(window) < 30;
      },
      kWait))
      << "the tone went on after the sound was switched off";
  EXPECT_EQ(events_.Count(std::string("CloudFilePlayEnd_") + kMp4), 0u)
      << "the quiet came from the switch, not from the end of the clip";
}

}  // namespace
}  // namespace cloud_test

namespace cloud_test {
namespace {

// The recovery's download hangs at 10 s of 30, past the local partial's end at about 3 s, so the replay takes it over; then the cloud goes away and it
// breaks. It must leave both partial files as they are and play on with the source it has, to
// the end of what that one loaded.
TEST_F(PartialMp4Test, ARecoveryThatBreaksAfterItTookOverTouchesNoFile) {
  ASSERT_NO_FATAL_FAILURE(Make(30, 0.1));
  // Served with its index in front: opening a fragmented file over HTTP reads every fragment.
  const std::string served = files_ + "/served.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + whole_ + " -c copy -movflags faststart " + served).c_str()), 0);
  const int64_t whole = SizeOf(served), partial = SizeOf(partial_);
  const std::string staging = cache_ + ".recovery.mp4.part";
  // Every request hangs there, FFmpeg's reconnects after its read time-out too.
  nlohmann::json replies = nlohmann::json::array();
  for (int n = 0; n < 8; ++n)
    replies.push_back({{"file", served}, {"stallAfterBytes", whole / 3}, {"contentType", "video/mp4"}});
  ASSERT_TRUE(cloud_.script("/files/" + file_, replies));
  ASSERT_EQ(Start(1, file_, {cloud_.http(file_)}, 0, partial_), 0);
  ASSERT_TRUE(compositor_harness::WaitForLog("Cloud recovery source took over, target_sec=", kWait));
  const size_t waits = events_.Count("CloudRecoveryWaiting_" + file_);
  EXPECT_EQ(events_.Count("CloudFileLoadBreak_" + file_), 0u);

  cloud_.stop();
  ASSERT_TRUE(events_.WaitFor("CloudFileLoadBreak_" + file_, 1, kWait));
  EXPECT_EQ(events_.Named("CloudFileLoadBreak_" + file_)[0].extra, 1);
  // The taken-over source plays on to the end of its data, then waits for a recovery again.
  ASSERT_TRUE(events_.WaitFor("CloudRecoveryWaiting_" + file_, waits + 1, kWait));
  EXPECT_GT(events_.Named("CloudFilePlayProgress_" + file_).back().a, 8000) << "past the partial";
  {
    auto& s = device_->state();
    std::lock_guard lock(s.cloudSourceMutex);
    EXPECT_NE(s.cloud.source, nullptr) << "the playing source stays";
    EXPECT_EQ(s.cloud.recovery, nullptr);
  }
  EXPECT_EQ(SizeOf(partial_), partial) << "the primary's partial is left as it was";
  EXPECT_TRUE(Exists(staging)) << "neither renamed nor deleted";
  EXPECT_FALSE(Exists(cache_));
  EXPECT_EQ(events_.Count("CloudFileLoadDone_" + file_), 0u);
  EXPECT_EQ(events_.Count("CloudFilePlayEnd_" + file_), 0u);
}

}  // namespace
}  // namespace cloud_test

namespace cloud_test {
namespace {

// A recovery that breaks long before the replay reached the end of the local partial (so before
// any takeover; FFmpeg's reconnects take about 4 s, the partial plays for 18) keeps the longer of
// the two partial downloads under the primary's partial name.
TEST_F(PartialMp4Test, ABrokenRecoveryKeepsTheLongerPartialDownload) {
  ASSERT_NO_FATAL_FAILURE(Make(60, 0.3));
  const int64_t partial = SizeOf(partial_);
  // Served with its index in front: opening a fragmented file over HTTP reads every fragment.
  const std::string served = files_ + "/served.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + whole_ + " -c copy -movflags faststart " + served).c_str()), 0);
  const int64_t whole = SizeOf(served);
  const std::string staging = cache_ + ".recovery.mp4.part";
  struct Case {
    const char* what;
    int64_t cut;
    bool replaced;
  };
  const Case cases[] = {
      {"breaks at half: replaces the partial of 30 %", whole / 2, true},
      {"breaks at a fifth: deleted, the partial stays", whole / 5, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A URL of each case's own: replies a case left unused do not reach the next.
    const std::string url = "round" + std::to_string(round++) + ".mp4";
    fs::remove(partial_);
    fs::copy_file(whole_, partial_);
    fs::resize_file(partial_, uintmax_t(partial));
    // The cut, and FFmpeg's reconnects refused.
    nlohmann::json replies = {{{"file", served}, {"cutAfter", c.cut}, {"contentType", "video/mp4"}}};
    for (int n = 0; n < 6; ++n) replies.push_back({{"status", 404}});
    ASSERT_TRUE(cloud_.script("/files/" + url, replies));
    ASSERT_EQ(Start(1, file_, {cloud_.http(url)}, 0, partial_), 0);
    ASSERT_TRUE(events_.WaitFor("CloudFileLoadBreak_" + file_, 1, kWait));
    EXPECT_EQ(events_.Named("CloudFileLoadBreak_" + file_)[0].extra, 1) << "the recovery's";
    // The files are settled just after the event.
    ASSERT_TRUE(compositor_harness::PumpUntil([&] { return !Exists(staging); }, kWait));
    if (c.replaced) {
      EXPECT_GT(SizeOf(partial_), partial);
    } else {
      EXPECT_EQ(SizeOf(partial_), partial);
    }
    EXPECT_FALSE(Exists(cache_));
    EXPECT_EQ(events_.Count("CloudFileLoadDone_" + file_), 0u);
    device_->QuitCloudPlay(false, operations_);
    events_.Clear();
  }
  EXPECT_FALSE(compositor_harness::LogContains("Cloud recovery source took over"));
  // The local partial itself was read to its end: indexed, never committed.
  EXPECT_TRUE(compositor_harness::LogContains("Cloud partial playback indexed, file=" + file_));
}

}  // namespace
}  // namespace cloud_test
