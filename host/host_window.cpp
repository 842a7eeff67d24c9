#include "host_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QVBoxLayout>

#include "frame_theme.h"
#include "plugin_registrant.h"
#include "window_gone.h"
#include "window_place.h"

namespace host {

HostWindow::HostWindow(toolkit::Project project) : project_(std::move(project)) {}

HostWindow::~HostWindow() {
  goneWatch_.reset();
  // The engine (plugins, then the application's view) goes before the window.
  engine_.reset();
}

bool HostWindow::open(const QString& title, QPoint origin, QSize size) {
  setWindowTitle(title);
  // Within the screen: on a small one the window would otherwise show with its edges cut off.
  const QRect first = firstWindowRect(origin, size);
  move(first.topLeft());
  resize(first.size());
  applyFrameTheme();

  engine_ = std::make_unique<toolkit::Engine>(project_, this, first.width(), first.height());
  if (!engine_->run()) {
    error_ = engine_->error();
    engine_.reset();
    return false;
  }
  RegisterAllPlugins(engine_.get());

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(engine_->viewWidget());
  setFocusProxy(engine_->viewWidget());

  engine_->setNextFrameCallback([this] {
    show();
    engine_->viewWidget()->setFocus();
  });
  // Destroyed from outside, the window is closed as a close request would: the application's
  // own close runs and the program ends.
  goneWatch_ = std::make_unique<WindowGoneWatch>(this, [this] { close(); });
  engine_->forceRedraw();
  return true;
}

void HostWindow::closeEvent(QCloseEvent* event) {
  // The application may refuse the close (its own close handling); only an accepted close ends
  // the program.
  if (event->isAccepted() && quitOnClose_) QCoreApplication::quit();
}

void HostWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ThemeChange) {
    applyFrameTheme();
  }
  QWidget::changeEvent(event);
}

bool HostWindow::event(QEvent* event) {
  if (event->type() == QEvent::ApplicationFontChange && engine_) engine_->reloadSystemFonts();
  return QWidget::event(event);
}

void HostWindow::applyFrameTheme() { host::applyFrameTheme(this, isDarkPalette(palette())); }

}  // namespace host
