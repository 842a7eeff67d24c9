// Record replay through the playback device: camera_sim's memory-card and time-line replays on
// its data channels (engine form, rendezvous servers in this test's own network namespace), the
// compositor on the X display, a disk-backed user folder for the record cache and, where sound is
// checked, a PulseAudio null sink of the test's own. Every case runs in its own process.
#include "device/qel_device_state.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compositor_harness.h"
#include "compositor_textures.h"
#include "deck_harness.h"
#include "device/file_attributes.h"
#include "device/qel_device.h"
#include "camera_world.h"
#include "engine_sims.h"
#include "recording_fixture.h"
#include "slot_pictures.h"
#include "scene/video_layout_manager.h"
#include "sound_fixture.h"

namespace {

namespace fs = std::filesystem;
using deck_harness::Event;
using deck_harness::EventLog;
using deck_player::PlaybackStateSnapshot;
using deck_player::QelDevice;
using deck_player::QelRender;
using deck_player::VideoLayoutManager;
using sound_fixture::PulseServer;

const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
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
    ASSERT_NO_FATAL_FAILURE(deck_player::testing_support::StartCameraAndLink(server2_, server3_, camera_, link_,
                                                                             kCameraId, kPassword, kWait));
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
    compositor_harness::PumpUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                  kWait);
    return done.get();
  }

  void TearDown() override {
    if (front_ && device_)
      OnFront([&] {
        device_->QuitRecordPlay(-1, false, 0);
        return 0;
      });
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
    return OnFront([&] { return device_->RecordPlay(type, size, checkHead, sec, file, events_.Callback(), op); });
  }

  void CameraCommand(const std::string& line) { deck_player::testing_support::CameraCommand(camera_, line, kWait); }

  // Plays kFile from the card while the camera cuts the replay after cutAt(clip size) bytes.
  template <typename CutAt>
  void PlayCutCard(CutAt cutAt) {
    const std::string clip = MakeClip("card.zr", "--video-codec h264 --size 160x96 --fps 25 --seconds 2");
    const int64_t size = int64_t(fs::file_size(clip));
    ASSERT_EQ(Play(0, size, 1, 0, kFile, 41), 0);
    ASSERT_NO_FATAL_FAILURE(
        CameraCommand(std::string("card ") + kCameraId + " " + clip + " cut " + std::to_string(cutAt(size))));
    ASSERT_TRUE(events_.WaitFor(std::string("RecordFilePlayEnd_") + kFile, 1, kWait));
    EXPECT_EQ(events_.Count(std::string("RecordFileLoadDone_") + kFile), 0u);
    EXPECT_FALSE(fs::exists(CachePath(kFile)));
    EXPECT_TRUE(deck_player::testing_support::FilesUnder(user_ + "/RecordPlayVideos").empty());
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
  const std::string clip = MakeClip("card.zr", "--video-codec h264 --size 320x180 --fps 25 --seconds 4 --audio-type 7");
  const int64_t size = int64_t(fs::file_size(clip));
  const std::string monitor = folder_ + "/monitor.raw";
  pulse_->StartRecording(monitor, 8000);
  OnFront([&] {
    device_->SwitchAudio(1, true, -1);
    return 0;
  });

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
      [&] { return device_->QueryPlaybackState(op).lifecycle == deck_player::kLifecyclePlaying; }, kWait));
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

  OnFront([&] {
    device_->QuitRecordPlay(-1, false, op);
    return 0;
  });
  EXPECT_EQ(device_->QueryPlaybackState(op).lifecycle, deck_player::kLifecycleIdle);
  EXPECT_EQ(Lifecycles(op), (std::vector<int>{1, 2, 4, 0}));
  for (int n = 0; n < 16; ++n) EXPECT_EQ(SlotTexture(n), 0) << n;
}

// A replayed picture goes to the compositor at the size its slot draws it at, as live pictures
// do: scaled on the replay's thread, as BGRA. Zoomed in on the record wall it goes whole again, a
// snapshot at the stream's size is still taken from the whole picture, and the slot still shows
// the picture (the frame number's black and white blocks read back).
TEST_F(RecordReplay, AReplayedPictureReachesTheCompositorAtTheSizeItIsDrawn) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string clip = MakeClip("card.zr", "--video-codec h264 --size 1920x1080 --fps 25 --seconds 8");
  const int64_t size = int64_t(fs::file_size(clip));
  ASSERT_EQ(Play(0, size, 1, 0, kFile, 7101), 0);
  ASSERT_NO_FATAL_FAILURE(CameraCommand(std::string("card ") + kCameraId + " " + clip));
  ASSERT_TRUE(events_.WaitFor("RecordPlayOK", 1, kWait, 0));
  QelRender& slot = device_->Slot(1, 0);
  deck_player::testing_support::SlotPictures pictures(slot);
  ASSERT_NE(pictures.source(), nullptr);
  ASSERT_TRUE(pictures.DrawnSize(1920, 1080, kWait));
  ASSERT_LT(pictures.slotWidth, 1920u);
  int position;
  {
    std::lock_guard lock(slot.mutex);
    position = slot.position;
  }
  auto numbered = [](const compositor_harness::Image& image) { return deck_harness::ReadFrameNumber(image) >= 0; };

  deck_player::testing_support::SlotPictures::Picture picture;
  ASSERT_TRUE(pictures.HandedAt(pictures.drawnWidth, pictures.drawnHeight, &picture, kWait))
      << pictures.slotWidth << "x" << pictures.slotHeight;
  EXPECT_EQ(picture.format, VIDEO_FORMAT_BGRA);
  EXPECT_TRUE(numbered(picture.rgba));
  int first = -1, later = -1;
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] { return (first = deck_harness::ReadFrameNumber(deck_harness::SlotPixels(*device_, 1, 0))) >= 0; }, kWait));
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] {
        const auto image = deck_harness::SlotPixels(*device_, 1, 0);
        later = deck_harness::ReadFrameNumber(image);
        if (later > first) Save(image, "record_replay_drawn_size.png");
        return later > first;
      },
      kWait));

  // The replay is paused while the view changes and plays only while pictures are awaited: the
  // clip's eight seconds are not spent by steps that wait on the compositor (slow under load).
  size_t pauseEvents = 0;
  auto setPaused = [&](bool paused) {
    OnFront([&] {
      device_->SetPause(1, paused, -1);
      return 0;
    });
    ASSERT_TRUE(events_.WaitFor("LocalPauseState", ++pauseEvents, kWait));
    ASSERT_EQ(events_.Named("LocalPauseState").back().b, paused ? 1 : 0);
  };

  // The record wall shown, its cell zoomed in: the whole picture; zoomed out: the drawn size.
  ASSERT_NO_FATAL_FAILURE(setPaused(true));
  auto* m = VideoLayoutManager::GetInstance();
  const int layout = m->CurrentLayout(1);
  ASSERT_GT(m->RenderRegisterScene2(1, layout, 0, 0), 0);
  ASSERT_TRUE(m->SetSceneItemViewportTransform(1, layout, position, 2.0, 0, 0));
  ASSERT_NO_FATAL_FAILURE(setPaused(false));
  EXPECT_TRUE(pictures.HandedAt(1920, 1080, &picture, kWait));
  ASSERT_NO_FATAL_FAILURE(setPaused(true));
  ASSERT_TRUE(m->ResetSceneItemViewportTransform(1, layout, position));
  ASSERT_NO_FATAL_FAILURE(setPaused(false));
  EXPECT_TRUE(pictures.HandedAt(pictures.drawnWidth, pictures.drawnHeight, &picture, kWait));

  // A snapshot at the stream's size.
  const compositor_harness::Image jpeg =
      deck_player::testing_support::StreamSizeSnapshot(*device_, 1, 0, folder_ + "/origin.jpg", kWait);
  EXPECT_EQ(jpeg.width, 1920u);
  EXPECT_EQ(jpeg.height, 1080u);
  EXPECT_TRUE(numbered(jpeg));
}

// A cache request for the card file that the replay is loading reads through the replay's own
// source: the card stream has one reader, and both the replay and the cache get the whole file.
TEST_F(RecordReplay, ACacheRequestForTheCardFileBeingPlayedReadsThroughTheReplaysSource) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string clip = MakeClip("card.zr", "--video-codec h264 --size 160x96 --fps 25 --seconds 2");
  const int64_t size = int64_t(fs::file_size(clip));
  ASSERT_EQ(Play(0, size, 1, 0, kFile, 51), 0);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> cacheEvents;
  auto callback = [&](const std::string& event, const std::string&, int32_t, int32_t) {
    std::lock_guard lock(mutex);
    cacheEvents.push_back(event);
    changed.notify_all();
  };
  ASSERT_TRUE(OnFront([&] { return device_->CacheRecordSource(0, size, 1, kFile, false, "", callback); }));
  ASSERT_NO_FATAL_FAILURE(CameraCommand(std::string("card ") + kCameraId + " " + clip));
  ASSERT_TRUE(events_.WaitFor(std::string("RecordFileLoadDone_") + kFile, 1, kWait));
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(kWait), [&] {
      return std::find(cacheEvents.begin(), cacheEvents.end(), "CacheRecordSourceFinished") != cacheEvents.end();
    }));
    for (const auto& event : cacheEvents) EXPECT_EQ(event.find("Failed"), std::string::npos) << event;
  }
  EXPECT_EQ(events_.Named(std::string("RecordFileLoadDone_") + kFile).front().b, size);
  ASSERT_TRUE(fs::exists(CachePath(kFile)));
  EXPECT_GE(int64_t(fs::file_size(CachePath(kFile))), size);
}

// A download still running: the same file answers 1 without a restart, a second callback is not
// taken, a foreign type is refused, progress comes every 101 polls, and a camera that goes silent
// after its first pictures ends the read loop as stalled with the pictures kept.
TEST_F(RecordReplay, ADownloadInProgressIsKeptAndASilentCameraStalls) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string clip = MakeClip("card.zr", "--video-codec h264 --size 160x96 --fps 25 --seconds 2");
  // Twice the file's size: without its end marker the download never completes.
  const int64_t size = 2 * int64_t(fs::file_size(clip));
  ASSERT_EQ(Play(0, size, 1, 0, kFile, 11), 0);
  ASSERT_NO_FATAL_FAILURE(CameraCommand(std::string("card ") + kCameraId + " " + clip + " noend"));
  ASSERT_TRUE(events_.WaitFor("RecordPlayOK", 1, kWait, 0));

  EventLog other;
  EXPECT_EQ(OnFront([&] { return device_->RecordPlay(0, size, 1, 0, kFile, other.Callback(), 12); }), 1);
  EXPECT_EQ(events_.Count("record_dowloading"), 1u) << "the first callback is kept";
  EXPECT_EQ(other.All().size(), 0u);
  EXPECT_EQ(device_->QueryPlaybackState(12).lifecycle, deck_player::kLifecycleStarting);

  ASSERT_TRUE(events_.WaitFor(std::string("RecordFileLoadProgress_") + kFile, 1, kWait));
  const Event progress = events_.Named(std::string("RecordFileLoadProgress_") + kFile).front();
  EXPECT_EQ(progress.b, size);
  EXPECT_GT(progress.a, 0) << "bytes loaded so far";
  EXPECT_LE(progress.a, size / 2 + 64);

  const int64_t texture = SlotTexture(0);
  ASSERT_GT(texture, 0);
  // 15 s without data after the first pictures.
  ASSERT_TRUE(events_.WaitFor(std::string("RecordFilePlayStalled_") + kFile, 1, kWait));
  EXPECT_TRUE(compositor_harness::LogContains("Record playback stalled, client_id:"));
  EXPECT_EQ(events_.Count(std::string("RecordFilePlayEnd_") + kFile), 0u);
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] { return !device_->state().record.state().replay.readLoopRunning.load(); }, kWait));
  EXPECT_EQ(SlotTexture(0), texture) << "a stall keeps the pictures";
  EXPECT_EQ(events_.Count("RecordModeTextureSizeChanged"), 0u);
  EXPECT_FALSE(fs::exists(CachePath(kFile)));

  // A type it cannot play replaces the replay and is refused.
  EXPECT_EQ(OnFront([&] { return device_->RecordPlay(9, size, 1, 0, "20240102_120100.avi", nullptr, 13); }), -1);
  EXPECT_EQ(device_->QueryPlaybackState(13).errorMessage, "unsupported record type");
  EXPECT_EQ(device_->QueryPlaybackState(13).lifecycle, deck_player::kLifecycleFailed);
}

// The record cache: a complete file answers 1 and starts nothing, a short one is deleted and
// loaded again; a cached file plays from its start second, pauses and resumes with one event
// each, restarts from another second, and a stop that keeps the pictures keeps the textures.
TEST_F(RecordReplay, TheRecordCacheAnswersReloadsAndPlaysFromASecond) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string clip = MakeClip("card.zr", "--video-codec h264 --size 160x96 --fps 25 --seconds 6");
  const int64_t size = int64_t(fs::file_size(clip));

  // Short: deleted and downloaded again.
  fs::create_directories(fs::path(CachePath(kFile)).parent_path());
  std::ofstream(CachePath(kFile)) << "short";
  ASSERT_EQ(Play(0, size, 1, 0, kFile, 21), 0);
  EXPECT_TRUE(compositor_harness::LogContains("Clean record file:" + CachePath(kFile)));
  EXPECT_FALSE(fs::exists(CachePath(kFile)));
  ASSERT_NO_FATAL_FAILURE(CameraCommand(std::string("card ") + kCameraId + " " + clip));
  ASSERT_TRUE(events_.WaitFor(std::string("RecordFileLoadDone_") + kFile, 1, kWait));
  ASSERT_TRUE(fs::exists(CachePath(kFile)));

  // Complete: 1, playing, nothing started.
  ASSERT_EQ(Play(0, size, 1, 0, kFile, 22), 1);
  EXPECT_EQ(device_->QueryPlaybackState(22).lifecycle, deck_player::kLifecyclePlaying);
  {
    auto& s = device_->state();
    std::lock_guard lock(s.record.state().sourceMutex);
    EXPECT_EQ(s.record.state().replay.source, nullptr);
  }
  EXPECT_FALSE(device_->state().record.state().replay.readLoopRunning.load());

  // Type 2 from second 2: shown from there on, progress counted from 2000 ms, marked cached.
  // The pictures kept from the replay stopped above.
  const int kept = deck_harness::ReadFrameNumber(deck_harness::SlotPixels(*device_, 1, 0));
  events_.Clear();
  ASSERT_EQ(Play(2, 0, 0, 2, kFile, 23), 0);
  ASSERT_TRUE(events_.WaitFor(std::string("RecordFilePlayProgress_") + kFile, 1, kWait));
  const Event first = events_.Named(std::string("RecordFilePlayProgress_") + kFile).front();
  EXPECT_GE(first.a, 2000);
  EXPECT_LT(first.a, 3000);
  EXPECT_EQ(first.extra, 1);
  EXPECT_TRUE(
      compositor_harness::LogContains("direct replay seek complete file=" + std::string(kFile) + " request_sec=2"));
  int shown = -1;
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] {
        shown = deck_harness::ReadFrameNumber(deck_harness::SlotPixels(*device_, 1, 0));
        return shown >= 0 && shown != kept;
      },
      kWait));
  EXPECT_GE(shown, 50) << "frames before second 2 are decoded but not shown";

  // Pause twice, resume once: one event each way. (A frame rendered just before the loop saw the
  // pause may report itself playing; the repeated pause, after the loop paused, states it again.)
  OnFront([&] {
    device_->SetPause(1, true, -1);
    return 0;
  });
  ASSERT_TRUE(events_.WaitFor("LocalPauseState", 1, kWait));
  OnFront([&] {
    device_->SetPause(1, true, -1);
    return 0;
  });
  EXPECT_EQ(device_->QueryPlaybackState(23).lifecycle, deck_player::kLifecyclePaused);
  OnFront([&] {
    device_->SetPause(1, false, -1);
    return 0;
  });
  ASSERT_TRUE(events_.WaitFor("LocalPauseState", 2, kWait));
  const auto pauses = events_.Named("LocalPauseState");
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[0].b, 1);
  EXPECT_EQ(pauses[1].b, 0);
  EXPECT_EQ(pauses[0].a, SlotTexture(0));

  // Type 2 of the file being played restarts it from the new second.
  events_.Clear();
  ASSERT_EQ(Play(2, 0, 0, 4, kFile, 24), 0);
  ASSERT_TRUE(events_.WaitFor(std::string("RecordFilePlayProgress_") + kFile, 1, kWait));
  EXPECT_GE(events_.Named(std::string("RecordFilePlayProgress_") + kFile).front().a, 4000);
  ASSERT_TRUE(events_.WaitFor(std::string("RecordFilePlayEnd_") + kFile, 1, kWait));

  const int64_t texture = SlotTexture(0);
  ASSERT_GT(texture, 0);
  OnFront([&] {
    device_->QuitRecordPlay(-1, true, 24);
    return 0;
  });
  EXPECT_EQ(SlotTexture(0), texture) << "kept";
  EXPECT_EQ(device_->QueryPlaybackState(24).lifecycle, deck_player::kLifecycleIdle);
  OnFront([&] {
    device_->QuitRecordPlay(-1, false, 24);
    return 0;
  });
  for (int n = 0; n < 16; ++n) EXPECT_EQ(SlotTexture(n), 0) << n;
}

// Cached files with trouble: a start second beyond the end is dropped after the eleventh failed
// seek and the file plays on from where the source stands (the frames read meanwhile are gone,
// so from the next key frame); a file without sound reports it once.
TEST_F(RecordReplay, ASeekBeyondTheEndIsDroppedAndAFileWithoutSoundSaysSo) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string silent = "20240102_130000.avi";
  fs::create_directories(fs::path(CachePath(silent)).parent_path());
  fs::copy_file(MakeClip("silent.zr", "--video-codec h264 --size 160x96 --fps 25 --seconds 6"), CachePath(silent));
  OnFront([&] {
    device_->SwitchAudio(1, true, -1);
    return 0;
  });
  ASSERT_EQ(Play(2, 0, 0, 100, silent, 31), 0);
  ASSERT_TRUE(events_.WaitFor(std::string("RecordFileNoAudio_") + silent, 1, kWait));
  EXPECT_TRUE(compositor_harness::LogContains("direct replay seek failed file=" + silent + " request_sec=100"));
  ASSERT_TRUE(events_.WaitFor("RecordPlayOK", 1, kWait, 0));
  int shown = -1;
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] { return (shown = deck_harness::ReadFrameNumber(deck_harness::SlotPixels(*device_, 1, 0))) >= 0; }, kWait));
  EXPECT_GE(shown, 50) << "the first key frame after the frames the failed seeks read";
  ASSERT_TRUE(events_.WaitFor(std::string("RecordFilePlayEnd_") + silent, 1, kWait));
  EXPECT_EQ(events_.Count(std::string("RecordFileNoAudio_") + silent), 1u);
  EXPECT_FALSE(device_->state().audioEnabled[1].load()) << "switched off";
}

// A card replay cut inside its stream, or before its start marker is even in (the link drops
// before the station read anything), fails and leaves no cache. The cut drops the link, so each
// case has a world of its own.
TEST_F(RecordReplay, ACutCardStreamLeavesNoCache) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(PlayCutCard([](int64_t size) { return size / 2; }));
}

TEST_F(RecordReplay, ACardStreamCutBeforeItsStartLeavesNoCache) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(PlayCutCard([](int64_t) { return int64_t(10); }));
}

// Time-line replays: the request's key selects the segment (a foreign one is ignored, a start
// second above 32767 still matches), a complete segment is cached unless check_head asks not to.
TEST_F(RecordReplay, TimeLineSegmentsPlayByKeyAndAreCachedWhenWanted) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string clip = MakeClip("tl.zr", "--video-codec h264 --size 160x96 --fps 25 --seconds 2");
  struct Case {
    const char* what;
    int checkHead;
    int sec;
    bool cached;
  } cases[] = {
      {"channel 2, cached", 0x0002, 40000, true},
      {"channel 2, not cached", 0x0102, 1234, false},
  };
  uint64_t op = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.Clear();
    const std::string file = std::string("20240102_14000") + char('0' + op % 10) + ".avi";
    ASSERT_EQ(Play(1, 0, c.checkHead, c.sec, file, ++op), 0);
    // A segment of another request first: ignored.
    ASSERT_NO_FATAL_FAILURE(CameraCommand(std::string("timeline ") + kCameraId + " 2 " +
                                          std::to_string((c.sec + 7) & 0xFFFF) + " " + clip));
    ASSERT_TRUE(compositor_harness::PumpUntil(
        [&] { return camera_.events("timeline_end").size() >= size_t(2 * (&c - cases) + 1); }, kWait));
    EXPECT_EQ(events_.Count("RecordPlayOK"), 0u);
    ASSERT_NO_FATAL_FAILURE(
        CameraCommand(std::string("timeline ") + kCameraId + " 2 " + std::to_string(c.sec & 0xFFFF) + " " + clip));
    ASSERT_TRUE(events_.WaitFor("RecordPlayOK", 1, kWait, 0));
    ASSERT_TRUE(events_.WaitFor("RecordFileLoadDone_" + file, 1, kWait));
    EXPECT_EQ(events_.Named("RecordFileLoadDone_" + file).front().a, c.cached ? 1 : -1);
    EXPECT_EQ(fs::exists(CachePath(file)), c.cached);
    if (c.cached) {
      std::string duration;
      EXPECT_EQ(deck_player::FileAttributes::GetAttribute(CachePath(file), "duration", duration), 0);
    }
    ASSERT_TRUE(events_.WaitFor("RecordFilePlayEnd_" + file, 1, kWait));
  }
}

// A cached recording with its sound at twice the speed: the tone keeps its pitch.
TEST_F(RecordReplay, AtTwiceTheSpeedTheSoundKeepsItsPitch) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  fs::create_directories(fs::path(CachePath(kFile)).parent_path());
  fs::copy_file(MakeClip("tone.zr", "--video-codec h264 --size 160x96 --fps 25 --seconds 8 --audio-type 7"),
                CachePath(kFile));
  const std::string monitor = folder_ + "/monitor.raw";
  pulse_->StartRecording(monitor, 8000);
  OnFront([&] {
    device_->SwitchAudio(1, true, -1);
    return 0;
  });
  ASSERT_EQ(Play(2, 0, 0, 0, kFile, 61), 0);
  OnFront([&] {
    device_->SetReplaySpeed(1, 2.0);
    return 0;
  });
  EXPECT_DOUBLE_EQ(device_->state().record.state().speed.load(), 2.0);
  EXPECT_DOUBLE_EQ(device_->QueryPlaybackState(61).speed, 2.0);
  EXPECT_TRUE(compositor_harness::PumpUntil(
      [&] {
        auto pcm = sound_fixture::ReadPcm(monitor);
        if (pcm.size() < 2000) return false;
        std::vector<int16_t> window(pcm.end() - 2000, pcm.end());
        return sound_fixture::Rms(window) > 300 && sound_fixture::PeaksAt(window, 1000, 8000);
      },
      kWait))
      << "the tone at 1 kHz never reached the null sink";
  ASSERT_TRUE(events_.WaitFor(std::string("RecordFilePlayEnd_") + kFile, 1, kWait));
  EXPECT_EQ(events_.Count(std::string("RecordFileNoAudio_") + kFile), 0u);
}

}  // namespace
