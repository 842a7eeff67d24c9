#pragma once
// Cloud replay tests: fake_cloud on loopback serving clips made by the test (MP4 with FFmpeg's
// libraries, recording files with camera_sim), a user folder of its own on disk, the compositor
// on the X display and a device with its event log.
// The device state first: Qt (pulled in below) defines "slots" as a keyword.
#include "device/qel_device_state.h"

#include <gtest/gtest.h>
#include <obs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud_fixture.h"  // fake_cloud, from the sources tests
#include "compositor_harness.h"
#include "compositor_textures.h"
#include "deck_harness.h"
#include "device/file_attributes.h"
#include "device/qel_media_probe.h"
#include "device/qel_device.h"
#include "media_clips.h"
#include "recording_fixture.h"
#include "scene/video_layout_manager.h"

namespace cloud_test {

namespace fs = std::filesystem;
using deck_harness::EventLog;
using deck_player::QelDevice;

inline constexpr int kWait = 30000;  // generous: a loaded machine
inline constexpr char kDeviceId[] = "CLOUDCAM1";
inline const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";

inline std::string Attribute(const std::string& path, const char* name) {
  std::string value;
  deck_player::FileAttributes::GetAttribute(path, name, value);
  return value;
}

inline int64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : int64_t(size);
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A 1280x720 MP4 (libx264, AAC 16 kHz mono), faststart so that it plays while it downloads.
inline clips::Spec Mp4Spec(int seconds = 4, int fps = 25) {
  clips::Spec spec;
  spec.width = 1280;
  spec.height = 720;
  spec.fps = fps;
  spec.frames = seconds * fps;
  spec.audio = AV_CODEC_ID_AAC;
  spec.rate = 16000;
  spec.channels = 1;
  spec.faststart = true;
  return spec;
}

// camera_sim --make-clip: a recording file of camera records (H.264, G.711 sound).
inline bool MakeRecording(const std::string& path, int seconds, int channels = 1, const char* size = "640x360") {
  const std::string command = kCameraExe + " --make-clip " + path + " --video-codec h264 --size " + size +
                              " --fps 25 --seconds " + std::to_string(seconds) + " --channels " +
                              std::to_string(channels) + " --audio-type 7 > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class CloudTest : public deck_player::testing_support::UserFolderTest {
 protected:
  void SetUp() override {
    UserFolderTest::SetUp();
    ASSERT_TRUE(wall_.Start(1));
    files_ = deck_player::testing_support::DiskTempDir("cloud-files");
    ASSERT_TRUE(cloud_.start(files_));
    device_ = std::make_shared<QelDevice>(kClient);
    device_->UpdateDeviceInfo(info_);
  }

  void TearDown() override {
    if (device_) {
      device_->QuitCloudPlay(false, 0);
      device_->CancelCacheRecordSource(false);
      device_->CancelCacheRecordSource(true);
    }
    std::weak_ptr<QelDevice> weak = device_;
    device_.reset();
    EXPECT_TRUE(compositor_harness::PumpUntil([&] { return weak.expired(); }, kWait));
    events_.Clear();
    cloud_.stop();
    fs::remove_all(files_);
    UserFolderTest::TearDown();
  }

  // The cache path of a cloud file of this device.
  std::string CachePath(const std::string& file) const {
    return user_ + "/RecordCloudPlayVideos/" + kDeviceId + "/" + file.substr(0, 8) + "/" + file;
  }

  // GET requests of fake_cloud for /files/<name>.
  int Requests(const std::string& name) {
    int n = 0;
    for (const auto& request : cloud_.requests())
      n += request.value("method", "") == "GET" && request.value("path", "") == "/files/" + name;
    return n;
  }

  std::string MakeMp4(const std::string& name, const clips::Spec& spec = Mp4Spec()) {
    const std::string path = files_ + "/" + name;
    const std::string error = clips::make(path, spec);
    EXPECT_EQ(error, "");
    return path;
  }

  int Start(int type, const std::string& file, std::vector<std::string> urls, int startSec = 0,
            const std::string& local = "") {
    const uint64_t operation = ++operations_;
    return device_->CloudReplay(type, startSec, file, urls, local, events_.Callback(), operation);
  }

  deck_player::PlaybackStateSnapshot State() { return device_->QueryPlaybackState(operations_); }

  static constexpr int64_t kClient = 4242;
  deck_player::DeviceInfo info_ = {{"id", kDeviceId}};
  deck_harness::Wall wall_;
  std::string files_;
  cloud::Cloud cloud_;
  std::shared_ptr<QelDevice> device_;
  EventLog events_;
  uint64_t operations_ = 100;
};

}  // namespace cloud_test
