/*
 * Calls the plugin over an engine's "zsdk" channel and compares its answer with a version string
 * built here from uname().
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "channel_call.h"

extern "C" void ZsdkPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);

namespace {

using Kind = toolkit::MethodReply::Kind;

TEST(ZsdkPlugin, PlatformVersionOverTheChannel) {
  toolkit::Engine engine(toolkit::Project{}, nullptr, 320, 240);
  ZsdkPluginCApiRegisterWithRegistrar(engine.registrarForPlugin("ZsdkPluginCApi"));

  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  auto reply = plugin_test::call(engine, "zsdk", "getPlatformVersion");
  ASSERT_EQ(reply.kind, Kind::success);
  EXPECT_EQ(reply.value, toolkit::EncodableValue(std::string("Linux ") + names.release));

  // Method names match exactly: a capital first letter or a trailing space gives notImplemented,
  // with no trimming or case folding.
  EXPECT_EQ(plugin_test::call(engine, "zsdk", "GetPlatformVersion").kind, Kind::notImplemented);
  EXPECT_EQ(plugin_test::call(engine, "zsdk", "getPlatformVersion ").kind, Kind::notImplemented);
}

}  // namespace
