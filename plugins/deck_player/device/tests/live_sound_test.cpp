// Live sound, talk and live recording through the playback device against camera_sim's engine
// form, with a PulseAudio null sink of the test's own for the speaker and a 440 Hz sine source as
// the microphone. Every case runs in its own process (CTest does that).
#include "device/qel_device_state.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "compositor_harness.h"
#include "compositor_textures.h"
#include "deck_harness.h"
#include "device/file_attributes.h"
#include "portaudio_use.h"
#include "device/qel_device.h"
#include "engine_sims.h"
#include "recording_fixture.h"
#include "scene/video_layout_manager.h"
#include "sound_fixture.h"

namespace {

namespace fs = std::filesystem;
using deck_harness::EventLog;
using deck_player::QelDevice;
using deck_player::VideoLayoutManager;
using sound_fixture::PulseServer;

const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
const std::string kServerExe = TVV_BUILD_DIR "/p2p_server_sim";
const std::string kEngineConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
const char* const kCameraId = "TEST-12345678-ASFNP";
const char* const kPassword = "pw-Live1";
constexpr int kWait = 30000;  // generous: a loaded machine

class LiveSound : public testing::Test {
 protected:
  void SetUp() override { folder_ = deck_player::testing_support::DiskTempDir("live-sound"); }

  // The sound server first (PortAudio reads the ALSA configuration once), then the camera with
  // `extra`, live video and sound requested, a device with `info`, and live view started.
  void Open(std::vector<std::string> extra = {}, deck_player::DeviceInfo info = {}) {
    pulse_ = std::make_unique<PulseServer>(folder_ + "/pulse", true);
    ASSERT_TRUE(pulse_->Ready()) << "pulseaudio did not start";
    ASSERT_TRUE(wall_.Start(1));
    ASSERT_TRUE(engine_sims::enterPrivateNetwork());
    ASSERT_TRUE(engine_sims::startServer(server2_, kServerExe, kEngineConfig, "127.0.0.2"));
    ASSERT_TRUE(engine_sims::startServer(server3_, kServerExe, kEngineConfig, "127.0.0.3"));
    ASSERT_TRUE(engine_sims::startCamera(camera_, kCameraExe, kEngineConfig, {{kCameraId, kPassword}}, extra));
    ASSERT_TRUE(compositor_harness::PumpUntil(
        [&] { return !server2_.events("register").empty() && !server3_.events("register").empty(); }, kWait));
    ASSERT_TRUE(link_.ConnectEngine(kCameraId, kEngineConfig, kPassword)) << link_.error();
    ASSERT_TRUE(link_.RequestLive(4));
    ASSERT_TRUE(link_.RequestAudio());
    device_ = std::make_shared<QelDevice>(link_.Handle());
    info["id"] = kCameraId;
    device_->UpdateDeviceInfo(info);
    front_ = std::make_unique<deck_harness::Front>(device_);
    auto started = front_->LivePlay({0}, -1, events_.Callback());
    ASSERT_TRUE(compositor_harness::PumpUntil(
        [&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kWait));
    ASSERT_EQ(started.get(), 0);
    ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait));
  }

  void TearDown() override {
    if (front_ && device_) front_->QuitLivePlay(-1, 0).wait();
    front_.reset();
    std::weak_ptr<QelDevice> device = device_;
    device_.reset();
    link_.Close();
    EXPECT_TRUE(compositor_harness::PumpUntil([&] { return device.expired(); }, kWait));
    events_.Clear();
    pulse_.reset();
    fs::remove_all(folder_);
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

  // Waits until the last `window` samples of the monitor recording satisfy `check`.
  bool WaitForMonitor(const std::string& path, size_t window,
                      const std::function<bool(const std::vector<int16_t>&)>& check) {
    return compositor_harness::PumpUntil(
        [&] {
          auto pcm = sound_fixture::ReadPcm(path);
          if (pcm.size() < window) return false;
          return check(std::vector<int16_t>(pcm.end() - long(window), pcm.end()));
        },
        kWait);
  }

  std::string folder_;
  std::unique_ptr<PulseServer> pulse_;
  deck_harness::Wall wall_;
  engine_sims::SimProcess server2_, server3_, camera_;
  deck_harness::CameraLink link_;
  std::shared_ptr<QelDevice> device_;
  std::unique_ptr<deck_harness::Front> front_;
  EventLog events_;
};

TEST_F(LiveSound, ListeningPlaysTheToneAtItsVolume) {
  Open();
  const std::string monitor = folder_ + "/monitor.raw";
  pulse_->StartRecording(monitor, 8000);
  OnFront([&] { device_->SwitchAudio(0, true, -1); });
  // 0.25 s of the sink's monitor: the camera's 1 kHz tone.
  ASSERT_TRUE(WaitForMonitor(monitor, 2000, [](const std::vector<int16_t>& pcm) {
    return sound_fixture::Rms(pcm) > 300 && sound_fixture::PeaksAt(pcm, 1000, 8000);
  })) << "the tone never reached the null sink";
  EXPECT_TRUE(compositor_harness::LogContains("Live create_voice_coder type:7"));
  {
    std::lock_guard lock(device_->state().live.state().audio.mutex);
    EXPECT_EQ(device_->state().live.state().audio.sampleRate, 8000);
  }
  double loud = 0;
  WaitForMonitor(monitor, 2000, [&](const std::vector<int16_t>& pcm) {
    loud = sound_fixture::Rms(pcm);
    return true;
  });
  OnFront([&] { device_->SetAudioVolume(0, 0, -1); });
  EXPECT_TRUE(
      WaitForMonitor(monitor, 2000, [](const std::vector<int16_t>& pcm) { return sound_fixture::Rms(pcm) < 20; }))
      << "volume 0 did not silence the tone (it was " << loud << ")";
  OnFront([&] { device_->SetAudioVolume(0, 100, -1); });
  ASSERT_TRUE(
      WaitForMonitor(monitor, 2000, [](const std::vector<int16_t>& pcm) { return sound_fixture::Rms(pcm) > 300; }));
  // Switched off: the output closes and gives PortAudio back.
  OnFront([&] { device_->SwitchAudio(0, false, -1); });
  EXPECT_TRUE(compositor_harness::PumpUntil([] { return PortAudioUseCount() == 0; }, kWait));
}

TEST_F(LiveSound, AnAudioTypeChangeReopensTheOutputAtItsRate) {
  Open();
  OnFront([&] { device_->SwitchAudio(0, true, -1); });
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] {
        std::lock_guard lock(device_->state().live.state().audio.mutex);
        return device_->state().live.state().audio.started && device_->state().live.state().audio.sampleRate == 8000;
      },
      kWait));
  ASSERT_TRUE(camera_.command(std::string("audio-type ") + kCameraId + " 12"));
  ASSERT_TRUE(compositor_harness::WaitForLog("Live create_voice_coder type:12", kWait));
  EXPECT_TRUE(compositor_harness::PumpUntil(
      [&] {
        std::lock_guard lock(device_->state().live.state().audio.mutex);
        return device_->state().live.state().audio.started && device_->state().live.state().audio.sampleRate == 16000;
      },
      kWait));
}

TEST_F(LiveSound, ListenersHearTheToneWithoutTheSpeaker) {
  Open();
  // Shared with the listener: a dispatch under way when it is removed (or when an assertion
  // ends the test) still calls it, on the sound thread.
  struct Heard {
    std::atomic<int> calls{0}, samples{0}, rate{0};
  };
  const auto heard = std::make_shared<Heard>();
  ASSERT_TRUE(device_->AddAudioFrameListener("share", -1, [heard](const int16_t*, int n, int r, int ch) {
    heard->samples += n;
    heard->rate = r;
    if (ch == 1) ++heard->calls;
  }));
  EXPECT_TRUE(compositor_harness::PumpUntil([&] { return heard->calls.load() >= 10; }, kWait));
  EXPECT_EQ(heard->rate.load(), 8000);
  EXPECT_EQ(PortAudioUseCount(), 0) << "listening alone opens no output";
  device_->RemoveAudioFrameListener("share");
}

// A camera whose voice records hold 5 s of sound each (more than the live buffer's 64000 bytes of
// PCM once decoded): the sound is cut at the buffer, said in the log, and the station plays on.
class OversizedVoice : public LiveSound, public testing::WithParamInterface<int> {};

TEST_P(OversizedVoice, IsCutAtTheBufferAndPlaysOn) {
  const int type = GetParam();
  Open({"--audio-type", std::to_string(type), "--voice-record-ms", "5000"});
  const std::string monitor = folder_ + "/monitor.raw";
  pulse_->StartRecording(monitor, 8000);
  struct Heard {  // shared with the listener, as in ListenersHearTheToneWithoutTheSpeaker
    std::mutex mutex;
    std::vector<int> calls;  // samples per listener call
  };
  const auto heard = std::make_shared<Heard>();
  std::mutex& mutex = heard->mutex;
  std::vector<int>& calls = heard->calls;
  ASSERT_TRUE(device_->AddAudioFrameListener("oversize", -1, [heard](const int16_t*, int n, int, int) {
    std::lock_guard lock(heard->mutex);
    heard->calls.push_back(n);
  }));
  OnFront([&] { device_->SwitchAudio(0, true, -1); });
  // Two records: the second shows the path still decodes after a cut.
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] {
        std::lock_guard lock(mutex);
        return calls.size() >= 2;
      },
      kWait));
  EXPECT_TRUE(compositor_harness::WaitForLog("Live voice record cut", kWait));
  EXPECT_TRUE(compositor_harness::LogContains("type=" + std::to_string(type) + " record_bytes="));
  {
    std::lock_guard lock(mutex);
    for (int n : calls) {
      EXPECT_GT(n, 0);
      EXPECT_LE(n, 32000) << "more samples than the live buffer holds";
    }
  }
  // The output plays what was kept (the A-law tone is loud enough to pick out at the sink; the
  // 8 kbit/s AAC one, once suppressed, is not). A record longer than the live queue keeps its
  // newest part, so the tone comes in bursts: any stretch of the recording may hold it.
  EXPECT_TRUE(compositor_harness::PumpUntil(
      [&] {
        std::lock_guard lock(device_->state().live.state().audio.mutex);
        return device_->state().live.state().audio.started;
      },
      kWait));
  if (type == 7) {
    EXPECT_TRUE(compositor_harness::PumpUntil(
        [&] {
          const auto pcm = sound_fixture::ReadPcm(monitor);
          for (size_t at = 0; at + 800 <= pcm.size(); at += 400) {
            const std::vector<int16_t> window(pcm.begin() + long(at), pcm.begin() + long(at + 800));
            if (sound_fixture::Rms(window) > 300 && sound_fixture::PeaksAt(window, 1000, 8000)) return true;
          }
          return false;
        },
        kWait))
        << "the tone of the cut records never reached the null sink";
  }
  device_->RemoveAudioFrameListener("oversize");
  EXPECT_GE(camera_.events("voice_record").size(), 2u);
}

// A-law and ADTS AAC at 8 kHz.
INSTANTIATE_TEST_SUITE_P(LiveSound, OversizedVoice, testing::Values(7, 10));

struct TalkRecord {
  int type = 0, codec = 0, bytes = 0;
};

class LiveTalk : public LiveSound {
 protected:
  std::vector<TalkRecord> Records() {
    std::vector<TalkRecord> out;
    for (const auto& e : camera_.events("talk"))
      out.push_back({e.value("type", 0), e.value("codec", 0), e.value("bytes", 0)});
    return out;
  }

  void Talk(const deck_player::DeviceInfo& info, int wantCodec, int wantBytes, int64_t wantGap) {
    const std::string wav = folder_ + "/talk.wav";
    Open({"--talk-wav", wav}, info);
    // The sender's clock is the test's: a sleep passes at once and notes the time it was due for.
    struct Pace {
      std::mutex mutex;
      std::chrono::steady_clock::time_point now{};
      std::vector<int64_t> dueMs;
    };
    auto pace = std::make_shared<Pace>();
    device_->state().live.state().talk.pace = {
        [pace] {
          std::lock_guard lock(pace->mutex);
          return pace->now;
        },
        [pace](std::chrono::steady_clock::time_point due) {
          std::lock_guard lock(pace->mutex);
          pace->now = std::max(pace->now, due);
          pace->dueMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(due.time_since_epoch()).count());
        }};
    std::vector<std::pair<std::string, int64_t>> replies;
    std::mutex mutex;
    auto reply = [&](const std::string& text, int64_t code) {
      std::lock_guard lock(mutex);
      replies.emplace_back(text, code);
      return 0;
    };
    ASSERT_TRUE(OnFront([&] { return device_->SwitchInputAudio(1, reply); }));
    ASSERT_TRUE(compositor_harness::PumpUntil([&] { return Records().size() >= 30; }, kWait));
    EXPECT_TRUE(OnFront([&] { return device_->SwitchInputAudio(0, reply); }));
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(replies.size(), 2u);
      EXPECT_EQ(replies[0], std::make_pair(std::string("AudioInputOK"), int64_t(1)));
      EXPECT_EQ(replies[1], std::make_pair(std::string("CloseAudioInputOK"), int64_t(1)));
    }
    const auto records = Records();
    for (const auto& r : records) {
      EXPECT_EQ(r.type, 8);
      EXPECT_EQ(r.codec, wantCodec);
      EXPECT_EQ(r.bytes, wantBytes);
    }
    // Paced by the frame's duration: after the first, each frame waits until one duration after
    // the one before it.
    {
      std::lock_guard lock(pace->mutex);
      ASSERT_GE(pace->dueMs.size() + 1, records.size());
      std::string steps;
      bool even = true;
      for (size_t n = 1; n < pace->dueMs.size(); ++n) {
        steps += std::to_string(pace->dueMs[n] - pace->dueMs[n - 1]) + " ";
        even = even && pace->dueMs[n] - pace->dueMs[n - 1] == wantGap;
      }
      EXPECT_TRUE(even) << steps;
    }
    EXPECT_EQ(PortAudioUseCount(), 0);
    // The camera's WAV of what it was told: the microphone's 440 Hz.
    auto pcm = sound_fixture::ReadPcm(wav, 44);
    ASSERT_GT(pcm.size(), 8000u);
    pcm.erase(pcm.begin(), pcm.begin() + 1600);  // the coder's start
    EXPECT_TRUE(sound_fixture::PeaksAt(pcm, 440, 8000));
  }
};

TEST_F(LiveTalk, ALawRecordsOnChannelThreeEvery80Ms) { Talk({}, 7, 640, 80); }

TEST_F(LiveTalk, AdpcmRecordsWhenTheCameraHasNoALaw) { Talk({{"support_g711a", "0"}}, 0, 256, 64); }

TEST_F(LiveTalk, TheMicrophoneTakesTalkFromAnOutsideFeed) {
  Open();
  std::atomic<int> preempted{0};
  ASSERT_TRUE(device_->SetExternalTalkSource("share", [&] { ++preempted; }));
  std::vector<int16_t> pcm(960 * 2, 1000);
  for (int n = 0; n < 10; ++n) device_->FeedExternalTalkAudio("share", pcm.data(), 16, 48000, 2, 960);
  ASSERT_TRUE(compositor_harness::PumpUntil([&] { return !camera_.events("talk").empty(); }, kWait))
      << "the feed's frames reach the camera";
  int replies = 0;
  ASSERT_TRUE(OnFront([&] {
    return device_->SwitchInputAudio(1, [&](const std::string& text, int64_t) {
      replies += text == "AudioInputOK";
      return 0;
    });
  }));
  EXPECT_EQ(preempted.load(), 1);
  EXPECT_EQ(replies, 1);
  EXPECT_FALSE(device_->SetExternalTalkSource("share", [] {})) << "refused while the microphone is open";
  OnFront([&] { return device_->SwitchInputAudio(0, nullptr); });
  EXPECT_EQ(preempted.load(), 1);
}

TEST_F(LiveSound, RecordingWritesTheFileUnderTheUserFolder) {
  Open();
  VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "op"}});
  const std::string user = VideoLayoutManager::GetInstance()->UserFolder();
  ASSERT_FALSE(user.empty());
  OnFront([&] { device_->SwitchRecordLive(1, 60); });
  const std::string folder = user + "/RecordPlayVideos/" + kCameraId;
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] {
        const auto files = deck_player::testing_support::FilesUnder(folder);
        return files.size() == 1 && deck_player::testing_support::ReadRecords(files[0]).size() >= 10;
      },
      kWait));
  OnFront([&] { device_->SwitchRecordLive(0, 0); });
  const auto files = deck_player::testing_support::FilesUnder(folder);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = fs::path(files[0]).filename().string();
  EXPECT_EQ(name.size(), std::string("20231114221320_000.mp4.zr").size()) << name;
  EXPECT_EQ(name.substr(14), "_000.mp4.zr");
  EXPECT_EQ(fs::path(files[0]).parent_path().filename().string(), name.substr(0, 8));
  const auto records = deck_player::testing_support::ReadRecords(files[0]);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].head.type, 0) << "the file starts with a key frame";
  EXPECT_TRUE(compositor_harness::LogContains("Live recording finalized, reason=manual_stop path=" + files[0]));
}

// A camera that is not stitched but sends two channels (two lenses): its one recording holds the
// pictures of both, each channel beginning at a key frame of its own and every picture keeping the
// mark of its channel, by which the MP4s made of the file keep the two apart.
TEST_F(LiveSound, ATwoChannelCamerasRecordingKeepsEachPictureMarkedWithItsChannel) {
  Open({"--recorder-children", "0,1"});
  VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "op"}});
  const std::string folder = VideoLayoutManager::GetInstance()->UserFolder() + "/RecordPlayVideos/" + kCameraId;
  auto picturesOf = [&](int channel) {
    std::vector<deck_player::testing_support::Record> out;
    const auto files = deck_player::testing_support::FilesUnder(folder);
    if (files.size() == 1)
      for (auto& r : deck_player::testing_support::ReadRecords(files[0]))
        if (r.head.type <= 1 && r.head.version == APP_SOURCE_VERSION_SENSOR && r.head.channel == channel)
          out.push_back(std::move(r));
    return out;
  };
  OnFront([&] { device_->SwitchRecordLive(1, 600); });
  ASSERT_TRUE(
      compositor_harness::PumpUntil([&] { return picturesOf(0).size() >= 10 && picturesOf(1).size() >= 10; }, kWait));
  OnFront([&] { device_->SwitchRecordLive(0, 0); });
  size_t pictures = 0;
  for (const auto& r :
       deck_player::testing_support::ReadRecords(deck_player::testing_support::FilesUnder(folder).at(0)))
    pictures += r.head.type <= 1;
  EXPECT_EQ(pictures, picturesOf(0).size() + picturesOf(1).size()) << "every picture is marked with its channel";
  for (int channel : {0, 1}) {
    const auto records = picturesOf(channel);
    EXPECT_EQ(records.at(0).head.type, 0) << "channel " << channel;
    for (size_t n = 1; n < records.size(); ++n)
      ASSERT_EQ(records[n].head.frame_no, records[n - 1].head.frame_no + 1) << "channel " << channel << " at " << n;
  }
}

// A camera told to change its picture size while it is recorded (the wall asks it for another
// stream): the next file begins with the key frame of the new size, so that every file holds
// pictures of one size and begins with a key frame that carries its parameter sets (the MP4 made
// of a file takes the first ones for all its pictures).
TEST_F(LiveSound, ASizeChangeWhileRecordingBeginsTheNextFile) {
  Open();
  VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "op"}});
  const std::string folder = VideoLayoutManager::GetInstance()->UserFolder() + "/RecordPlayVideos/" + kCameraId;
  using deck_player::testing_support::Record;
  auto pictures = [&](const std::string& file) {
    std::vector<Record> out;
    for (auto& r : deck_player::testing_support::ReadRecords(file))
      if (r.head.type <= 1) out.push_back(std::move(r));
    return out;
  };
  auto picturesOfSize = [&](int code) {
    size_t n = 0;
    for (const auto& file : deck_player::testing_support::FilesUnder(folder))
      for (const auto& r : pictures(file)) n += r.head.resolution == code;
    return n;
  };
  OnFront([&] { device_->SwitchRecordLive(1, 600); });
  ASSERT_TRUE(compositor_harness::PumpUntil([&] { return picturesOfSize(0) >= 10; }, kWait));  // 640 x 360
  ASSERT_TRUE(link_.ChangeSize(2));
  ASSERT_TRUE(compositor_harness::PumpUntil([&] { return picturesOfSize(2) >= 10; }, kWait))  // 1280 x 720
      << "pictures of the new size recorded: " << picturesOfSize(2);
  OnFront([&] { device_->SwitchRecordLive(0, 0); });

  const auto files = deck_player::testing_support::FilesUnder(folder);
  ASSERT_EQ(files.size(), 2u);
  auto hasUnit = [](const std::vector<uint8_t>& payload, int type) {
    for (size_t i = 0; i + 3 < payload.size(); ++i)
      if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1 && (payload[i + 3] & 0x1F) == type) return true;
    return false;
  };
  for (size_t n = 0; n < files.size(); ++n) {
    const auto records = pictures(files[n]);
    ASSERT_FALSE(records.empty()) << files[n];
    EXPECT_EQ(records[0].head.type, 0) << files[n];
    EXPECT_TRUE(hasUnit(records[0].payload, 7) && hasUnit(records[0].payload, 8)) << files[n];
    for (const auto& r : records)
      ASSERT_EQ(r.head.resolution, n == 0 ? 0 : 2) << files[n] << " picture " << r.head.frame_no;
  }
  EXPECT_TRUE(compositor_harness::LogContains("Live recording finalized, reason=resolution path=" + files[0]));
}

TEST_F(LiveSound, AStitchedCamerasRecordingIsSplitOnClose) {
  Open({"--stitched"}, {{"support_dual_sensor_stitch", "1"}});
  VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "op"}});
  const std::string folder = VideoLayoutManager::GetInstance()->UserFolder() + "/RecordPlayVideos/" + kCameraId;
  OnFront([&] { device_->SwitchRecordLive(1, 60); });
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] {
        const auto files = deck_player::testing_support::FilesUnder(folder);
        return files.size() == 1 && deck_player::testing_support::ReadRecords(files[0]).size() >= 20;
      },
      kWait));
  OnFront([&] { device_->SwitchRecordLive(0, 0); });
  const auto files = deck_player::testing_support::FilesUnder(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(
      compositor_harness::LogContains("HX51 live recording converted to independent dual streams: " + files[0]));
  std::string marker;
  EXPECT_EQ(deck_player::FileAttributes::GetAttribute(files[0], "dual_sensor_zr_format", marker), 0);
  EXPECT_EQ(marker, "split_v3");
  int channels[2] = {};
  for (const auto& r : deck_player::testing_support::ReadRecords(files[0]))
    if (r.head.type <= 1 && r.head.version == 0x83 + r.head.channel && r.head.channel < 2) ++channels[r.head.channel];
  EXPECT_GT(channels[0], 0);
  EXPECT_EQ(channels[0], channels[1]) << "the two halves alternate";
}

// The recording takes the camera's frames as they arrive, not as the wall's decoding gets to
// them: with the live worker held before it shows a picture (its slot taken, as a starved decoder
// would hold it), the file still gets every frame the camera sent, in order, up to the newest.
TEST_F(LiveSound, AStitchedCamerasRecordingHoldsEveryFrameSentWhileItsPicturesWait) {
  Open({"--stitched"}, {{"support_dual_sensor_stitch", "1"}});
  VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "op"}});
  const std::string folder = VideoLayoutManager::GetInstance()->UserFolder() + "/RecordPlayVideos/" + kCameraId;
  auto frameNumbers = [&] {
    std::vector<uint32_t> numbers;
    const auto files = deck_player::testing_support::FilesUnder(folder);
    if (files.size() == 1)
      for (const auto& r : deck_player::testing_support::ReadRecords(files[0]))
        if (r.head.type <= 1) numbers.push_back(r.head.frame_no);
    return numbers;
  };
  std::vector<uint32_t> recorded;
  {
    std::unique_lock held(device_->Slot(0, 0).mutex);
    OnFront([&] { device_->SwitchRecordLive(1, 60); });
    // Two of the camera's 2 s groups of pictures while the worker can show none of them.
    ASSERT_TRUE(compositor_harness::PumpUntil([&] { return frameNumbers().size() >= 45; }, kWait))
        << "the file holds " << frameNumbers().size() << " pictures";
    uint32_t sent = 0;
    for (const auto& e : camera_.events("video_frame")) sent = std::max(sent, e.value("frame_no", 0u));
    ASSERT_TRUE(compositor_harness::PumpUntil(
        [&] {
          recorded = frameNumbers();
          return !recorded.empty() && recorded.back() >= sent;
        },
        kWait))
        << "the camera sent picture " << sent;
    OnFront([&] { device_->SwitchRecordLive(0, 0); });
  }
  for (size_t n = 1; n < recorded.size(); ++n)
    ASSERT_EQ(recorded[n], recorded[n - 1] + 1) << "a picture the camera sent is missing at " << n;
  EXPECT_TRUE(compositor_harness::LogContains("HX51 live recording converted to independent dual streams: "));
}

}  // namespace
