// The camera's feature commands against camera_sim: the request text each writes and the reply
// it waits for.
#include "sdk_world.h"

namespace {

// Fixture with one simulated camera and one device connected to it. The tests act on the device
// and then compare what the camera logged as requests, replies, connects and disconnects. Inside
// this namespace its name hides the SDK's own CameraFeatures, which has to be written
// ::CameraFeatures.
struct CameraFeatures : SdkWorld {
  std::shared_ptr<CameraDevice> device;
  // `extra` goes to the camera's start options, such as {"--status", "support_g711a=1"}. The
  // ASSERT in here leaves only this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void connectWith(std::vector<std::string> extra = {}) {
    startEngine();
    startDirectCamera("pw", extra);
    device = CameraDevice::create(kDirectId, "pw");
    ASSERT_EQ(runTask(device->connect()), CameraConnectState::connected);
    // Several tests compare complete request lists, which a keep-alive sent by the device itself
    // would upset.
    device->wakeup().cancelKeepAlive();
  }
  void TearDown() override {
    // The device is null when the set-up failed early or the test already destroyed it. Otherwise
    // it is destroyed here, before the base class takes down the world it runs in.
    if (device) {
      device->cancelWakeStatusTimer();
      runTask(device->deviceDestroy());
    }
    SdkWorld::TearDown();
  }
  // True once the camera has answered with `command` after its first `since` replies (others, such
  // as the clock set after the login, may come in between).
  bool repliedSince(size_t since, int command) {
    // The log is read again on each poll. Take `since` before sending the command: taken
    // afterwards, it may already count the reply, which would then be skipped.
    return waitUntil([&] {
      const auto replies = camera.events("reply");
      for (size_t i = since; i < replies.size(); ++i)
        if (replies[i].value("command", 0) == command) return true;
      return false;
    });
  }
  // The request texts that reached the camera, credentials cut off.
  std::vector<std::string> requestTexts(const std::string &cgi) {
    std::vector<std::string> texts;
    for (const auto &r : camera.events("request")) {
      if (r.value("cgi", "") != cgi) continue;
      std::string t = r.value("text", "");
      // "GET /set_misc.cgi?osdenable=0&loginuse=..." becomes "set_misc.cgi?osdenable=0&". Without
      // credentials find gives npos and the text stays whole. The rfind at position 0 tests for
      // the prefix, whose 5 characters are then cut.
      t = t.substr(0, t.find("loginuse="));
      texts.push_back(t.rfind("GET /", 0) == 0 ? t.substr(5) : t);
    }
    return texts;
  }
};

TEST_F(CameraFeatures, CommandsAndTheirRequests) {
  ASSERT_NO_FATAL_FAILURE(connectWith());
  VideoCommand &video = device->video();
  // The rows run in order on one device, and the checks after the loop read the state they leave:
  // "colour night" must come after "night" for the ircut value expected there.
  const struct {
    const char *name;
    std::function<QCoro::Task<bool>()> run;
    const char *cgi;
    const char *text;
    int reply;  // the number the command waits for (0: the write alone answers)
  } cases[] = {
      {"resolution", [&] { return video.changeResolution(VideoResolution::high); }, "camera_control.cgi",
       "camera_control.cgi?param=16&value=1&", 24594},
      {"direction", [&] { return video.changeDirection(VideoDirection::flip); }, "camera_control.cgi",
       "camera_control.cgi?param=5&value=2&", 24594},
      {"night", [&] { return video.changeNightVision(2); }, "camera_control.cgi",
       "camera_control.cgi?param=14&value=2&", 24594},
      {"colour night", [&] { return video.fullColorChangeNightVision(1); }, "camera_control.cgi",
       "camera_control.cgi?param=33&value=1&", 24594},
      {"show time", [&] { return video.changeShowTime(0); }, "set_misc.cgi", "set_misc.cgi?osdenable=0&", 0},
      {"up", [&] { return device->camera().features().motor->startUp(); }, "decoder_control.cgi",
       "decoder_control.cgi?command=0&onestep=0&", 0},
      {"stop up", [&] { return device->camera().features().motor->stopUp(); }, "decoder_control.cgi",
       "decoder_control.cgi?command=1&onestep=0&", 0},
      {"zoom", [&] { return device->camera().features().multipleZoom->multipleZoomCommand(2); }, "decoder_control.cgi",
       "decoder_control.cgi?command=84&param=2&", 24601},
      {"siren mode", [&] { return device->camera().features().siren->getLightSirenMode(); }, "trans_cmd_string.cgi",
       "trans_cmd_string.cgi?cmd=2108&command=0&", 24785},
      {"siren off", [&] { return device->camera().features().siren->controlSiren(); }, "trans_cmd_string.cgi",
       "trans_cmd_string.cgi?cmd=2109&command=0&siren=0&", 24785},
      {"talk", [&] { return device->voice().startSoundStream(); }, "audiostream.cgi",
       "audiostream.cgi?streamid=1&adpcm_ver=1&", 0},
      {"talk off", [&] { return device->voice().stopSoundStream(); }, "audiostream.cgi", "audiostream.cgi?streamid=16&",
       0},
  };
  // The lambdas in the table use these objects only when they run, so a check at this point still
  // comes before the first use.
  ASSERT_TRUE(device->camera().features().motor && device->camera().features().multipleZoom &&
              device->camera().features().siren);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the command runs, as repliedSince needs it.
    const size_t replies = camera.events("reply").size();
    EXPECT_EQ(runTask(c.run()), true);
    // The write can answer before the camera has logged the request, hence the wait. The newest
    // text is compared because several rows share one cgi.
    ASSERT_TRUE(waitUntil([&] { return !requestTexts(c.cgi).empty() && requestTexts(c.cgi).back() == c.text; }))
        << (requestTexts(c.cgi).empty() ? "" : requestTexts(c.cgi).back());
    // Rows with 0 have no reply number to look for; their request text is the whole check.
    if (c.reply) {
      // The camera answered with the number the command waited for.
      EXPECT_TRUE(repliedSince(replies, c.reply));
    }
  }
  EXPECT_EQ(video.resolution(), VideoResolution::high);
  EXPECT_EQ(video.direction(), VideoDirection::flip);
  EXPECT_EQ(video.ircut(), 1) << "the colour night value is stored as the infrared-cut value";
  EXPECT_EQ(video.showTime(), 0);
  // The same resolution again is true without a request.
  const size_t controls = requestTexts("camera_control.cgi").size();
  // The request count is taken just before, so an unchanged count proves that the stored value
  // answered.
  EXPECT_EQ(runTask(video.changeResolution(VideoResolution::high)), true);
  EXPECT_EQ(requestTexts("camera_control.cgi").size(), controls);
  // The camera keeps what it was sent and reads it back.
  const size_t replies = camera.events("reply").size();
  EXPECT_EQ(runTask(video.getCameraParams()), true);
  EXPECT_TRUE(repliedSince(replies, 24579));
  EXPECT_EQ(video.direction(), VideoDirection::flip);
  // The camera keeps the two settings apart: param 14 was sent as 2 and comes back as ircut, param
  // 33 was sent as 1 and comes back as the night vision mode. The read thus replaces the 1 that
  // the colour night command had stored in ircut.
  EXPECT_EQ(video.ircut(), 2);
  EXPECT_EQ(video.nightVisionMode(), 1);
  EXPECT_EQ(video.showTime(), 0);
  // The talk stream answered at once: one request each, no resend.
  spinFor(3500);
  // The pause is longer than the 3000 ms a talk request waits before it is sent again. The two
  // requests are "talk" and "talk off".
  EXPECT_EQ(requestTexts("audiostream.cgi").size(), 2u);
}

// The show-time command accepts any reply that no other wait claims. With set_misc.cgi silent the
// test controls which replies come: first one that the keep-alive wait claims, then one that
// nobody claims.
TEST_F(CameraFeatures, ShowTimeTakesOnlyAReplyNoOtherWaitWants) {
  ASSERT_NO_FATAL_FAILURE(connectWith({"--silent-cgi", "set_misc.cgi"}));
  P2PCommand &commands = device->p2pCommand();
  // Registered before the request is written, so the reply cannot arrive ahead of its wait.
  const P2PCommand::Wait keepAlive = commands.registerWait(P2PCommand::transCmd({"cmd=2131;"}), 10);
  std::optional<CommandResult> keepAliveReply;
  std::optional<bool> shown;
  // The lambda object is gone after this statement while its coroutine may still be suspended.
  // Everything it needs is therefore a parameter, which the coroutine frame keeps, and not a
  // capture. `out` is a reference, so the variable must outlive the coroutine.
  [](P2PCommand::Wait w, std::optional<CommandResult> &out) -> QCoro::Task<> { out = co_await w.done; }(keepAlive,
                                                                                                        keepAliveReply);
  // Started but not awaited: the task runs up to its first suspension and stays pending while the
  // test goes on. The shared pointer by value keeps the device alive for that time.
  [](std::shared_ptr<CameraDevice> d, std::optional<bool> &out) -> QCoro::Task<> {
    out = co_await d->video().changeShowTime(0);
  }(device, shown);
  // The camera stays silent on set_misc.cgi: the keep-alive reply goes to its own wait.
  ASSERT_EQ(runTask(device->writeCgi("trans_cmd_string.cgi?cmd=2131&command=1&DevActiveTime=10&")), true);
  ASSERT_TRUE(waitUntil([&] { return keepAliveReply.has_value(); }));
  EXPECT_TRUE(keepAliveReply->ok);
  // Leaves the event loop time to deliver the reply to the wrong wait, which would show in the
  // next check.
  spinFor(200);
  EXPECT_FALSE(shown.has_value());
  // A reply nobody else waits for completes it.
  ASSERT_EQ(runTask(device->writeCgi("camera_control.cgi?param=16&value=2&")), true);
  ASSERT_TRUE(waitUntil([&] { return shown.has_value(); }));
  EXPECT_TRUE(*shown);
  EXPECT_EQ(device->video().showTime(), 0);
  // The full list is compared: one request was sent, and the late reply caused no second one.
  EXPECT_EQ(requestTexts("set_misc.cgi"), std::vector<std::string>{"set_misc.cgi?osdenable=0&"});
}

// Here the camera answers both requests, so two waits are pending at once and neither may take the
// other's reply.
TEST_F(CameraFeatures, KeepAliveAndShowTimeEachGetTheirOwnReply) {
  ASSERT_NO_FATAL_FAILURE(connectWith());
  P2PCommand &commands = device->p2pCommand();
  // Registered by its text, "cmd=2131;", because the reply number is not enough: the siren
  // commands wait for 24785 too.
  const P2PCommand::Wait keepAlive = commands.registerWait(P2PCommand::transCmd({"cmd=2131;"}), 10);
  std::optional<CommandResult> keepAliveReply;
  std::optional<bool> shown;
  [](P2PCommand::Wait w, std::optional<CommandResult> &out) -> QCoro::Task<> { out = co_await w.done; }(keepAlive,
                                                                                                        keepAliveReply);
  // The keep-alive goes out first: its reply comes while the show-time wait is pending too.
  [](std::shared_ptr<CameraDevice> d) -> QCoro::Task<> {
    co_await d->writeCgi("trans_cmd_string.cgi?cmd=2131&command=1&DevActiveTime=10&");
  }(device);
  [](std::shared_ptr<CameraDevice> d, std::optional<bool> &out) -> QCoro::Task<> {
    out = co_await d->video().changeShowTime(0);
  }(device, shown);
  // Waits for both together, so the test does not depend on which reply comes first.
  ASSERT_TRUE(waitUntil([&] { return keepAliveReply.has_value() && shown.has_value(); }));
  EXPECT_TRUE(keepAliveReply->ok);
  EXPECT_EQ(keepAliveReply->replyNumber, 24785);
  EXPECT_TRUE(*shown);
  // The camera kept the setting.
  EXPECT_EQ(runTask(device->video().getCameraParams()), true);
  // getCameraParams has just read the value from the camera, so this is more than the device's own
  // memory of what it sent.
  EXPECT_EQ(device->video().showTime(), 0);
}

TEST_F(CameraFeatures, TalkRequestIsResentToASilentCamera) {
  // The support_g711a status is why the request below has streamid=7; the silent cgi makes each
  // wait for a talk reply fail.
  ASSERT_NO_FATAL_FAILURE(connectWith({"--status", "support_g711a=1", "--silent-cgi", "audiostream.cgi"}));
  // The waits' time-outs pass when the test runs them.
  std::vector<std::pair<int, std::function<void()>>> timeouts;
  // Replaces the timer start: each time-out is kept with its duration and its callback, and the
  // loop below fires it by hand. Four waits of 3 s would otherwise take 12 s.
  device->p2pCommand().setTimeoutStart(
      [&timeouts](int ms, std::function<void()> expire) { timeouts.emplace_back(ms, std::move(expire)); });
  // The hook writes to the local `timeouts`, and the device outlives this test body until
  // TearDown. The destructor removes the hook on every way out, a failed ASSERT included. Declared
  // after `timeouts`, it also runs before that vector is destroyed.
  struct Restore {
    P2PCommand &commands;
    ~Restore() { commands.setTimeoutStart(nullptr); }
  } restore{device->p2pCommand()};
  // A request the camera answers: once it is in, every request written before it is in too.
  int barriers = 0;
  // The count must equal the number of barriers so far: the first call expects one request, the
  // second two. Nothing else in this test may therefore ask for the camera's parameters.
  const auto allIn = [&] {
    ++barriers;
    return runTask(device->writeCgi("get_camera_params.cgi?")) == true &&
           waitUntil([&] { return requestTexts("get_camera_params.cgi").size() == size_t(barriers); });
  };
  // The first write answers; each send waits 3 s for its reply, and only a failed wait sends again.
  EXPECT_EQ(runTask(device->voice().startSoundStream()), true);
  // Round 1 sees one request and one time-out, and firing the time-out causes the second send.
  // This repeats until round 4, whose time-out must cause nothing more.
  for (size_t sends = 1; sends <= 4; ++sends) {
    SCOPED_TRACE(sends);
    ASSERT_TRUE(waitUntil([&] { return requestTexts("audiostream.cgi").size() >= sends; }));
    // Without this barrier a resend that came too early could still be on its way when the
    // requests are counted.
    ASSERT_TRUE(allIn());
    EXPECT_EQ(requestTexts("audiostream.cgi").size(), sends) << "sent again before its wait failed";
    // An ASSERT, because back() below needs an element. It also shows that the barrier's own write
    // starts no wait.
    ASSERT_EQ(timeouts.size(), sends);
    EXPECT_EQ(timeouts.back().first, 3000);
    timeouts.back().second();
  }
  // The fourth failed wait is the last: no fifth send, no further wait.
  ASSERT_TRUE(allIn());
  EXPECT_EQ(requestTexts("audiostream.cgi"), std::vector<std::string>(4, "audiostream.cgi?streamid=7&"));
  // A fifth wait would have added a fifth entry, even if its request had not reached the camera.
  EXPECT_EQ(timeouts.size(), 4u);
  for (const auto &reply : camera.events("reply")) EXPECT_NE(reply.value("command", 0), 24625);
}

TEST_F(CameraFeatures, RebootIsAnsweredThenTheLinkDropsAndTheDeviceReconnects) {
  ASSERT_NO_FATAL_FAILURE(connectWith());
  std::vector<CameraConnectState> states;
  // Added after the first login, so the list holds only what happens from the reboot on.
  device->addListener<CameraDevice::ConnectStateListener>(
      [&states](CameraDevice &, CameraConnectState state) { states.push_back(state); });
  EXPECT_EQ(runTask(device->camera().reboot()), true);
  EXPECT_EQ(requestTexts("reboot.cgi"), std::vector<std::string>{"reboot.cgi?"});
  ASSERT_TRUE(waitUntil([&] { return !camera.events("disconnect").empty(); }));
  // The device connects and logs in again by itself.
  ASSERT_TRUE(waitUntil([&] { return camera.events("connect").size() == 2; }));
  // The connect event comes before the login is finished, so the device's own state is waited for
  // separately.
  ASSERT_TRUE(waitUntil([&] { return !states.empty() && states.back() == CameraConnectState::connected; }));
  // The first state reported must be the loss of the link; a connected state in front would mean
  // that the drop went unreported.
  EXPECT_NE(states.front(), CameraConnectState::connected);
  // The new session has to carry commands, not just report that it is connected.
  EXPECT_EQ(runTask(device->video().getCameraParams()), true);
}

// An erase is answered, then the camera empties its card and restarts as a real one does: the
// link drops, the device logs in again by itself and its status reports the whole card free.
TEST_F(CameraFeatures, FormatIsAnsweredThenTheCardIsEmptyAfterTheDeviceReconnects) {
  // Free space starts below the total, 10000 of 29819, so the erase shows as a change.
  ASSERT_NO_FATAL_FAILURE(connectWith({"--status", "sdtotal=29819", "--status", "sdfree=10000"}));
  ASSERT_TRUE(device->status().getStatus().has_value());
  EXPECT_EQ(device->status().getStatus()->sdfree, "10000");
  std::vector<CameraConnectState> states;
  device->addListener<CameraDevice::ConnectStateListener>(
      [&states](CameraDevice &, CameraConnectState state) { states.push_back(state); });
  // Counted before the erase, so only a reply that follows it can match 24616.
  const size_t replies = camera.events("reply").size();
  EXPECT_EQ(runTask(device->camera().formatSD()), true);
  EXPECT_TRUE(repliedSince(replies, 24616));
  EXPECT_EQ(requestTexts("set_formatsd.cgi"), std::vector<std::string>{"set_formatsd.cgi?"});
  EXPECT_EQ(camera.events("card_erased").size(), 1u);
  ASSERT_TRUE(waitUntil([&] { return !camera.events("disconnect").empty(); }));
  // The first connect is the one made in connectWith, the second the device's own after the
  // restart.
  ASSERT_TRUE(waitUntil([&] { return camera.events("connect").size() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return !states.empty() && states.back() == CameraConnectState::connected; }));
  ASSERT_TRUE(device->status().getStatus().has_value());
  EXPECT_EQ(device->status().getStatus()->sdtotal, "29819");
  // The free space now equals the total. This figure comes with the status of the new login:
  // nothing in the test asks for it.
  EXPECT_EQ(device->status().getStatus()->sdfree, "29819");
}

// The counterpart of the "talk" row in the first test, where a camera without this status gets
// streamid=1 and adpcm_ver=1.
TEST_F(CameraFeatures, G711CameraTalksOnStreamSeven) {
  ASSERT_NO_FATAL_FAILURE(connectWith({"--status", "support_g711a=1"}));
  EXPECT_EQ(runTask(device->voice().startSoundStream()), true);
  ASSERT_TRUE(waitUntil([&] { return !requestTexts("audiostream.cgi").empty(); }));
  EXPECT_EQ(requestTexts("audiostream.cgi")[0], "audiostream.cgi?streamid=7&");
}

// With a sys_ver that starts with 48 the device itself reads the siren mode after the login and
// switches it off; the test sends nothing until both are done.
TEST_F(CameraFeatures, SirenModeIsResetAfterLoginOnFirmware48) {
  ASSERT_NO_FATAL_FAILURE(connectWith({"--status", "sys_ver=48.1.2.3"}));
  ASSERT_TRUE(device->camera().features().siren);
  // The camera's siren mode starts at 1: read, then switched off.
  ASSERT_TRUE(waitUntil([&] { return requestTexts("trans_cmd_string.cgi").size() >= 2; }));
  EXPECT_EQ(requestTexts("trans_cmd_string.cgi"),
            (std::vector<std::string>{"trans_cmd_string.cgi?cmd=2108&command=0&",
                                      "trans_cmd_string.cgi?cmd=2108&command=1&sirenMode=0&"}));
  // Both answered (the read's reply and the switch's).
  ASSERT_TRUE(waitUntil([&] {
    size_t answered = 0;
    // The comparison adds 1 for each matching reply. Waiting for both keeps the read below from
    // running into the switch.
    for (const auto &reply : camera.events("reply")) answered += reply.value("command", 0) == 24785;
    return answered >= 2;
  }));
  // The camera kept the mode: a new read finds it off.
  EXPECT_EQ(runTask(device->camera().features().siren->getLightSirenMode()), true);
  // The mode is optional, so "never read" has to be told apart from "off" before the value is
  // used.
  ASSERT_TRUE(device->camera().features().siren->sirenMode.has_value());
  EXPECT_FALSE(*device->camera().features().siren->sirenMode);
  // The two requests of the login plus the read just made.
  EXPECT_EQ(requestTexts("trans_cmd_string.cgi").size(), 3u);
}

// Without a sys_ver option nothing touches the siren after the login: the mode still has its
// starting value, and the only request is the test's own read.
TEST_F(CameraFeatures, OtherFirmwareLeavesTheSirenAlone) {
  ASSERT_NO_FATAL_FAILURE(connectWith());
  ASSERT_TRUE(device->camera().features().siren);
  EXPECT_EQ(runTask(device->camera().features().siren->getLightSirenMode()), true);
  ASSERT_TRUE(device->camera().features().siren->sirenMode.has_value());
  EXPECT_TRUE(*device->camera().features().siren->sirenMode);
  EXPECT_EQ(requestTexts("trans_cmd_string.cgi"), std::vector<std::string>{"trans_cmd_string.cgi?cmd=2108&command=0&"});
}

// The feature objects a status makes, from camera_sim's status (haveMotor=1, haveWifi=1,
// hardwareTestFunc=14) with the keys of each case replaced or added.
TEST_F(CameraFeatures, FeatureObjectsOfTheStatus) {
  // The order of the fields is the order of the columns in the table below and of the values
  // collected from the features. The defaulted comparison covers all seven.
  struct Made {
    bool light, redBlueLight, siren, power, dvr, privacyPosition, powerSwitch;
    bool operator==(const Made &) const = default;
  };
  // The hardwareTestFunc rows fit bit 4 for the light and bit 8 for the siren: 14 contains both, 8
  // alone loses the light, 2 alone loses both. The dvr object is made for either a low-power or a
  // mode-switch camera, the power object only for the first.
  const struct {
    std::vector<std::string> status;
    Made made;
  } cases[] = {
      {{}, {true, true, true, false, false, false, false}},
      {{"hardwareTestFunc=8"}, {false, true, true, false, false, false, false}},
      {{"hardwareTestFunc=2"}, {false, true, false, false, false, false, false}},
      {{"hardwareTestFunc=x"}, {false, false, false, false, false, false, false}},
      {{"support_low_power=4"}, {true, true, true, true, true, false, false}},
      {{"support_low_power=0", "support_mode_switch=1"}, {true, true, true, false, true, false, false}},
      {{"support_privacy_pos=1", "support_Remote_PowerOnOff_Switch=1"}, {true, true, true, false, false, true, true}},
      // Not a number: nothing after the zoom object is made.
      {{"support_privacy_pos=x", "support_Remote_PowerOnOff_Switch=1"}, {true, true, true, false, false, false, false}},
  };
  startEngine();
  for (const auto &c : cases) {
    std::string name;
    std::vector<std::string> extra;
    for (const std::string &pair : c.status) {
      name += pair + " ";
      // Each pair becomes its own option: two pairs give --status twice.
      extra.insert(extra.end(), {"--status", pair});
    }
    SCOPED_TRACE(name);
    // The status is fixed when the camera starts, so each case needs a new camera; the engine is
    // started once for all.
    camera.kill();
    startDirectCamera("pw", extra);
    device = CameraDevice::create(kDirectId, "pw");
    ASSERT_EQ(runTask(device->connect()), CameraConnectState::connected);
    device->wakeup().cancelKeepAlive();
    const ::CameraFeatures &f = device->camera().features();
    // True where the object was made. The values are matched to the fields by position only, so a
    // swapped pair would still compile.
    const Made made{bool(f.light), bool(f.redBlueLight),    bool(f.siren),      bool(f.power),
                    bool(f.dvr),   bool(f.privacyPosition), bool(f.powerSwitch)};
    EXPECT_EQ(made, c.made);
    EXPECT_TRUE(f.password && f.multipleZoom && f.motor && f.wifi) << "made whatever comes later";
    device->cancelWakeStatusTimer();
    runTask(device->deviceDestroy());
    // The same steps as in TearDown, done per case. The reset keeps TearDown from destroying the
    // last device a second time.
    device.reset();
  }
}

TEST_F(CameraFeatures, CellularCameraReportsItsNetwork) {
  // The outer optional tells whether the listener was called at all, since each of the three
  // values may itself be empty.
  std::optional<std::tuple<std::optional<MobileNetwork>, std::optional<int>, std::optional<QString>>> reported;
  startEngine();
  startDirectCamera("pw", {"--status", "support_4G_module=1"});
  device = CameraDevice::create(kDirectId, "pw");
  // The report comes while the device connects, so the listener has to be in place first;
  // connectWith would connect too early.
  device->addListener<CameraDevice::MobileListener>(
      [&reported](CameraDevice &, std::optional<MobileNetwork> n, std::optional<int> s, std::optional<QString> i) {
        reported = std::make_tuple(n, s, i);
      });
  ASSERT_EQ(runTask(device->connect()), CameraConnectState::connected);
  ASSERT_TRUE(waitUntil([&] { return reported.has_value(); }));
  // camera_sim's answer: operator=2;signal=75;iccid=89860012345678901234;
  EXPECT_EQ(std::get<0>(*reported), MobileNetwork::china_unicom);
  EXPECT_EQ(std::get<1>(*reported), 75);
  EXPECT_EQ(std::get<2>(*reported), QString("89860012345678901234"));
  ASSERT_TRUE(device->camera().features().mobile);
  EXPECT_EQ(device->camera().features().mobile->signal, 75);
  // Only the first request is compared: the keep-alive is not cancelled in this test, so others
  // may follow.
  EXPECT_EQ(requestTexts("trans_cmd_string.cgi")[0], "trans_cmd_string.cgi?cmd=2138&command=0&");
}

TEST_F(CameraFeatures, AnUnknownOperatorLeavesTheNetworkButTakesTheRest) {
  std::optional<std::tuple<std::optional<MobileNetwork>, std::optional<int>, std::optional<QString>>> reported;
  startEngine();
  // operator and signal replace the camera's usual answers, while the iccid is left as it is.
  startDirectCamera("pw", {"--status", "support_4G_module=1", "--status", "operator=7", "--status", "signal=40"});
  device = CameraDevice::create(kDirectId, "pw");
  device->addListener<CameraDevice::MobileListener>(
      [&reported](CameraDevice &, std::optional<MobileNetwork> n, std::optional<int> s, std::optional<QString> i) {
        reported = std::make_tuple(n, s, i);
      });
  ASSERT_EQ(runTask(device->connect()), CameraConnectState::connected);
  ASSERT_TRUE(waitUntil([&] { return reported.has_value(); }));
  EXPECT_EQ(std::get<0>(*reported), std::nullopt) << "7 names no network: the one known (none yet) stays";
  // The unknown operator does not discard the answer: signal and iccid are still taken and
  // reported.
  EXPECT_EQ(std::get<1>(*reported), 40);
  EXPECT_EQ(std::get<2>(*reported), QString("89860012345678901234"));
}

}  // namespace
