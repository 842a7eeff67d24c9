#include "app/shell/window_setup.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cmath>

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

namespace {

// Holds the window's update requests back while the last repaint is younger than the gap, and
// while the display has not taken the last repaint's frame. Qt asks once and waits for that
// request to be served before asking again, so widgets marked meanwhile are all painted by the
// one request sent when both are over.
class _RepaintPacer : public QObject {
 public:
  _RepaintPacer(QWidget* window, int gapMs, std::unique_ptr<DisplayFence> fence)
      : QObject(window), window_(window), gapMs_(gapMs), fence_(std::move(fence)) {
    setObjectName(QStringLiteral("repaintPacer"));
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
      QEvent request(QEvent::UpdateRequest);
      sending_ = true;
      QCoreApplication::sendEvent(window_, &request);
      sending_ = false;
    });
    window->installEventFilter(this);
  }
  void setGap(int gapMs) { gapMs_ = gapMs; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_ || event->type() != QEvent::UpdateRequest) return false;
    const int gap = gapMs_ > 0 ? gapMs_ : _screenGap();
    if (!sending_ && last_.isValid() && last_.elapsed() < gap) {
      if (!timer_.isActive()) timer_.start(int(gap - last_.elapsed()));
      return true;
    }
    // Painting now would wait for the display to finish reading the last frame: looked at again
    // shortly, the UI thread meanwhile free for everything else.
    if (fence_ && !fence_->passed()) {
      if (!timer_.isActive()) timer_.start(kDisplayPollMs);
      return true;
    }
    timer_.stop();
    last_.start();
    // Marked once this repaint has flushed (the flush ends the request's own handling).
    if (fence_)
      QMetaObject::invokeMethod(
          this, [this] { fence_->mark(); }, Qt::QueuedConnection);
    return false;
  }

 private:
  int _screenGap() const {
    const QScreen* screen = window_->screen();
    const qreal hz = screen ? screen->refreshRate() : 0;
    return hz >= 24 && hz <= 500 ? int(std::floor(1000 / hz)) : 16;
  }

  static constexpr int kDisplayPollMs = 2;

  QWidget* window_;
  int gapMs_;
  std::unique_ptr<DisplayFence> fence_;
  bool sending_ = false;
  QElapsedTimer last_;  // since the last repaint let through
  QTimer timer_;
};

}  // namespace

void paceRepaints(QWidget* window, int gapMs) { paceRepaints(window, gapMs, xDisplayFence()); }

void paceRepaints(QWidget* window, int gapMs, std::unique_ptr<DisplayFence> fence) {
  if (auto* pacer = window->findChild<QObject*>(QStringLiteral("repaintPacer"), Qt::FindDirectChildrenOnly))
    static_cast<_RepaintPacer*>(pacer)->setGap(gapMs);
  else
    new _RepaintPacer(window, gapMs, std::move(fence));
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

QRect besideTheStation(const QRect& available, const QSize& minimum) {
  const QSize size = (available.size() * 4 / 5).expandedTo(minimum);
  const QSize room = (available.size() - size).expandedTo(QSize(0, 0));
  const QPoint step(qMin(available.width() / 10, room.width()), qMin(available.height() / 10, room.height()));
  return {available.topLeft() + step, size};
}

bool placeExtraScreen(QWidget* window, int index) {
  if (placeOnAnotherDisplay(window, index)) return true;
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return false;
  window->setGeometry(besideTheStation(screen->availableGeometry(), window->minimumSize()));
  return false;
}

void raiseWindow(QWidget* window) {
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

void toggleFullScreen(QWidget* window) {
  if (window->isFullScreen())
    window->showMaximized();
  else
    window->showFullScreen();
}
