/*
 * Implements what a plugin gets at registration: a view that posts work to the UI thread and gives
 * the native window id, and a registrar that owns the plugins but only borrows messenger, textures
 * and view. The plain reference and the registrar are one pointer, cast by ref() and back by
 * fromRef().
 */
#include "plugin_registrar_impl.h"

#include "ui_poster.h"

namespace toolkit {

PluginRegistrar* PluginRegistrar::fromRef(ToolkitPluginRegistrarRef ref) {
  return reinterpret_cast<PluginRegistrar*>(ref);
}

namespace detail {

ViewImpl::ViewImpl(std::shared_ptr<UiPoster> poster, QWidget* widget) : poster_(std::move(poster)), widget_(widget) {}

bool ViewImpl::post(std::function<void()> fn) { return poster_->post(std::move(fn)); }

bool ViewImpl::isUiThread() const { return UiPoster::isUiThread(); }

uintptr_t ViewImpl::nativeWindow() const {
  // The id is read (and the native window made) on the UI thread only; other threads get the
  // id seen last.
  if (UiPoster::isUiThread() && widget_) windowId_ = widget_->window()->winId();
  return windowId_;
}

// With the widget gone nativeWindow cannot refill the id, so other threads read 0 as well.
void ViewImpl::detach() {
  widget_ = nullptr;
  windowId_ = 0;
}

PluginRegistrarImpl::PluginRegistrarImpl(std::string name, BinaryMessenger* messenger, TextureRegistrar* textures,
                                         View* view)
    : name_(std::move(name)), messenger_(messenger), textures_(textures), view_(view) {}

PluginRegistrarImpl::~PluginRegistrarImpl() { destroyPlugins(); }

void PluginRegistrarImpl::addPlugin(std::unique_ptr<Plugin> plugin) {
  if (plugin) plugins_.push_back(std::move(plugin));
}

void PluginRegistrarImpl::setDestructionHandler(std::function<void()> handler) {
  destructionHandler_ = std::move(handler);
}

void PluginRegistrarImpl::runDestructionHandler() {
  if (auto handler = std::move(destructionHandler_)) handler();
  // Cleared explicitly, since a moved-from std::function is left in an unspecified state. A
  // handler set during the call is dropped here too.
  destructionHandler_ = nullptr;
}

void PluginRegistrarImpl::destroyPlugins() {
  // Newest first: later plugins may depend on earlier ones.
  while (!plugins_.empty()) {
    // Taken off the list before it is destroyed, so a plugin destructor that calls addPlugin meets
    // a consistent vector; the loop then destroys that plugin too.
    std::unique_ptr<Plugin> plugin = std::move(plugins_.back());
    plugins_.pop_back();
    plugin.reset();
  }
}

ToolkitPluginRegistrarRef PluginRegistrarImpl::ref() {
  // Cast to the base first, because fromRef reads the reference back as a PluginRegistrar pointer.
  return reinterpret_cast<ToolkitPluginRegistrarRef>(static_cast<PluginRegistrar*>(this));
}

}  // namespace detail
}  // namespace toolkit
