// The library's exports: the host registers the plugin through the first; the other two forward
// viewport transforms to the compositor.
#include "deck_player_plugin.h"
#include "scene/video_layout_manager.h"

// A `ref` that yields no registrar registers nothing, and the host is not told.
extern "C" TOOLKIT_PLUGIN_EXPORT void DeckPlayerPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef ref) {
  if (toolkit::PluginRegistrar* registrar = toolkit::PluginRegistrar::fromRef(ref))
    deck_player::DeckPlayerPlugin::RegisterWithRegistrar(registrar);
}

// The manager's yes or no crosses the C boundary as 1 or 0; the mode, layout and position go
// through unchecked, so judging them is left to the manager.
extern "C" TOOLKIT_PLUGIN_EXPORT int DeckPlayerResetSceneItemViewportTransform(int mode, int layout, int position) {
  return deck_player::VideoLayoutManager::GetInstance()->ResetSceneItemViewportTransform(mode, layout, position) ? 1
                                                                                                                 : 0;
}

// Same 1 or 0 answer as the reset above. Zoom and pan are passed on as given, with no clamping
// here, so a caller must look at the result to learn whether they were taken.
extern "C" TOOLKIT_PLUGIN_EXPORT int DeckPlayerSetSceneItemViewportTransform(int mode, int layout, int position,
                                                                             double zoom, double panX, double panY) {
  return deck_player::VideoLayoutManager::GetInstance()->SetSceneItemViewportTransform(mode, layout, position, zoom,
                                                                                       panX, panY)
             ? 1
             : 0;
}
