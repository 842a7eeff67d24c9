#include "app/shell/window_setup.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>

#include "app/ui/brand.h"
#include "app/ui/palette.h"
#include "app/wall/screen_args.h"

QString windowTitle(const std::optional<ScreenArgs>& screen) {
  if (!screen) return kStationTitle;
  return kStationTitle + QStringLiteral(" · Screen ") + QString::number(screen->display + 2);
}

void prepareWindow(QWidget* window, const QString& title) {
  window->setMinimumSize(960, 600);
  window->setWindowTitle(title);
  window->setWindowIcon(ui::appIcon());
  // No system title bar: the screens draw their own drag strip and caption buttons.
  window->setWindowFlag(Qt::FramelessWindowHint, true);
  QPalette p = window->palette();
  p.setColor(QPalette::Window, ui::pal::windowBackground);
  window->setPalette(p);
  window->setAutoFillBackground(true);
}

bool placeOnAnotherDisplay(QWidget* window, int index) {
  QScreen* primary = QGuiApplication::primaryScreen();
  QList<QScreen*> others;
  for (QScreen* s : QGuiApplication::screens())
    if (s != primary) others << s;
  if (others.isEmpty()) return false;
  const int n = int(others.size());
  QScreen* target = others[((index % n) + n) % n];
  // With several X screens (not one joined desktop) geometry alone stays on the first one.
  window->setScreen(target);
  window->setGeometry(target->availableGeometry());
  return true;
}

void raiseWindow(QWidget* window) {
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

void toggleFullScreen(QWidget* window) {
  if (window->isFullScreen()) window->showMaximized();
  else window->showFullScreen();
}
