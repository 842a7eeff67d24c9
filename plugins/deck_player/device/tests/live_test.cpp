// Live view through the playback device: camera_sim's engine form with the rendezvous servers in
// this test's own network namespace, the compositor on the X display, the front's protocol.
// libobs starts once per process, so every case runs in its own process (CTest does that).
// The device state first: Qt (pulled in below) defines "slots" as a keyword.
#include "device/qel_device_state.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "camera_sim_colours.h"
#include "client/peer_client.h"
#include "compositor_textures.h"
#include "deck_harness.h"
#include "device/qel_device.h"
#include "engine_sims.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/position_name.h"
#include "scene/video_layout_manager.h"
#include "threadkit/tovo_thread_pool.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;
using deck_harness::Event;
using deck_harness::EventLog;
using deck_harness::Image;
using deck_player::PositionName;
using deck_player::QelDevice;
using deck_player::VideoLayoutManager;

const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
const std::string kServerExe = TVV_BUILD_DIR "/p2p_server_sim";
const std::string kEngineConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
const std::string kArtifacts = TVV_BUILD_DIR "/artifacts";
const char* const kCameraId = "TEST-12345678-ASFNP";
const char* const kPassword = "pw-Live1";
constexpr int kWait = 20000;  // generous: a loaded two-core machine

class LiveTest : public testing::Test {
 protected:
  // camera_sim with `extra` options, a logged-in client with the live stream requested (unless
  // `requestLive` is false), and a device for it with `info`.
  void Open(std::vector<std::string> extra = {}, deck_player::DeviceInfo info = {}, bool requestLive = true,
            int layout = 1) {
    ASSERT_TRUE(wall_.Start(layout));
    ASSERT_TRUE(engine_sims::enterPrivateNetwork()) << "a network namespace of its own is needed";
    ASSERT_TRUE(engine_sims::startServer(server2_, kServerExe, kEngineConfig, "127.0.0.2"));
    ASSERT_TRUE(engine_sims::startServer(server3_, kServerExe, kEngineConfig, "127.0.0.3"));
    ASSERT_TRUE(engine_sims::startCamera(camera_, kCameraExe, kEngineConfig, {{kCameraId, kPassword}}, extra));
    ASSERT_TRUE(compositor_harness::PumpUntil(
        [&] { return !server2_.events("register").empty() && !server3_.events("register").empty(); }, kWait));
    ASSERT_TRUE(link_.ConnectEngine(kCameraId, kEngineConfig, kPassword)) << link_.error();
    if (requestLive) {
      ASSERT_TRUE(link_.RequestLive(4));
    }
    device_ = std::make_shared<QelDevice>(link_.Handle());
    info["id"] = kCameraId;
    device_->UpdateDeviceInfo(info);
    front_ = std::make_unique<deck_harness::Front>(device_);
  }

  void TearDown() override {
    ReleaseDevice();
    events_.Clear();  // under the log's lock: ordered after the worker's last event
  }

  // A live worker still running holds the device and reports into events_, which goes with this
  // fixture: stop live view, then wait until the worker has let the device go.
  void ReleaseDevice() {
    if (front_ && device_) front_->QuitLivePlay(-1, 0).wait();
    front_.reset();
    std::weak_ptr<QelDevice> device = device_;
    device_.reset();
    link_.Close();
    EXPECT_TRUE(compositor_harness::PumpUntil([&] { return device.expired(); }, kWait));
  }

  int Play(std::vector<int32_t> positions = {0}, int64_t channels = -1) {
    auto started = front_->LivePlay(std::move(positions), channels, events_.Callback());
    compositor_harness::PumpUntil(
        [&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kWait);
    return started.get();
  }

  bool Quit(int channel, int quitCode) {
    auto done = front_->QuitLivePlay(channel, quitCode);
    compositor_harness::PumpUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                  kWait);
    return done.get();
  }

  deck_player::QelRender& LiveSlot(int channel) { return device_->Slot(0, channel); }

  static obs_data_t* Settings(obs_source_t* source) { return obs_source_get_settings(source); }

  static void Save(const Image& image, const std::string& name) {
    fs::create_directories(kArtifacts);
    compositor_harness::WritePng(image, kArtifacts + "/" + name);
  }

  camera_sim::Rgb Colour(int shift = 0) const { return camera_sim::deviceColour(kCameraId, shift); }

  // The middle of a cell, below the number blocks and above the moving square.
  static deck_harness::Rgb Middle(const Image& cell) {
    return deck_harness::MeanColour(cell, int(cell.width) / 4, int(cell.height) * 3 / 8, int(cell.width) / 2,
                                    int(cell.height) / 4);
  }
  static bool Shows(const Image& cell, camera_sim::Rgb c) {
    return !cell.rgba.empty() && deck_harness::ColourNear(Middle(cell), c.r, c.g, c.b);
  }

  static std::string TempDir() {
    char pattern[] = "/tmp/deck_live.XXXXXX";
    return mkdtemp(pattern);
  }

  deck_harness::Wall wall_;
  engine_sims::SimProcess server2_, server3_, camera_;
  deck_harness::CameraLink link_;
  std::shared_ptr<QelDevice> device_;
  std::unique_ptr<deck_harness::Front> front_;
  EventLog events_;
};

TEST_F(LiveTest, PlayReportsTheChannelAndShowsTheMovingCamera) {
  Open();
  ASSERT_EQ(Play(), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait));
  ASSERT_TRUE(events_.WaitFor("LivePauseState", 1, kWait));
  const std::vector<Event> all = events_.All();
  ASSERT_GE(all.size(), 2u);
  const Event ok = events_.Named("LivePlayOK")[0];
  EXPECT_GT(ok.a, 0);
  EXPECT_EQ(ok.b, 0);
  EXPECT_EQ(ok.channel, 0);
  // "LivePauseState" (playing) follows "LivePlayOK" for the channel.
  auto at = std::find_if(all.begin(), all.end(), [](const Event& e) { return e.event == "LivePlayOK"; });
  ASSERT_NE(at + 1, all.end());
  EXPECT_EQ((at + 1)->event, "LivePauseState");
  EXPECT_EQ((at + 1)->b, 0);

  // The source of position 0 carries the binding, and the texture id names it.
  auto* m = VideoLayoutManager::GetInstance();
  obs_source_t* source = m->PositionSource(0, 0);
  ASSERT_NE(source, nullptr);
  obs_data_t* settings = Settings(source);
  EXPECT_EQ(obs_data_get_int(settings, "decode_id"), 27);
  EXPECT_EQ(obs_data_get_int(settings, "sensor_id"), 0);
  EXPECT_EQ(obs_data_get_int(settings, "client_pid"), link_.Handle());
  EXPECT_EQ(obs_data_get_int(settings, "play_type"), 0);
  EXPECT_FALSE(obs_data_get_bool(settings, "playback_revoked"));
  obs_data_release(settings);
  const deck_player::TextureSourceInfo info = m->GetTextureSourceInfo(0, ok.a);
  EXPECT_EQ(info.position, 0);
  EXPECT_EQ(info.clientPid, link_.Handle());

  // Cell 0 of the wall texture: the camera's colour, and a frame number that moves on.
  Image cell = wall_.WaitForCell(
      0, [&](const Image& c) { return Shows(c, Colour()) && deck_harness::ReadFrameNumber(c) >= 0; }, kWait);
  Save(cell, "live_cell0.png");
  ASSERT_TRUE(Shows(cell, Colour())) << "cell colour " << Middle(cell).r << "," << Middle(cell).g << ","
                                     << Middle(cell).b;
  const int first = deck_harness::ReadFrameNumber(cell);
  ASSERT_GE(first, 0);
  Image later = wall_.WaitForCell(
      0,
      [&](const Image& c) {
        const int n = deck_harness::ReadFrameNumber(c);
        return n > first;
      },
      kWait);
  EXPECT_GT(deck_harness::ReadFrameNumber(later), first);
  Save(wall_.Pull(), "live_wall.png");
}

// A camera moved the slow way: its live play quit at one position (which keeps its last picture)
// and started at another, where a frame of the camera binds it, a key frame that may be seconds
// away. From the start of its play there, the new position shows the camera's last picture, not
// the empty picture: here no frame comes at all, the camera having stopped sending. A swap of two
// cameras parks one of them off the wall (position 63) on its way there.
struct Route {
  const char* name;
  std::vector<int32_t> positions;  // where it plays after position 0; it stays at the last
};

class LiveMoveTest : public LiveTest, public testing::WithParamInterface<Route> {};

TEST_P(LiveMoveTest, AMovedCameraShowsItsLastPictureAtItsNewPositionBeforeItsFirstFrameThere) {
  const std::vector<int32_t>& route = GetParam().positions;
  Open();
  ASSERT_EQ(Play({0}), 0);
  ASSERT_TRUE(Shows(wall_.WaitForCell(
                        0, [&](const Image& c) { return Shows(c, Colour()); }, kWait),
                    Colour()));
  ASSERT_TRUE(Quit(-1, 0));
  ASSERT_TRUE(link_.StopLive());
  ASSERT_FALSE(Shows(wall_.WaitForCell(
                         0, [&](const Image& c) { return !Shows(c, Colour()); }, kWait),
                     Colour()));
  for (size_t step = 0; step + 1 < route.size(); ++step) {
    ASSERT_EQ(Play({route[step]}), 0);
    ASSERT_TRUE(Quit(-1, 0));
  }

  ASSERT_EQ(Play({route.back()}), 0);
  const Image cell = wall_.WaitForCell(
      1, [&](const Image& c) { return Shows(c, Colour()); }, kWait);
  Save(cell, std::string("live_moved_cell1_") + GetParam().name + ".png");
  EXPECT_TRUE(Shows(cell, Colour())) << "cell colour " << Middle(cell).r << "," << Middle(cell).g << ","
                                     << Middle(cell).b;
  // Not bound there: no frame came.
  obs_source_t* source = VideoLayoutManager::GetInstance()->PositionSource(0, 1);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(PositionName(source).rfind("default_ppcs.", 0), 0u) << PositionName(source);
  // Nor does it count as an empty cell, which a wall's renderer covers with the empty picture.
  obs_data_t* settings = Settings(source);
  EXPECT_STRNE(obs_data_get_string(settings, "currentFrame"), obs_data_get_string(settings, "emptyFrame"));
  obs_data_release(settings);
}

INSTANTIATE_TEST_SUITE_P(Routes, LiveMoveTest,
                         testing::Values(Route{"Straight", {1}}, Route{"ParkedOffTheWallOnTheWay", {63, 1}}),
                         [](const testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

TEST_F(LiveTest, PausedChannelIsReportedOnceAndResumes) {
  Open();
  ASSERT_EQ(Play(), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait));
  const int64_t texture = events_.Named("LivePlayOK")[0].a;
  auto states = [&] {
    std::vector<int64_t> b;
    for (const Event& e : events_.Named("LivePauseState", 0)) b.push_back(e.b);
    return b;
  };
  device_->SetPause(0, true, 0);
  ASSERT_TRUE(compositor_harness::PumpUntil([&] { return states().size() == 2; }, kWait));
  device_->SetPause(0, false, 0);
  ASSERT_TRUE(compositor_harness::PumpUntil([&] { return states().size() == 3; }, kWait));
  // Playing after "LivePlayOK", paused once while frames kept coming, playing again.
  EXPECT_EQ(states(), (std::vector<int64_t>{0, 1, 0}));
  for (const Event& e : events_.Named("LivePauseState")) EXPECT_EQ(e.a, texture);
  EXPECT_EQ(device_->LivePauseMask(), 0);
}

TEST_F(LiveTest, SecondPlayWithinThreeSecondsAnswersAlreadyPlaying) {
  Open();
  ASSERT_EQ(Play(), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait));
  EXPECT_EQ(Play(), 1);
  ASSERT_TRUE(events_.WaitFor("live_playing", 1, kWait));
  const Event playing = events_.Named("live_playing")[0];
  EXPECT_EQ(playing.a, link_.Handle());
  EXPECT_EQ(playing.b, -1);
  EXPECT_EQ(playing.channel, -1);
  EXPECT_EQ(playing.extra, -1);
}

TEST_F(LiveTest, SourceWithoutPictureIsRecycledAfterThreeSeconds) {
  Open({}, {}, /*requestLive=*/false);
  ASSERT_EQ(Play(), 0);
  // Within 3 s of the start, before any picture: already playing, nothing new.
  EXPECT_EQ(Play(), 1);
  // The start lies 3 s back (the rule's clock, moved instead of waited for).
  device_->state().live.state().startMs -= 3000;
  EXPECT_EQ(Play(), 0);
  EXPECT_TRUE(compositor_harness::LogContains("Live source stalled before first frame, recycle client="));
  EXPECT_TRUE(device_->IsLiveRunning());
  // The recycled start plays once the camera streams.
  ASSERT_TRUE(link_.RequestLive(4));
  EXPECT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait));
}

// The camera goes while the wall still shows it, after the user saved a picture of it; with a
// user folder (the station's) and without one.
class LiveBreakDownTest : public LiveTest, public testing::WithParamInterface<bool> {};

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_P(LiveBreakDownTest, CameraGoneKeepsTheLastPicturesAndTheUsersPicture) {
  const bool userFolder = GetParam();
  Open();
  if (userFolder) VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "op"}});
  ASSERT_EQ(Play(), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait));
  ASSERT_TRUE(wall_
                  .WaitForCell(
                      0, [&](const Image& c) { return Shows(c, Colour()); }, kWait)
                  .rgba.size());
  const std::string path = TempDir() + "/cam.jpg";
  ASSERT_TRUE(device_->Snapshot(0, 0, path, 1.0));
  ASSERT_TRUE(compositor_harness::PumpUntil([&] { return fs::exists(path); }, kWait));
  const std::string saved = FileBytes(path);
  ASSERT_FALSE(saved.empty());
  const auto savedAt = fs::last_write_time(path);

  camera_.terminate();  // SIGTERM: every link hears the close notice
  ASSERT_TRUE(events_.WaitFor("livePlayBreakDown", 16, kWait));
  std::set<int> channels;
  for (const Event& e : events_.Named("livePlayBreakDown")) channels.insert(e.channel);
  EXPECT_EQ(channels.size(), 16u);
  EXPECT_EQ(events_.Count("LiveModeTextureSizeChanged"), 0u);

  // The user's picture is as it was saved.
  EXPECT_TRUE(FileBytes(path) == saved) << "the user's picture was written again";
  EXPECT_EQ(fs::last_write_time(path), savedAt);

  // The position keeps the last picture: from a file of the station's own in the camera's cache
  // folder, else as the source shows it.
  obs_source_t* source = VideoLayoutManager::GetInstance()->PositionSource(0, 0);
  obs_data_t* settings = Settings(source);
  const std::string shown = obs_data_get_string(settings, "currentFrame");
  EXPECT_EQ(obs_data_get_int(settings, "retained_live_client_pid"), link_.Handle());
  obs_data_release(settings);
  EXPECT_NE(shown, path);
  const std::string cacheFolder =
      VideoLayoutManager::GetInstance()->UserFolder() + "/RecordPlayVideos/" + kCameraId + "/";
  if (userFolder) {
    EXPECT_EQ(shown.rfind(cacheFolder, 0), 0u) << shown;
    const Image last = deck_harness::ReadJpeg(shown);
    ASSERT_FALSE(last.rgba.empty());
    EXPECT_TRUE(Shows(last, Colour()));
  } else {
    EXPECT_TRUE(compositor_harness::LogContains("Live timeout snapshot path unavailable, preserve current frame"));
  }
  Image cell = wall_.WaitForCell(
      0, [&](const Image& c) { return Shows(c, Colour()); }, kWait);
  Save(cell, userFolder ? "live_breakdown_cell0.png" : "live_breakdown_no_user_folder_cell0.png");
  EXPECT_TRUE(Shows(cell, Colour()));
  EXPECT_FALSE(LiveSlot(0).active);
  // The running flag stays set: the next start makes a fresh source.
  EXPECT_TRUE(device_->IsLiveRunning());

  // The station's own picture goes with the device; the user's stays.
  ReleaseDevice();
  if (userFolder) {
    EXPECT_FALSE(fs::exists(shown));
  }
  EXPECT_TRUE(FileBytes(path) == saved) << "the user's picture was written again";
}

INSTANTIATE_TEST_SUITE_P(UserFolder, LiveBreakDownTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Set" : "None"; });

TEST_F(LiveTest, QuitAllWithTimeOutPictureAnnouncesEachActiveSlot) {
  Open();
  ASSERT_EQ(Play(), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait));
  const int64_t texture = events_.Named("LivePlayOK")[0].a;
  ASSERT_TRUE(Quit(-1, 1));
  const std::vector<Event> changed = events_.Named("LiveModeTextureSizeChanged");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].a, texture);
  EXPECT_EQ(changed[0].b, -1);
  EXPECT_EQ(changed[0].channel, 0);
  EXPECT_EQ(events_.Count("livePlayBreakDown"), 0u);
  EXPECT_FALSE(device_->IsLiveRunning());
  obs_source_t* source = VideoLayoutManager::GetInstance()->PositionSource(0, 0);
  obs_data_t* settings = Settings(source);
  EXPECT_EQ(std::string(obs_data_get_string(settings, "currentFrame")),
            std::string(obs_data_get_string(settings, "timeOutFrame")));
  EXPECT_EQ(obs_data_get_int(settings, "client_pid"), 0);
  obs_data_release(settings);
  EXPECT_EQ(LiveSlot(0).source, nullptr);
}

TEST_F(LiveTest, QuitOneChannelLeavesTheOtherPlaying) {
  Open({"--recorder-children", "2,5"}, {{"isNvr", "1"}}, true, 7);
  ASSERT_EQ(Play({-1, -1, 2, -1, -1, 5}), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait, 2));
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait, 5));
  ASSERT_TRUE(Quit(2, 0));
  EXPECT_FALSE(LiveSlot(2).active);
  EXPECT_EQ(LiveSlot(2).source, nullptr);
  EXPECT_TRUE(LiveSlot(5).active);
  EXPECT_TRUE(device_->IsLiveRunning());
  EXPECT_EQ(events_.Count("LiveModeTextureSizeChanged", 2), 1u);
  EXPECT_EQ(events_.Count("LiveModeTextureSizeChanged", 5), 0u);
  // Channel 5 still shows its child's colour.
  Image cell = wall_.WaitForCell(
      5, [&](const Image& c) { return Shows(c, Colour(1 + 5)); }, kWait);
  EXPECT_TRUE(Shows(cell, Colour(1 + 5)));
}

TEST_F(LiveTest, StopThroughTheFrontRevokesTheSourceFirst) {
  Open();
  ASSERT_EQ(Play(), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait));
  obs_source_t* source = VideoLayoutManager::GetInstance()->PositionSource(0, 0);
  // The executor is busy: the stop's UI-thread part alone already disables the source.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  front_->Post([gate] { gate.wait(); });
  auto done = front_->QuitLivePlay(-1, 0);
  obs_data_t* settings = Settings(source);
  EXPECT_TRUE(obs_data_get_bool(settings, "playback_revoked"));
  obs_data_release(settings);
  EXPECT_FALSE(obs_source_enabled(source));
  EXPECT_FALSE(device_->IsLiveRunning());
  release.set_value();
  EXPECT_TRUE(done.get());
}

TEST_F(LiveTest, StartOvertakenByAStopMarkStartsNothing) {
  Open();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  front_->Post([gate] { gate.wait(); });
  auto started = front_->LivePlay({0}, -1, events_.Callback());
  auto stopped = front_->QuitLivePlay(-1, 0);
  release.set_value();
  EXPECT_EQ(started.get(), -1);
  EXPECT_TRUE(stopped.get());
  const std::vector<std::string> log = front_->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("stage=before_start_token_invalid"), std::string::npos);
  EXPECT_FALSE(device_->IsLiveRunning());
  EXPECT_EQ(LiveSlot(0).source, nullptr);
}

// Every live intent stopped without a quit (the front's setPlaybackIntent): the worker ends, and
// the source it read (with its reference to the client) goes with it, before any next start.
TEST_F(LiveTest, StopOfEveryIntentWithoutAQuitReleasesTheSource) {
  Open();
  const int32_t before = client_reference_count(reinterpret_cast<const void*>(uintptr_t(link_.Handle())));
  ASSERT_EQ(Play(), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait));
  EXPECT_EQ(client_reference_count(reinterpret_cast<const void*>(uintptr_t(link_.Handle()))), before + 1);
  ASSERT_TRUE(device_->SetPlaybackIntent(0, front_->NextRevision(), false, -1));
  deck_player::LiveState& s = device_->state().live.state();
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] { return s.task.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kWait));
  EXPECT_EQ(s.source.load(), nullptr);
  EXPECT_EQ(client_reference_count(reinterpret_cast<const void*>(uintptr_t(link_.Handle()))), before);
  // A new start runs on a source of its own.
  ASSERT_EQ(Play(), 0);
  EXPECT_TRUE(events_.WaitFor("LivePlayOK", 2, kWait));
  EXPECT_EQ(client_reference_count(reinterpret_cast<const void*>(uintptr_t(link_.Handle()))), before + 1);
}

// Holds every worker of the pool busy until released (or destroyed), so that a task submitted
// meanwhile stays queued.
class BusyPool {
 public:
  BusyPool() {
    // The pool grows only when as many tasks wait as it has workers: one task per worker runs.
    for (size_t i = 0; i < kWorkers; ++i)
      (void)TovoThreadPool::getInstance().submit(TovoThreadPool::Lowest, "busy_pool",
                                                 [gate = gate_](const std::atomic<bool>&) { gate.wait(); });
  }
  ~BusyPool() { Release(); }
  bool AllBusy() const {
    return compositor_harness::PumpUntil([] { return TovoThreadPool::getActiveTaskCountStatic() >= kWorkers; }, kWait);
  }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  static constexpr size_t kWorkers = 64;  // the pool's size when made
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  bool released_ = false;
};

TEST_F(LiveTest, StopCancelsTheQueuedLiveTask) {
  Open();
  BusyPool busy;
  ASSERT_TRUE(busy.AllBusy());
  ASSERT_EQ(Play(), 0);
  ASSERT_EQ(TovoThreadPool::getQueuedTaskCountStatic(), 1u);  // "LivePlay-<client>" waits
  // The stop's UI-thread part takes the queued task out before anything else runs.
  auto done = front_->QuitLivePlay(-1, 0);
  EXPECT_EQ(TovoThreadPool::getQueuedTaskCountStatic(), 0u);
  busy.Release();
  EXPECT_TRUE(done.get());
  TovoThreadPool::waitAllTasks();
  EXPECT_EQ(events_.Count("LivePlayOK"), 0u);
  EXPECT_FALSE(device_->IsLiveRunning());
  EXPECT_EQ(LiveSlot(0).source, nullptr);
}

TEST_F(LiveTest, SnapshotsAtCellSizeScaledAndAtStreamSize) {
  Open();
  const std::string dir = TempDir();
  // No source yet.
  EXPECT_FALSE(device_->Snapshot(0, 0, dir + "/none.jpg", 1.0));
  EXPECT_TRUE(compositor_harness::LogContains("Reject snapshot without source: mode=0 channel=0"));
  ASSERT_EQ(Play(), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait));
  // The first accepted frame may still be decoding: the wall shows the camera first.
  ASSERT_TRUE(Shows(wall_.WaitForCell(
                        0, [&](const Image& c) { return Shows(c, Colour()); }, kWait),
                    Colour()));
  deck_player::CellRect cell;
  ASSERT_TRUE(VideoLayoutManager::GetInstance()->GetCellRect(1, 0, &cell));
  // The tile is handed pictures at its own size; the stream-size snapshot below is still whole.
  EXPECT_TRUE(compositor_harness::PumpUntil(
      [&] { return obs_source_get_width(LiveSlot(0).source) == uint32_t(cell.width); }, kWait));

  // Digital zoom level 2 crops 10 % around the centre: the stream-size picture is the cropped one.
  struct Case {
    const char* name;
    bool originalSize;
    double scale;
    int zoom;
    uint32_t width, height;
  } const cases[] = {
      {"half.jpg", false, 0.5, 0, uint32_t(cell.width) / 2, uint32_t(cell.height) / 2},
      {"stream.jpg", true, 1.0, 0, 640, 360},
      {"zoomed.jpg", true, 1.0, 2, 576, 324},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    ASSERT_TRUE(device_->SetDigitalZoom(0, 0, c.zoom));
    if (c.originalSize) {
      ASSERT_TRUE(compositor_harness::PumpUntil(
          [&] {
            AVFrame* shown = PpcsCloneShownFrame(LiveSlot(0).source);
            const bool cropped = shown && uint32_t(shown->width) == c.width;
            av_frame_free(&shown);
            return cropped;
          },
          kWait));
    }
    ASSERT_TRUE(c.originalSize ? device_->SnapshotOriginalSize(0, 0, path, c.scale)
                               : device_->Snapshot(0, 0, path, c.scale));
    ASSERT_TRUE(compositor_harness::PumpUntil([&] { return fs::exists(path); }, kWait));
    const Image picture = deck_harness::ReadJpeg(path);
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    EXPECT_TRUE(Shows(picture, Colour()));
    EXPECT_FALSE(fs::exists(path + ".part"));
  }

  // Two quick requests: the second replaces the first; only its file is written.
  const std::string first = dir + "/first.jpg", second = dir + "/second.jpg";
  ASSERT_TRUE(device_->Snapshot(0, 0, first, 1.0));
  ASSERT_TRUE(device_->Snapshot(0, 0, second, 1.0));
  ASSERT_TRUE(compositor_harness::PumpUntil([&] { return fs::exists(second); }, kWait));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(compositor_harness::LogContains("Replace pending snapshot task: old_mode=0 old_channel=0"));
}

TEST_F(LiveTest, StitchedCameraShowsBothSensors) {
  Open({"--stitched"}, {{"support_dual_sensor_stitch", "1"}});
  ASSERT_EQ(Play({0, 1}), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait, 0));
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait, 1));
  // Each position is cropped to its sensor's half.
  auto* m = VideoLayoutManager::GetInstance();
  for (int channel : {0, 1}) {
    obs_sceneitem_crop crop{};
    ASSERT_TRUE(compositor_harness::PumpUntil(
        [&] {
          obs_sceneitem_t* item = m->FindSceneItemBySource(m->PositionSource(0, channel), -1);
          if (item) obs_sceneitem_get_crop(item, &crop);
          return item && (channel == 0 ? crop.bottom : crop.top) == 720;
        },
        kWait))
        << "channel " << channel;
  }
  Image upper = wall_.WaitForCell(
      0, [&](const Image& c) { return Shows(c, Colour()); }, kWait);
  Image lower = wall_.WaitForCell(
      1, [&](const Image& c) { return Shows(c, Colour(1)); }, kWait);
  Save(wall_.Pull(), "live_stitched_wall.png");
  EXPECT_TRUE(Shows(upper, Colour()));
  EXPECT_TRUE(Shows(lower, Colour(1)));

  const std::string path = TempDir() + "/lower.jpg";
  ASSERT_TRUE(device_->SnapshotOriginalSize(0, 1, path, 1.0));
  ASSERT_TRUE(compositor_harness::PumpUntil([&] { return fs::exists(path); }, kWait));
  const Image picture = deck_harness::ReadJpeg(path);
  EXPECT_EQ(picture.width, 1280u);
  EXPECT_EQ(picture.height, 720u);
  EXPECT_TRUE(Shows(picture, Colour(1)));
}

TEST_F(LiveTest, StitchedCameraBreaksDownWhenItsLinkCloses) {
  Open({"--stitched"}, {{"support_dual_sensor_stitch", "1"}});
  ASSERT_EQ(Play({0, 1}), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait, 0));
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait, 1));
  // The stitched stream goes through a loader and its store: the store's end is the stream's.
  link_.Close();
  ASSERT_TRUE(events_.WaitFor("livePlayBreakDown", 16, kWait));
  EXPECT_EQ(events_.Count("LiveModeTextureSizeChanged"), 0u);
  EXPECT_FALSE(LiveSlot(0).active);
  EXPECT_FALSE(LiveSlot(1).active);
  EXPECT_TRUE(device_->IsLiveRunning());
}

TEST_F(LiveTest, RecorderBindsOnlyTheRequestedChildren) {
  Open({"--recorder-children", "0,1,2"}, {{"isNvr", "1"}});
  ASSERT_EQ(Play({0, 1, 2}, 0b101), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait, 0));
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait, 2));
  Image cell2 = wall_.WaitForCell(
      2, [&](const Image& c) { return Shows(c, Colour(1 + 2)); }, kWait);
  EXPECT_TRUE(Shows(cell2, Colour(1 + 2)));
  EXPECT_EQ(events_.Count("LivePlayOK", 1), 0u);
  EXPECT_FALSE(LiveSlot(1).active);
  EXPECT_EQ(LiveSlot(1).source, nullptr);
}

TEST_F(LiveTest, TeardownUnderLoadNeitherHangsNorCrashes) {
  Open();
  ASSERT_EQ(Play(), 0);
  ASSERT_TRUE(events_.WaitFor("LivePlayOK", 1, kWait));
  const std::string dir = TempDir();
  std::atomic<bool> run{true};
  std::weak_ptr<QelDevice> weak = device_;
  // Snapshots and slot pixels from another thread while the UI thread pulls the wall.
  std::thread load([&, weak] {
    for (int i = 0; run; ++i) {
      auto device = weak.lock();
      if (!device) break;
      device->Snapshot(0, 0, dir + "/s" + std::to_string(i % 4) + ".jpg", 0.5);
      deck_harness::SlotPixels(*device, 0, 0);
    }
  });
  compositor_harness::PumpUntil([&] { return !wall_.Pull().rgba.empty() && fs::exists(dir + "/s1.jpg"); }, kWait);
  // The front stops live view and lets go while everything runs; the device goes with the worker.
  auto stopped = front_->QuitLivePlay(-1, 0);
  front_.reset();
  device_.reset();
  EXPECT_TRUE(stopped.get());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(wall_.Pull().rgba.empty());
  run = false;
  load.join();
  // The worker's task lets go of the device just after it ended.
  EXPECT_TRUE(compositor_harness::PumpUntil([&] { return weak.expired(); }, kWait));
}

TEST(JpegSnapshot, WritesWholeFilesOrNothing) {
  const std::string dir = [] {
    char pattern[] = "/tmp/deck_jpeg.XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  std::vector<uint8_t> red(64 * 36 * 4);
  for (size_t i = 0; i < red.size(); i += 4) {
    red[i] = 220;
    red[i + 3] = 255;
  }
  struct Case {
    const char* name;
    std::string path;
    const uint8_t* pixels;
    int width;
    float scale;
    bool ok;
    uint32_t outWidth;
  } const cases[] = {
      {"whole", dir + "/a.jpg", red.data(), 64, 1.0f, true, 64},
      {"scaled", dir + "/b.jpg", red.data(), 64, 0.5f, true, 32},
      {"missing folder", dir + "/none/c.jpg", red.data(), 64, 1.0f, false, 0},
      {"no pixels", dir + "/d.jpg", nullptr, 64, 1.0f, false, 0},
      {"no width", dir + "/e.jpg", red.data(), 0, 1.0f, false, 0},
      {"no path", "", red.data(), 64, 1.0f, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QelDevice::WriteJpegSnapshot(c.pixels, c.width, 36, c.path, c.scale, 90), c.ok);
    if (c.path.empty()) continue;
    EXPECT_EQ(fs::exists(c.path), c.ok);
    EXPECT_FALSE(fs::exists(c.path + ".part"));
    if (c.ok) {
      EXPECT_EQ(deck_harness::ReadJpeg(c.path).width, c.outWidth);
    }
  }
}

// FFmpeg's warnings while it is watched (they go to the terminal otherwise).
std::mutex ffmpegWarningsMutex;
std::string ffmpegWarnings;
void TakeFfmpegWarning(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line(avcl, level, format, args, line, sizeof line, &prefix);
  std::lock_guard lock(ffmpegWarningsMutex);
  ffmpegWarnings += line;
}

// A picture saved as JPEG keeps its colours (full range, as JPEG is read) and FFmpeg has nothing
// to warn about on the way: its warnings would land in the station's terminal with every picture.
TEST(JpegSnapshot, KeepsTheColoursWithoutFfmpegWarnings) {
  const std::string dir = [] {
    char pattern[] = "/tmp/deck_jpeg.XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  const struct {
    const char* name;
    uint8_t r, g, b;
  } colours[] = {{"red", 220, 20, 30}, {"white", 255, 255, 255}, {"black", 0, 0, 0}, {"grey", 128, 128, 128}};
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_WARNING);
  av_log_set_callback(&TakeFfmpegWarning);
  for (const auto& c : colours) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> rgba(64 * 36 * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = c.r;
      rgba[i + 1] = c.g;
      rgba[i + 2] = c.b;
      rgba[i + 3] = 255;
    }
    EXPECT_TRUE(QelDevice::WriteJpegSnapshot(rgba.data(), 64, 36, dir + "/" + c.name + ".jpg", 1.0f, 90));
  }
  av_log_set_callback(&av_log_default_callback);
  av_log_set_level(level);
  {
    std::lock_guard lock(ffmpegWarningsMutex);
    EXPECT_EQ(ffmpegWarnings, "");
  }
  // Read back outside the watch: the reader has its own conversion.
  for (const auto& c : colours) {
    SCOPED_TRACE(c.name);
    const deck_harness::Rgb mean =
        deck_harness::MeanColour(deck_harness::ReadJpeg(dir + "/" + c.name + ".jpg"), 8, 8, 48, 20);
    EXPECT_NEAR(mean.r, c.r, 6);
    EXPECT_NEAR(mean.g, c.g, 6);
    EXPECT_NEAR(mean.b, c.b, 6);
  }
  fs::remove_all(dir);
}

}  // namespace
