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
  Json Result(const std::string& method, const Json& args) { return Call(method, args).value("result", Json("no reply")); }

  // Starts the compositor with the log file configured first.
  void StartCompositor(const Json& extra = Json::array()) {
    ASSERT_EQ(Result("configureLogFile", {(root_ / "obs.log").string()}), true);
    Json args = {TVV_BUILD_DIR "/data", 1.0};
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const Json reply = Call(c.method, 17);
    EXPECT_EQ(reply.value("result", Json("no result")), c.reply) << reply.dump();
  }
  for (const char* name : {"nosuch", "", "LivePlay", "createIpcServer"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Call(name, Json::array()).value("notImplemented", false), true);
  }
  EXPECT_EQ(console_.finish(), 0);
}

}  // namespace
