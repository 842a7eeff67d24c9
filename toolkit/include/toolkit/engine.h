#pragma once
// The engine: hosts the application (data/app.so) in a view, owns the messenger, the texture
// registry and one registrar per plugin name. Made by the host window, or headless by tools and
// tests (no app, no view: the caller talks to the plugins through appMessenger()).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/plugin_registrar.h"

class QWidget;

namespace toolkit {

class TextureSource;

struct Project {
  std::string assetsPath = "data/app_assets";
  std::string icuDataPath = "data/icudtl.dat";
  std::string appLibraryPath = "data/app.so";  // relative paths resolve beside the executable
  std::vector<std::string> entrypointArguments;
};

class Engine {
 public:
  // Needs a QApplication. Headless when `parent` is null.
  Engine(const Project& project, QWidget* parent, int width, int height);
  ~Engine();  // destruction handlers, then plugins, then the app's view
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Loads the application library and calls its entry point (synchronously, on the UI thread;
  // call it from the running event loop so the application may end it). False with `error()` set
  // when the library or its entry point cannot be loaded, the entry point answers non-zero, or
  // the engine is headless.
  bool run();
  const std::string& error() const;

  // The registrar for a plugin registration name (made on first ask, same one afterwards).
  ToolkitPluginRegistrarRef registrarForPlugin(const std::string& name);
  // Names in the order registrarForPlugin first saw them.
  std::vector<std::string> registrationOrder() const;

  // The application's side of the channels (plugins use their registrar's messenger).
  BinaryMessenger* appMessenger();
  TextureSource* textures();
  View* view();
  QWidget* viewWidget();  // null when headless

  // Called once, on the UI thread, after the first frame of the view was painted.
  void setNextFrameCallback(std::function<void()> callback);
  void forceRedraw();
  void reloadSystemFonts();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace toolkit
