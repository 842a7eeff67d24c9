// Record replay through the playback device: camera_sim's memory-card and time-line replays on
// its data channels (engine form, rendezvous servers in this test's own network namespace), the
// compositor on the X display, a disk-backed user folder for the record cache and, where sound is
// checked, a PulseAudio null sink of the test's own. Every case runs in its own process.
#include "device/qel_device_state.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "compositor_harness.h"
#include "compositor_textures.h"
#include "deck_harness.h"
#include "device/file_attributes.h"
#include "device/qel_device.h"
#include "engine_sims.h"
#include "recording_fixture.h"
#include "scene/video_layout_manager.h"
#include "sound_fixture.h"

namespace {

namespace fs = std::filesystem;
using deck_harness::Event;
using deck_harness::EventLog;
using deck_player::PlaybackStateSnapshot;
using deck_player::QelDevice;
using deck_player::VideoLayoutManager;
using sound_fixture::PulseServer;

const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
const std::string kServerExe = TVV_BUILD_DIR "/p2p_server_sim";
const std::string kEngineConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
const std::string kArtifacts = TVV_BUILD_DIR "/artifacts";
const char* const kCameraId = "TEST-12345678-ASFNP";
const char* const kPassword = "pw-Live1";
const char* const kFile = "20240102_120000.avi";
constexpr int kWait = 30000;  // generous: a loaded machine

class RecordReplay : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = deck_player::testing_support::DiskTempDir("record-replay");
    fs::create_directories(folder_ + "/config");
    setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
  }

  // Optionally the sound server (before PortAudio starts), then the camera, a logged-in client
  // and a device for it, with the user folder under this test's disk folder.
  void Open(bool sound = false) {
    if (sound) {
      pulse_ = std::make_unique<PulseServer>(folder_ + "/pulse", false);
      ASSERT_TRUE(pulse_->Ready()) << "pulseaudio did not start";
    }
    ASSERT_TRUE(wall_.Start(1));
    ASSERT_TRUE(engine_sims::enterPrivateNetwork());
    ASSERT_TRUE(engine_sims::startServer(server2_, kServerExe, kEngineConfig, "127.0.0.2"));
    ASSERT_TRUE(engine_sims::startServer(server3_, kServerExe, kEngineConfig, "127.0.0.3"));
    ASSERT_TRUE(engine_sims::startCamera(camera_, kCameraExe, kEngineConfig, {{kCameraId, kPassword}}));
    ASSERT_TRUE(compositor_harness::PumpUntil(
        [&] { return !server2_.events("register").empty() && !server3_.events("register").empty(); }, kWait));
    ASSERT_TRUE(link_.ConnectEngine(kCameraId, kEngineConfig, kPassword)) << link_.error();
    VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "op"}});
    user_ = VideoLayoutManager::GetInstance()->UserFolder();
    ASSERT_FALSE(user_.empty());
    device_ = std::make_shared<QelDevice>(link_.Handle());
    device_->UpdateDeviceInfo({{"id", kCameraId}});
    device_->SetPlaybackStateObserver([this](const PlaybackStateSnapshot& s) {
      std::lock_guard lock(statesMutex_);
      states_.push_back({s.operationId, s.lifecycle});
    });
    front_ = std::make_unique<deck_harness::Front>(device_);
  }

  // Runs `work` on the front's worker (where the plugin runs device calls) and waits for it.
  template <typename F>
  auto OnFront(F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto done = task.get_future();
    front_->Post([&task] { task(); });
    compositor_harness::PumpUntil(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kWait);
    return done.get();
  }

  void TearDown() override {
    if (front_ && device_) OnFront([&] { device_->QuitRecordPlay(-1, false, 0); return 0; });
    front_.reset();
    std::weak_ptr<QelDevice> device = device_;
    device_.reset();
    link_.Close();
    EXPECT_TRUE(compositor_harness::PumpUntil([&] { return device.expired(); }, kWait));
    events_.Clear();
    pulse_.reset();
    fs::remove_all(folder_);
  }

  // A camera_sim clip under the test folder.
  std::string MakeClip(const std::string& name, const std::string& options) {
    const std::string path = folder_ + "/" + name;
    const std::string command = kCameraExe + " --make-clip " + path + " " + options + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  int Play(int type, int64_t size, int checkHead, int sec, const std::string& file, uint64_t op) {
    return OnFront([&] {
      return device_->RecordPlay(type, size, checkHead, sec, file, events_.Callback(), op);
    });
  }

  // A standard-input command of the camera, sent again until it reached a connection.
  void CameraCommand(const std::string& line) {
    int streams = -1;
    for (int attempt = 0; attempt < 200 && streams <= 0; ++attempt) {
      const size_t before = camera_.events("command").size();
      ASSERT_TRUE(camera_.command(line));
      ASSERT_TRUE(compositor_harness::PumpUntil(
          [&] { return camera_.events("command").size() > before; }, kWait));
      streams = camera_.events("command").back().value("streams", -1);
      if (streams <= 0) compositor_harness::PumpUntil([] { return false; }, 50);
    }
    ASSERT_GT(streams, 0) << line;
  }

  std::string CachePath(const std::string& file) const {
    return user_ + "/RecordPlayVideos/" + kCameraId + "/" + file.substr(0, 8) + "/" + file + ".zr";
  }

  std::vector<int> Lifecycles(uint64_t op) {
    std::lock_guard lock(statesMutex_);
    std::vector<int> out;
    for (auto& [id, lifecycle] : states_)
      if (id == op && (out.empty() || out.back() != lifecycle)) out.push_back(lifecycle);
    return out;
  }

  int64_t SlotTexture(int channel) {
    auto& slot = device_->Slot(1, channel);
    std::lock_guard lock(slot.mutex);
    return slot.textureId;
  }

  static void Save(const deck_harness::Image& image, const std::string& name) {
    fs::create_directories(kArtifacts);
    compositor_harness::WritePng(image, kArtifacts + "/" + name);
  }

  std::string folder_, user_;
  std::unique_ptr<PulseServer> pulse_;
  deck_harness::Wall wall_;
  engine_sims::SimProcess server2_, server3_, camera_;
  deck_harness::CameraLink link_;
  std::shared_ptr<QelDevice> device_;
  std::unique_ptr<deck_harness::Front> front_;
  EventLog events_;
  std::mutex statesMutex_;
  std::vector<std::pair<uint64_t, int>> states_;
};

// The whole road of a memory-card recording: download on channel 4, first picture, cache with
// its duration, paced pictures and G.711 sound, the end, and the stop.
TEST_F(RecordReplay, ACardRecordingDownloadsPlaysWithSoundCachesAndEnds) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  const std::string clip =
      MakeClip("card.zr", "--video-codec h264 --size 320x180 --fps 25 --seconds 4 --audio-type 7");
  const int64_t size = int64_t(fs::file_size(clip));
  const std::string monitor = folder_ + "/monitor.raw";
  pulse_->StartRecording(monitor, 8000);
  OnFront([&] { device_->SwitchAudio(1, true, -1); return 0; });

  const uint64_t op = 7001;
  ASSERT_EQ(Play(0, size, 1, 0, kFile, op), 0);
  EXPECT_EQ(device_->QueryPlaybackState(op).lifecycle, deck_player::kLifecycleStarting);
  ASSERT_NO_FATAL_FAILURE(CameraCommand(std::string("card ") + kCameraId + " " + clip));

  ASSERT_TRUE(events_.WaitFor("RecordPlayOK", 1, kWait, 0));
  const Event ok = events_.Named("RecordPlayOK", 0).front();
  EXPECT_GT(ok.a, 0) << "texture id";
  EXPECT_EQ(ok.a, SlotTexture(0));
  ASSERT_TRUE(events_.WaitFor(std::string("RecordFileLoadDone_") + kFile, 1, kWait));
  const Event done = events_.Named(std::string("RecordFileLoadDone_") + kFile).front();
  EXPECT_EQ(done.b, size);
  EXPECT_GE(done.extra, 3) << "duration in seconds";
  EXPECT_LE(done.extra, 5);
  ASSERT_TRUE(fs::exists(CachePath(kFile))) << CachePath(kFile);
  // The cache holds the records in the station's 40-byte form: never shorter than the card file.
  EXPECT_GE(int64_t(fs::file_size(CachePath(kFile))), size);
  std::string duration;
  EXPECT_EQ(deck_player::FileAttributes::GetAttribute(CachePath(kFile), "duration", duration), 0);
  EXPECT_EQ(duration, std::to_string(done.extra));

  // The picture: camera_sim paints the frame number; it moves on while the replay plays.
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] { return device_->QueryPlaybackState(op).lifecycle == deck_player::kLifecyclePlaying; },
      kWait));
  int firstNumber = -1, laterNumber = -1;
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] {
        firstNumber = deck_harness::ReadFrameNumber(deck_harness::SlotPixels(*device_, 1, 0));
        return firstNumber >= 0;
      },
      kWait));
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] {
        const auto image = deck_harness::SlotPixels(*device_, 1, 0);
        laterNumber = deck_harness::ReadFrameNumber(image);
        if (laterNumber > firstNumber) Save(image, "record_replay_card.png");
        return laterNumber > firstNumber;
      },
      kWait));

  // Its sound: the camera's 1 kHz tone on the null sink.
  EXPECT_TRUE(compositor_harness::PumpUntil(
      [&] {
        auto pcm = sound_fixture::ReadPcm(monitor);
        if (pcm.size() < 2000) return false;
        std::vector<int16_t> window(pcm.end() - 2000, pcm.end());
        return sound_fixture::Rms(window) > 300 && sound_fixture::PeaksAt(window, 1000, 8000);
      },
      kWait))
      << "the recording's tone never reached the null sink";

  ASSERT_TRUE(events_.WaitFor(std::string("RecordFilePlayEnd_") + kFile, 1, kWait));
  const Event end = events_.Named(std::string("RecordFilePlayEnd_") + kFile).front();
  // 100 pictures at 25 fps take about 4 s of wall time; they are never shown faster than that
  // by much (the pacing step is 40 ms less the pass's own time).
  EXPECT_GE(end.steadyMs - ok.steadyMs, 3000);
  EXPECT_EQ(events_.Count(std::string("RecordFileNoAudio_") + kFile), 0u);
  EXPECT_FALSE(events_.Named(std::string("RecordFilePlayProgress_") + kFile).empty());
  EXPECT_EQ(device_->QueryPlaybackState(op).lifecycle, deck_player::kLifecyclePlaying)
      << "the read loop changes no state at the end";

  OnFront([&] { device_->QuitRecordPlay(-1, false, op); return 0; });
  EXPECT_EQ(device_->QueryPlaybackState(op).lifecycle, deck_player::kLifecycleIdle);
  EXPECT_EQ(Lifecycles(op), (std::vector<int>{1, 2, 4, 0}));
  for (int n = 0; n < 16; ++n) EXPECT_EQ(SlotTexture(n), 0) << n;
}

}  // namespace
