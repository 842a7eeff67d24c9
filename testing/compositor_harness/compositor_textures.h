#pragma once
// Scene textures through a headless toolkit engine: its registrar is the compositor's
// (SetTextureRegistrar) and the renderer map is set, as the plugin does when "initialOBS"
// succeeds. Needs a QApplication on the X display (xcb) made by the caller.
#include <QImage>
#include <cstdint>
#include <functional>
#include <memory>

#include "compositor_harness.h"
#include "scene/video_layout_manager.h"

namespace toolkit {
class Engine;
class TextureSource;
}  // namespace toolkit

namespace compositor_harness {

struct TextureEngine {
  std::unique_ptr<toolkit::Engine> engine;
  toolkit::TextureSource* textures = nullptr;
  std::shared_ptr<deck_player::RendererMap> renderers;  // the one handed to the compositor
};

// Made once per process, after the compositor started.
TextureEngine& StartTextureEngine();

// Processes Qt events for `ms`.
void PumpEvents(int ms);
// Processes events until `done()` holds or `timeoutMs` passes; answers done().
bool PumpUntil(const std::function<bool()>& done, int timeoutMs);

// The frame the toolkit copies for `textureId` (UI thread), as an Image; waits up to `timeoutMs`
// for one that satisfies `check`.
Image TextureFrame(int64_t textureId);
Image WaitForTextureFrame(int64_t textureId, const std::function<bool(const Image&)>& check, int timeoutMs);
Image FromQImage(const QImage& image);

}  // namespace compositor_harness
