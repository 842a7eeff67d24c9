// Local cache requests against camera_sim: a memory-card recording (direct socket) through the
// card source, and a recorder child's recording (engine form) through the time-line source's
// download on channel 4; the cache is committed and the export is one MP4.
#include "cloud_replay_fixture.h"
#include "replay_fixture.h"  // camera_sim and its card replays, from the sources tests

#include <condition_variable>
#include <mutex>

namespace cloud_test {
namespace {

// ffprobe's codec names of a file's streams, a line each.
std::string StreamCodecs(const std::string& path) {
  const std::string probe = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'";
  std::string text;
  if (FILE* pipe = popen(probe.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
    pclose(pipe);
  }
  return text;
}

TEST_F(CloudTest, LocalCardRequestCachesTheRecordingAndExportsAnMp4) {
  live::Camera camera;
  ASSERT_NO_FATAL_FAILURE(camera.start(live::Camera::Form::Direct));
  PeerClient* client = camera.connect();
  ASSERT_NE(client, nullptr);
  replay::Clip clip{"--video-codec h264 --size 320x180 --fps 25 --seconds 3 --channels 2 --audio-type 7"};
  auto card = std::make_shared<QelDevice>(int64_t(reinterpret_cast<uintptr_t>(client)));
  card->UpdateDeviceInfo(info_);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> names;
  auto callback = [&](const std::string& event, const std::string&, int32_t, int32_t) {
    std::lock_guard lock(mutex);
    names.push_back(event);
    changed.notify_all();
  };
  auto waitFor = [&](const std::string& event) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kWait),
                            [&] { return std::find(names.begin(), names.end(), event) != names.end(); });
  };
  const std::string name = "20240105_120000", target = files_ + "/card/TARGET.mp4";
  ASSERT_TRUE(card->CacheRecordSource(0, int64_t(clip.size()), 1, name, false, target, callback));
  ASSERT_TRUE(waitFor("CacheRecordSourceStart"));
  ASSERT_EQ(replay::command(camera, std::string("card ") + camera.id() + " " + clip.path), 1);
  ASSERT_TRUE(waitFor("ExportCacheRecordSourceDone"));
  EXPECT_TRUE(waitFor("CacheRecordSourceFinished"));
  const std::string cache = user_ + "/RecordPlayVideos/" + kDeviceId + "/20240105/" + name + ".zr";
  EXPECT_TRUE(Exists(cache));
  EXPECT_FALSE(Attribute(cache, "duration").empty());
  EXPECT_EQ(StreamCodecs(target), "h264\nh264\naac\n");
  EXPECT_EQ(card->CancelCacheRecordSource(false), 0);
  card.reset();
}

// A recorder child's recording (type 3): camera_sim (engine form) sends it on channel 4 as one
// segment between its start and end markers; progress follows the records' time stamps over the
// asked stretch and reads 100 at the end marker; the cache lands in the child's folder with its
// duration and the export is one MP4.
TEST_F(CloudTest, RecorderRequestCachesTheChildsRecordingAndExportsAnMp4) {
  live::Camera camera;
  ASSERT_NO_FATAL_FAILURE(camera.start(live::Camera::Form::Engine));
  PeerClient* client = camera.connect();
  ASSERT_NE(client, nullptr);
  replay::Clip clip{
      "--video-codec h264 --size 320x180 --fps 25 --seconds 4 --sensor --channel-list 1 "
      "--time-flag fd --audio-type 7"};
  auto recorder = std::make_shared<QelDevice>(int64_t(reinterpret_cast<uintptr_t>(client)));
  recorder->UpdateDeviceInfo(info_);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, int32_t>> seen;
  auto callback = [&](const std::string& event, const std::string&, int32_t value, int32_t) {
    std::lock_guard lock(mutex);
    seen.emplace_back(event, value);
    changed.notify_all();
  };
  auto waitFor = [&](const std::string& event) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kWait), [&] {
      return std::find_if(seen.begin(), seen.end(), [&](auto& e) { return e.first == event; }) != seen.end();
    });
  };
  const std::string name = "20240105_130000", target = files_ + "/nvr/TARGET.mp4";
  ASSERT_TRUE(recorder->CacheRecordSource(3, 4000, 1, name, false, target, callback));
  ASSERT_TRUE(waitFor("CacheRecordSourceStart"));
  ASSERT_EQ(replay::command(camera, std::string("card ") + camera.id() + " " + clip.path), 1);
  ASSERT_TRUE(waitFor("ExportCacheRecordSourceDone"));
  EXPECT_TRUE(waitFor("CacheRecordSourceFinished"));
  std::vector<int32_t> percents;
  {
    std::lock_guard lock(mutex);
    for (auto& [event, value] : seen)
      if (event == "CacheRecordSourceProgress") percents.push_back(value);
  }
  // The camera sends the 4 s in real time: the passes see the stretch fill up.
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_TRUE(std::any_of(percents.begin(), percents.end(), [](int32_t p) { return p > 0 && p < 100; }));
  const std::string cache = user_ + "/RecordPlayVideos/" + kDeviceId + "_1/20240105/" + name + ".zr";
  EXPECT_TRUE(Exists(cache));
  EXPECT_FALSE(Attribute(cache, "duration").empty());
  EXPECT_EQ(StreamCodecs(target), "h264\naac\n");
  recorder.reset();
}

}  // namespace
}  // namespace cloud_test
