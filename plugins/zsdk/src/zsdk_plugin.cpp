// The device SDK's placeholder plugin: one method naming the platform.
#include <sys/utsname.h>

#include <memory>
#include <string>

#include "toolkit/method_channel.h"
#include "toolkit/plugin_registrar.h"

namespace {

class ZsdkPlugin : public toolkit::Plugin {
 public:
  static void handleMethodCall(const toolkit::MethodCall& call, std::unique_ptr<toolkit::MethodResult> result) {
    if (call.method == "getPlatformVersion") {
      result->success(platformVersion());
    } else {
      result->notImplemented();
    }
  }

 private:
  // "Linux " and the kernel release (the system has no Windows version to report).
  static std::string platformVersion() {
    std::string version = "Linux ";
    struct utsname names;
    if (uname(&names) == 0) version += names.release;
    return version;
  }
};

}  // namespace

extern "C" TOOLKIT_PLUGIN_EXPORT void ZsdkPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef ref) {
  toolkit::PluginRegistrar* registrar = toolkit::PluginRegistrar::fromRef(ref);
  if (!registrar) return;
  toolkit::MethodChannel channel(registrar->messenger(), "zsdk");
  auto plugin = std::make_unique<ZsdkPlugin>();
  channel.setMethodCallHandler(&ZsdkPlugin::handleMethodCall);
  registrar->addPlugin(std::move(plugin));
}
