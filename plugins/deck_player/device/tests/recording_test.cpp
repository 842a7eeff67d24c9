#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "device/live_player.h"
#include "device/qel_device.h"
#include "device/qel_device_state.h"
#include "recording_fixture.h"

namespace deck_player {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class LiveRecording : public UserFolderTest {
 protected:
  // A device whose recordings read the test's clock.
  std::unique_ptr<QelDevice> Device(const DeviceInfo& info) {
    auto device = std::make_unique<QelDevice>(7);
    device->UpdateDeviceInfo(info);
    device->state().live.state().recording.clock = [this] { return now_; };
    for (auto& child : device->state().live.state().childRecording) child.clock = [this] { return now_; };
    return device;
  }

  void Feed(QelDevice& device, int type, int channel, uint32_t len = 100, uint8_t resolution = 0) {
    app_source_frame f = MakeFrame(type, len, uint8_t(type + 1));
    f.head.resolution = resolution;
    device.RecordLiveRunFrame(&f, channel);
    app_source_frame_free(&f);
  }

  int64_t now_ = 1700000000;  // 2023-11-14 22:13:20 UTC
};

TEST_F(LiveRecording, FileNamedByTheStampStartsWithAKeyFrame) {
  auto device = Device({{"id", "CAM1"}});
  LogLines log;
  device->SwitchRecordLive(1, 0);
  EXPECT_EQ(device->state().live.state().recording.maxDuration, 1800);
  Feed(*device, 1, 0);  // a P frame before the first key frame is not written
  EXPECT_TRUE(FilesUnder(user_ + "/RecordPlayVideos").empty());
  Feed(*device, 0, 0);
  Feed(*device, 1, 0);
  Feed(*device, 7, 0, 320);
  const std::string stamp = TimestampFileName(now_, "");
  const std::string want = user_ + "/RecordPlayVideos/CAM1/" + stamp.substr(0, 8) + "/" + stamp + "_000.mp4.zr";
  ASSERT_EQ(FilesUnder(user_ + "/RecordPlayVideos"), std::vector<std::string>{want});
  EXPECT_EQ(stamp.size(), 14u);
  device->SwitchRecordLive(0, 0);
  const auto records = ReadRecords(want);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].head.type, 0);
  EXPECT_EQ(records[0].head.start_code, APP_SOURCE_START_CODE);
  EXPECT_EQ(records[1].head.type, 1);
  EXPECT_EQ(records[2].head.type, 7);
  EXPECT_EQ(records[2].payload.size(), 320u);
  EXPECT_EQ(
      log.Count(LOG_INFO, "Live recording finalized, reason=manual_stop path=" + want + " video=3 key=1 p=2 audio=1"),
      1)
      << log.Find("Live recording finalized");
}

// A file ends at the first key frame at or past its longest duration, and that key frame begins
// the next file: every frame fed is in one of the files, in order, and each file begins with a key
// frame. Here one picture a second, a key frame every fourth, each with its sound; files of 2 s.
TEST_F(LiveRecording, RollsOverAtTheFirstKeyFramePastTheLongestDuration) {
  auto device = Device({{"id", "CAM1"}});
  LogLines log;
  device->SwitchRecordLive(1, 2);
  std::vector<uint32_t> fed;  // the lengths tell the frames apart
  for (uint32_t n = 0; n < 10; ++n) {
    const int type = n % 4 == 0 ? 0 : 1;
    Feed(*device, type, 0, 100 + n);
    Feed(*device, 7, 0, 500 + n);
    fed.insert(fed.end(), {100 + n, 500 + n});
    EXPECT_EQ(log.Count(LOG_INFO, "Live recording finalized, reason=duration"), int(n / 4)) << n;
    now_ += 1;
  }
  EXPECT_EQ(device->state().live.state().recording.request.load(), 1);
  device->SwitchRecordLive(0, 0);
  const auto files = FilesUnder(user_ + "/RecordPlayVideos/CAM1");
  ASSERT_EQ(files.size(), 3u);
  std::vector<uint32_t> kept;
  for (const auto& file : files) {
    const auto records = ReadRecords(file);
    ASSERT_FALSE(records.empty()) << file;
    EXPECT_EQ(records[0].head.type, 0) << file;
    for (const auto& r : records) kept.push_back(uint32_t(r.payload.size()));
  }
  EXPECT_EQ(kept, fed);
  EXPECT_EQ(fs::path(files[1]).filename().string(), TimestampFileName(now_ - 6, "_000.mp4.zr"));
}

// A file's pictures share the parameter sets of its first key frame: when the camera changes its
// picture size, the pictures of the new size begin the next file at their key frame.
TEST_F(LiveRecording, ASizeChangeBeginsTheNextFileAtItsKeyFrame) {
  auto device = Device({{"id", "CAM1"}});
  LogLines log;
  device->SwitchRecordLive(1, 60);
  Feed(*device, 0, 0, 100, 2);
  Feed(*device, 1, 0, 100, 2);
  Feed(*device, 7, 0, 320);     // sound has no picture size
  Feed(*device, 1, 0, 100, 4);  // the new size before its key frame: dropped
  Feed(*device, 0, 0, 100, 4);
  Feed(*device, 1, 0, 100, 4);
  EXPECT_EQ(device->state().live.state().recording.request.load(), 1);
  device->SwitchRecordLive(0, 0);
  const auto files = FilesUnder(user_ + "/RecordPlayVideos/CAM1");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(log.Count(LOG_INFO, "Live recording finalized, reason=resolution path=" + files[0]), 1)
      << log.Find("Live recording finalized");
  const std::vector<std::pair<int, int>> first = {{0, 2}, {1, 2}, {7, 0}}, second = {{0, 4}, {1, 4}};
  for (const auto& [file, want] : {std::pair{files[0], first}, std::pair{files[1], second}}) {
    std::vector<std::pair<int, int>> got;
    for (const auto& r : ReadRecords(file)) got.emplace_back(r.head.type, r.head.resolution);
    EXPECT_EQ(got, want) << file;
  }
}

TEST_F(LiveRecording, AFileOfTheSameSecondIsNeverOverwritten) {
  auto device = Device({{"id", "CAM1"}});
  for (int run = 0; run < 2; ++run) {
    device->SwitchRecordLive(1, 60);
    Feed(*device, 0, 0, 100 + run);
    device->SwitchRecordLive(0, 0);
  }
  const auto files = FilesUnder(user_ + "/RecordPlayVideos/CAM1");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(fs::path(files[0]).filename().string(), TimestampFileName(now_, "_000.mp4.zr"));
  EXPECT_EQ(fs::path(files[1]).filename().string(), TimestampFileName(now_, "_001.mp4.zr"));
  EXPECT_EQ(ReadRecords(files[0]).at(0).payload.size(), 100u);
  EXPECT_EQ(ReadRecords(files[1]).at(0).payload.size(), 101u);
}

TEST_F(LiveRecording, RecorderChildrenWriteTheirOwnFiles) {
  auto device = Device({{"id", "NVR9"}, {"isNvr", "1"}});
  ASSERT_TRUE(device->IsRecorder());
  device->SwitchRecordLive(5, 60);
  for (int channel : {0, 1, 2, 3}) Feed(*device, 0, channel);
  const std::string base = user_ + "/RecordPlayVideos/";
  EXPECT_TRUE(fs::is_directory(base + "NVR9_0"));
  EXPECT_TRUE(fs::is_directory(base + "NVR9_2"));
  EXPECT_FALSE(fs::exists(base + "NVR9_1"));
  // Channels 1 and 3 (bits clear) share the main file.
  const auto mainFiles = FilesUnder(base + "NVR9");
  ASSERT_EQ(mainFiles.size(), 1u);
  LogLines log;
  device->SwitchRecordLive(0, 0);
  EXPECT_EQ(log.Count(LOG_INFO, "reason=manual_stop"), 3);
  const auto records = ReadRecords(mainFiles[0]);
  EXPECT_EQ(records.size(), 2u);

  LogLines refused;
  device->SwitchRecordLive(-1, 60);
  EXPECT_EQ(refused.Count(LOG_ERROR, "BitField value should be non-negative."), 1);
}

// A recorder's view stopped for one channel while another still shows: frames of the stopped
// channel that still arrive are no longer recorded, whatever mask the view started with (a
// negative one stands for every channel).
TEST_F(LiveRecording, AStoppedChannelIsNoLongerRecorded) {
  struct Case {
    const char* id;
    int64_t startedMask;
  };
  for (const Case& c : {Case{"NVR7", -1}, Case{"NVR8", 0b101}}) {
    SCOPED_TRACE(c.id);
    auto device = Device({{"id", c.id}, {"isNvr", "1"}});
    LivePlayer& live = device->state().live;
    live.state().requestedMask = c.startedMask;
    device->SwitchRecordLive(0b100, 60);  // channel 2 into a file of its own, the others into the main one
    {
      std::lock_guard lock(device->Slot(0, 0).mutex);
      device->Slot(0, 0).active = true;  // channel 0 is still shown
    }
    device->QuitLivePlay(2, 0);
    for (int channel : {0, 2}) {
      app_source_frame f = MakeFrame(0, 100, 1);
      f.head.version = APP_SOURCE_VERSION_SENSOR;
      f.head.channel = uint8_t(channel);
      LivePlayer::RecordArrivingFrame(&live, &f);
      app_source_frame_free(&f);
    }
    const std::string base = user_ + "/RecordPlayVideos/" + c.id;
    EXPECT_EQ(FilesUnder(base).size(), 1u) << "channel 0 is recorded";
    EXPECT_FALSE(fs::exists(base + "_2")) << "channel 2 is not";
    device->SwitchRecordLive(0, 0);
  }
}

TEST_F(LiveRecording, NoFileWithoutAPlainDeviceIdOrUserFolder) {
  for (const char* id : {"", "..", "a/b"}) {
    SCOPED_TRACE(id);
    auto device = Device({{"id", id}});
    device->SwitchRecordLive(1, 60);
    Feed(*device, 0, 0);
    device->SwitchRecordLive(0, 0);
  }
  EXPECT_TRUE(FilesUnder(root_).size() == 0 || FilesUnder(user_ + "/RecordPlayVideos").empty());
  EXPECT_FALSE(fs::exists(user_ + "/b"));
}

TEST_F(LiveRecording, CleanTruncatedRecordFile) {
  auto device = Device({{"id", "CAM1"}});
  const std::string name = "20240102_120000.zr";
  ASSERT_TRUE(device->checkUsrCacheDir(name, false, -1));
  const std::string path = device->RecordCacheFolder() + "/" + name;
  std::ofstream(path, std::ios::binary) << std::string(600, 'x');
  EXPECT_TRUE(device->CleanTruncatedRecordFile(name, 0, 0));
  EXPECT_TRUE(device->CleanTruncatedRecordFile(name, 0, 600));
  LogLines log;
  EXPECT_FALSE(device->CleanTruncatedRecordFile(name, 0, 1000));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(log.Count(LOG_WARNING, "targetSize:1000 factSize:600!"), 1);
  EXPECT_FALSE(device->CleanTruncatedRecordFile(name, 0, 0));
}

// The file system fills up: the file ends on its last whole record. Runs in a child process with
// a mount namespace of its own and a small tmpfs as the user folder.
TEST_F(LiveRecording, AFullDiskEndsTheFileOnAWholeRecord) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    const std::string small = root_ + "/small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) _exit(77);
    setenv("XDG_CONFIG_HOME", small.c_str(), 1);
    VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "rec"}});
    auto device = Device({{"id", "CAM1"}});
    device->SwitchRecordLive(1, 60);
    for (int n = 0; n < 200; ++n) Feed(*device, n % 10 == 0 ? 0 : 1, 0, 1000 + n);
    const auto files = FilesUnder(VideoLayoutManager::GetInstance()->UserFolder() + "/RecordPlayVideos/CAM1");
    // Later key frames may start another file in what the cut freed; each one is whole.
    if (files.empty()) _exit(10);
    for (const auto& file : files) {
      const uint64_t size = FileSize(file);
      uint64_t whole = 0;
      const auto records = ReadRecords(file);
      for (const auto& r : records) whole += APP_SOURCE_HEAD_SIZE + r.payload.size();
      if (whole != size || size == 0) _exit(11);
      if (records.front().head.type != 0) _exit(12);
    }
    if (device->state().live.state().recording.request.load() != 1) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace deck_player
