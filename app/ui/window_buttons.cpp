/*
 * Draws the minimise, maximise or restore, and close buttons and turns clicks on them into calls
 * on the top-level window that holds them. The outer two are built once; the middle one is
 * replaced when the window's maximised state differs from the one it was built for. Once shown,
 * the row filters that window's events, so a state change made by other means also leads through
 * refresh() to rebuild().
 */
#include "app/ui/window_buttons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>

#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"

namespace ui {
namespace {

class CaptionButton : public QWidget {
 public:
  CaptionButton(const QString& name, const QString& glyph, qreal iconSize, bool danger, std::function<void()> action,
                QWidget* parent)
      : QWidget(parent), glyph_(glyph), iconSize_(iconSize), danger_(danger), action_(std::move(action)) {
    setToolTip(name);
    setAccessibleName(name);
    setObjectName(name);
    setFixedSize(44, 48);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
  }

 protected:
  void enterEvent(QEnterEvent*) override {
    hovered_ = true;
    update();
  }
  void leaveEvent(QEvent*) override {
    hovered_ = false;
    update();
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    // A release outside the button cancels the click.
    if (!underMouse()) return;
    // The copy keeps the callable alive while it runs, even if the action ends up destroying this
    // button.
    auto action = action_;
    action();
  }
  // Taking the press, which QWidget would ignore, keeps it from the parents and makes the release
  // come here.
  void mousePressEvent(QMouseEvent*) override {}
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (hovered_) p.fillRect(rect(), danger_ ? QColor::fromRgba(0xFFC42B1C) : pal::hover);
    drawIcon(p, QRectF(rect()), glyph_, hovered_ ? pal::text : pal::textSecondary, iconSize_);
  }

 private:
  QString glyph_;
  qreal iconSize_;
  bool danger_;
  std::function<void()> action_;
  bool hovered_ = false;
};

}  // namespace

WindowButtons::WindowButtons(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  QPointer<WindowButtons> self(this);
  row->addWidget(new CaptionButton(
      QStringLiteral("Minimise"), icon::minimise, 16, false,
      [self] {
        if (self) self->window()->showMinimized();
      },
      this));
  row->addWidget(new CaptionButton(
      QStringLiteral("Close"), icon::close, 16, true,
      [self] {
        if (self) self->window()->close();
      },
      this));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  rebuild();
}

WindowButtons::~WindowButtons() {
  if (watched_) watched_->removeEventFilter(this);
}

QString WindowButtons::middleName() const {
  return maximised_ ? QStringLiteral("Restore") : QStringLiteral("Maximise");
}

void WindowButtons::showEvent(QShowEvent*) {
  QWidget* w = window();
  // The row can be moved to another window between shows, so the filter follows window() here.
  if (w != watched_) {
    if (watched_) watched_->removeEventFilter(this);
    watched_ = w;
    watched_->installEventFilter(this);
    connect(watched_, &QObject::destroyed, this, [this] { watched_ = nullptr; });
  }
  // The window may have been maximised before the filter was in place.
  refresh();
}

bool WindowButtons::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watched_ && event->type() == QEvent::WindowStateChange) refresh();
  // False lets the window handle the event as well.
  return false;
}

void WindowButtons::refresh() {
  const bool now = window()->isMaximized();
  if (now == maximised_ && middle_) return;
  maximised_ = now;
  rebuild();
}

void WindowButtons::rebuild() {
  ++rebuilds_;
  auto* row = static_cast<QHBoxLayout*>(layout());
  if (middle_) {
    row->removeWidget(middle_);
    // A click that maximises can lead here through eventFilter() while the old button is still
    // inside its mouseReleaseEvent, so its deletion waits for the event loop.
    middle_->deleteLater();
  }
  QPointer<WindowButtons> self(this);
  middle_ = new CaptionButton(
      middleName(), maximised_ ? icon::restore : icon::maximise, maximised_ ? 13 : 16, false,
      [self] {
        if (!self) return;
        QWidget* w = self->window();
        if (w->isMaximized())
          w->showNormal();
        else
          w->showMaximized();
      },
      this);
  // Index 1 falls between Minimise at 0 and Close, since the old middle button has already left
  // the layout.
  row->insertWidget(1, middle_);
}

}  // namespace ui
