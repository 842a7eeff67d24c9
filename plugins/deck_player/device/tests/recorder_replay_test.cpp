// Recorder (NVR) replay through the playback device: child channels a recorder serves on its
// time line (camera_sim's engine form, rendezvous servers in this test's own network namespace),
// and a child channel's cached recording played by a local child replay. The compositor runs on
// the X display, caches on a disk-backed folder. Every case runs in its own process.
#include "device/qel_device_state.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app_source.h"
#include "compositor_harness.h"
#include "compositor_textures.h"
#include "deck_harness.h"
#include "device/file_attributes.h"
#include "device/local_child_replay.h"
#include "device/qel_device.h"
#include "camera_world.h"
#include "engine_sims.h"
#include "recording_fixture.h"
#include "scene/video_layout_manager.h"

namespace {

namespace fs = std::filesystem;
using deck_harness::Event;
using deck_harness::EventLog;
using deck_player::QelDevice;
using deck_player::VideoLayoutManager;

const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
const char* const kCameraId = "TEST-12345678-ASFNP";
const char* const kPassword = "pw-Live1";
constexpr int kWait = 30000;  // generous: a loaded machine

// Lane map bytes, lane 0 first; the rest 255.
int64_t Lanes(std::initializer_list<int> channels) {
  uint64_t packed = ~uint64_t{0};
  int k = 0;
  for (int c : channels) {
    packed &= ~(uint64_t{0xFF} << (8 * k));
    packed |= uint64_t(c) << (8 * k);
    ++k;
  }
  return int64_t(packed);
}

class RecorderTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = deck_player::testing_support::DiskTempDir("recorder-replay");
    fs::create_directories(folder_ + "/config");
    setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
  }

  // The compositor and, for remote lanes, the camera with a logged-in client.
  void Open(bool camera) {
    ASSERT_TRUE(wall_.Start(1, 64, 16));  // a record position per child channel
    VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "op"}});
    user_ = VideoLayoutManager::GetInstance()->UserFolder();
    ASSERT_FALSE(user_.empty());
    int64_t handle = 777;
    if (camera) {
      ASSERT_NO_FATAL_FAILURE(deck_player::testing_support::StartCameraAndLink(server2_, server3_, camera_, link_,
                                                                               kCameraId, kPassword, kWait));
      handle = link_.Handle();
    }
    device_ = std::make_shared<QelDevice>(handle);
    device_->UpdateDeviceInfo({{"id", kCameraId}, {"isNvr", "1"}});
  }

  void TearDown() override {
    if (device_) device_->QuitRecordPlay(-1, false, 0);
    std::weak_ptr<QelDevice> device = device_;
    device_.reset();
    link_.Close();
    EXPECT_TRUE(compositor_harness::PumpUntil([&] { return device.expired(); }, kWait));
    events_.Clear();
    fs::remove_all(folder_);
  }

  std::string MakeClip(const std::string& path, const std::string& options) {
    fs::create_directories(fs::path(path).parent_path());
    const std::string command = kCameraExe + " --make-clip " + path + " " + options + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  // Where a local child replay finds `file` of `child`.
  std::string ChildCache(const std::string& file, int child) const {
    return user_ + "/RecordPlayVideos/" + kCameraId + "_" + std::to_string(child) + "/" + file.substr(0, 8) + "/" +
           file + ".zr";
  }

  int Play(int type, int64_t lanes, int child, int sec, const std::string& file, uint64_t op) {
    return device_->RecordPlay(type, lanes, child, sec, file, events_.Callback(), op);
  }

  void CameraCommand(const std::string& line) { deck_player::testing_support::CameraCommand(camera_, line, kWait); }

  void ServeTimeLine(const std::string& clip) {
    ASSERT_NO_FATAL_FAILURE(CameraCommand(std::string("timeline ") + kCameraId + " 2 0 " + clip));
  }

  bool TaskRunning() { return device_->state().record.state().recorder.taskRunning.load(); }

  std::string folder_, user_;
  deck_harness::Wall wall_;
  engine_sims::SimProcess server2_, server3_, camera_;
  deck_harness::CameraLink link_;
  std::shared_ptr<QelDevice> device_;
  EventLog events_;
};

// Lanes [1, 3]: each child channel renders in its own record slot with progress on key frames
// under its file name (only child 1 has one, from the start; child 3's carries none); at the
// normal end each playing slot keeps its last picture as paused and child 1's file ends.
TEST_F(RecorderTest, RemoteLanesRenderOnTheirChannelsAndEndNormally) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  const std::string clip = MakeClip(folder_ + "/nvr13.zr",
                                    "--video-codec h264 --size 160x96 --fps 10 --seconds 3 "
                                    "--sensor --channel-list 1,3 --time-flag fd");
  const std::string file = "20240103_100000.avi";
  ASSERT_EQ(Play(3, Lanes({1, 3}), 1, 0, file, 31), 0);
  EXPECT_TRUE(TaskRunning());
  ASSERT_NO_FATAL_FAILURE(ServeTimeLine(clip));
  ASSERT_TRUE(events_.WaitFor("RecordPlayOK", 1, kWait, 1));
  ASSERT_TRUE(events_.WaitFor("RecordPlayOK", 1, kWait, 3));
  // A time line has no end of its own: the link ends after the segment's end marker.
  ASSERT_TRUE(compositor_harness::PumpUntil([&] { return !camera_.events("timeline_end").empty(); }, kWait));
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] {
        auto& player = device_->state().record.state();
        std::lock_guard lock(player.recorderMutex);
        app_source_status status{};
        return player.recorder.source && app_source_info(player.recorder.source, &status) &&
               status.load_state == APP_SOURCE_SEGMENT_COMPLETE;
      },
      kWait));
  link_.Close();
  ASSERT_TRUE(events_.WaitFor("RecordFilePlayEnd_" + file, 1, kWait));
  // Key frames every 2 s: 0 s and 2 s.
  const auto progress = events_.Named("RecordFilePlayProgress_" + file);
  ASSERT_EQ(progress.size(), 2u);
  for (const Event& e : progress) EXPECT_EQ(e.channel, 1);
  EXPECT_EQ(progress[0].a, 0);
  EXPECT_EQ(progress[1].a, 2000);
  EXPECT_EQ(events_.Count("RecordFilePlayProgress_", 3), 2u);
  ASSERT_TRUE(events_.WaitFor("LocalPauseState", 2, kWait));
  for (int channel : {1, 3}) {
    const auto paused = events_.Named("LocalPauseState", channel);
    ASSERT_EQ(paused.size(), 1u) << channel;
    EXPECT_EQ(paused[0].b, 1);
    EXPECT_EQ(paused[0].a, device_->Slot(1, channel).textureId);
  }
  EXPECT_EQ(events_.Count("RecordFilePlayEnd_" + file), 1u);
  EXPECT_TRUE(compositor_harness::PumpUntil([&] { return !TaskRunning(); }, kWait));
  EXPECT_EQ(device_->QueryPlaybackState(31).lifecycle, deck_player::kLifecycleIdle);
}

// Channel 5 is on no lane: its 30th frame in a row ends the whole replay as a failure, the bound
// slot (channel 1) shows the disconnected picture and its texture goes.
TEST_F(RecorderTest, PersistentMismatchStopsEverything) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  const std::string clip = MakeClip(folder_ + "/nvr15.zr",
                                    "--video-codec h264 --size 160x96 --fps 10 --seconds 5 "
                                    "--sensor --channel-list 1,5 --time-flag fd");
  const std::string file = "20240103_110000.avi";
  ASSERT_EQ(Play(3, Lanes({1}), 1, 0, file, 32), 0);
  ASSERT_NO_FATAL_FAILURE(ServeTimeLine(clip));
  ASSERT_TRUE(events_.WaitFor("RecordModeTextureSizeChanged", 1, kWait, 1));
  const Event cleaned = events_.Named("RecordModeTextureSizeChanged", 1)[0];
  EXPECT_EQ(cleaned.b, -1);
  EXPECT_TRUE(compositor_harness::LogContains("Nvr replay mapping mismatch persisted, stop all replay channels."));
  const auto state = device_->QueryPlaybackState(32);
  EXPECT_EQ(state.lifecycle, deck_player::kLifecycleFailed);
  EXPECT_EQ(state.errorMessage, "NVR replay source ended unexpectedly");
  EXPECT_EQ(events_.Count("RecordFilePlayEnd_" + file), 0u);
  EXPECT_EQ(events_.Count("LocalPauseState"), 0u);
  EXPECT_TRUE(compositor_harness::PumpUntil([&] { return !TaskRunning(); }, kWait));
}

// A second start while the task runs answers 1 with "nvr_record_loading" and its lane map takes
// effect; a stop whose map drops channel 3 cleans slot 3 only; all 255 stops everything. A child
// outside 0..15 is refused before anything changes.
TEST_F(RecorderTest, RestartsAndChannelStops) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  EXPECT_EQ(Play(3, Lanes({1, 3}), 16, 0, "20240103_120000.avi", 40), -1);
  EXPECT_EQ(device_->QueryPlaybackState(40).errorMessage, "NVR record play rejected");
  EXPECT_FALSE(TaskRunning());
  EXPECT_EQ(device_->state().record.state().recorder.source, nullptr);

  const std::string clip = MakeClip(folder_ + "/nvr13.zr",
                                    "--video-codec h264 --size 160x96 --fps 10 --seconds 20 "
                                    "--sensor --channel-list 1,3 --time-flag fd");
  const std::string file = "20240103_120000.avi";
  ASSERT_EQ(Play(3, Lanes({1, 3}), 1, 0, file, 41), 0);
  ASSERT_NO_FATAL_FAILURE(ServeTimeLine(clip));
  ASSERT_TRUE(events_.WaitFor("RecordPlayOK", 1, kWait, 1));
  ASSERT_TRUE(events_.WaitFor("RecordPlayOK", 1, kWait, 3));

  // The lanes swap and child 3 gets the file name.
  ASSERT_EQ(Play(3, Lanes({3, 1}), 3, 0, file, 42), 1);
  const auto loading = events_.Named("nvr_record_loading");
  ASSERT_EQ(loading.size(), 1u);
  EXPECT_EQ(loading[0].a, link_.Handle());
  EXPECT_EQ(loading[0].b, -1);
  ASSERT_TRUE(events_.WaitFor("RecordPlayOK", 1, kWait, 3));
  ASSERT_TRUE(events_.WaitFor("RecordFilePlayProgress_" + file, 1, kWait, 3));

  // Drop channel 3: slot 3 is cleaned, slot 1 and the task go on.
  const int64_t texture3 = device_->Slot(1, 3).textureId;
  device_->QuitRecordPlay(Lanes({1}), false, 42);
  const auto cleaned = events_.Named("RecordModeTextureSizeChanged", 3);
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0].a, texture3);
  EXPECT_EQ(device_->Slot(1, 3).source, nullptr);
  EXPECT_NE(device_->Slot(1, 1).source, nullptr);
  EXPECT_EQ(events_.Count("RecordModeTextureSizeChanged", 1), 0u);
  EXPECT_TRUE(TaskRunning());

  // All lanes gone: the full stop.
  device_->QuitRecordPlay(Lanes({}), false, 42);
  EXPECT_FALSE(TaskRunning());
  EXPECT_EQ(device_->state().record.state().recorder.source, nullptr);
  EXPECT_EQ(device_->Slot(1, 1).source, nullptr);
}

// A child's cached recording from 30 s in its record slot, paced by its time stamps, in the task
// named after the channel; the same file while it plays only seeks; a stop of the channel breaks
// the replay off (release with loading set) and cleans the slot.
TEST_F(RecorderTest, LocalChildPlaysItsCachedFileFromTheSecondAsked) {
  ASSERT_NO_FATAL_FAILURE(Open(false));
  const std::string file = "20240104_080000.avi";
  MakeClip(ChildCache(file, 2), "--video-codec h264 --size 160x96 --fps 5 --seconds 60 --time-flag fd");
  ASSERT_EQ(Play(4, 0, 2, 30, file, 51), 1);
  ASSERT_TRUE(events_.WaitFor("RecordPlayOK", 1, kWait, 2));
  ASSERT_TRUE(events_.WaitFor("RecordFileLoadDone_" + file, 1, kWait, 2));
  EXPECT_NEAR(events_.Named("RecordFileLoadDone_" + file)[0].extra, 60, 1);
  EXPECT_TRUE(compositor_harness::LogContains("seek_complete device=" + std::string(kCameraId) +
                                              " channel=2 requested=30 target=30"));
  ASSERT_TRUE(events_.WaitFor("RecordFilePlayProgress_" + file, 1, kWait, 2));
  std::string duration;
  EXPECT_EQ(deck_player::FileAttributes::GetAttribute(ChildCache(file, 2), "duration", duration), 0);
  EXPECT_NEAR(std::stoi(duration), 60, 1);

  auto local = device_->state().record.state().recorder.locals[2];
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->WorkerRunning());
  ASSERT_EQ(Play(4, 0, 2, 40, file, 52), 1);
  EXPECT_TRUE(compositor_harness::LogContains("Play branch=same_file_seek channel=2 file=" + file + " sec_pos=40"));
  EXPECT_FALSE(
      compositor_harness::LogContains("Play branch=new_file_after_quit channel=2 file=" + file + " sec_pos=40"));
  EXPECT_TRUE(compositor_harness::WaitForLog("requested=40 target=40", kWait));

  device_->SetPause(1, true, 2);
  EXPECT_TRUE(local->Paused());
  device_->SetPause(1, false, 2);
  EXPECT_FALSE(local->Paused());

  const int64_t texture = device_->Slot(1, 2).textureId;
  device_->QuitRecordPlay(2, false, 52);
  EXPECT_FALSE(local->WorkerRunning());
  EXPECT_TRUE(compositor_harness::LogContains("msg=nvrRecordPlayBreakDown channel=2 loading=1"));
  const auto cleaned = events_.Named("RecordModeTextureSizeChanged", 2);
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0].a, texture);
  EXPECT_EQ(events_.Count("RecordFilePlayEnd_" + file), 0u);
}

// Seek requests outside the file are clamped: -5 to 0 with a warning, 700 on a 600 s file to
// 599. A stop of a channel whose replay had ended frees its position for the next child. A file without sound whose sound was switched on ends with "RecordFileNoAudio_" just
// before "RecordFilePlayEnd_", and its slot keeps the last picture as paused.
TEST_F(RecorderTest, LocalChildClampsSeeksAndReportsMissingSound) {
  ASSERT_NO_FATAL_FAILURE(Open(false));
  const std::string longFile = "20240104_090000.avi";
  MakeClip(ChildCache(longFile, 5), "--video-codec h264 --size 64x48 --fps 1 --seconds 601 --time-flag fd");
  ASSERT_EQ(Play(4, 0, 5, -5, longFile, 61), 1);
  EXPECT_TRUE(
      compositor_harness::WaitForLog("NVR seek clamped negative file=" + longFile + " requested=-5 target=0", kWait));
  ASSERT_TRUE(events_.WaitFor("RecordFileLoadDone_" + longFile, 1, kWait, 5));
  ASSERT_EQ(Play(4, 0, 5, 700, longFile, 62), 1);
  EXPECT_TRUE(compositor_harness::WaitForLog(
      "NVR seek clamped file=" + longFile + " requested=700 duration=600 target=599", kWait));
  device_->QuitRecordPlay(5, false, 62);

  const std::string shortFile = "20240104_100000.avi";
  MakeClip(ChildCache(shortFile, 7), "--video-codec h264 --size 160x96 --fps 10 --seconds 2 --time-flag fd");
  ASSERT_EQ(Play(4, 0, 7, 0, shortFile, 63), 1);
  device_->SwitchAudio(1, true, 7);
  ASSERT_TRUE(events_.WaitFor("RecordFilePlayEnd_" + shortFile, 1, kWait, 7));
  const auto all = events_.All();
  auto at = [&](const std::string& name) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].event == name) return int(i);
    return -1;
  };
  const int noAudio = at("RecordFileNoAudio_" + shortFile);
  const int end = at("RecordFilePlayEnd_" + shortFile);
  ASSERT_GE(noAudio, 0);
  EXPECT_EQ(noAudio + 1, end);
  ASSERT_TRUE(events_.WaitFor("LocalPauseState", 1, kWait, 7));
  EXPECT_EQ(events_.Named("LocalPauseState", 7)[0].b, 1);
  EXPECT_EQ(events_.Count("RecordModeTextureSizeChanged", 7), 0u);
}

}  // namespace
