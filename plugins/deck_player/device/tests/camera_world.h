#pragma once
// What the replay tests share: camera_sim's engine form behind the two rendezvous servers, a
// logged-in link to it, and the camera's standard-input commands.
#include <gtest/gtest.h>

#include <string>

#include "compositor_harness.h"
#include "deck_harness.h"
#include "engine_sims.h"

namespace deck_player::testing_support {

// The servers on 127.0.0.2 and .3, camera_sim holding `id` / `password`, both servers knowing
// it, and `link` connected and logged in. In the test's own network (entered here).
inline void StartCameraAndLink(engine_sims::SimProcess& server2, engine_sims::SimProcess& server3,
                               engine_sims::SimProcess& camera, deck_harness::CameraLink& link, const char* id,
                               const char* password, int waitMs) {
  const std::string cameraExe = TVV_BUILD_DIR "/camera_sim";
  const std::string serverExe = TVV_BUILD_DIR "/p2p_server_sim";
  const std::string config = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
  ASSERT_TRUE(engine_sims::enterPrivateNetwork());
  ASSERT_TRUE(engine_sims::startServer(server2, serverExe, config, "127.0.0.2"));
  ASSERT_TRUE(engine_sims::startServer(server3, serverExe, config, "127.0.0.3"));
  ASSERT_TRUE(engine_sims::startCamera(camera, cameraExe, config, {{id, password}}));
  ASSERT_TRUE(compositor_harness::PumpUntil(
      [&] { return !server2.events("register").empty() && !server3.events("register").empty(); }, waitMs));
  ASSERT_TRUE(link.ConnectEngine(id, config, password)) << link.error();
}

// A standard-input command of the camera, sent again until it reached a connection.
inline void CameraCommand(engine_sims::SimProcess& camera, const std::string& line, int waitMs) {
  int streams = -1;
  for (int attempt = 0; attempt < 200 && streams <= 0; ++attempt) {
    const size_t before = camera.events("command").size();
    ASSERT_TRUE(camera.command(line));
    ASSERT_TRUE(compositor_harness::PumpUntil([&] { return camera.events("command").size() > before; }, waitMs));
    streams = camera.events("command").back().value("streams", -1);
    if (streams <= 0) compositor_harness::PumpUntil([] { return false; }, 50);
  }
  ASSERT_GT(streams, 0) << line;
}

}  // namespace deck_player::testing_support
