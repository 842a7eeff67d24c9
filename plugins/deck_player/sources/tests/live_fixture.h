#pragma once
// A live camera for the live-source tests: camera_sim in either form, a P2P client of the units
// connected and logged in, and the stream requests.
#include "app_source.h"
#include "source_fixture.h"

#include "camera_sim_process.h"
#include "client/client_connect.h"
#include "client/client_io.h"
#include "client/peer_client.h"
#include "engine_sims.h"
#include "p2p/p2p_config.h"
#include "p2p/qv_p2p/qv_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace live {

inline const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";
inline const std::string kServerExe = TVV_BUILD_DIR "/p2p_server_sim";
inline const std::string kEngineConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
inline const char *const kDirectId = "DSKT-00000001-SIMUL";
inline const char *const kEngineId = "TEST-12345678-ASFNP";
inline const char *const kPassword = "pw-Live1";

template <typename F>
bool waitFor(F f, int timeoutMs = 10000) {
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One delivered record, as the tests compare them.
struct Seen {
  bool video;
  int type;
  uint32_t frameNo;
  uint32_t len;
  int resolution;
  int timeFlag;
};

class Camera {
 public:
  enum class Form { Direct, Engine };

  ~Camera() { close(); }

  // Starts camera_sim (and for the engine form the two rendezvous servers, in a network
  // namespace of this process's own).
  void start(Form form, std::vector<std::string> extra = {}) {
    form_ = form;
    p2p_config_load_text("direct_prefix = DSKT\nengine_prefixes = TEST\nfallback_user = admin\n");
    if (form == Form::Direct) {
      ASSERT_TRUE(direct_.start(kCameraExe, kPassword, extra));
      return;
    }
    ASSERT_TRUE(engine_sims::enterPrivateNetwork()) << "a network namespace of its own is needed";
    setenv(qv::kConfigEnv, kEngineConfig.c_str(), 1);
    ASSERT_TRUE(engine_sims::startServer(server2_, kServerExe, kEngineConfig, "127.0.0.2"));
    ASSERT_TRUE(engine_sims::startServer(server3_, kServerExe, kEngineConfig, "127.0.0.3"));
    ASSERT_TRUE(engine_sims::startCamera(engine_, kCameraExe, kEngineConfig, {{kEngineId, kPassword}}, extra));
    ASSERT_TRUE(waitFor([&] { return !server2_.events("register").empty() && !server3_.events("register").empty(); }));
  }

  const char *id() const { return form_ == Form::Direct ? kDirectId : kEngineId; }

  // A new client connected and logged in; null (with a failure recorded) otherwise.
  PeerClient *connect() {
    PeerClient *client = client_create(id(), nullptr);
    EXPECT_NE(client, nullptr);
    if (!client) return nullptr;
    std::string param = form_ == Form::Direct ? direct_.address() : engineInitString();
    int state = client_connect(client, 126, param.c_str(), 0, nullptr);
    EXPECT_EQ(state, CONNECT_STATUS_ONLINE);
    EXPECT_TRUE(client_login(client, "admin&userId=0", kPassword));
    clients_.push_back(client);
    return client;
  }

  bool request(PeerClient *client, const std::string &cgi) { return client_write_cgi(client, cgi.c_str(), 5000); }

  bool command(const std::string &line) {
    return form_ == Form::Direct ? direct_.command(line) : engine_.command(line);
  }

  std::vector<nlohmann::json> events(const std::string &name) {
    return form_ == Form::Direct ? direct_.events(name) : engine_.events(name);
  }

  void kill() { form_ == Form::Direct ? direct_.kill() : engine_.kill(); }

  void close() {
    for (PeerClient *c : clients_) {
      client_disconnect(c);
      client_release_for_traffic(c);
    }
    clients_.clear();
  }

  static std::string engineInitString() {
    qv::EngineConfig config;
    std::string error;
    EXPECT_TRUE(qv::loadConfig(kEngineConfig, config, error)) << error;
    return config.engineInitString;
  }

 private:
  Form form_ = Form::Direct;
  CameraSimProcess direct_;
  engine_sims::SimProcess server2_, server3_, engine_;
  std::vector<PeerClient *> clients_;
};

// A live source over a client, destroyed with the object.
struct Source {
  uint64_t handle;
  app_source *source;
  explicit Source(PeerClient *client) : handle(uint64_t(reinterpret_cast<uintptr_t>(client))) {
    void *args[] = {&handle};
    source = app_source_create(APP_SOURCE_KIND_LIVE, args, 1, nullptr);
  }
  ~Source() { app_source_destroy(source); }
};

// Pull mode: reads until `videoFrames` video frames came (or `timeoutMs`, or `each`, called after
// every read round, answers true); every delivered record in order.
inline std::vector<Seen> pull(app_source *source, int videoFrames, int timeoutMs = 20000,
                              const std::function<bool(int)> &each = {}) {
  std::vector<Seen> seen;
  app_source_frame v = {}, a = {};
  int videos = 0;
  auto start = std::chrono::steady_clock::now();
  while (videos < videoFrames && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeoutMs)) {
    int64_t r = app_source_video_read_live(source, &v);
    if (r < 0) break;
    if (r > 0) {
      ++videos;
      seen.push_back({true, v.head.type, v.head.frame_no, v.head.len, v.head.resolution, v.head.time_flag});
    }
    // As the live worker does: all the sound the read set aside.
    while (app_source_voice_read_live(source, &a) > 0)
      seen.push_back({false, a.head.type, a.head.frame_no, a.head.len, a.head.resolution, a.head.time_flag});
    if (each && each(videos)) break;
  }
  app_source_frame_free(&v);
  app_source_frame_free(&a);
  return seen;
}

inline std::vector<Seen> videoOnly(const std::vector<Seen> &all) {
  std::vector<Seen> out;
  for (auto &s : all)
    if (s.video) out.push_back(s);
  return out;
}

}  // namespace live
