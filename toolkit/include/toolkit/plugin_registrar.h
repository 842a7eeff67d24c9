#pragma once
// What a plugin library gets at registration: a C handle, wrapped by PluginRegistrar.
//
// Each plugin library exports (plain C, no result):
//   extern "C" TOOLKIT_PLUGIN_EXPORT void NamePluginCApiRegisterWithRegistrar(
//       ToolkitPluginRegistrarRef registrar);
// The registrar outlives the plugin objects it owns; they are destroyed when the engine goes,
// after the destruction handlers ran.
#include <functional>
#include <memory>
#include <string>

#include "toolkit/binary_messenger.h"
#include "toolkit/texture_registrar.h"

#define TOOLKIT_PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {
typedef struct ToolkitPluginRegistrar* ToolkitPluginRegistrarRef;
}

namespace toolkit {

class Plugin {
 public:
  virtual ~Plugin() = default;
};

// The view the application is drawn in. Stands in for the view's native window: work posted here
// runs on the UI thread, after the messages already queued.
class View {
 public:
  virtual ~View() = default;
  // Thread-safe. Runs `fn` once on the UI thread, later (never inside post()). False when the
  // view is gone; `fn` is then dropped.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool isUiThread() const = 0;
  // An opaque window handle (the top-level window's id); 0 when headless.
  virtual uintptr_t nativeWindow() const = 0;
};

class PluginRegistrar {
 public:
  // The registrar behind a C handle; null for a null handle.
  static PluginRegistrar* fromRef(ToolkitPluginRegistrarRef ref);

  virtual ~PluginRegistrar() = default;
  virtual const std::string& name() const = 0;
  virtual BinaryMessenger* messenger() = 0;
  virtual TextureRegistrar* textureRegistrar() = 0;
  // Never null. In a headless engine (tools, tests) the view has no window (nativeWindow() is 0)
  // but still posts to the UI thread.
  virtual View* view() = 0;
  // Takes ownership for the life of the engine.
  virtual void addPlugin(std::unique_ptr<Plugin> plugin) = 0;
  // Runs on the UI thread when the engine goes, before its plugins are destroyed.
  virtual void setDestructionHandler(std::function<void()> handler) = 0;
};

}  // namespace toolkit
