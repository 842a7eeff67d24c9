// Reply waits against the camera: oldest first, nothing lost right after the write, and a reply
// that is not UTF-8 disturbs no wait.
#include "sdk_world.h"

namespace {

// Each test starts with a device connected to camera_sim over the direct socket and destroys it at
// the end. The tests register waits on the device's P2PCommand, collect each result in an optional
// through a small coroutine, and use waitUntil until those optionals fill.
struct CameraReplies : SdkWorld {
  std::shared_ptr<CameraDevice> device;
  void SetUp() override {
    startEngine();
    startDirectCamera("pw");
    device = CameraDevice::create(kDirectId, "pw");
    ASSERT_EQ(runTask(device->connect()), CameraConnectState::connected);
    // The keep-alive sends trans_cmd_string.cgi with cmd=2131, the command the last test waits
    // for, so its replies could complete a wait there.
    device->wakeup().cancelKeepAlive();  // only this test's requests
  }
  void TearDown() override {
    runTask(device->deviceDestroy());
    SdkWorld::TearDown();
  }
};

TEST_F(CameraReplies, TwoWaitsForOneNumberAreServedOldestFirst) {
  P2PCommand &commands = device->p2pCommand();
  const P2PCommand::Wait older = commands.registerWait(P2PCommand::replyNumber(24594), 5);
  const P2PCommand::Wait younger = commands.registerWait(P2PCommand::replyNumber(24594), 5);
  std::optional<CommandResult> first, second;
  // The lambda captures nothing: the wait is copied into the coroutine as a parameter, so it
  // outlives the temporary lambda.
  [](P2PCommand::Wait w, std::optional<CommandResult> &out) -> QCoro::Task<> { out = co_await w.done; }(older, first);
  [](P2PCommand::Wait w, std::optional<CommandResult> &out) -> QCoro::Task<> { out = co_await w.done; }(younger,
                                                                                                        second);
  ASSERT_EQ(runTask(device->writeCgi("camera_control.cgi?param=16&value=2&")), true);
  ASSERT_TRUE(waitUntil([&] { return first.has_value(); }));
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(first->replyNumber, 24594);
  EXPECT_EQ(first->getMap().value("result"), "0");
  // One reply completes one wait. If it completed every match, the younger would be filled here
  // too.
  EXPECT_FALSE(second.has_value());
  // An expired wait does not stay empty: it completes with ok false and leaves the pending list.
  // The 15 s give its 5 s room to run out.
  ASSERT_TRUE(waitUntil([&] { return second.has_value(); }, 15000));
  EXPECT_FALSE(second->ok) << "the younger ran into its 5 s";
  EXPECT_EQ(commands.pendingWaits(), 0u);
}

// A reply of megabytes is matched and parsed on a worker: the event that brings it returns at once,
// and the wait gets the reply with its map.
TEST_F(CameraReplies, ALargeReplyIsParsedOffTheUiThread) {
  P2PCommand &commands = device->p2pCommand();
  const P2PCommand::Wait wait = commands.registerWait(P2PCommand::replyNumber(24594), 30);
  std::optional<CommandResult> got;
  [](P2PCommand::Wait w, std::optional<CommandResult> &out) -> QCoro::Task<> { out = co_await w.done; }(wait, got);
  // The result key comes back in every round with another number (result=0, then result=1 and so
  // on), so the "0" expected below shows that the first value of a repeated key is the one found.
  QByteArray text = "result=0;";
  for (int i = 0; text.size() < 2 * 1024 * 1024; ++i)
    text += "key" + QByteArray::number(i) + "=" + QByteArray::number(i) + ";result=" + QByteArray::number(i) + ";";
  commands.onCommandListener(24594, text);
  EXPECT_FALSE(got.has_value()) << "not parsed on the thread that brought it";
  ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
  EXPECT_TRUE(got->ok);
  const OrderedTextMap map = got->getMap();
  EXPECT_EQ(map.value("result"), "0");
  EXPECT_TRUE(map.pairs() == CommandResult::parse(text).pairs());
  EXPECT_EQ(commands.pendingWaits(), 0u);
}

TEST_F(CameraReplies, AReplyRightAfterTheWriteIsNotLost) {
  // The wait is registered before the request goes out.
  for (int i = 0; i < 5; ++i) {
    const auto reply =
        runTask(device->p2pCommand().request("get_camera_params.cgi?", P2PCommand::replyNumber(24579), 5));
    // The outer optional is runTask's, the inner one is the request's own; both must hold
    // something before the result is read.
    ASSERT_TRUE(reply && *reply);
    EXPECT_TRUE((*reply)->ok);
    EXPECT_EQ((*reply)->getMap().value("flip"), "0");
  }
  EXPECT_EQ(runTask(device->camera().updateDateTime()), true);
}

TEST_F(CameraReplies, ANonUtf8TransCmdReplyCompletesNoWaitAndDisturbsNone) {
  P2PCommand &commands = device->p2pCommand();
  const P2PCommand::Wait a = commands.registerWait(P2PCommand::transCmd({"cmd=2131;"}), 10);
  const P2PCommand::Wait b = commands.registerWait(P2PCommand::transCmd({"cmd=2131;"}), 10);
  std::optional<CommandResult> first, second;
  [](P2PCommand::Wait w, std::optional<CommandResult> &out) -> QCoro::Task<> { out = co_await w.done; }(a, first);
  [](P2PCommand::Wait w, std::optional<CommandResult> &out) -> QCoro::Task<> { out = co_await w.done; }(b, second);
  // camera_sim echoes the decoded command into its reply: GBK bytes, not UTF-8.
  const size_t replies = camera.events("reply").size();
  // %C4%E3 becomes the bytes C4 E3. C4 opens a two-byte UTF-8 sequence and E3 cannot continue it,
  // so the reply is invalid as UTF-8.
  ASSERT_EQ(runTask(device->writeCgi("trans_cmd_string.cgi?cmd=2131&command=%C4%E3&")), true);
  ASSERT_TRUE(waitUntil([&] { return camera.events("reply").size() > replies; }));
  // The camera's log shows only that the reply was sent. Without this pause the checks for empty
  // results could pass before it arrived.
  spinFor(300);
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(commands.pendingWaits(), 2u);
  ASSERT_EQ(runTask(device->writeCgi("trans_cmd_string.cgi?cmd=2131&command=1&")), true);
  ASSERT_TRUE(waitUntil([&] { return first.has_value(); }));
  EXPECT_TRUE(first->ok);
  EXPECT_FALSE(second.has_value());
}

}  // namespace
