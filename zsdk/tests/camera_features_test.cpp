// The camera's feature commands against camera_sim: the request text each writes and the reply
// it waits for.
#include "sdk_world.h"

namespace {

struct CameraFeatures : SdkWorld {
  std::shared_ptr<CameraDevice> device;
  void connectWith(std::vector<std::string> extra = {}) {
    startEngine();
    startDirectCamera("pw", extra);
    device = CameraDevice::create(kDirectId, "pw");
    ASSERT_EQ(runTask(device->connect()), CameraConnectState::connected);
    device->wakeup().cancelKeepAlive();
  }
  void TearDown() override {
    if (device)
      runTask(device->deviceDestroy());
    SdkWorld::TearDown();
  }
  // The request texts that reached the camera, credentials cut off.
  std::vector<std::string> requestTexts(const std::string &cgi) {
    std::vector<std::string> texts;
    for (const auto &r : camera.events("request")) {
      if (r.value("cgi", "") != cgi)
        continue;
      std::string t = r.value("text", "");
      t = t.substr(0, t.find("loginuse="));
      texts.push_back(t.rfind("GET /", 0) == 0 ? t.substr(5) : t);
    }
    return texts;
  }
};

TEST_F(CameraFeatures, CommandsAndTheirRequests) {
  ASSERT_NO_FATAL_FAILURE(connectWith());
  VideoCommand &video = device->video();
  const struct {
    const char *name;
    std::function<QCoro::Task<bool>()> run;
    const char *cgi;
    const char *text;
  } cases[] = {
      {"resolution", [&] { return video.changeResolution(VideoResolution::high); }, "camera_control.cgi",
       "camera_control.cgi?param=16&value=1&"},
      {"direction", [&] { return video.changeDirection(VideoDirection::flip); }, "camera_control.cgi",
       "camera_control.cgi?param=5&value=2&"},
      {"night", [&] { return video.changeNightVision(0); }, "camera_control.cgi", "camera_control.cgi?param=14&value=0&"},
      {"colour night", [&] { return video.fullColorChangeNightVision(2); }, "camera_control.cgi",
       "camera_control.cgi?param=33&value=2&"},
      {"up", [&] { return device->camera().features().motor->startUp(); }, "decoder_control.cgi",
       "decoder_control.cgi?command=0&onestep=0&"},
      {"stop up", [&] { return device->camera().features().motor->stopUp(); }, "decoder_control.cgi",
       "decoder_control.cgi?command=1&onestep=0&"},
      {"zoom", [&] { return device->camera().features().multipleZoom->multipleZoomCommand(2); },
       "decoder_control.cgi", "decoder_control.cgi?command=84&param=2&"},
      {"reboot", [&] { return device->camera().reboot(); }, "reboot.cgi", "reboot.cgi?"},
      {"format", [&] { return device->camera().formatSD(); }, "set_formatsd.cgi", "set_formatsd.cgi?"},
      {"talk", [&] { return device->voice().startSoundStream(); }, "audiostream.cgi",
       "audiostream.cgi?streamid=1&adpcm_ver=1&"},
      {"talk off", [&] { return device->voice().stopSoundStream(); }, "audiostream.cgi", "audiostream.cgi?streamid=16&"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(device->camera().features().motor && device->camera().features().multipleZoom);
    EXPECT_EQ(runTask(c.run()), true);
    ASSERT_TRUE(waitUntil([&] { return !requestTexts(c.cgi).empty() && requestTexts(c.cgi).back() == c.text; }))
        << (requestTexts(c.cgi).empty() ? "" : requestTexts(c.cgi).back());
  }
  EXPECT_EQ(video.resolution(), VideoResolution::high);
  EXPECT_EQ(video.direction(), VideoDirection::flip);
  EXPECT_EQ(video.ircut(), 2);
  // The same resolution again is true without a request.
  const size_t controls = requestTexts("camera_control.cgi").size();
  EXPECT_EQ(runTask(video.changeResolution(VideoResolution::high)), true);
  EXPECT_EQ(requestTexts("camera_control.cgi").size(), controls);
  // The camera's parameters: flip=0, ircut=1, OSDEnable=1.
  EXPECT_EQ(runTask(video.getCameraParams()), true);
  EXPECT_EQ(video.direction(), VideoDirection::none);
  EXPECT_EQ(video.ircut(), 1);
  EXPECT_EQ(video.showTime(), 1);
  // The talk stream answered at once: one request each, no resend.
  spinFor(3500);
  EXPECT_EQ(requestTexts("audiostream.cgi").size(), 2u);
}

TEST_F(CameraFeatures, ShowTimeTakesOnlyAReplyNoOtherWaitWants) {
  ASSERT_NO_FATAL_FAILURE(connectWith());
  P2PCommand &commands = device->p2pCommand();
  const P2PCommand::Wait keepAlive = commands.registerWait(P2PCommand::transCmd({"cmd=2131;"}), 10);
  std::optional<CommandResult> keepAliveReply;
  std::optional<bool> shown;
  [](P2PCommand::Wait w, std::optional<CommandResult> &out) -> QCoro::Task<> { out = co_await w.done; }(keepAlive, keepAliveReply);
  [](std::shared_ptr<CameraDevice> d, std::optional<bool> &out) -> QCoro::Task<> {
    out = co_await d->video().changeShowTime(0);
  }(device, shown);
  // camera_sim does not answer set_misc.cgi: the keep-alive reply goes to its own wait.
  ASSERT_EQ(runTask(device->writeCgi("trans_cmd_string.cgi?cmd=2131&command=1&DevActiveTime=10&")), true);
  ASSERT_TRUE(waitUntil([&] { return keepAliveReply.has_value(); }));
  EXPECT_TRUE(keepAliveReply->ok);
  spinFor(200);
  EXPECT_FALSE(shown.has_value());
  // A reply nobody else waits for completes it.
  ASSERT_EQ(runTask(device->writeCgi("camera_control.cgi?param=16&value=2&")), true);
  ASSERT_TRUE(waitUntil([&] { return shown.has_value(); }));
  EXPECT_TRUE(*shown);
  EXPECT_EQ(device->video().showTime(), 0);
}

TEST_F(CameraFeatures, G711CameraTalksOnStreamSeven) {
  ASSERT_NO_FATAL_FAILURE(connectWith({"--status", "support_g711a=1"}));
  EXPECT_EQ(runTask(device->voice().startSoundStream()), true);
  ASSERT_TRUE(waitUntil([&] { return !requestTexts("audiostream.cgi").empty(); }));
  EXPECT_EQ(requestTexts("audiostream.cgi")[0], "audiostream.cgi?streamid=7&");
}

TEST_F(CameraFeatures, SirenModeIsReadAfterLoginOnFirmware48) {
  ASSERT_NO_FATAL_FAILURE(connectWith({"--status", "sys_ver=48.1.2.3"}));
  ASSERT_TRUE(device->camera().features().siren);
  ASSERT_TRUE(waitUntil([&] { return !requestTexts("trans_cmd_string.cgi").empty(); }));
  EXPECT_EQ(requestTexts("trans_cmd_string.cgi")[0], "trans_cmd_string.cgi?cmd=2108&command=0&");
  ASSERT_TRUE(waitUntil([&] { return device->camera().features().siren->sirenMode.has_value(); }));
  EXPECT_FALSE(*device->camera().features().siren->sirenMode) << "camera_sim's reply has no sirenMode";
}

TEST_F(CameraFeatures, CellularCameraReportsItsNetwork) {
  std::optional<std::tuple<std::optional<MobileNetwork>, std::optional<int>, std::optional<QString>>> reported;
  startEngine();
  startDirectCamera("pw", {"--status", "support_4G_module=1"});
  device = CameraDevice::create(kDirectId, "pw");
  device->addListener<CameraDevice::MobileListener>(
      [&reported](CameraDevice &, std::optional<MobileNetwork> n, std::optional<int> s, std::optional<QString> i) {
        reported = std::make_tuple(n, s, i);
      });
  ASSERT_EQ(runTask(device->connect()), CameraConnectState::connected);
  ASSERT_TRUE(waitUntil([&] { return reported.has_value(); }));
  EXPECT_EQ(std::get<0>(*reported), MobileNetwork::none);
  EXPECT_EQ(std::get<1>(*reported), 0);
  EXPECT_FALSE(std::get<2>(*reported));
  EXPECT_EQ(requestTexts("trans_cmd_string.cgi")[0], "trans_cmd_string.cgi?cmd=2138&command=0&");
}

}  // namespace
