// The plugin in a headless engine, over the real codec: event channels and their filter (against
// the compositor of this process where a texture's source matters), pool tasks after the pool
// stops or the engine goes, and the viewport exports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <obs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/base.h>

#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compositor_harness.h"
#include "deck_player_plugin.h"
#include "device/qel_device.h"
#include "made_client.h"
#include "scene/video_layout_manager.h"
#include "threadkit/tovo_thread_pool.h"
#include "toolkit/engine.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

extern "C" void AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);
extern "C" int DeckPlayerResetSceneItemViewportTransform(int mode, int layout, int position);
extern "C" int DeckPlayerSetSceneItemViewportTransform(int mode, int layout, int position, double zoom, double panX,
                                                       double panY);

namespace deck_player {
namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// Runs the UI thread's events until `done` holds (generous time-out; never a fixed sleep).
bool Pump(const std::function<bool()>& done, int timeoutMs = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Runs everything already posted to the UI thread (a marker posted last comes back last).
void Drain(toolkit::BinaryMessenger* messenger) {
  bool back = false;
  toolkit::MethodChannel(messenger, "deck_player")
      .invokeMethod(
          "nosuch", EncodableValue(),
          std::make_unique<toolkit::MethodResultFunctions>([&](const toolkit::MethodReply&) { back = true; }));
  ASSERT_TRUE(Pump([&] { return back; }));
}

class PluginEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<toolkit::Engine>(toolkit::Project{}, nullptr, 0, 0);
    AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(
        engine_->registrarForPlugin("AaaZsdkMainThreadRunnerPluginCApi"));
    plugin_ = DeckPlayerPlugin::RegisterWithRegistrar(
        toolkit::PluginRegistrar::fromRef(engine_->registrarForPlugin("DeckPlayerPluginCApi")));
  }
  void TearDown() override { engine_.reset(); }

  toolkit::BinaryMessenger* messenger() { return engine_->appMessenger(); }

  // Listens on `channel` with `argument`; events land in `into`.
  std::unique_ptr<toolkit::EventSubscription> Listen(const std::string& channel, const EncodableValue& argument,
                                                     std::vector<EncodableValue>* into) {
    toolkit::EventSubscription::Callbacks callbacks;
    callbacks.onEvent = [into](const EncodableValue& event) { into->push_back(event); };
    auto subscription = std::make_unique<toolkit::EventSubscription>(messenger(), channel, callbacks, argument);
    Drain(messenger());
    return subscription;
  }

  EncodableValue Call(const std::string& method, const EncodableValue& args, int timeoutMs = 20000) {
    std::optional<EncodableValue> reply;
    toolkit::MethodChannel(messenger(), "deck_player")
        .invokeMethod(
            method, args, std::make_unique<toolkit::MethodResultFunctions>([&](const toolkit::MethodReply& r) {
              reply = r.kind == toolkit::MethodReply::Kind::success ? r.value : EncodableValue("not a success");
            }));
    EXPECT_TRUE(Pump([&] { return reply.has_value(); }, timeoutMs));
    return reply.value_or(EncodableValue("no reply"));
  }

  std::unique_ptr<toolkit::Engine> engine_;
  DeckPlayerPlugin* plugin_ = nullptr;
};

TEST_F(PluginEngine, ListenArgumentsPickTheSinkAndCancelDropsOneOrAll) {
  // The argument, not the channel, picks the sink: live events on the record channel.
  std::vector<EncodableValue> onRecord, onPip;
  auto record = Listen("app_record_player_eChannel", EncodableValue("create_live_palyer_event"), &onRecord);
  auto pip = Listen("app_pip_eChannel", EncodableValue("create_pip_event"), &onPip);
  EXPECT_NE(plugin_->sink(Sink::live), nullptr);
  EXPECT_EQ(plugin_->sink(Sink::record), nullptr);
  EXPECT_NE(plugin_->sink(Sink::pip), nullptr);

  plugin_->CreateTalkEventCallback(5)("AudioInputOK", 1);
  ASSERT_TRUE(Pump([&] { return !onRecord.empty(); }));
  EXPECT_EQ(onRecord[0], (EncodableValue(EncodableList{int64_t{5}, "AudioInputOK", int64_t{1}})));

  // Unknown arguments store nothing; an unknown cancel drops nothing.
  std::vector<EncodableValue> ignored;
  auto other = Listen("app_cloud_player_eChannel", EncodableValue("create_cloud_player_event"), &ignored);
  EXPECT_EQ(plugin_->sink(Sink::cloud), nullptr);
  EXPECT_EQ(plugin_->onCancel(EncodableValue("nobody")), nullptr);
  EXPECT_NE(plugin_->sink(Sink::live), nullptr);
  plugin_->onCancel(EncodableValue("create_pip_event"));
  EXPECT_EQ(plugin_->sink(Sink::pip), nullptr);
  EXPECT_NE(plugin_->sink(Sink::live), nullptr);
  // Cancel without an argument drops every sink.
  plugin_->onCancel(EncodableValue());
  EXPECT_EQ(plugin_->sink(Sink::live), nullptr);
}

TEST_F(PluginEngine, WebRtcEventsWaitForTheirListenerAndTheLast128Arrive) {
  for (int i = 0; i < 130; ++i) {
    PageShareNativeWebRtcEvent event;
    event.type = "state";
    event.sessionId = "s";
    event.state = std::to_string(i);
    plugin_->CreateWebRtcEventCallback()(event);
  }
  PageShareNativeWebRtcEvent candidate;
  candidate.type = "candidate";
  candidate.sessionId = "s";
  candidate.candidate = "candidate:1 1 udp 1 127.0.0.1 5000 typ host";
  candidate.sdpMLineIndex = 0;
  Drain(messenger());
  EXPECT_EQ(plugin_->PendingWebRtcEventCount(), 128u);

  std::vector<EncodableValue> events;
  auto webrtc = Listen("app_page_share_native_webrtc_eChannel", EncodableValue("page_share_native_webrtc"), &events);
  ASSERT_TRUE(Pump([&] { return events.size() == 128; }));
  for (int i = 0; i < 128; ++i) {
    const EncodableMap expected{{EncodableValue("sessionId"), EncodableValue("s")},
                                {EncodableValue("type"), EncodableValue("state")},
                                {EncodableValue("state"), EncodableValue(std::to_string(i + 2))}};
    EXPECT_EQ(events[i], EncodableValue(expected)) << i;
  }
  // A candidate carries "sdpMid" even when it is empty.
  plugin_->CreateWebRtcEventCallback()(candidate);
  ASSERT_TRUE(Pump([&] { return events.size() == 129; }));
  const EncodableMap expected{{EncodableValue("sessionId"), EncodableValue("s")},
                              {EncodableValue("type"), EncodableValue("candidate")},
                              {EncodableValue("candidate"), EncodableValue(candidate.candidate)},
                              {EncodableValue("sdpMid"), EncodableValue("")},
                              {EncodableValue("sdpMLineIndex"), EncodableValue(int32_t{0})}};
  EXPECT_EQ(events[128], EncodableValue(expected));
}

TEST_F(PluginEngine, CloudCacheProgressFallsBackToTheRecordSink) {
  std::vector<EncodableValue> record;
  auto sub = Listen("app_record_player_eChannel", EncodableValue("create_record_palyer_event"), &record);
  plugin_->CreateCacheEventCallback(7, true)("CacheProgress", "clip.mp4", 40, 1);
  ASSERT_TRUE(Pump([&] { return !record.empty(); }));
  EXPECT_EQ(record[0],
            (EncodableValue(EncodableList{int64_t{7}, "CacheProgress", "clip.mp4", int32_t{40}, int32_t{1}})));
}

// Binds channel `channel` of live mode to an intent at `revision`, as a start that created its
// source does.
void Bind(QelDevice& device, int channel, int64_t revision) {
  const PlaybackIntentToken token = device.BeginPlaybackIntent(0, revision, uint64_t{1} << channel, false);
  device.StorePlaybackIntentToken(token, token.channelMask);
  device.CommitPlaybackBinding(0, channel);
}

// Raises an event on another thread, as the device does: the delivery waits for the UI thread.
void RaiseElsewhere(const PlaybackEventCallback& callback, const std::string& name, int channel) {
  std::thread([&] { callback(name, 11, 22, channel, 0); }).join();
}

TEST_F(PluginEngine, DeviceEventsOfSupersededIntentsAreDropped) {
  std::vector<EncodableValue> live;
  auto sub = Listen("app_live_player_eChannel", EncodableValue("create_live_palyer_event"), &live);
  MadeClient client("DECK-0000042-TST"), other("DECK-0000043-TST");
  const int64_t h = client.handle();
  std::shared_ptr<QelDevice> device = plugin_->FindOrCreateDevice(h);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(plugin_->FindOrCreateDevice(h), device);
  EXPECT_EQ(plugin_->FindDevice(other.handle()), nullptr);
  const PlaybackEventCallback callback = plugin_->CreatePlaybackEventCallback(device, h, 0);

  // Channel -1 while no channel of the mode has a current intent: dropped.
  RaiseElsewhere(callback, "livePlayBreakDown", -1);
  Bind(*device, 2, 100);
  // A current channel event is sent with its intent id.
  RaiseElsewhere(callback, "live_playing", 2);
  Drain(messenger());
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0],
            (EncodableValue(EncodableList{h, "live_playing", int64_t{11}, int64_t{22}, int32_t{2}, int32_t{0},
                                          EncodableMap{{EncodableValue("intentId"), EncodableValue(int64_t{100})}}})));

  // Raised under intent 100, delivered after the slot moved to 101: dropped.
  std::thread([&] { callback("live_playing", 11, 22, 2, 0); }).join();
  Bind(*device, 2, 101);
  Drain(messenger());
  EXPECT_EQ(live.size(), 1u);

  // A newer intent begun but not bound yet: the binding is stale while the intent id stands.
  // A texture-size event is still sent; another event is not.
  std::thread([&] {
    callback("LiveModeTextureSizeChanged", 11, 22, 2, 0);
    callback("live_playing", 11, 22, 2, 0);
  }).join();
  device->BeginPlaybackIntent(0, 102, uint64_t{1} << 2, false);
  Drain(messenger());
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(std::get<std::string>(std::get<EncodableList>(live[1])[1]), "LiveModeTextureSizeChanged");

  // A play-OK event whose texture has no source of this client at a bound position: dropped.
  RaiseElsewhere(callback, "LivePlayOK", 2);
  Drain(messenger());
  EXPECT_EQ(live.size(), 2u);
}

TEST_F(PluginEngine, DeviceEventsAfterTheDeviceIsGoneAreDropped) {
  std::vector<EncodableValue> live;
  auto sub = Listen("app_live_player_eChannel", EncodableValue("create_live_palyer_event"), &live);
  auto device = std::make_shared<QelDevice>(9);
  Bind(*device, 0, 50);
  const PlaybackEventCallback callback = plugin_->CreatePlaybackEventCallback(device, 9, 0);
  std::thread([&] { callback("live_playing", 1, 2, 0, 0); }).join();
  device.reset();
  Drain(messenger());
  EXPECT_TRUE(live.empty());
}

// Sets integer settings of a source, as the device does when it binds a slot.
void SetInts(obs_source_t* source, std::initializer_list<std::pair<const char*, int64_t>> values) {
  obs_data_t* settings = obs_data_create();
  for (const auto& [key, value] : values) obs_data_set_int(settings, key, value);
  obs_source_update(source, settings);
  obs_data_release(settings);
}

TEST_F(PluginEngine, APlayOkIsSentOnlyForTheSourceItsOwnIntentBound) {
  compositor_harness::UseSmallCanvas();
  const compositor_harness::Fixture fixture = compositor_harness::MakeFixture();
  // Starting the compositor may take long on a loaded machine.
  ASSERT_EQ(Call("initialOBS", EncodableValue(EncodableList{fixture.dataFolder, 1.0, "", "", 64, 1, 1}), 60000),
            EncodableValue(true));
  VideoLayoutManager* compositor = VideoLayoutManager::GetInstance();
  std::vector<EncodableValue> live;
  auto sub = Listen("app_live_player_eChannel", EncodableValue("create_live_palyer_event"), &live);
  MadeClient client("DECK-0000042-TST"), other("DECK-0000043-TST");
  const int64_t h = client.handle();
  std::shared_ptr<QelDevice> device = plugin_->FindOrCreateDevice(h);
  ASSERT_NE(device, nullptr);
  Bind(*device, 2, 100);

  // Channel 2's source at wall position 5, its texture in the compositor's texture-source cache.
  int position = 5;
  obs_sceneitem_t* item = compositor->BindPositionSource("-" + std::to_string(h) + "-2", &position, 0);
  ASSERT_NE(item, nullptr);
  obs_source_t* source = obs_sceneitem_get_source(item);
  const int64_t texture = 1000000777;
  compositor->CacheTextureSource(texture, source);
  int64_t swapped = 0;
  ASSERT_TRUE(compositor->SwapPositionSources(0, 5, 9, &swapped));  // the source moves to 9
  ASSERT_EQ(compositor->GetTextureSourceInfo(0, texture).position, 9);
  const PlaybackEventCallback callback = plugin_->CreatePlaybackEventCallback(device, h, 0);

  const struct {
    const char* what;
    int64_t client;
    int64_t sensor;
    int64_t intent;
    bool sent;
  } cases[] = {
      {"another client's source", other.handle(), 2, 100, false},
      {"another channel's source", h, 3, 100, false},
      {"an older intent's source", h, 2, 99, false},
      {"its own source", h, 2, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetInts(source, {{"client_pid", c.client},
                     {"sensor_id", c.sensor},
                     {"playback_intent_id", c.intent},
                     {"playback_binding_serial", 7}});
    live.clear();
    std::thread([&] { callback("LivePlayOK", texture, 0, 2, 0); }).join();
    Drain(messenger());
    if (!c.sent) {
      EXPECT_TRUE(live.empty());
      continue;
    }
    // b is the source's wall position; the map carries the intent, the swap revision and the
    // binding serial.
    ASSERT_EQ(live.size(), 1u);
    const EncodableMap facts{{EncodableValue("intentId"), EncodableValue(int64_t{100})},
                             {EncodableValue("layoutRevision"), EncodableValue(swapped)},
                             {EncodableValue("bindingSerial"), EncodableValue(int64_t{7})}};
    EXPECT_EQ(live[0],
              (EncodableValue(EncodableList{h, "LivePlayOK", texture, int64_t{9}, int32_t{2}, int32_t{0}, facts})));
  }

  // Raised while current, delivered after the slot moved to another intent: dropped.
  live.clear();
  std::thread([&] { callback("LivePlayOK", texture, 0, 2, 0); }).join();
  Bind(*device, 2, 101);
  Drain(messenger());
  EXPECT_TRUE(live.empty());
}

TEST_F(PluginEngine, AProbeStillRunningWhenTheEngineGoesNeverReplies) {
  char pattern[] = "/tmp/deck_probe.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // A pipe in place of a file: the probe waits on it until the test lets it end.
  const std::string path = std::string(pattern) + "/slow.mp4";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  bool replied = false;
  toolkit::MethodChannel(messenger(), "deck_player")
      .invokeMethod(
          "probeMediaStreams", EncodableValue(path),
          std::make_unique<toolkit::MethodResultFunctions>([&](const toolkit::MethodReply&) { replied = true; }));
  // A writer gets in without waiting once the probe has the pipe open for reading.
  int writer = -1;
  ASSERT_TRUE(Pump([&] { return (writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  EXPECT_GE(TovoThreadPool::getActiveTaskCountStatic(), 1u);

  engine_.reset();
  ::close(writer);  // the probe reads the end, fails and answers 0 to a plugin that is gone
  TovoThreadPool::waitAllTasks();
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  EXPECT_FALSE(replied);
  ::unlink(path.c_str());
  ::rmdir(pattern);
}

// A freed client's memory often holds the next client made: that client must find nothing of the
// device the old one had. The record is freed on this thread (the test's own reference goes last)
// so that the allocator is likely to hand the same memory to the next client at once.
TEST_F(PluginEngine, ANewClientAtAFreedClientsAddressFindsNothingOfTheOldDevice) {
  const auto handleOf = [](PeerClient* c) { return int64_t(reinterpret_cast<uintptr_t>(c)); };
  bool reused = false;
  for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
    SCOPED_TRACE(attempt);
    PeerClient* old = client_create("DECK-0000401-TST", nullptr);
    ASSERT_NE(old, nullptr);
    const int64_t h = handleOf(old);
    client_retain(old);
    std::shared_ptr<QelDevice> device = plugin_->FindOrCreateDevice(h);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->SetPlaybackIntent(0, 900, true, 3));
    device.reset();
    client_retire(old);  // destroyed as the P2P plugin destroys a client
    client_release_for_traffic(old);
    ASSERT_TRUE(Pump([&] { return QelDevice::LiveCount() == 0 && client_reference_count(old) == 1; }));
    EXPECT_EQ(plugin_->FindDevice(h), nullptr);
    client_release_for_traffic(old);  // freed

    PeerClient* next = client_create("DECK-0000402-TST", nullptr);
    ASSERT_NE(next, nullptr);
    reused = handleOf(next) == h;
    if (reused) {
      EXPECT_EQ(plugin_->FindDevice(h), nullptr);
      std::shared_ptr<QelDevice> fresh = plugin_->FindOrCreateDevice(h);
      ASSERT_NE(fresh, nullptr);
      EXPECT_EQ(fresh->QueryPlaybackIntent(0, 3, 0).revision, 0);
      EXPECT_FALSE(fresh->QueryPlaybackIntent(0, 3, 0).playing);
    }
    client_retire(next);
    client_release_for_traffic(next);
    ASSERT_TRUE(Pump([&] { return QelDevice::LiveCount() == 0; }));
  }
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, so no address comes back.
  if (!reused) GTEST_SKIP() << "freed addresses are not reused under AddressSanitizer";
#endif
  EXPECT_TRUE(reused) << "no client was made at a freed client's address";
}

// A camera whose link drops comes back on a new client, while a method may still be running on
// the old client's device: that device lives on until its last user lets go, counted as a device
// of a gone client and never as a second device of the camera, and it goes then.
TEST_F(PluginEngine, AReconnectingCameraHasOneDeviceOfALiveClient) {
  auto client = std::make_unique<MadeClient>("DECK-0000403-TST");
  for (int reconnect = 0; reconnect < 4; ++reconnect) {
    SCOPED_TRACE(reconnect);
    std::shared_ptr<QelDevice> inUse = plugin_->FindOrCreateDevice(client->handle());
    ASSERT_NE(inUse, nullptr);
    client->Destroy();
    auto next = std::make_unique<MadeClient>("DECK-0000403-TST");
    ASSERT_NE(plugin_->FindOrCreateDevice(next->handle()), nullptr);
    ASSERT_TRUE(Pump([&] { return QelDevice::RetiredCount() == 1; }));
    EXPECT_EQ(QelDevice::LiveCount(), 2);
    inUse.reset();
    ASSERT_TRUE(Pump([&] { return QelDevice::LiveCount() == 1; }));
    EXPECT_EQ(QelDevice::RetiredCount(), 0);
    client = std::move(next);
  }
  client->Destroy();
  ASSERT_TRUE(Pump([&] { return QelDevice::LiveCount() == 0; }));
  EXPECT_EQ(QelDevice::RetiredCount(), 0);
}

// Event callbacks and the owner registry keep weak references to a device for longer than the
// device lives: the gone client's record must go with the device all the same, as each camera
// that comes back makes a new one.
TEST_F(PluginEngine, AGoneClientsRecordGoesWithItsDevice) {
  PeerClient* client = client_create("DECK-0000404-TST", nullptr);
  ASSERT_NE(client, nullptr);
  client_retain(client);  // the test's own, to read the count after the others went
  std::weak_ptr<QelDevice> weak = plugin_->FindOrCreateDevice(int64_t(reinterpret_cast<uintptr_t>(client)));
  ASSERT_FALSE(weak.expired());
  client_retire(client);
  client_release_for_traffic(client);
  ASSERT_TRUE(Pump([&] { return QelDevice::LiveCount() == 0; }));
  // The record is let go on the releasing thread just after the device's destructor.
  EXPECT_TRUE(Pump([&] { return client_reference_count(client) == 1; })) << client_reference_count(client);
  client_release_for_traffic(client);
}

// The refusal line of a stopped pool, captured from the library's log.
std::mutex refusalMutex;
std::vector<std::string> refusalLines;
void CaptureRefusal(int level, const char* format, va_list args, void*) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> lock(refusalMutex);
  if (level == LOG_ERROR) refusalLines.emplace_back(text);
}

TEST_F(PluginEngine, AfterThePoolStopsSwitchRecordLiveRepliesFalseWithItsLine) {
  MadeClient client("DECK-0004711-TST");
  const int64_t h = client.handle();
  ASSERT_NE(plugin_->FindOrCreateDevice(h), nullptr);
  base_set_log_handler(CaptureRefusal, nullptr);
  TovoThreadPool::ExitAll();
  const EncodableValue reply = Call("switchRecordLive", EncodableValue(EncodableList{h, int32_t{1}, int32_t{60}}));
  TovoThreadPool::Recovered();
  base_set_log_handler(nullptr, nullptr);
  EXPECT_EQ(reply, EncodableValue(false));
  std::lock_guard<std::mutex> lock(refusalMutex);
  EXPECT_EQ(refusalLines, std::vector<std::string>{"Failed to schedule SwitchRecordLive client=" + std::to_string(h) +
                                                   " error:ThreadPool is stopped!"});
}

TEST_F(PluginEngine, AfterThePoolStopsTasksReplyTheirFailureAtOnce) {
  base_set_log_handler(CaptureRefusal, nullptr);
  TovoThreadPool::ExitAll();
  const EncodableValue started = Call("initialOBS", EncodableValue(EncodableList{"/nowhere", 1.0}));
  const EncodableValue probed = Call("probeMediaStreams", EncodableValue("/nowhere.mp4"));
  TovoThreadPool::Recovered();
  base_set_log_handler(nullptr, nullptr);
  EXPECT_EQ(started, EncodableValue(false));
  EXPECT_EQ(probed, EncodableValue(int32_t{0}));
  std::lock_guard<std::mutex> lock(refusalMutex);
  EXPECT_EQ(refusalLines,
            (std::vector<std::string>{
                "Failed to schedule IniteObs: ThreadPool is stopped!",
                "Failed to schedule media stream probe, file=/nowhere.mp4 error=ThreadPool is stopped!"}));
}

TEST_F(PluginEngine, ViewportExportsAnswerOneOrZero) {
  EXPECT_EQ(DeckPlayerSetSceneItemViewportTransform(0, 1, 0, 2.0, 0.1, 0.1), 1);
  EXPECT_EQ(DeckPlayerResetSceneItemViewportTransform(0, 1, 0), 1);
  EXPECT_EQ(DeckPlayerSetSceneItemViewportTransform(5, 1, 0, 2.0, 0.0, 0.0), 0);
  EXPECT_EQ(DeckPlayerResetSceneItemViewportTransform(0, 99, 0), 0);
}

}  // namespace
}  // namespace deck_player

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // libobs keeps threads running until the process ends: leave without static destructors.
  compositor_harness::ExitNow(RUN_ALL_TESTS());
}
