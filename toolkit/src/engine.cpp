/*
 * Builds the services an application runs on around one shared UI poster, loads the application
 * library, calls its entry function, and takes everything down in a fixed order. Without a parent
 * widget there is no root view, and run() then refuses to start an application. Plugin registrars
 * are created on first request and their order is remembered, because the destructor walks it
 * backwards. Paints of the root view reach a one-shot next-frame callback through the poster.
 */
#include "toolkit/engine.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPaintEvent>
#include <QWidget>
#include <map>

#include "log.h"
#include "messenger_hub.h"
#include "plugin_registrar_impl.h"
#include "texture_registry.h"
#include "toolkit/app_host.h"
#include "ui_poster.h"

namespace toolkit {
namespace {

// The application's root view; its paints tell the engine that a frame was drawn.
class RootView : public QWidget {
 public:
  RootView(QWidget* parent, std::function<void()> onPainted) : QWidget(parent), onPainted_(std::move(onPainted)) {
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override { onPainted_(); }

 private:
  std::function<void()> onPainted_;
};

// What the application's entry function gets to work with. It owns only the arguments; the three
// pointers are borrowed from the engine.
class AppContextImpl : public AppContext {
 public:
  AppContextImpl(std::vector<std::string> arguments, QWidget* rootView, BinaryMessenger* messenger,
                 TextureSource* textures)
      : arguments_(std::move(arguments)), rootView_(rootView), messenger_(messenger), textures_(textures) {}
  const std::vector<std::string>& arguments() const override { return arguments_; }
  QWidget* rootView() override { return rootView_; }
  BinaryMessenger* messenger() override { return messenger_; }
  TextureSource* textures() override { return textures_; }

 private:
  std::vector<std::string> arguments_;
  QWidget* rootView_;
  BinaryMessenger* messenger_;
  TextureSource* textures_;
};

// Resolves a relative path against the executable's directory, not the working directory:
// lib\app.so beside an executable in /opt/demo becomes /opt/demo/lib/app.so. Absolute paths only
// have their backslashes replaced.
QString besideExecutable(const std::string& path) {
  QString p = QString::fromStdString(path);
  p.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (QDir::isAbsolutePath(p)) return p;
  return QDir(QCoreApplication::applicationDirPath()).filePath(p);
}

}  // namespace

struct Engine::Impl {
  Project project;
  std::shared_ptr<detail::UiPoster> poster;
  std::shared_ptr<detail::MessengerHub> hub;
  std::unique_ptr<detail::TextureRegistry> textures;
  detail::ViewImpl* view = nullptr;  // deliberately never freed, see ViewImpl
  // The parent widget may delete the view first; the pointer then reads null and the destructor's
  // delete does nothing.
  QPointer<RootView> rootView;
  std::map<std::string, std::unique_ptr<detail::PluginRegistrarImpl>> registrars;
  // Names in the order of their first request, which the map, sorted by name, does not keep.
  std::vector<std::string> order;
  std::unique_ptr<AppContextImpl> appContext;
  std::string error;
  bool ran = false;
  std::function<void()> nextFrame;
  // Set while a posted note waits, so several paints before it runs lead to one callback.
  bool frameNotePending = false;

  void painted() {
    if (!nextFrame || frameNotePending) return;
    frameNotePending = true;
    // After the paint has finished, never from inside it.
    poster->post([this] {
      frameNotePending = false;
      // Taken out before it is called, so the callback runs once and may set its successor from
      // inside. One cleared in the meantime is skipped.
      if (auto callback = std::move(nextFrame)) {
        // A moved-from std::function has an unspecified state, so it is emptied explicitly for the
        // test in painted().
        nextFrame = nullptr;
        callback();
      }
    });
  }
};

Engine::Engine(const Project& project, QWidget* parent, int width, int height) : impl_(std::make_unique<Impl>()) {
  impl_->project = project;
  impl_->poster = std::make_shared<detail::UiPoster>();
  impl_->hub = detail::MessengerHub::create(impl_->poster);
  impl_->textures = std::make_unique<detail::TextureRegistry>(impl_->poster);
  if (parent) {
    Impl* impl = impl_.get();
    impl_->rootView = new RootView(parent, [impl] { impl->painted(); });
    impl_->rootView->resize(width, height);
  }
  // The widget pointer is null for a headless engine.
  impl_->view = new detail::ViewImpl(impl_->poster, impl_->rootView.data());
}

Engine::~Engine() {
  auto& impl = *impl_;
  // Two passes: for registrars A, B, C the handlers run as C, B, A before the first plugin is
  // destroyed, then the plugins go as C, B, A.
  for (auto it = impl.order.rbegin(); it != impl.order.rend(); ++it) {
    impl.registrars[*it]->runDestructionHandler();
  }
  for (auto it = impl.order.rbegin(); it != impl.order.rend(); ++it) {
    impl.registrars[*it]->destroyPlugins();
  }
  // Deletes the application's child widgets too, while the messenger hub and the textures still
  // exist.
  delete impl.rootView.data();
  impl.view->detach();
  impl.poster->close();
  impl.hub->clear();
  impl.textures.reset();
  impl.registrars.clear();
}

bool Engine::run() {
  auto& impl = *impl_;
  // The library is loaded once at most. Later calls repeat the first outcome, so each failure
  // below must set error before it returns.
  if (impl.ran) return impl.error.empty();
  impl.ran = true;
  if (!impl.rootView) {
    impl.error = "a headless engine runs no application";
    return false;
  }
  const QString path = besideExecutable(impl.project.appLibraryPath);
  if (!QFileInfo::exists(path)) {
    impl.error = "the application library " + path.toStdString() + " is missing";
    return false;
  }
  // Clears an error left from before, so the text read after a failed dlopen belongs to that call.
  dlerror();
  // Never unloaded: the application's widgets and types live as long as the process.
  void* library = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) {
    const char* why = dlerror();
    impl.error = "cannot load the application library " + path.toStdString() + ": " + (why ? why : "unknown error");
    return false;
  }
  // The cast is unchecked: the library must export the symbol with exactly the signature of
  // AppMainFunction.
  auto entry = reinterpret_cast<AppMainFunction>(dlsym(library, kAppMainSymbol));
  if (!entry) {
    impl.error = "the application library " + path.toStdString() + " has no entry point " + kAppMainSymbol;
    return false;
  }
  // Kept in the engine rather than on the stack, so the pointer stays valid after the entry
  // function returns, until the engine goes.
  impl.appContext =
      std::make_unique<AppContextImpl>(impl.project.entrypointArguments, impl.rootView.data(),
                                       impl.hub->messenger(detail::MessengerHub::kApp), impl.textures.get());
  int rc = 0;
  try {
    rc = entry(impl.appContext.get());
  } catch (const std::exception& e) {
    impl.error = std::string("the application's entry point failed: ") + e.what();
    return false;
  } catch (...) {
    impl.error = "the application's entry point failed with an exception";
    return false;
  }
  if (rc != 0) {
    impl.error = "the application's entry point failed with code " + std::to_string(rc);
    return false;
  }
  return true;
}

const std::string& Engine::error() const { return impl_->error; }

ToolkitPluginRegistrarRef Engine::registrarForPlugin(const std::string& name) {
  auto& impl = *impl_;
  // For a new name this inserts an empty pointer, filled through the reference; a known name
  // yields the registrar made earlier.
  auto& registrar = impl.registrars[name];
  if (!registrar) {
    registrar = std::make_unique<detail::PluginRegistrarImpl>(name, impl.hub->messenger(detail::MessengerHub::kPlugins),
                                                              impl.textures.get(), impl.view);
    impl.order.push_back(name);
  }
  return registrar->ref();
}

std::vector<std::string> Engine::registrationOrder() const { return impl_->order; }

BinaryMessenger* Engine::appMessenger() { return impl_->hub->messenger(detail::MessengerHub::kApp); }

TextureSource* Engine::textures() { return impl_->textures.get(); }

View* Engine::view() { return impl_->view; }

QWidget* Engine::viewWidget() { return impl_->rootView.data(); }

void Engine::setNextFrameCallback(std::function<void()> callback) { impl_->nextFrame = std::move(callback); }

void Engine::forceRedraw() {
  // A hidden window is never painted, so the first frame is rendered off screen; Qt lays the
  // view out for it as it would for a show.
  QPointer<RootView> view = impl_->rootView;
  impl_->poster->post([view] {
    // The view may have been deleted between the post and this call.
    if (!view) return;
    // Renders into a pixmap that is discarded; what counts is the paint event, which sets off the
    // next-frame note.
    view->grab();
    view->update();
  });
}

void Engine::reloadSystemFonts() {
  // Qt reads fontconfig itself; what is left is to lay out and paint again with the new fonts.
  if (auto* view = impl_->rootView.data()) {
    // sendEvent delivers before it returns and does not take ownership, so the event can live on
    // the stack.
    QEvent event(QEvent::FontChange);
    QCoreApplication::sendEvent(view, &event);
    view->update();
  }
}

}  // namespace toolkit
