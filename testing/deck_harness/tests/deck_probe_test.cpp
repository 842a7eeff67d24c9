// deck_probe end to end against camera_sim's direct socket (the X display comes from the run).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "camera_sim_process.h"
#include "engine_sims.h"
#include "sound_fixture.h"

namespace {

const std::string kProbe = TVV_BUILD_DIR "/deck_probe";
const std::string kCamera = TVV_BUILD_DIR "/camera_sim";

// The status stays -1 when the probe could not be started or did not exit normally.
struct ProbeRun {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs the probe through the shell and collects its output until it closes it. The arguments are
// pasted in unquoted, so paths in them must hold no spaces or shell characters. Standard error is
// dropped, since the libraries' logs are sent there.
ProbeRun Probe(const std::string& args) {
  ProbeRun run;
  FILE* out = popen((kProbe + " " + args + " 2>/dev/null").c_str(), "r");
  if (!out) return run;
  // Room for 4095 characters; a longer line would arrive as several entries.
  char line[4096];
  while (fgets(line, sizeof line, out)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    run.lines.push_back(text);
  }
  // pclose gives a wait status, not the exit code: on Linux an exit with 2 comes back as 512 and
  // has to be unpacked.
  const int status = pclose(out);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(DeckProbe, PlaysSnapshotsAndStops) {
  CameraSimProcess camera;
  ASSERT_TRUE(camera.start(kCamera, "pw-probe"));
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // literal.
  char pattern[] = "/tmp/deck_probe_test.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string shot = dir + "/shot.jpg", grab = dir + "/wall.png";
  const ProbeRun run = Probe("--direct " + camera.address() + " --password pw-probe --seconds 1 --snapshot " + shot +
                             " --original-size --grab " + grab);
  ASSERT_EQ(run.status, 0);
  // An assertion that ends the test, because front() and back() below are undefined on an empty
  // list.
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front(), "ready");
  std::vector<std::string> events;
  bool snapshot = false, grabbed = false;
  // Starts at 1 because the "ready" line is not JSON. The false argument makes a bad line a
  // discarded value instead of an exception, so the failure can show its text.
  for (size_t i = 1; i < run.lines.size(); ++i) {
    const auto line = nlohmann::json::parse(run.lines[i], nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << run.lines[i];
    if (line.contains("event")) {
      events.push_back(line["event"]);
      for (const char* key : {"a", "b", "channel", "extra", "tm"}) EXPECT_TRUE(line.contains(key)) << key;
    }
    if (line.contains("snapshot")) snapshot = line.value("ok", false) && line["snapshot"] == shot;
    if (line.contains("grab")) grabbed = line.value("ok", false) && line["grab"] == grab;
  }
  EXPECT_EQ(run.lines.back(), R"({"done":true})");
  // Guards the two indexed reads that follow.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "LivePlayOK");
  EXPECT_EQ(events[1], "LivePauseState");
  EXPECT_TRUE(snapshot);
  EXPECT_TRUE(grabbed);
  EXPECT_TRUE(std::filesystem::exists(shot));
  EXPECT_TRUE(std::filesystem::exists(grab));
}

TEST(DeckProbe, RefusesBadArgumentsAndUnreachableCameras) {
  // The first five break one argument rule each: no source, two sources, no password, a layout
  // above 11, a scale above 1. These end with 2 before the compositor starts. The last passes the
  // checks and fails only at connecting.
  struct Case {
    std::string args;
    int status;
  } const cases[] = {
      {"--password pw", 2},
      {"--direct 127.0.0.1:1 --engine-config x --id y --password pw", 2},
      {"--direct 127.0.0.1:1", 2},
      {"--direct 127.0.0.1:1 --password pw --layout 12", 2},
      {"--direct 127.0.0.1:1 --password pw --scale 2", 2},
      {"--direct 127.0.0.1:1 --password pw --seconds 1", 1},  // nobody listens there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Probe(c.args).status, c.status);
  }
}

// The engine form (camera_sim reads talk on channel 3) with a PulseAudio server of the test's own:
// the tone heard on the null sink, the microphone's talk at the camera, the recording file.
TEST(DeckProbe, ListensTalksAndRecordsOverTheEngineForm) {
  const std::string config = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
  const char* const id = "TEST-12345678-ASFNP";
  ASSERT_TRUE(engine_sims::enterPrivateNetwork());
  char pattern[] = "/tmp/deck_probe_sound.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  sound_fixture::PulseServer pulse(dir + "/pulse", true);
  ASSERT_TRUE(pulse.Ready()) << "pulseaudio did not start";
  engine_sims::SimProcess server2, server3, camera;
  ASSERT_TRUE(engine_sims::startServer(server2, TVV_BUILD_DIR "/p2p_server_sim", config, "127.0.0.2"));
  ASSERT_TRUE(engine_sims::startServer(server3, TVV_BUILD_DIR "/p2p_server_sim", config, "127.0.0.3"));
  ASSERT_TRUE(engine_sims::startCamera(camera, kCamera, config, {{id, "pw-probe"}}, {"--talk-wav", dir + "/talk.wav"}));
  const std::string monitor = dir + "/monitor.raw";
  // Recording starts before the probe and stops after it, so the tone is caught whenever it is
  // played.
  pulse.StartRecording(monitor, 8000);
  const ProbeRun run = Probe("--engine-config " + config + " --id " + id + " --password pw-probe --seconds 3 " +
                             "--listen --talk --record 60 --user-dir " + dir + "/user");
  pulse.StopRecording();
  ASSERT_EQ(run.status, 0);
  std::string userFolder;
  std::vector<std::string> talk, recordings;
  bool listening = false;
  for (const auto& text : run.lines) {
    const auto line = nlohmann::json::parse(text, nullptr, false);
    // Skips "ready", the line that is not JSON.
    if (line.is_discarded()) continue;
    if (line.contains("user_folder")) userFolder = line["user_folder"];
    if (line.contains("listen")) listening = line["listen"] == true;
    // Joins text and code, so that a single comparison below checks both replies, their codes and
    // their order.
    if (line.contains("talk"))
      talk.push_back(line["talk"].get<std::string>() + "=" + std::to_string(line.value("code", 0)));
    if (line.contains("recordings")) recordings = line["recordings"].get<std::vector<std::string>>();
  }
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(userFolder.rfind(dir + "/user/", 0), 0u) << userFolder;
  EXPECT_TRUE(listening);
  EXPECT_EQ(talk, (std::vector<std::string>{"AudioInputOK=1", "CloseAudioInputOK=1"}));
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_EQ(recordings[0].rfind(userFolder + "/RecordPlayVideos/" + id + "/", 0), 0u) << recordings[0];
  // 11 is the length of "_000.mp4.zr".
  EXPECT_EQ(recordings[0].substr(recordings[0].size() - 11), "_000.mp4.zr");
  const auto records = camera.events("talk");
  EXPECT_GE(records.size(), 10u);
  for (const auto& r : records) EXPECT_EQ(r.value("bytes", 0), 640);
  // Somewhere in what the sink played: the camera's 1 kHz tone.
  const auto pcm = sound_fixture::ReadPcm(monitor);
  bool tone = false;
  // Windows of 2000 samples, 250 ms at 8000 Hz, move on by 1000, so each overlaps the next by
  // half. A tone of 3000 samples therefore fills at least one window wherever it starts. With
  // fewer than 2000 samples the loop does not run and the test fails.
  for (size_t at = 0; at + 2000 <= pcm.size() && !tone; at += 1000) {
    const std::vector<int16_t> window(pcm.begin() + long(at), pcm.begin() + long(at) + 2000);
    // The level test rules out near silence before the peak at 1000 Hz is looked for.
    tone = sound_fixture::Rms(window) > 300 && sound_fixture::PeaksAt(window, 1000, 8000);
  }
  EXPECT_TRUE(tone) << pcm.size() << " samples recorded";
  // A failed ASSERT returns before this line and leaves the folder in place for a look.
  std::filesystem::remove_all(dir);
}

}  // namespace
