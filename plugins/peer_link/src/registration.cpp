// The library's one export: the host registers the plugin through it.
#include "peer_link_plugin.h"

extern "C" TOOLKIT_PLUGIN_EXPORT void PeerLinkPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef ref) {
  if (toolkit::PluginRegistrar* registrar = toolkit::PluginRegistrar::fromRef(ref))
    peer_link::PeerLinkPlugin::RegisterWithRegistrar(registrar);
}
