// Registration export; the plugin registers no channel yet.
#include "toolkit/plugin_registrar.h"

extern "C" TOOLKIT_PLUGIN_EXPORT void ZsdkPluginCApiRegisterWithRegistrar(
    ToolkitPluginRegistrarRef registrar) {}
