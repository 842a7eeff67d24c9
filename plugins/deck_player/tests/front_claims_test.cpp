// Claims of a client's shared channels by an outside caller: the poll on the keyed executor, with
// a live source of the test holding the channels (the lease list is process-wide).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>
#include <memory>
#include <optional>

#include "deck_player_plugin.h"
#include "made_client.h"
#include "sources/app_source_channel_lease.h"
#include "toolkit/engine.h"
#include "toolkit/method_channel.h"

extern "C" void AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);

namespace deck_player {
namespace {

using toolkit::EncodableList;
using toolkit::EncodableValue;

bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

class ChannelClaims : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every client of these tests speaks interface version 4: one connection shares channels 2, 3.
    app_source_channel_set_version_fn([](uint64_t) { return 4; });
    engine_ = std::make_unique<toolkit::Engine>(toolkit::Project{}, nullptr, 0, 0);
    AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(
        engine_->registrarForPlugin("AaaZsdkMainThreadRunnerPluginCApi"));
    DeckPlayerPlugin::RegisterWithRegistrar(
        toolkit::PluginRegistrar::fromRef(engine_->registrarForPlugin("DeckPlayerPluginCApi")));
  }
  void TearDown() override {
    engine_.reset();
    app_source_channel_set_version_fn(nullptr);
  }

  // Sends the call; `reply` is filled on the UI thread.
  void Invoke(const std::string& method, const EncodableValue& args, std::optional<EncodableValue>* reply) {
    toolkit::MethodChannel(engine_->appMessenger(), "deck_player")
        .invokeMethod(
            method, args, std::make_unique<toolkit::MethodResultFunctions>([reply](const toolkit::MethodReply& r) {
              *reply = r.kind == toolkit::MethodReply::Kind::success ? r.value : EncodableValue("not a success");
            }));
  }

  std::unique_ptr<toolkit::Engine> engine_;
  const int liveSource_ = 0;  // its address stands for a live source holding the channels
};

TEST_F(ChannelClaims, NeverGrantedAnswersFalseAfterTheWaitAndReleasesTheClaim) {
  MadeClient made("DECK-0005001-TST");
  const uint64_t client = uint64_t(made.handle());
  ASSERT_TRUE(app_source_channel_live_attach(client, &liveSource_));
  std::optional<EncodableValue> reply;
  QElapsedTimer timer;
  timer.start();
  Invoke("claimExternalChannels", EncodableList{int64_t(client), int64_t{7}}, &reply);
  ASSERT_TRUE(PumpUntil([&] { return reply.has_value(); }));
  EXPECT_GE(timer.elapsed(), 1000);
  EXPECT_EQ(*reply, EncodableValue(false));
  // The live source was asked to yield, but nothing of the claim is left once it goes.
  EXPECT_EQ(app_source_channel_live_must_yield(client, &liveSource_), 1);
  app_source_channel_live_detach(client, &liveSource_);
  EXPECT_FALSE(app_source_channel_external_granted(client, 7));
  EXPECT_EQ(app_source_channel_lease_count(), 0);
}

TEST_F(ChannelClaims, GrantedOnceTheLiveSourceYieldsThenReleased) {
  MadeClient made("DECK-0005002-TST");
  const uint64_t client = uint64_t(made.handle());
  ASSERT_TRUE(app_source_channel_live_attach(client, &liveSource_));
  std::optional<EncodableValue> reply;
  Invoke("claimExternalChannels", EncodableList{int64_t(client), int64_t{9}}, &reply);
  // The live source sees the request and gives the channels up.
  ASSERT_TRUE(PumpUntil([&] { return app_source_channel_live_must_yield(client, &liveSource_) == 1; }));
  app_source_channel_live_detach(client, &liveSource_);
  ASSERT_TRUE(PumpUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(*reply, EncodableValue(true));
  EXPECT_TRUE(app_source_channel_external_granted(client, 9));
  // A live source cannot take the channels back while the claim holds them.
  EXPECT_FALSE(app_source_channel_live_attach(client, &liveSource_));

  std::optional<EncodableValue> released;
  Invoke("releaseExternalChannels", EncodableList{int64_t(client), int64_t{9}}, &released);
  ASSERT_TRUE(PumpUntil([&] { return released.has_value(); }));
  EXPECT_EQ(*released, EncodableValue(true));
  EXPECT_EQ(app_source_channel_lease_count(), 0);

  // An older request id than the current one is refused at once.
  ASSERT_TRUE(app_source_channel_live_attach(client, &liveSource_));
  std::optional<EncodableValue> newer, older;
  Invoke("claimExternalChannels", EncodableList{int64_t(client), int64_t{20}}, &newer);
  Invoke("claimExternalChannels", EncodableList{int64_t(client), int64_t{19}}, &older);
  ASSERT_TRUE(PumpUntil([&] { return older.has_value(); }));
  EXPECT_EQ(*older, EncodableValue(false));
  app_source_channel_live_detach(client, &liveSource_);
  ASSERT_TRUE(PumpUntil([&] { return newer.has_value(); }));
  EXPECT_EQ(*newer, EncodableValue(true));
  app_source_channel_external_release(client, 20);
  EXPECT_EQ(app_source_channel_lease_count(), 0);
}

}  // namespace
}  // namespace deck_player
