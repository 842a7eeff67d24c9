#pragma once
// The engine's side of plugin registration: one registrar per plugin name, and the view that
// stands in for the view's window.
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <memory>
#include <vector>

#include "toolkit/plugin_registrar.h"

namespace toolkit::detail {

class UiPoster;

// Outlives its engine on purpose: process-wide helpers (the UI-thread runner) keep the pointer
// and may still post after the engine went; they are then told no.
class ViewImpl : public View {
 public:
  ViewImpl(std::shared_ptr<UiPoster> poster, QWidget* widget);
  bool post(std::function<void()> fn) override;
  bool isUiThread() const override;
  uintptr_t nativeWindow() const override;
  // UI thread; the engine is going.
  void detach();

 private:
  std::shared_ptr<UiPoster> poster_;
  QPointer<QWidget> widget_;
  mutable std::atomic<uintptr_t> windowId_{0};
};

class PluginRegistrarImpl : public PluginRegistrar {
 public:
  PluginRegistrarImpl(std::string name, BinaryMessenger* messenger, TextureRegistrar* textures, View* view);
  ~PluginRegistrarImpl() override;

  const std::string& name() const override { return name_; }
  BinaryMessenger* messenger() override { return messenger_; }
  TextureRegistrar* textureRegistrar() override { return textures_; }
  View* view() override { return view_; }
  void addPlugin(std::unique_ptr<Plugin> plugin) override;
  void setDestructionHandler(std::function<void()> handler) override;

  void runDestructionHandler();
  void destroyPlugins();
  ToolkitPluginRegistrarRef ref();

 private:
  std::string name_;
  BinaryMessenger* messenger_;
  TextureRegistrar* textures_;
  View* view_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::function<void()> destructionHandler_;
};

}  // namespace toolkit::detail
