// deck_front_bench: what the media plugin front adds to a live start. Two sets of cameras
// (camera_sim's engine form, 640x360) on one 8x8 wall in this process, started in turns:
//   direct:  16 devices started together through the front's protocol of the harness
//            (deck_harness::Front), LivePlay to "LivePlayOK" on the device's callback;
//   channel: 16 devices started together as the application does, "livePlay" on the
//            "deck_player" channel of a headless toolkit engine to "LivePlayOK" on
//            "app_live_player_eChannel" (owner, intent, executor, event filter, UI thread).
// Each round stops both sets again. Prints per path p50/max over all rounds and the ratio of the
// p50s; asserts nothing.
//
// Runs as root (a network namespace of its own) under an X display:
//   deck_front_bench [--cameras N (default 16)] [--rounds R (default 3)] [--canvas WxH]
#include <QApplication>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor_textures.h"
#include "deck_harness.h"
#include "deck_player_plugin.h"
#include "device/qel_device.h"
#include "engine_sims.h"
#include "p2p/p2p_config.h"
#include "p2p/qv_p2p/qv_cipher.h"
#include "sim_signal.h"
#include "toolkit/engine.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

extern "C" void AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);

namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

const std::string kConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
const std::string kServerExe = TVV_BUILD_DIR "/p2p_server_sim";
const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
const char* const kPassword = "bench-pw";
const char* const kOwner = "bench";
constexpr int kWaitMs = 30000;
std::FILE* g_out = stdout;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

std::string DeviceId(const sim::Deployment& deployment, unsigned number) {
  char first[16];
  std::snprintf(first, sizeof first, "TEST%08u", 60000000u + number);
  char code[6] = {};
  qv_did_code(deployment.km, deployment.key.app, first, code);
  return std::string("TEST-") + (first + 4) + "-" + code;
}

struct Camera {
  std::string id;
  int position = 0;
  deck_harness::CameraLink link;
  // Direct path only: the device and the harness's front.
  std::shared_ptr<deck_player::QelDevice> device;
  std::unique_ptr<deck_harness::Front> front;
  deck_harness::EventLog events;
};

// The plugin as the application reaches it: one headless engine, the UI-thread runner first.
class Channel {
 public:
  Channel() {
    engine_ = std::make_unique<toolkit::Engine>(toolkit::Project{}, nullptr, 0, 0);
    AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(
        engine_->registrarForPlugin("AaaZsdkMainThreadRunnerPluginCApi"));
    deck_player::DeckPlayerPlugin::RegisterWithRegistrar(
        toolkit::PluginRegistrar::fromRef(engine_->registrarForPlugin("DeckPlayerPluginCApi")));
    toolkit::EventSubscription::Callbacks callbacks;
    callbacks.onEvent = [this](const EncodableValue& event) { OnEvent(event); };
    live_ = std::make_unique<toolkit::EventSubscription>(engine_->appMessenger(), "app_live_player_eChannel", callbacks,
                                                         EncodableValue("create_live_palyer_event"));
  }

  // Calls and waits for the reply on the UI thread (the reply's value, or null).
  EncodableValue Call(const std::string& method, const EncodableValue& args) {
    std::optional<EncodableValue> reply;
    Send(method, args, [&](const EncodableValue& value) { reply = value; });
    compositor_harness::PumpUntil([&] { return reply.has_value(); }, kWaitMs);
    return reply.value_or(EncodableValue());
  }
  void Send(const std::string& method, const EncodableValue& args, std::function<void(const EncodableValue&)> done) {
    toolkit::MethodChannel(engine_->appMessenger(), "deck_player")
        .invokeMethod(method, args,
                      std::make_unique<toolkit::MethodResultFunctions>([done](const toolkit::MethodReply& r) {
                        if (done) done(r.kind == toolkit::MethodReply::Kind::success ? r.value : EncodableValue());
                      }));
  }

  // Steady time of the first "LivePlayOK" of `client` since the last Forget (-1: none).
  int64_t PlayOkAt(int64_t client) const {
    auto it = playOk_.find(client);
    return it == playOk_.end() ? -1 : it->second;
  }
  void Forget() { playOk_.clear(); }

 private:
  void OnEvent(const EncodableValue& event) {
    const auto* list = std::get_if<EncodableList>(&event);
    if (!list || list->size() < 2) return;
    const auto* name = std::get_if<std::string>(&(*list)[1]);
    const auto* client = std::get_if<int64_t>(&(*list)[0]);
    if (name && client && *name == "LivePlayOK" && !playOk_.count(*client)) playOk_[*client] = deck_harness::SteadyMs();
  }

  std::unique_ptr<toolkit::Engine> engine_;
  std::unique_ptr<toolkit::EventSubscription> live_;
  std::map<int64_t, int64_t> playOk_;
};

bool AllCame(const std::vector<std::unique_ptr<Camera>>& cameras, const std::function<bool(Camera&)>& came) {
  for (auto& c : cameras)
    if (!came(*c)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int perPath = 16, rounds = 3;
  std::string canvas = "640x360";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--cameras")) perPath = std::clamp(std::atoi(argv[i + 1]), 1, 32);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::clamp(std::atoi(argv[i + 1]), 1, 50);
    if (!std::strcmp(argv[i], "--canvas")) canvas = argv[i + 1];
  }
  // Only the bench's lines on standard output.
  std::fflush(stdout);
  g_out = fdopen(dup(1), "w");
  setvbuf(g_out, nullptr, _IOLBF, 0);
  if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 1);
  if (!engine_sims::enterPrivateNetwork()) {
    std::fprintf(stderr, "deck_front_bench: needs root (a network namespace of its own)\n");
    return 2;
  }
  sim::Deployment deployment;
  std::string error;
  if (!sim::loadDeployment(kConfig, deployment, error)) {
    std::fprintf(stderr, "deck_front_bench: %s\n", error.c_str());
    return 1;
  }
  p2p_config_load_text("engine_prefixes = TEST\nfallback_user = admin\n");
  QApplication app(argc, argv);
  setenv("TVV_COMPOSITOR_CANVAS", canvas.c_str(), 1);
  compositor_harness::UseSmallCanvas();
  static compositor_harness::Fixture fixture = compositor_harness::MakeFixture();

  // The compositor, started and given its texture registrar as the application does it.
  Channel channel;
  const EncodableValue started =
      channel.Call("initialOBS", EncodableList{fixture.dataFolder, 1.0, "", "", int32_t{64}, int32_t{1}, int32_t{1}});
  if (started != EncodableValue(true)) {
    std::fprintf(stderr, "deck_front_bench: the compositor did not start\n");
    compositor_harness::ExitNow(1);
  }
  channel.Call("updateCurrMode", EncodableList{int32_t{0}});
  channel.Call("setLayoutType", EncodableList{int32_t{0}, int32_t{11}});
  channel.Call("renderRegisterScene2", EncodableList{int32_t{0}, int32_t{11}, int32_t{0}, int32_t{0}});
  channel.Call("replacePlaybackOwner", EncodableValue(kOwner));

  std::vector<std::unique_ptr<Camera>> direct, viaChannel;
  std::vector<std::pair<std::string, std::string>> devices;
  for (int i = 0; i < 2 * perPath; ++i) {
    auto camera = std::make_unique<Camera>();
    camera->id = DeviceId(deployment, unsigned(i));
    camera->position = i;
    devices.emplace_back(camera->id, kPassword);
    (i < perPath ? direct : viaChannel).push_back(std::move(camera));
  }
  engine_sims::SimProcess server2, server3, sims;
  if (!engine_sims::startServer(server2, kServerExe, kConfig, "127.0.0.2") ||
      !engine_sims::startServer(server3, kServerExe, kConfig, "127.0.0.3") ||
      !engine_sims::startCamera(sims, kCameraExe, kConfig, devices, {"--video-size", "640x360"})) {
    std::fprintf(stderr, "deck_front_bench: the simulators did not start\n");
    compositor_harness::ExitNow(1);
  }
  compositor_harness::PumpUntil([&] { return server2.events("register").size() >= devices.size(); }, kWaitMs);

  int opened = 0;
  for (auto& c : direct) {
    if (!c->link.ConnectEngine(c->id, kConfig, kPassword) || !c->link.RequestLive(4)) continue;
    c->device = std::make_shared<deck_player::QelDevice>(c->link.Handle());
    c->device->UpdateDeviceInfo({{"id", c->id}});
    c->front = std::make_unique<deck_harness::Front>(c->device);
    ++opened;
  }
  for (auto& c : viaChannel) {
    if (!c->link.ConnectEngine(c->id, kConfig, kPassword) || !c->link.RequestLive(4)) continue;
    channel.Call("updateDeviceInfo", EncodableMap{{EncodableValue("clientPtr"), EncodableValue(c->link.Handle())},
                                                  {EncodableValue("id"), EncodableValue(c->id)}});
    ++opened;
  }

  std::vector<double> directMs, channelMs;
  int directMissed = 0, channelMissed = 0;
  // Each path in turn; the one that goes first changes every round, so neither always meets a
  // compositor still busy with the other's stops.
  const auto runDirect = [&] {
    // Direct: every start posted at once, then the UI thread runs until all have answered.
    std::map<Camera*, int64_t> asked;
    for (auto& c : direct) {
      if (!c->front) continue;
      c->events.Clear();
      asked[c.get()] = deck_harness::SteadyMs();
      c->front->LivePlay({c->position}, -1, c->events.Callback());
    }
    compositor_harness::PumpUntil(
        [&] { return AllCame(direct, [](Camera& c) { return !c.front || c.events.Count("LivePlayOK") > 0; }); },
        kWaitMs);
    for (auto& [c, at] : asked) {
      const auto ok = c->events.Named("LivePlayOK");
      if (ok.empty())
        ++directMissed;
      else
        directMs.push_back(double(ok[0].steadyMs - at));
    }
    for (auto& c : direct)
      if (c->front) c->front->QuitLivePlay(-1, 0).wait();
  };
  const auto runChannel = [&] {
    // Channel: the same, as the application calls.
    channel.Forget();
    std::map<int64_t, int64_t> sent;
    for (auto& c : viaChannel) {
      const int64_t h = c->link.Handle();
      if (!h) continue;
      sent[h] = deck_harness::SteadyMs();
      channel.Send("livePlay",
                   EncodableList{h, EncodableList{int32_t(c->position)}, int32_t{-1}, int64_t{0}, int32_t{-1}, kOwner},
                   nullptr);
    }
    compositor_harness::PumpUntil(
        [&] {
          for (auto& [h, at] : sent)
            if (channel.PlayOkAt(h) < 0) return false;
          return true;
        },
        kWaitMs);
    for (auto& [h, at] : sent) {
      const int64_t ok = channel.PlayOkAt(h);
      if (ok < 0)
        ++channelMissed;
      else
        channelMs.push_back(double(ok - at));
    }
    for (auto& [h, at] : sent)
      channel.Call("quitLivePlay", EncodableList{h, int32_t{-1}, int32_t{0}, int64_t{0}, false, kOwner});
  };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      runDirect();
      runChannel();
    } else {
      runChannel();
      runDirect();
    }
  }

  const double d50 = Percentile(directMs, 0.5), c50 = Percentile(channelMs, 0.5);
  std::fprintf(g_out, "cameras %d + %d (%d connected), %d rounds, canvas %s\n", perPath, perPath, opened, rounds,
               canvas.c_str());
  std::fprintf(g_out, "direct   LivePlay to LivePlayOK, %d together: p50 %.0f ms, max %.0f ms (%zu came, %d missed)\n",
               perPath, d50, Percentile(directMs, 1.0), directMs.size(), directMissed);
  std::fprintf(g_out, "channel  livePlay to LivePlayOK, %d together: p50 %.0f ms, max %.0f ms (%zu came, %d missed)\n",
               perPath, c50, Percentile(channelMs, 1.0), channelMs.size(), channelMissed);
  std::fprintf(g_out, "front's share: p50 %+.0f ms, ratio %.2fx\n", c50 - d50, d50 > 0 ? c50 / d50 : 0.0);
  std::fflush(g_out);
  compositor_harness::ExitNow(0);
}
