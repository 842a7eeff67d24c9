// "deck_player" as the application drives it: over the real codec through the plugin console.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin_console_process.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

Json Int64(int64_t n) { return Json{{"$int64", n}}; }

// A console of its own, with a private config folder and a small canvas unless asked otherwise.
class DeckConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("deck_console_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Start(bool smallCanvas = true) {
    std::vector<std::string> env{"XDG_CONFIG_HOME=" + (root_ / "config").string()};
    if (smallCanvas) env.push_back("TVV_COMPOSITOR_CANVAS=640x360");
    ASSERT_TRUE(console_.start(TVV_BUILD_DIR "/plugin_console", {"--typed", "--linger-ms", "200"}, env));
  }

  Json Call(const std::string& method, const Json& args) {
    return console_.reply(console_.call("deck_player", method, args), 60000);
  }
  Json Result(const std::string& method, const Json& args) {
    return Call(method, args).value("result", Json("no reply"));
  }

  // Starts the compositor with the log file configured first.
  void StartCompositor(const Json& extra = Json::array()) {
    ASSERT_EQ(Result("configureLogFile", {(root_ / "obs.log").string()}), true);
    Json args = {TVV_BUILD_DIR, 1.0};
    for (const auto& e : extra) args.push_back(e);
    ASSERT_EQ(Result("initialOBS", args), true);
  }

  std::string Log() {
    std::ifstream in(root_ / "obs.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  PluginConsoleProcess console_;
};

TEST_F(DeckConsole, EachMethodIsReachedByItsNameAndUnknownNamesAreNotImplemented) {
  Start();
  // Arguments that are not a list (or string, or map): each method answers its own failure value.
  const struct {
    const char* method;
    Json reply;
  } cases[] = {
      {"initialOBS", false},
      {"updateUserInfo", false},
      {"updateCurrMode", false},
      {"setLayoutType", false},
      {"setPageId", false},
      {"renderScene", -1},
      {"renderRegisterScene2", -1},
      {"renderRegisterRangeScene", -1},
      {"unRenderRegisterScene", false},
      {"findSceneTexture", Int64(0)},
      {"setSceneTextureType", false},
      {"switchPosition", false},
      {"swapPlaybackSlots", {{"success", false}, {"layoutRevision", Int64(0)}}},
      {"releaseVideoSourceAtPosition", false},
      {"expandLiveSourcePool", false},
      {"configureLogFile", false},
      {"probeMediaDuration", nullptr},
      {"probeMediaStreams", nullptr},
      {"createIpcServer", false},
      {"createIpcClient", false},
      {"startPageShareH264", false},
      {"stopPageShareH264", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const Json reply = Call(c.method, 17);
    EXPECT_EQ(reply.value("result", Json("no result")), c.reply) << reply.dump();
  }
  for (const char* name : {"nosuch", "", "LivePlay", "createipcserver"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Call(name, Json::array()).value("notImplemented", false), true);
  }
  EXPECT_EQ(console_.finish(), 0);
}

// The road the station takes at start, then a wall texture read the way a view copies it.
TEST_F(DeckConsole, StartUpLayoutAndTheWallTexture) {
  Start(/*smallCanvas=*/false);
  console_.send({{"listen", "app_live_player_eChannel"}, {"args", "create_live_palyer_event"}});
  ASSERT_EQ(Result("configureLogFile", {(root_ / "obs.log").string()}), true);
  EXPECT_EQ(Result("initialOBS", {TVV_BUILD_DIR, 1.0, "", "", 64, 1, 1}), true);
  EXPECT_NE(Log().find(std::string("IniteObs:1 ,App Path:") + TVV_BUILD_DIR), std::string::npos);
  EXPECT_EQ(Result("updateUserInfo", {{"id", "u1"}, {"account", "op@example.com"}}), true);
  EXPECT_NE(Log().find("用户信息已更新: ID=u1, 账号=op@example.com"), std::string::npos);
  EXPECT_EQ(Result("updateCurrMode", {0}), true);
  EXPECT_EQ(Result("setLayoutType", {0, 1}), true);

  const Json texture = Result("renderRegisterScene2", {0, 1, 0, 0});
  ASSERT_TRUE(texture.is_object() && texture.contains("$int64")) << texture.dump();
  const int64_t id = texture["$int64"].get<int64_t>();
  EXPECT_GT(id, 2026);
  // Frames come with the compositor's render passes.
  const fs::path png = fs::path(TVV_BUILD_DIR) / "artifacts" / "deck_player_wall_texture.png";
  fs::create_directories(png.parent_path());
  // The idle cell (the middle of the first of the four) shows the "empty.png" placeholder, one
  // flat colour: RGBA 40, 60, 120, opaque.
  const auto placeholder = [](const Json& pixel) {
    const int want[] = {40, 60, 120, 255};
    if (!pixel.is_array() || pixel.size() != 4u) return false;
    for (int i = 0; i < 4; ++i)
      if (std::abs(pixel[i].get<int>() - want[i]) > 6) return false;
    return true;
  };
  Json frame;
  for (int attempt = 0; attempt < 400 && !(frame.is_object() && placeholder(frame["pixels"][0])); ++attempt) {
    const std::string read = "t" + std::to_string(attempt);
    if (attempt > 0) console_.send({{"sleep_ms", 50}});  // the next render pass
    console_.send({{"id", read}, {"texture", id}, {"at", {{480, 270}}}, {"png", png.string()}});
    auto line = console_.waitFor([&](const Json& l) { return l.value("id", Json()) == read; }, 20000);
    if (line) frame = (*line)["result"];
  }
  ASSERT_TRUE(frame.is_object()) << "no frame came";
  EXPECT_EQ(frame["width"], 1920);
  EXPECT_EQ(frame["height"], 1080);
  EXPECT_TRUE(placeholder(frame["pixels"][0])) << frame["pixels"].dump();

  EXPECT_EQ(Result("swapPlaybackSlots", {0, 3, 5}), (Json{{"success", true}, {"layoutRevision", Int64(1)}}));
  EXPECT_EQ(Result("unRenderRegisterScene", Json::array({Int64(id)})), true);
  const Json failed = Call("unRenderRegisterScene", Json::array({Int64(12345)}));
  EXPECT_EQ(failed["error"]["code"], "UNREGISTER_FAILED");
  EXPECT_EQ(failed["error"]["message"], "Failed to unregister Scene texture");
  EXPECT_EQ(Call("nosuch", Json::array()).value("notImplemented", false), true);
  EXPECT_EQ(console_.finish(), 0);
}

// Good arguments and each bad shape, with the exact failure value and integer kind.
TEST_F(DeckConsole, SceneMethodsAnswerTheirValuesForEachArgumentShape) {
  Start();
  // Only the folder and the ratio: no company, product or capacities (64 positions by default).
  EXPECT_EQ(Result("initialOBS", {TVV_BUILD_DIR}), false);
  EXPECT_EQ(Result("initialOBS", {TVV_BUILD_DIR, 1}), false);  // the ratio must be a double
  StartCompositor();
  const std::string clip = (root_ / "none.mp4").string();
  const struct {
    const char* method;
    Json args;
    Json reply;
  } cases[] = {
      {"initialOBS", {TVV_BUILD_DIR, 1.0, "c", "p", 64}, true},           // five: no capacities
      {"initialOBS", {TVV_BUILD_DIR, 1.0, "c", 5}, false},                // product not a string
      {"initialOBS", {TVV_BUILD_DIR, 1.0, "c", "p", 64, 1, "x"}, false},  // capacity not an int
      {"updateUserInfo", {{"n", 1}, {"big", Int64(1)}, {"on", true}, {"r", 0.25}}, true},
      {"updateUserInfo", {{"$map", {{1, "x"}}}}, false},
      {"updateCurrMode", {0}, true},
      {"updateCurrMode", Json::array({Int64(0)}), false},
      {"setLayoutType", {0, 1}, true},
      {"setLayoutType", {0}, false},
      {"setPageId", {-1, 1, 0}, true},
      {"setPageId", {0, 1}, false},
      {"renderRegisterScene2", {0, 1, 0}, -1},
      {"renderRegisterScene2", {0, 1, "0", 0}, -1},
      {"renderRegisterRangeScene", {0, 1, 70, 4, 0, 0}, Int64(-1)},  // beyond the 64 positions
      {"renderRegisterRangeScene", {0, 1, 0, 4, 0}, -1},
      {"findSceneTexture", {-1}, Int64(0)},
      {"findSceneTexture", Json::array(), Int64(0)},
      {"findSceneTexture", Json::array({Int64(987654)}), Int64(0)},
      {"setSceneTextureType", {Int64(987654), true}, false},
      {"setSceneTextureType", {1}, false},
      {"switchPosition", {0, 3, 3}, false},
      {"switchPosition", {0, 3}, false},
      {"swapPlaybackSlots", {0, 3}, {{"success", false}, {"layoutRevision", Int64(0)}}},
      {"releaseVideoSourceAtPosition", {0, 3, 0}, true},  // an empty position: released at once
      {"releaseVideoSourceAtPosition", {3, 3, 0}, false},
      {"releaseVideoSourceAtPosition", {0, -1, 0}, false},
      {"releaseVideoSourceAtPosition", {0, 3}, false},
      {"releaseVideoSourceAtPosition", {0, 3, 0, "", "owner"}, false},  // no owner registered
      {"releaseVideoSourceAtPosition", {0, 3, 0, "", 7}, true},         // an integer counts as no id
      {"expandLiveSourcePool", Json::array({Int64(128)}), false},
      {"expandLiveSourcePool", Json::array(), false},
      {"configureLogFile", {5}, false},
      {"probeMediaDuration", clip, nullptr},
      {"probeMediaDuration", {clip}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    const Json reply = Call(c.method, c.args);
    EXPECT_EQ(reply.value("result", Json("no result")), c.reply) << reply.dump();
  }
  EXPECT_NE(Log().find("处理用户信息时出错: "), std::string::npos);

  // A texture: registered, found, shared, switched, then removed.
  EXPECT_TRUE(Result("renderScene", {0, 1}).is_object());
  const Json texture = Result("renderRegisterScene2", {0, 1, 0, 0});
  ASSERT_TRUE(texture.is_object()) << texture.dump();
  EXPECT_EQ(Result("setSceneTextureType", {texture, true}), true);
  EXPECT_EQ(Result("switchPosition", {0, 3, 5}), true);
  EXPECT_EQ(Result("swapPlaybackSlots", {0, 3, 5}), (Json{{"success", true}, {"layoutRevision", Int64(2)}}));
  EXPECT_EQ(Result("unRenderRegisterScene", {texture, -1}), true);
  EXPECT_EQ(Result("findSceneTexture", Json::array({texture})), Int64(0));
  EXPECT_EQ(Result("expandLiveSourcePool", {128}), true);
  EXPECT_EQ(console_.finish(), 0);
}

TEST_F(DeckConsole, TheLogFileGetsItsFirstLineAndCapacitiesReachTheCompositor) {
  Start();
  StartCompositor({"c", "p", 80, 1, 1});
  const std::string log = Log();
  EXPECT_NE(
      log.substr(0, log.find('\n')).find("[INFO] [Player] 原生播放器日志文件已启用: " + (root_ / "obs.log").string()),
      std::string::npos);
  EXPECT_NE(log.find("IniteObs:1"), std::string::npos);
  // 80 live positions: a range beyond the default 64 exists.
  EXPECT_TRUE(Result("renderRegisterRangeScene", {0, 1, 70, 4, 0, 0}).is_object());
  EXPECT_EQ(console_.finish(), 0);
}

// A media file made by the ffmpeg program from lavfi test sources.
fs::path MakeMedia(const fs::path& path, const std::string& args) {
  const std::string command = "ffmpeg -v error -y " + args + " '" + path.string() + "' </dev/null";
  return std::system(command.c_str()) == 0 ? path : fs::path();
}

// Both probes of the channel on real files: stream counts come from a pool task, durations are
// whole seconds rounded.
TEST_F(DeckConsole, MediaProbesCountVideoStreamsAndRoundTheDuration) {
  const std::string video = "-f lavfi -i testsrc=size=160x90:rate=10 ";
  const fs::path two = MakeMedia(root_ / "two.mp4", video +
                                                        "-f lavfi -i testsrc=size=64x36:rate=10 -t 1 "
                                                        "-map 0 -map 1 -c:v libx264 -pix_fmt yuv420p");
  const fs::path sound = MakeMedia(root_ / "sound.m4a", "-f lavfi -i sine=frequency=440 -t 1 -c:a aac");
  const fs::path longer = MakeMedia(root_ / "twelve.mp4",
                                    "-f lavfi -i testsrc=size=160x90:rate=10:duration=12.5 "
                                    "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  ASSERT_FALSE(two.empty() || sound.empty() || longer.empty());
  Start();
  const struct {
    const char* method;
    Json args;
    Json reply;
  } cases[] = {
      {"probeMediaStreams", two.string(), 2},
      {"probeMediaStreams", longer.string(), 1},
      {"probeMediaStreams", sound.string(), 0},                    // no video at all
      {"probeMediaStreams", (root_ / "missing.mp4").string(), 0},  // the probe fails
      {"probeMediaStreams", {two.string()}, nullptr},              // not a string
      {"probeMediaDuration", longer.string(), 13},
      {"probeMediaDuration", two.string(), 1},
      {"probeMediaDuration", (root_ / "missing.mp4").string(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    const Json reply = Call(c.method, c.args);
    EXPECT_EQ(reply.value("result", Json("no result")), c.reply) << reply.dump();
  }
  EXPECT_EQ(console_.finish(), 0);
}

}  // namespace
