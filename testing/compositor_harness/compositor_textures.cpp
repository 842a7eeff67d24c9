/*
 * Copies registered page textures back into plain RGBA pictures while Qt events keep running. The
 * engine is built on first use, and its registrar and a renderer map are handed to the compositor.
 * TextureFrame asks that engine for a frame at canvas size and FromQImage repacks it;
 * WaitForTextureFrame repeats this through PumpUntil until a check accepts the result.
 */
#include "compositor_textures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <thread>

#include "scene/video_layout_manager.h"
#include "toolkit/app_host.h"
#include "toolkit/engine.h"
#include "toolkit/plugin_registrar.h"

namespace compositor_harness {

TextureEngine& StartTextureEngine() {
  // Allocated with new and not deleted, so the engine is not torn down during static destruction,
  // when the caller's QApplication may already be gone.
  static TextureEngine* te = [] {
    auto* t = new TextureEngine;
    t->engine = std::make_unique<toolkit::Engine>(toolkit::Project{}, nullptr, 640, 360);
    auto* registrar = toolkit::PluginRegistrar::fromRef(t->engine->registrarForPlugin("deck_player"));
    t->textures = t->engine->textures();
    auto* m = deck_player::VideoLayoutManager::GetInstance();
    m->SetTextureRegistrar(registrar->textureRegistrar());
    t->renderers = std::make_shared<deck_player::RendererMap>();
    m->SetRendererMap(t->renderers);
    return t;
  }();
  return *te;
}

void PumpEvents(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Image FromQImage(const QImage& source) {
  Image image;
  if (source.isNull()) return image;
  QImage rgba = source.convertToFormat(QImage::Format_RGBA8888);
  image.width = uint32_t(rgba.width());
  image.height = uint32_t(rgba.height());
  image.rgba.resize(size_t(image.width) * image.height * 4);
  for (uint32_t y = 0; y < image.height; ++y)
    memcpy(&image.rgba[size_t(y) * image.width * 4], rgba.constScanLine(int(y)), image.width * 4);
  return image;
}

Image TextureFrame(int64_t textureId) {
  auto* m = deck_player::VideoLayoutManager::GetInstance();
  return FromQImage(StartTextureEngine().textures->frame(textureId, int(m->CanvasWidth()), int(m->CanvasHeight())));
}

Image WaitForTextureFrame(int64_t textureId, const std::function<bool(const Image&)>& check, int timeoutMs) {
  Image image;
  // The answer of PumpUntil is dropped: after a timeout the caller gets the last frame tried,
  // which may be empty or one that `check` refused.
  PumpUntil(
      [&] {
        image = TextureFrame(textureId);
        return !image.rgba.empty() && check(image);
      },
      timeoutMs);
  return image;
}

}  // namespace compositor_harness
