#include "plugin_registrant.h"

#include "toolkit/engine.h"
#include "toolkit/plugin_registrar.h"

// The registration exports, bound at load time: every plugin library must be present for the
// program to start.
extern "C" {
void AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);
void PeerLinkPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);
void DeckPlayerPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);
void ZrLogPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);
void ZsdkPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);
}

namespace host {

void RegisterAllPlugins(toolkit::Engine* engine) {
  // First, so that every later plugin finds the UI-thread runner in place.
  AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(
      engine->registrarForPlugin("AaaZsdkMainThreadRunnerPluginCApi"));
  PeerLinkPluginCApiRegisterWithRegistrar(engine->registrarForPlugin("PeerLinkPluginCApi"));
  DeckPlayerPluginCApiRegisterWithRegistrar(engine->registrarForPlugin("DeckPlayerPluginCApi"));
  // WebRTC, the two video players and display enumeration are not plugins here: the application
  // uses GStreamer's webrtcbin, libmpv and QScreen directly, so these places register nothing.
  ZrLogPluginCApiRegisterWithRegistrar(engine->registrarForPlugin("ZrLogPluginCApi"));
  ZsdkPluginCApiRegisterWithRegistrar(engine->registrarForPlugin("ZsdkPluginCApi"));
  // Likewise the web view and window management: Qt WebEngine and QWindow, used directly.
}

}  // namespace host
