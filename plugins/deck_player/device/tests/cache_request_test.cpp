// Cache requests and the export of cached recordings, against fake_cloud on loopback.
#include <climits>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cloud_replay_fixture.h"
#include "device/cache_progress.h"
#include "device/record_export.h"

namespace cloud_test {
namespace {

struct CacheEvent {
  std::string event, file;
  int value = 0, channel = 0;
};

class CacheLog {
 public:
  deck_player::CacheEventCallback Callback() {
    return [this](const std::string& event, const std::string& file, int32_t value, int32_t channel) {
      std::lock_guard lock(mutex_);
      events_.push_back({event, file, value, channel});
      changed_.notify_all();
    };
  }
  bool WaitFor(const std::string& event, int timeoutMs = kWait) { return WaitForValueAbove(event, INT_MIN, timeoutMs); }
  // Until an event named `event` carries a value above `floor`.
  bool WaitForValueAbove(const std::string& event, int floor, int timeoutMs = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return Has(event, floor); });
  }
  std::vector<CacheEvent> Named(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::vector<CacheEvent> out;
    for (const auto& e : events_)
      if (e.event == event) out.push_back(e);
    return out;
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.event);
    return out;
  }

 private:
  bool Has(const std::string& event, int floor) {
    for (const auto& e : events_)
      if (e.event == event && e.value > floor) return true;
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CacheEvent> events_;
};

// ffprobe's streams of a file: (codec name, sample rate, channels) per stream.
struct Stream {
  std::string type, codec;
  int rate = 0, channels = 0;
};
std::vector<Stream> Probe(const std::string& path) {
  const std::string command = "ffprobe -v error -show_streams -of json '" + path + "' 2>/dev/null";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
  }
  std::vector<Stream> streams;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return streams;
  for (const auto& s : json.value("streams", nlohmann::json::array()))
    streams.push_back({s.value("codec_type", ""), s.value("codec_name", ""),
                       std::atoi(s.value("sample_rate", "0").c_str()), s.value("channels", 0)});
  return streams;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CacheTest : public CloudTest {
 protected:
  bool Request(int type, const std::string& file, bool cloud, const std::string& target, CacheLog& log,
               int channel = 0) {
    return device_->CacheRecordSource(type, 0, channel, file, cloud, target, log.Callback());
  }
  // Scripts a download of `name` that stops after `bytes` and waits.
  void Stall(const std::string& name, int bytes = 100000) {
    ASSERT_TRUE(cloud_.script(
        "/files/" + name,
        {{{"file", files_ + "/" + name}, {"stallAfterBytes", bytes}, {"contentType", "application/octet-stream"}}}));
  }
};

TEST_F(CacheTest, CloudRecordingIsCachedAndExportedAsOneMp4WithEveryStream) {
  const std::string name = "20240105_120000.zr";
  ASSERT_TRUE(MakeRecording(files_ + "/" + name, 3, 2));
  const std::string target = files_ + "/out/TARGET.mp4";
  CacheLog log;
  ASSERT_TRUE(Request(0, name + ", " + cloud_.http(name), true, target, log));
  ASSERT_TRUE(log.WaitFor("ExportCacheRecordSourceDone"));
  const auto names = log.Names();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "CacheRecordSourceStart");
  EXPECT_EQ(log.Named("CacheRecordSourceStart")[0].file, CachePath(name));
  EXPECT_FALSE(log.Named("CacheRecordSourceProgress").empty());
  EXPECT_EQ(names[names.size() - 2], "CacheRecordSourceFinished");
  EXPECT_EQ(log.Named("ExportCacheRecordSourceDone")[0].file, target);
  EXPECT_TRUE(Exists(CachePath(name)));
  EXPECT_FALSE(Attribute(CachePath(name), "duration").empty());
  const auto streams = Probe(target);
  ASSERT_EQ(streams.size(), 3u);
  int video = 0;
  for (const auto& s : streams) {
    if (s.type == "video") {
      ++video;
      EXPECT_EQ(s.codec, "h264");
    } else {
      EXPECT_EQ(s.codec, "aac");
      EXPECT_EQ(s.rate, 16000);
      EXPECT_EQ(s.channels, 1);
    }
  }
  EXPECT_EQ(video, 2);
}

TEST_F(CacheTest, CloudListIsTrimmedAndItsEmptyEntriesDropped) {
  const std::string name = "20240105_101500.mp4";
  clips::Spec spec = Mp4Spec(2);
  spec.width = 320;
  spec.height = 180;
  MakeMp4("a.mp4", spec);
  MakeMp4("b.mp4", spec);
  CacheLog log;
  ASSERT_TRUE(
      Request(1, "  " + name + " , " + cloud_.http("a.mp4") + ",, " + cloud_.http("b.mp4") + " ", true, "", log));
  ASSERT_TRUE(log.WaitFor("CacheRecordSourceFinished"));
  EXPECT_EQ(Requests("a.mp4"), 1);
  EXPECT_EQ(Requests("b.mp4"), 1);
  ASSERT_TRUE(Exists(CachePath(name)));
  EXPECT_EQ(deck_player::ProbeMediaVideoStreamCount(CachePath(name)), 2);
  EXPECT_EQ(Attribute(CachePath(name), "cloud_cache_format"), "standard_multi_track_v2");

  // Cached now: without a target the request answers at once.
  CacheLog again;
  EXPECT_TRUE(Request(1, name + "," + cloud_.http("a.mp4"), true, "", again));
  ASSERT_EQ(again.Names(), std::vector<std::string>{"CacheRecordSourceExists"});
  EXPECT_EQ(again.Named("CacheRecordSourceExists")[0].value, 100);
  EXPECT_EQ(again.Named("CacheRecordSourceExists")[0].file, CachePath(name));

  // With a target it exports the cache it has.
  CacheLog exported;
  const std::string target = files_ + "/copy.mp4";
  EXPECT_TRUE(Request(1, name + "," + cloud_.http("a.mp4"), true, target, exported));
  ASSERT_TRUE(exported.WaitFor("CacheRecordSourceExportDone"));
  EXPECT_EQ(exported.Names(), (std::vector<std::string>{"CacheRecordSourceStart", "CacheRecordSourceFinished",
                                                        "CacheRecordSourceExportDone"}));
  EXPECT_EQ(FileBytes(target), FileBytes(CachePath(name)));
  EXPECT_EQ(Requests("a.mp4"), 1);
}

TEST_F(CacheTest, RequestsRefusedBeforeAnyTask) {
  struct Case {
    const char* what;
    std::string file;
    bool cloud;
    int type;
    const char* event;
  };
  const std::vector<Case> cases = {
      {"a cloud name without URLs", "20240105_101500.mp4", true, 1, "CacheRecordSourceFailedCloudUrlNotFound"},
      {"an empty cloud list", " , ", true, 1, "CacheRecordSourceFailedInvalidFileName"},
      {"a name that leaves the cache folder", "../20240105_101500.mp4, http://127.0.0.1:1/x", true, 1,
       "CacheRecordSourceFailedInvalidFileName"},
      {"a local name with a separator", "20240105/x", false, 0, "CacheRecordSourceFailedInvalidFileName"},
      {"a local file that is not cached", "20240105_090000", false, 2, "CacheRecordSourceFailedLocalCacheNotFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheLog log;
    EXPECT_FALSE(Request(c.type, c.file, c.cloud, "", log));
    EXPECT_EQ(log.Names(), std::vector<std::string>{c.event});
  }
  EXPECT_FALSE(Exists(user_ + "/RecordCloudPlayVideos/20240105_101500.mp4"));
}

// A stitched two-sensor camera's existing local cache: one the older split wrote ("split_v2") is
// invalidated; one holding the same picture twice is rewritten as two streams and marked; one
// marked already is left as it is; one that cannot be split is deleted. Type 2 plays only from
// the cache, so a deleted one is "not found".
TEST_F(CacheTest, DualSensorCachesAreInvalidatedUpgradedOrDeletedBeforeUse) {
  info_["support_dual_sensor_stitch"] = "1";
  device_->UpdateDeviceInfo(info_);
  struct Case {
    const char* what;
    bool recording;      // a camera_sim recording of two channels, else bytes that are none
    const char* format;  // the cache's dual-sensor attribute beforehand, "" none
    const char* event;
    bool kept, rewritten;
  };
  const Case cases[] = {
      {"written by the older split", true, "split_v2", "CacheRecordSourceFailedLocalCacheNotFound", false, false},
      {"the same picture twice", true, "", "CacheRecordSourceExists", true, true},
      {"marked as split already", true, "split_v3", "CacheRecordSourceExists", true, false},
      {"cannot be split", false, "", "CacheRecordSourceFailedLocalCacheNotFound", false, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "20240105_16000" + std::to_string(round++);
    ASSERT_TRUE(device_->checkUsrCacheDir(name, false, -1));
    const std::string cache = device_->RecordCacheFolder() + "/" + name + ".zr";
    if (c.recording) {
      ASSERT_TRUE(MakeRecording(cache, 2, 2));
    } else {
      std::ofstream(cache) << std::string(20000, 'x');
    }
    if (*c.format) {
      ASSERT_EQ(deck_player::FileAttributes::WriteAttributeStream(cache, "dual_sensor_zr_format", c.format), 0);
    }
    const std::string before = FileBytes(cache);
    CacheLog log;
    EXPECT_EQ(Request(2, name, false, "", log), c.kept);
    EXPECT_EQ(log.Names(), std::vector<std::string>{c.event});
    EXPECT_EQ(Exists(cache), c.kept);
    if (c.kept) {
      EXPECT_EQ(FileBytes(cache) != before, c.rewritten);
      EXPECT_EQ(Attribute(cache, "dual_sensor_zr_format"), "split_v3");
    }
  }
  EXPECT_TRUE(compositor_harness::LogContains("CacheRecordSource invalidated legacy HX51 ZR cache: "));
}

TEST_F(CacheTest, SecondRequestCancelsTheFirstWhileTheOtherScopeRunsOn) {
  const std::string slow = "20240105_110000.zr", next = "20240105_111500.zr";
  ASSERT_TRUE(MakeRecording(files_ + "/" + slow, 3));
  ASSERT_TRUE(MakeRecording(files_ + "/" + next, 2));
  Stall(slow);
  CacheLog first, local, second;
  ASSERT_TRUE(Request(0, slow + "," + cloud_.http(slow), true, "", first));
  ASSERT_TRUE(first.WaitFor("CacheRecordSourceProgress"));

  // The local scope: an existing recording cache exported beside the running cloud task.
  ASSERT_TRUE(device_->checkUsrCacheDir("20240105_100000", false, -1));
  const std::string localCache = device_->RecordCacheFolder() + "/20240105_100000.zr";
  ASSERT_TRUE(MakeRecording(localCache, 2));
  ASSERT_TRUE(Request(2, "20240105_100000", false, files_ + "/local.mp4", local));
  ASSERT_TRUE(local.WaitFor("CacheRecordSourceExportDone"));
  EXPECT_TRUE(first.Named("CacheRecordSourceCanceled").empty());

  ASSERT_TRUE(Request(0, next + "," + cloud_.http(next), true, "", second));
  ASSERT_TRUE(first.WaitFor("CacheRecordSourceCanceled"));
  EXPECT_TRUE(first.Named("CacheRecordSourceFinished").empty());
  ASSERT_TRUE(second.WaitFor("CacheRecordSourceFinished"));
  EXPECT_FALSE(Exists(CachePath(slow)));
  EXPECT_TRUE(Exists(CachePath(next)));
  EXPECT_TRUE(Probe(files_ + "/local.mp4").size() >= 2);
}

// A replay start of another day moves the device's cloud cache folder while a cache task still
// downloads: the task commits into the folder of its own request, and leaves nothing elsewhere.
TEST_F(CacheTest, ACacheLandsInTheFolderOfItsRequest) {
  const std::string name = "20240105_120000.zr", other = "20240106_090000.zr";
  ASSERT_TRUE(MakeRecording(files_ + "/" + name, 2));
  CacheLog log;
  {
    // The task commits under the cloud source mutex: held here, the commit comes after the move.
    auto& s = device_->state();
    std::lock_guard lock(s.cloudSourceMutex);
    ASSERT_TRUE(Request(0, name + "," + cloud_.http(name), true, "", log));
    ASSERT_TRUE(device_->checkUsrCacheDir(other, true, -1));
  }
  ASSERT_TRUE(log.WaitFor("CacheRecordSourceFinished"));
  EXPECT_TRUE(log.Named("CacheRecordSourceFailedSaveCache").empty());
  EXPECT_TRUE(Exists(CachePath(name)));
  EXPECT_FALSE(Attribute(CachePath(name), "duration").empty());
  EXPECT_FALSE(Exists(CachePath(other).substr(0, CachePath(other).rfind('/')) + "/" + name));
}

// A cloud replay started while a cache task of the cloud scope runs deletes no cache file, not
// even one under the 10240 bytes that would otherwise be cleaned before a remote start.
TEST_F(CacheTest, AReplayStartBesideARunningCloudCacheTaskDeletesNoShortCache) {
  const std::string name = "20240105_110000.zr";
  ASSERT_TRUE(MakeRecording(files_ + "/" + name, 3));
  Stall(name);
  CacheLog log;
  ASSERT_TRUE(Request(0, name + "," + cloud_.http(name), true, "", log));
  // Bytes came: the task's request took the one stalled answer. A progress of 0 comes before the
  // request is even served, and the replay's request could then overtake it and stall instead.
  ASSERT_TRUE(log.WaitForValueAbove("CacheRecordSourceProgress", 0));
  std::ofstream(CachePath(name), std::ios::binary) << std::string(5000, 'x');
  ASSERT_EQ(SizeOf(CachePath(name)), 5000);
  EXPECT_EQ(Start(0, name, {cloud_.http(name)}), 0);
  EXPECT_EQ(SizeOf(CachePath(name)), 5000);
  EXPECT_FALSE(compositor_harness::LogContains("Clean record file:" + CachePath(name)));
  device_->QuitCloudPlay(false, 0);
  EXPECT_EQ(device_->CancelCacheRecordSource(true), 1);  // before the log goes
  EXPECT_TRUE(log.WaitFor("CacheRecordSourceCanceled"));
}

// Another writer puts a file at the cache path while a download runs (a replay's cache, or a
// stand-in cut short). The task never deletes a file it did not write: a finished download
// replaces it in one rename, a failed or cancelled one leaves it as it was, and nothing of the
// task's own is left beside the cache.
TEST_F(CacheTest, ADownloadReplacesOrLeavesAFileOtherWritersPutAtTheCachePath) {
  enum class Before { kAbsent, kComplete, kPartial };
  enum class End { kSucceeds, kFails, kCancelled };
  struct Kind {
    const char* what;
    int type;
    const char* extension;
  };
  const Kind kinds[] = {{"a recording file", 0, ".zr"}, {"an MP4", 1, ".mp4"}};
  const std::string recording = files_ + "/source.zr";
  ASSERT_TRUE(MakeRecording(recording, 3));
  const std::string mp4 = MakeMp4("source.mp4");
  const std::string partial(5000, 'x');

  std::atomic<bool> stalling{false};
  std::atomic<int64_t> now{1000};
  // Frozen until a case lets a minute pass in a few readings.
  device_->SetCacheStallClock([&] { return stalling ? now += 10 : now.load(); });
  int round = 0;
  for (const Kind& kind : kinds) {
    for (const Before before : {Before::kAbsent, Before::kComplete, Before::kPartial}) {
      for (const End end : {End::kSucceeds, End::kFails, End::kCancelled}) {
        const std::string stem = "20240105_13" + std::to_string(10 + round++) + "00";
        const std::string name = stem + kind.extension;
        SCOPED_TRACE(std::string(kind.what) + ", case " + name);
        const std::string source = kind.type == 0 ? recording : mp4;
        fs::copy_file(source, files_ + "/" + name);
        stalling = false;
        if (end != End::kSucceeds) {
          nlohmann::json replies = nlohmann::json::array();
          // Every request hangs, FFmpeg's reconnects after its read time-out too.
          for (int n = 0; n < 8; ++n)
            replies.push_back({{"file", files_ + "/" + name},
                               {"stallAfterBytes", SizeOf(source) / 3},
                               {"contentType", "application/octet-stream"}});
          ASSERT_TRUE(cloud_.script("/files/" + name, replies));
        }
        const std::string cache = CachePath(name);
        std::string placed;
        auto place = [&] {
          if (before == Before::kAbsent) return;
          placed = before == Before::kComplete ? FileBytes(source) : partial;
          std::ofstream(cache, std::ios::binary) << placed;
          if (before == Before::kComplete) {
            ASSERT_EQ(deck_player::FileAttributes::SetAttribute(cache, "duration", "3"), 0);
            if (kind.type == 1)
              ASSERT_EQ(
                  deck_player::FileAttributes::SetAttribute(cache, "cloud_cache_format", "standard_multi_track_v2"), 0);
          }
        };
        CacheLog log;
        if (end == End::kSucceeds) {
          // The cache is committed under the cloud source mutex: held, the file comes first.
          auto& s = device_->state();
          std::lock_guard lock(s.cloudSourceMutex);
          ASSERT_TRUE(Request(kind.type, name + "," + cloud_.http(name), true, "", log));
          place();
        } else {
          ASSERT_TRUE(Request(kind.type, name + "," + cloud_.http(name), true, "", log));
          ASSERT_TRUE(log.WaitForValueAbove("CacheRecordSourceProgress", 0));
          place();
        }
        switch (end) {
          case End::kSucceeds:
            ASSERT_TRUE(log.WaitFor("CacheRecordSourceFinished"));
            EXPECT_TRUE(log.Named("CacheRecordSourceFailedSaveCache").empty());
            EXPECT_NE(FileBytes(cache), partial);
            EXPECT_GT(SizeOf(cache), 10240);
            EXPECT_FALSE(Attribute(cache, "duration").empty());
            if (kind.type == 1) {
              EXPECT_EQ(Attribute(cache, "cloud_cache_format"), "standard_multi_track_v2");
              EXPECT_GE(deck_player::ProbeMediaVideoStreamCount(cache), 1);
            }
            break;
          case End::kFails:
            stalling = true;
            ASSERT_TRUE(log.WaitFor("CacheRecordSourceFailedStalled"));
            EXPECT_TRUE(log.Named("CacheRecordSourceFinished").empty());
            break;
          case End::kCancelled:
            EXPECT_EQ(device_->CancelCacheRecordSource(true), 1);
            ASSERT_TRUE(log.WaitFor("CacheRecordSourceCanceled"));
            break;
        }
        // A failure is sent before the task lets go of its files: a cancel waits for its end.
        device_->CancelCacheRecordSource(true);
        if (end != End::kSucceeds) {
          EXPECT_EQ(Exists(cache), before != Before::kAbsent);
          if (before != Before::kAbsent) EXPECT_TRUE(FileBytes(cache) == placed) << "another writer's file is kept";
        }
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(fs::path(cache).parent_path())) {
          const std::string file = entry.path().filename().string();
          if (file.rfind(stem, 0) == 0 && file != name) beside.push_back(file);
        }
        EXPECT_EQ(beside, std::vector<std::string>{});
      }
    }
  }
  device_->SetCacheStallClock(nullptr);
}

TEST_F(CacheTest, StalledCloudSourceFailsAfterAMinuteWithoutProgress) {
  const std::string name = "20240105_110000.zr";
  ASSERT_TRUE(MakeRecording(files_ + "/" + name, 3));
  Stall(name);
  // The worker's clock moves 10 s at every reading: a minute passes in a few passes.
  std::atomic<int64_t> now{1000};
  device_->SetCacheStallClock([&] { return now += 10; });
  CacheLog log;
  ASSERT_TRUE(Request(0, name + "," + cloud_.http(name), true, "", log));
  ASSERT_TRUE(log.WaitFor("CacheRecordSourceFailedStalled"));
  const auto stalled = log.Named("CacheRecordSourceFailedStalled");
  EXPECT_GT(stalled[0].value, 0);
  EXPECT_LT(stalled[0].value, 100);
  EXPECT_EQ(stalled[0].file, name);
  EXPECT_TRUE(log.Named("CacheRecordSourceFinished").empty());
  EXPECT_TRUE(log.Named("CacheRecordSourceCanceled").empty());
  EXPECT_TRUE(compositor_harness::WaitForLog("CacheRecordSource failed: cloud source stalled at", kWait));
  EXPECT_FALSE(Exists(CachePath(name)));
}

TEST_F(CacheTest, CancelWithoutATaskAnswersZero) {
  EXPECT_EQ(device_->CancelCacheRecordSource(false), 0);
  EXPECT_TRUE(compositor_harness::LogContains("CancelCacheRecordSource skipped: no active task in local scope"));
}

TEST(CacheProgress, RecorderTimeStampsGivePercentOfTheStretch) {
  struct Case {
    int64_t value, start, size;
    int percent;
  };
  const Case cases[] = {
      {268435455, 5000, 60, 100}, {5030, 5000, 60, 50}, {5090, 5000, 60, 100}, {4990, 5000, 60, 0}, {5030, 5000, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(deck_player::RecorderProgressPercent(c.value, c.start, c.size), c.percent) << c.value;
}

class ExportTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    device_->SetCacheEventCallback(1, log_.Callback());
  }
  bool Export(const std::string& cache, const std::string& target) {
    return deck_player::ExportCachedRecord({target, device_.get(), 1, 3}, cache);
  }
  CacheLog log_;
};

TEST_F(ExportTest, RecordingFilesOfAnyCaseAreConverted) {
  for (const char* name : {"a.zr", "b.ZR", "c.Zr"}) {
    SCOPED_TRACE(name);
    const std::string cache = files_ + "/" + name;
    ASSERT_TRUE(MakeRecording(cache, 2));
    const std::string target = files_ + "/new/folders/" + name + ".mp4";
    ASSERT_TRUE(Export(cache, target));
    const auto streams = Probe(target);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codec, "h264");
    EXPECT_EQ(streams[1].codec, "aac");
  }
}

TEST_F(ExportTest, MediaCacheIsCopiedByteForByteOverAnExistingTarget) {
  clips::Spec spec = Mp4Spec(1);
  spec.width = 320;
  spec.height = 180;
  const std::string cache = MakeMp4("20240105_101500.mp4", spec);
  const std::string target = files_ + "/target.mp4";
  { std::ofstream(target) << "an older export"; }
  ASSERT_TRUE(Export(cache, target));
  EXPECT_EQ(FileBytes(target), FileBytes(cache));
  EXPECT_FALSE(Exists(target + ".part"));
  EXPECT_TRUE(log_.Names().empty());
}

TEST_F(ExportTest, FailuresSendTheirEventAndLeaveNoTarget) {
  const std::string junk = files_ + "/junk.bin";
  { std::ofstream(junk) << std::string(50000, 'j'); }
  ASSERT_FALSE(Export(junk, files_ + "/junk.mp4"));
  EXPECT_FALSE(Exists(files_ + "/junk.mp4"));
  EXPECT_FALSE(Exists(files_ + "/junk.mp4.part"));

  // A directory where a folder of the target should be made.
  { std::ofstream(files_ + "/plain") << "x"; }
  ASSERT_FALSE(Export(junk, files_ + "/plain/sub/out.mp4"));

  // The target's folder cannot be written: the copy fails.
  clips::Spec spec = Mp4Spec(1);
  spec.width = 320;
  spec.height = 180;
  const std::string cache = MakeMp4("clip.mp4", spec);
  fs::create_directories(files_ + "/locked");
  fs::permissions(files_ + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
  const bool root = geteuid() == 0;
  if (!root) {
    ASSERT_FALSE(Export(cache, files_ + "/locked/out.mp4"));
    EXPECT_FALSE(Exists(files_ + "/locked/out.mp4.part"));
  }
  fs::permissions(files_ + "/locked", fs::perms::owner_all);

  std::vector<std::string> expected = {"CacheRecordSourceFailedMergeExport", "CacheRecordSourceFailedCreateExportDir"};
  if (!root) expected.push_back("CacheRecordSourceFailedExport");
  EXPECT_EQ(log_.Names(), expected);
  for (const auto& e : log_.Named("CacheRecordSourceFailedMergeExport")) {
    EXPECT_EQ(e.file, files_ + "/junk.mp4");
    EXPECT_EQ(e.value, 0);
    EXPECT_EQ(e.channel, 3);
  }
}

}  // namespace
}  // namespace cloud_test
