// Play by path through the playback device: MP4 files made with FFmpeg's libraries play through
// the compositor's "ffmpeg_source" (one source per playable video stream at record positions),
// and recording files from camera_sim --make-clip through the record source and read loop.
// The compositor runs on the X display; every case runs in its own process.
#include "device/qel_device_state.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compositor_harness.h"
#include "compositor_textures.h"
#include "deck_harness.h"
#include "device/file_attributes.h"
#include "device/qel_device.h"
#include "recording_fixture.h"
#include "scene/tests/media_file_clips.h"
#include "scene/video_layout_manager.h"
#include "slot_pictures.h"

namespace {

namespace fs = std::filesystem;
using deck_harness::Event;
using deck_harness::EventLog;
using deck_player::MediaFileTrack;
using deck_player::PlaybackStateSnapshot;
using deck_player::QelDevice;
using deck_player::VideoLayoutManager;
using media_files::Colour;

const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
const std::string kArtifacts = TVV_BUILD_DIR "/artifacts";
constexpr int64_t kClient = 4321;
constexpr int kWait = 30000;  // generous: a loaded machine

class PlayByPath : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wall_.Start(1));
    VideoLayoutManager::GetInstance()->SetCurrentMode(1);
    folder_ = deck_player::testing_support::DiskTempDir("play-by-path");
    device_ = std::make_shared<QelDevice>(kClient);
    device_->UpdateDeviceInfo({{"id", "TEST-PLAYFILE"}});
  }

  void TearDown() override {
    if (device_) device_->QuitRecordPlay(-1, false, 0);
    device_.reset();
    events_.Clear();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  std::string MakeMp4(const std::string& name, const media_files::Spec& spec) {
    const std::string path = folder_ + "/" + name;
    const std::string error = media_files::Make(path, spec);
    EXPECT_EQ(error, "") << path;
    return path;
  }

  std::string MakeClip(const std::string& name, std::vector<std::string> options) {
    const std::string path = folder_ + "/" + name;
    std::string command = kCameraExe + " --make-clip " + path;
    for (const std::string& o : options) command += " " + o;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  int Play(const std::string& path, int seek = -1, bool audio = true) {
    return device_->PlayFileByPath(path, audio, seek, events_.Callback(), ++operation_);
  }

  PlaybackStateSnapshot State() { return device_->QueryPlaybackState(operation_); }

  std::vector<MediaFileTrack> Tracks() {
    auto& s = device_->state();
    std::lock_guard lock(s.record.state().mediaFileMutex);
    return s.record.state().replay.mediaTracks;
  }

  uint64_t Generation() {
    auto& s = device_->state();
    std::lock_guard lock(s.record.state().mediaFileMutex);
    return s.record.state().replay.mediaFileGeneration;
  }

  bool WaitFor(const std::string& name, size_t count) { return events_.WaitFor(name, count, kWait); }

  // The record slot's picture is near `c` in its middle.
  bool SlotShows(int channel, Colour c) {
    return compositor_harness::PumpUntil(
        [&] {
          last_ = deck_harness::SlotPixels(*device_, 1, channel);
          if (last_.rgba.empty()) return false;
          const auto mean = deck_harness::MeanColour(last_, int(last_.width) / 4, int(last_.height) / 4,
                                                     int(last_.width) / 2, int(last_.height) / 2);
          return deck_harness::ColourNear(mean, c.r, c.g, c.b, 40);
        },
        kWait);
  }

  static void Save(const deck_harness::Image& image, const std::string& name) {
    fs::create_directories(kArtifacts);
    compositor_harness::WritePng(image, kArtifacts + "/" + name);
  }

  deck_harness::Wall wall_;
  std::string folder_;
  std::shared_ptr<QelDevice> device_;
  EventLog events_;
  uint64_t operation_ = 9000;
  deck_harness::Image last_;
};

// One H.264 stream and stereo AAC: one source "file_ffmpeg_<client>_0_<generation>" at record
// position 0, one "RecordPlayOK" with its picture, and the end event once after the file ended.
TEST_F(PlayByPath, Mp4WithOneVideoAndStereoSoundPlaysToItsEnd) {
  media_files::Spec spec;
  spec.videos = {{{255, 0, 0}}};
  spec.audioChannels = 2;
  spec.frames = 15;
  const std::string path = MakeMp4("clip.mp4", spec);
  ASSERT_EQ(Play(path), 0);
  auto& s = device_->state();
  EXPECT_EQ(s.record.Type(), 5);
  EXPECT_TRUE(s.record.state().replay.track.standardMedia.load());
  EXPECT_EQ(s.record.state().replay.track.trackCount.load(), 1);
  EXPECT_EQ(s.record.state().replay.track.audioChannelCount.load(), 2);
  const auto tracks = Tracks();
  ASSERT_EQ(tracks.size(), 1u);
  const std::string name = "file_ffmpeg_" + std::to_string(kClient) + "_0_" + std::to_string(Generation());
  EXPECT_STREQ(obs_source_get_name(tracks[0].source), name.c_str());
  obs_source_t* named = obs_get_source_by_name(name.c_str());
  EXPECT_EQ(named, tracks[0].source);
  obs_source_release(named);
  EXPECT_EQ(obs_source_get_monitoring_type(tracks[0].source), OBS_MONITORING_TYPE_MONITOR_ONLY);

  ASSERT_TRUE(WaitFor("RecordPlayOK", 1));
  const Event ok = events_.Named("RecordPlayOK")[0];
  EXPECT_GT(ok.a, 0);  // the slot's texture
  EXPECT_EQ(ok.b, 0);  // position
  EXPECT_EQ(ok.channel, 0);
  EXPECT_EQ(ok.a, device_->Slot(1, 0).textureId);
  EXPECT_TRUE(SlotShows(0, {255, 0, 0}));
  Save(last_, "play_by_path_slot0.png");
  ASSERT_TRUE(WaitFor("RecordFilePlayEnd_" + path, 1));
  EXPECT_EQ(events_.Count("RecordPlayOK"), 1u);
  EXPECT_EQ(State().lifecycle, deck_player::kLifecycleIdle);

  // The stop releases the source and the slot.
  device_->QuitRecordPlay(-1, false, operation_);
  EXPECT_TRUE(Tracks().empty());
  EXPECT_TRUE(compositor_harness::PumpUntil(
      [&] {
        obs_source_t* left = obs_get_source_by_name(name.c_str());
        obs_source_release(left);
        return left == nullptr;
      },
      kWait));
  EXPECT_EQ(device_->Slot(1, 0).source, nullptr);
  EXPECT_FALSE(s.record.state().replay.track.standardMedia.load());
}

// Ten playable streams: ten sources, track count 8; every track reports its first picture once,
// and the end comes once, after the last track ended.
TEST_F(PlayByPath, TenStreamsGiveTenSourcesAndOneEnd) {
  media_files::Spec spec;
  spec.videos.clear();
  for (int k = 0; k < 10; ++k) spec.videos.push_back({{k * 25, 255 - k * 25, 128}});
  spec.frames = 10;
  const std::string path = MakeMp4("ten.mp4", spec);
  ASSERT_EQ(Play(path), 0);
  EXPECT_EQ(Tracks().size(), 10u);
  EXPECT_EQ(device_->state().record.state().replay.track.trackCount.load(), 8);
  ASSERT_TRUE(WaitFor("RecordFilePlayEnd_" + path, 1));
  const auto oks = events_.Named("RecordPlayOK");
  ASSERT_EQ(oks.size(), 10u);
  std::vector<int> channels;
  for (const Event& e : oks) channels.push_back(e.channel);
  std::sort(channels.begin(), channels.end());
  for (int k = 0; k < 10; ++k) EXPECT_EQ(channels[size_t(k)], k);
  // The end follows every first picture, and comes once.
  const Event end = events_.Named("RecordFilePlayEnd_" + path)[0];
  for (const Event& e : oks) EXPECT_LE(e.steadyMs, end.steadyMs);
  EXPECT_EQ(events_.Count("RecordFilePlayEnd_" + path), 1u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(device_->Slot(1, k).position, k);
}

// While the file plays: the same file with a seek moves every track, makes no source; pause,
// speed and sound reach every source (sound only the first).
TEST_F(PlayByPath, SameFileSeeksAndControlsReachTheSources) {
  media_files::Spec spec;
  spec.videos = {{{255, 0, 0}, {0, 0, 255}}, {{0, 255, 0}}};
  spec.audioChannels = 1;
  spec.fps = 5;
  spec.frames = 200;  // 40 s
  const std::string path = MakeMp4("long.mp4", spec);
  ASSERT_EQ(Play(path), 0);
  ASSERT_TRUE(WaitFor("RecordPlayOK", 2));
  EXPECT_EQ(device_->state().record.state().replay.track.audioChannelCount.load(), 1);
  const auto before = Tracks();
  const uint64_t generation = Generation();
  ASSERT_EQ(before.size(), 2u);

  ASSERT_EQ(Play(path, 30), 1);
  const auto after = Tracks();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(Generation(), generation);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(after[k].source, before[k].source);
    EXPECT_GE(obs_source_media_get_time(after[k].source), 30000);
  }
  EXPECT_EQ(State().lifecycle, deck_player::kLifecyclePlaying);
  EXPECT_TRUE(SlotShows(0, {0, 0, 255}));  // the second half of track 0

  device_->SetPause(1, true, -1);
  for (const auto& t : after)
    EXPECT_TRUE(compositor_harness::PumpUntil(
        [&] { return obs_source_media_get_state(t.source) == OBS_MEDIA_STATE_PAUSED; }, kWait));
  device_->SetPause(1, false, -1);
  for (const auto& t : after)
    EXPECT_TRUE(compositor_harness::PumpUntil(
        [&] { return obs_source_media_get_state(t.source) == OBS_MEDIA_STATE_PLAYING; }, kWait));

  device_->SetReplaySpeed(1, 3.0);
  for (const auto& t : after) {
    obs_data_t* settings = obs_source_get_settings(t.source);
    EXPECT_EQ(obs_data_get_int(settings, "speed_percent"), 200);
    obs_data_release(settings);
  }
  EXPECT_DOUBLE_EQ(device_->QueryPlaybackState(operation_).speed, 3.0);

  obs_source_t* first = after[0].source;
  device_->SetAudioVolume(1, 50, -1);
  EXPECT_FLOAT_EQ(obs_source_get_volume(first), 0.5f);
  device_->SwitchAudio(1, false, -1);
  EXPECT_EQ(obs_source_get_monitoring_type(first), OBS_MONITORING_TYPE_NONE);
  EXPECT_FLOAT_EQ(obs_source_get_volume(first), 0.0f);
  device_->SwitchAudio(1, true, -1);
  EXPECT_EQ(obs_source_get_monitoring_type(first), OBS_MONITORING_TYPE_MONITOR_ONLY);
  EXPECT_FLOAT_EQ(obs_source_get_volume(first), 0.5f);
  EXPECT_EQ(obs_source_get_monitoring_type(after[1].source), OBS_MONITORING_TYPE_NONE);

  // A stop of record mode keeps the sources' channels out of their intents' authorisation.
  device_->QuitRecordPlay(-1, false, operation_);
  EXPECT_TRUE(Tracks().empty());
  EXPECT_EQ(events_.Count("RecordFilePlayEnd_" + path), 0u);
}

// A file's pictures go to the compositor at the size the record slot draws them at (scaled on
// the file's own thread, as BGRA), and a snapshot at the stream's size is still taken from the
// whole picture.
TEST_F(PlayByPath, PicturesReachTheCompositorAtTheSizeTheSlotDrawsThem) {
  media_files::Spec spec;
  spec.width = 1920;
  spec.height = 1080;
  spec.videos = {{{255, 0, 0}}};
  spec.frames = 100;  // 10 s
  const std::string path = MakeMp4("large.mp4", spec);
  ASSERT_EQ(Play(path, -1, false), 0);
  ASSERT_TRUE(WaitFor("RecordPlayOK", 1));
  deck_player::testing_support::SlotPictures pictures(device_->Slot(1, 0));
  ASSERT_NE(pictures.source(), nullptr);
  ASSERT_TRUE(pictures.DrawnSize(1920, 1080, kWait));
  ASSERT_LT(pictures.slotWidth, 1920u);
  deck_player::testing_support::SlotPictures::Picture picture;
  ASSERT_TRUE(pictures.HandedAt(pictures.drawnWidth, pictures.drawnHeight, &picture, kWait))
      << pictures.slotWidth << "x" << pictures.slotHeight;
  EXPECT_EQ(picture.format, VIDEO_FORMAT_BGRA);
  for (const uint8_t* bgra : {picture.left, picture.right})
    EXPECT_TRUE(deck_harness::ColourNear({bgra[2], bgra[1], bgra[0]}, 255, 0, 0, 40))
        << int(bgra[2]) << "," << int(bgra[1]) << "," << int(bgra[0]);
  EXPECT_TRUE(SlotShows(0, {255, 0, 0}));
  Save(last_, "play_by_path_drawn_size.png");

  const compositor_harness::Image jpeg =
      deck_player::testing_support::StreamSizeSnapshot(*device_, 1, 0, folder_ + "/origin.jpg", kWait);
  EXPECT_EQ(jpeg.width, 1920u);
  EXPECT_EQ(jpeg.height, 1080u);
  const auto mean = deck_harness::MeanColour(jpeg, 480, 270, 960, 540);
  EXPECT_TRUE(deck_harness::ColourNear(mean, 255, 0, 0, 40)) << mean.r << "," << mean.g << "," << mean.b;
}

// Files that do not start, with their answers and states.
TEST_F(PlayByPath, RefusedFiles) {
  media_files::Spec cover;
  cover.videos.clear();
  cover.cover = true;
  cover.audioChannels = 2;
  cover.frames = 10;
  const std::string coverOnly = MakeMp4("cover.mp4", cover);
  struct Case {
    std::string path;
    int result;
    const char* message;
  } cases[] = {
      {"", -1, "empty file path"},
      {folder_ + "/missing.mp4", -2, "file not found"},
      {coverOnly, -1, "create standard media session failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Play(c.path), c.result);
    const PlaybackStateSnapshot state = State();
    EXPECT_EQ(state.lifecycle, deck_player::kLifecycleFailed);
    EXPECT_EQ(state.errorCode, c.result);
    EXPECT_EQ(state.errorMessage, c.message);
    EXPECT_TRUE(Tracks().empty());
    EXPECT_FALSE(device_->state().record.state().replay.track.standardMedia.load());
  }
}

// Recording files play through the record read loop: a recorder's file (records marked 0x90,
// child channel 2) as one track seeking on channel 2; a two-sensor file marked "split_v3" as two
// independent tracks, left as it is. Each file's source is a load of its own.
TEST_F(PlayByPath, RecordingFilesPlayThroughTheRecordReadLoop) {
  const std::string recorder = MakeClip("recorder.zr", {"--video-codec h264", "--size 160x96", "--fps 10",
                                                        "--seconds 2", "--sensor", "--channel-list 2"});
  ASSERT_EQ(Play(recorder), 0);
  auto& s = device_->state();
  EXPECT_TRUE(s.record.state().replay.track.recorderFile.load());
  EXPECT_EQ(s.record.state().replay.track.seekChannel.load(), 2);
  EXPECT_EQ(s.record.state().replay.track.trackCount.load(), 1);
  EXPECT_TRUE(s.splitStream.load());
  EXPECT_FALSE(s.record.state().replay.track.standardMedia.load());
  EXPECT_TRUE(Tracks().empty());
  ASSERT_TRUE(WaitFor("RecordFilePlayEnd_" + recorder, 1));
  deck_player::RecordReplayPlayer& player = s.record;
  const int64_t firstLoad = player.state().loads.load();

  const std::string split =
      MakeClip("split.zr", {"--video-codec h264", "--size 160x96", "--fps 10", "--seconds 2", "--channels 2"});
  ASSERT_EQ(deck_player::FileAttributes::SetAttribute(split, "dual_sensor_zr_format", "split_v3"), 0);
  const auto sizeBefore = fs::file_size(split);
  ASSERT_EQ(Play(split), 0);
  EXPECT_FALSE(s.record.state().replay.track.recorderFile.load());
  EXPECT_EQ(s.record.state().replay.track.trackCount.load(), 2);
  EXPECT_TRUE(s.splitStream.load());
  EXPECT_FALSE(s.stitchCrop.load());
  EXPECT_EQ(fs::file_size(split), sizeBefore);  // not converted
  // The second file's source is a load of its own: a cache task that borrowed a source of the
  // first load never takes this one for it, even were it at the same address.
  app_source* second;
  {
    std::lock_guard lock(player.state().sourceMutex);
    second = player.state().replay.source;
  }
  ASSERT_NE(second, nullptr);
  bool held = true;
  player.WithSourceLock(second, firstLoad, [&](bool stillHeld) { held = stillHeld; });
  EXPECT_FALSE(held) << "a source of a later play taken for one lent before";
  ASSERT_TRUE(WaitFor("RecordFilePlayEnd_" + split, 1));
}

}  // namespace
