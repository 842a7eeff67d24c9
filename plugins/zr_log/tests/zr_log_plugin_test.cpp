/*
 * Tests the logging plugin from outside, through a toolkit engine running in the test process. The
 * fixture registers the plugin with a new engine for each test, sends calls on "zr_log/method" and
 * compares the reply and, in places, the text printed to stdout. Several tests then use the C
 * logging functions directly, to show that a channel call changed the state other callers see.
 * That state (level, module switches, record file) does not belong to the engine, so it can carry
 * over between tests in one process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "channel_call.h"
#include "toolkit/event_channel.h"
#include "zr_log/zr_log.h"

extern "C" void ZrLogPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);

namespace {

using toolkit::EncodableList;
using toolkit::EncodableValue;
using Kind = toolkit::MethodReply::Kind;
namespace fs = std::filesystem;

class ZrLogChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    zr_print_set_level(0);
    ZrLogPluginCApiRegisterWithRegistrar(engine.registrarForPlugin("ZrLogPluginCApi"));
  }
  // The level outlives the engine: without this, the 3 set by SetLevel would stay in force
  // afterwards.
  void TearDown() override { zr_print_set_level(0); }

  toolkit::MethodReply call(const std::string& method, const EncodableValue& args = {}) {
    return plugin_test::call(engine, "zr_log/method", method, args);
  }
  // The reply and what the call printed.
  std::pair<toolkit::MethodReply, std::string> callPrinting(const std::string& method,
                                                            const EncodableValue& args = {}) {
    // GoogleTest allows one stdout capture at a time, so a test must not call this while its own
    // capture is open.
    testing::internal::CaptureStdout();
    auto reply = call(method, args);
    return {reply, testing::internal::GetCapturedStdout()};
  }

  toolkit::Engine engine{toolkit::Project{}, nullptr, 320, 240};
};

// A failed ASSERT here leaves this helper but not the calling test. A success may carry false, so
// kind and value are checked apart.
void expectSuccess(const toolkit::MethodReply& reply, bool value) {
  ASSERT_EQ(reply.kind, Kind::success) << reply.errorCode << " " << reply.errorMessage;
  EXPECT_EQ(reply.value, EncodableValue(value));
}

TEST_F(ZrLogChannel, SetLevel) {
  auto [reply, printed] = callPrinting("zr_log_set_level", EncodableValue(int32_t{3}));
  expectSuccess(reply, true);
  EXPECT_EQ(printed, "zr_print_set_level: 3\n");

  // A string argument also replies true, but the level stays at 3: had "1" been applied, the level
  // 2 line below would appear.
  std::tie(reply, printed) = callPrinting("zr_log_set_level", EncodableValue("1"));
  expectSuccess(reply, true);
  EXPECT_EQ(printed, "");

  testing::internal::CaptureStdout();
  zr_printf(2, "T", "f", 1, "fn", "below");
  zr_printf(3, "T", "f", 2, "fn", "at threshold");
  const std::string lines = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines.find("below"), std::string::npos);
  EXPECT_NE(lines.find("at threshold"), std::string::npos);
}

TEST_F(ZrLogChannel, ModuleSwitches) {
  // The handle is fetched before the switch-off and used after it, so the switch has to reach
  // handles already given out.
  ZrLogModule* legacy = zr_log_get_module("peer_link", "legacy");
  expectSuccess(call("zr_log_set_module_enabled", EncodableList{"peer_link", "legacy", false}), false);
  EXPECT_EQ(zr_log_is_module_enabled("peer_link", "legacy"), 0);
  testing::internal::CaptureStdout();
  zr_log_printf(legacy, 3, "P2P", "f", 1, "fn", "silenced");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  expectSuccess(call("zr_log_is_module_enabled", EncodableList{"peer_link", "legacy"}), false);
  expectSuccess(call("zr_log_set_module_enabled", EncodableList{"peer_link", "legacy", true}), true);
  expectSuccess(call("zr_log_is_module_enabled", EncodableList{"never_seen", "before"}), true);

  // Registered with 0, the module cannot be switched on over the channel. The reply carries the
  // resulting state, false, and not the requested one.
  zr_log_register_module("barred", "legacy", 0);
  expectSuccess(call("zr_log_set_module_enabled", EncodableList{"barred", "legacy", true}), false);
}

TEST_F(ZrLogChannel, ModuleArgumentErrors) {
  struct Case {
    const char* method;
    EncodableValue args;
    const char* message;
  };
  const Case cases[] = {
      {"zr_log_is_module_enabled", EncodableValue(), "plugin and module are required"},
      {"zr_log_is_module_enabled", EncodableList{"only"}, "plugin and module are required"},
      {"zr_log_set_module_enabled", EncodableValue("peer_link"), "plugin and module are required"},
      {"zr_log_is_module_enabled", EncodableList{"peer_link", ""}, "plugin and module must be non-empty strings"},
      {"zr_log_set_module_enabled", EncodableList{"peer_link", "", true},
       "plugin and module must be non-empty strings"},
      {"zr_log_set_module_enabled", EncodableList{int32_t{1}, "legacy", true},
       "plugin and module must be non-empty strings"},
      {"zr_log_set_module_enabled", EncodableList{"peer_link", "legacy"}, "enabled is required"},
      {"zr_log_set_module_enabled", EncodableList{"peer_link", "legacy", int32_t{0}}, "enabled must be bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.toDebugString());
    auto reply = call(c.method, c.args);
    ASSERT_EQ(reply.kind, Kind::error);
    EXPECT_EQ(reply.errorCode, "invalid_arguments");
    EXPECT_EQ(reply.errorMessage, c.message);
    EXPECT_TRUE(reply.errorDetails.isNull());
  }
  // Relies on the pair being enabled when the test begins; ModuleSwitches turns it back on for
  // that reason.
  EXPECT_EQ(zr_log_is_module_enabled("peer_link", "legacy"), 1);  // nothing changed
}

TEST_F(ZrLogChannel, RecordFile) {
  const fs::path path = fs::temp_directory_path() / ("zr_log_channel_" + std::to_string(getpid()));
  // The template is printed unexpanded, so the text ends in two newlines: the template's own and
  // the message's.
  auto [reply, printed] = callPrinting("zr_p2p_file_path", EncodableList{path.string(), "%d|%s\n"});
  expectSuccess(reply, true);
  EXPECT_EQ(printed, "zr_p2p_set_file2: path=" + path.string() + ", jsonContent=%d|%s\n\n");

  zr_printf_p2p(4, "P2P", "f", 1, "fn", "{\"r\":%d,\"did\":\"%s\"}", 3, "DID-1");
  // The flush must precede the size check, as the open stream may still buffer the record. The 8
  // bytes are 1 + 1 + 5 + 1.
  std::tie(reply, printed) = callPrinting("zr_p2p_file_flash");
  expectSuccess(reply, true);
  EXPECT_EQ(printed, "log zr_p2p_file_flash\n");
  EXPECT_EQ(fs::file_size(path), 8u);  // "3|DID-1\n"

  std::tie(reply, printed) = callPrinting("zr_p2p_file_reset");
  expectSuccess(reply, true);
  EXPECT_EQ(printed, "log zr_p2p_file_reset\n");
  EXPECT_EQ(fs::file_size(path), 0u);

  // Over the channel a path without a template is an error, while zr_p2p_set_file2 itself accepts
  // a null template.
  reply = call("zr_p2p_file_path", EncodableList{path.string()});
  EXPECT_EQ(reply.kind, Kind::error);
  EXPECT_EQ(reply.errorCode, "invalid_arguments");
  fs::remove(path);
}

TEST_F(ZrLogChannel, UnknownMethodsAndTheEventChannel) {
  for (const char* name : {"zr_log_Set_level", "ZR_P2P_FILE_RESET", "zr_log_set_level2", ""}) {
    EXPECT_EQ(call(name).kind, Kind::notImplemented) << name;
  }
  bool failed = false;
  {
    // The second callback raises the flag. The inner scope ends the subscription, so the last pump
    // runs after it is gone; the flag is declared outside because the callback refers to it.
    toolkit::EventSubscription listener(engine.appMessenger(), "zr_log/event",
                                        {nullptr, [&](auto&&...) { failed = true; }, nullptr});
    toolkit_test::pumpPending();
  }
  toolkit_test::pumpPending();
  EXPECT_FALSE(failed);
}

}  // namespace
