// deck_probe end to end against camera_sim's direct socket (the X display comes from the run).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "camera_sim_process.h"

namespace {

const std::string kProbe = TVV_BUILD_DIR "/deck_probe";
const std::string kCamera = TVV_BUILD_DIR "/camera_sim";

struct ProbeRun {
  int status = -1;
  std::vector<std::string> lines;
};

ProbeRun Probe(const std::string& args) {
  ProbeRun run;
  FILE* out = popen((kProbe + " " + args + " 2>/dev/null").c_str(), "r");
  if (!out) return run;
  char line[4096];
  while (fgets(line, sizeof line, out)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    run.lines.push_back(text);
  }
  const int status = pclose(out);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(DeckProbe, PlaysSnapshotsAndStops) {
  CameraSimProcess camera;
  ASSERT_TRUE(camera.start(kCamera, "pw-probe"));
  char pattern[] = "/tmp/deck_probe_test.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string shot = dir + "/shot.jpg", grab = dir + "/wall.png";
  const ProbeRun run = Probe("--direct " + camera.address() + " --password pw-probe --seconds 1 --snapshot " +
                        shot + " --original-size --grab " + grab);
  ASSERT_EQ(run.status, 0);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front(), "ready");
  std::vector<std::string> events;
  bool snapshot = false, grabbed = false;
  for (size_t i = 1; i < run.lines.size(); ++i) {
    const auto line = nlohmann::json::parse(run.lines[i], nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << run.lines[i];
    if (line.contains("event")) {
      events.push_back(line["event"]);
      for (const char* key : {"a", "b", "channel", "extra", "tm"}) EXPECT_TRUE(line.contains(key)) << key;
    }
    if (line.contains("snapshot")) snapshot = line.value("ok", false) && line["snapshot"] == shot;
    if (line.contains("grab")) grabbed = line["grab"] == grab;
  }
  EXPECT_EQ(run.lines.back(), R"({"done":true})");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "LivePlayOK");
  EXPECT_EQ(events[1], "LivePauseState");
  EXPECT_TRUE(snapshot);
  EXPECT_TRUE(grabbed);
  EXPECT_TRUE(std::filesystem::exists(shot));
  EXPECT_TRUE(std::filesystem::exists(grab));
}

TEST(DeckProbe, RefusesBadArgumentsAndUnreachableCameras) {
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

}  // namespace
