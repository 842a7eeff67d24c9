#pragma once
// The SDK as the station runs it: a headless toolkit engine with the host's plugins (the real
// peer_link_plugin), the SDK on the application messenger behind a recording wrapper, and
// camera_sim as the camera.
#include "recording_messenger.h"
#include "run_loop.h"
#include "zsdk/camera_device/camera_device.h"
#include "zsdk/peer_link/peer_link_api.h"

#include "camera_sim_process.h"
#include "plugin_registrant.h"
#include "toolkit/engine.h"
#include "toolkit/plugin_registrar.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <fstream>
#include <memory>
#include <set>

// The host's plugins, each by its registration export (bound through host_core).
extern "C" {
void AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);
void PeerLinkPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);
void ZrLogPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);
void ZsdkPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);
}

inline const char *const kDirectId = "DSKT-00000001-SIMUL";
inline const char *const kEngineId = "TEST-12345678-ASFNP";
inline const char *const kConnectChannel = "peer_link_event_channel/connect";
inline const std::string kDeployment = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";

struct SdkWorld : ::testing::Test {
  QTemporaryDir folder;
  std::unique_ptr<toolkit::Engine> engine;
  std::unique_ptr<RecordingMessenger> recorder;
  CameraSimProcess camera;

  enum class Plugins { all, none, allButMedia };
  // `withPlugins` false: an engine without the P2P plugin, for a scripted channel handler.
  void startEngine(bool withPlugins = true) { startEngineWith(withPlugins ? Plugins::all : Plugins::none); }
  // `allButMedia`: the host's plugins in the host's order without the media plugin, for a
  // scripted "deck_player".
  void startEngineWith(Plugins plugins) {
    const QString conf = folder.path() + "/p2p_units.conf";
    std::ofstream(conf.toStdString()) << "direct_prefix = DSKT\n"
                                         "engine_prefixes = TEST\n"
                                         "fallback_user = admin\n"
                                         "fallback_password = 135790\n";
    qputenv("TWK_P2P_UNITS_CONFIG", conf.toUtf8());
    qputenv("TWK_QV_P2P_CONFIG", QByteArray::fromStdString(kDeployment));
    qputenv("LOCALAPPDATA", (folder.path() + "/local").toUtf8());
    qputenv("APPDATA", (folder.path() + "/config").toUtf8());
    qputenv("USERPROFILE", (folder.path() + "/home").toUtf8());
    qputenv("TWK_VAVIVIZ_SDK_NTP_HOST", "ntp.test.invalid");
    engine = std::make_unique<toolkit::Engine>(toolkit::Project{}, nullptr, 0, 0);
    if (plugins == Plugins::all) {
      host::RegisterAllPlugins(engine.get());
    } else if (plugins == Plugins::allButMedia) {
      AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(
          engine->registrarForPlugin("AaaZsdkMainThreadRunnerPluginCApi"));
      PeerLinkPluginCApiRegisterWithRegistrar(engine->registrarForPlugin("PeerLinkPluginCApi"));
      ZrLogPluginCApiRegisterWithRegistrar(engine->registrarForPlugin("ZrLogPluginCApi"));
      ZsdkPluginCApiRegisterWithRegistrar(engine->registrarForPlugin("ZsdkPluginCApi"));
    }
    recorder = std::make_unique<RecordingMessenger>(engine->appMessenger());
    PeerLinkApi::attach(recorder.get());
  }
  void TearDown() override {
    PeerLinkApi::attach(nullptr);
    // The process ends after the test; the plugins' workers are not raced through teardown.
    (void)engine.release();
    (void)recorder.release();
  }

  // The direct-socket camera on a free port, the table mapping "DSKT" to it.
  void startDirectCamera(const std::string &password, std::vector<std::string> extra = {}) {
    ASSERT_TRUE(camera.start(TVV_BUILD_DIR "/camera_sim", password, extra));
    mapPrefix("DSKT", camera.address());
  }
  void mapPrefix(const std::string &prefix, const std::string &param) {
    qputenv("TWK_VAVIVIZ_SDK_SERVICE_PARAMS", QByteArray::fromStdString("{\"" + prefix + "\":\"" + param + "\"}"));
  }

  static int64_t handleOf(const RecordingMessenger::Call &call) {
    const auto *list = call.arguments.getIf<toolkit::EncodableList>();
    return list && !list->empty() && (*list)[0].is<int64_t>() ? *(*list)[0].getIf<int64_t>() : 0;
  }
  // Every call that names a handle names it as a 64-bit integer.
  void expectSixtyFourBitHandles() {
    static const std::set<std::string> mediaWithClient = {"livePlay",          "quitLivePlay", "switchAudio",
                                                          "switchInputAudio",  "snapshot",     "switchRecordLive",
                                                          "queryPlaybackState"};
    for (const auto &call : recorder->calls()) {
      if (call.method == "client_create") continue;
      if (call.method == "updateDeviceInfo") {
        const auto *map = call.arguments.getIf<toolkit::EncodableMap>();
        ASSERT_TRUE(map && map->count(toolkit::EncodableValue("clientPtr"))) << call.arguments.toDebugString();
        EXPECT_TRUE(map->at(toolkit::EncodableValue("clientPtr")).is<int64_t>()) << call.arguments.toDebugString();
        continue;
      }
      if (call.channel != "peer_link_channel" && !mediaWithClient.count(call.method)) continue;
      const auto *list = call.arguments.getIf<toolkit::EncodableList>();
      ASSERT_TRUE(list && !list->empty()) << call.method;
      EXPECT_TRUE((*list)[0].is<int64_t>()) << call.method << " " << call.arguments.toDebugString();
    }
  }
  std::vector<std::string> methods() {
    std::vector<std::string> names;
    for (const auto &call : recorder->calls()) names.push_back(call.method);
    return names;
  }
  size_t requestsOf(const std::string &cgi) {
    size_t n = 0;
    for (const auto &e : camera.events("request")) n += e.value("cgi", "") == cgi;
    return n;
  }
};
