/*
 * Shows one tooltip bubble at a time as a child widget of the target's window. Two paths lead to
 * showTooltip: the application-wide filter, which answers Qt's tooltip events, and a per-widget
 * object with its own timer. The bubble and its target are kept in two globals, which hideTooltip
 * clears and showTooltip sets again. The per-widget object only starts and stops its wait, so
 * hiding its bubble on leave, press, wheel or key depends on the application-wide filter being
 * installed.
 */
#include "app/ui/tooltip.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>
#include <QTimer>
#include <QWidget>

#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"

namespace ui {
namespace {

constexpr qreal kMaxWidth = 340;
constexpr qreal kPadX = 10;
constexpr qreal kPadY = 7;
constexpr qreal kOffset = 22;
// Margin on every side between the widget's edge and the bubble, leaving space to paint the
// shadow. Code that places the widget has to subtract it.
constexpr qreal kShadowRoom = 14;

TextStyle bubbleStyle() { return T::label(QColor::fromRgba(0xFF0A0D12)).withSize(12.5).withLineHeight(1.35); }

class Bubble : public QWidget {
 public:
  Bubble(QWidget* window, const QString& text) : QWidget(window), text_(text) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setObjectName(QStringLiteral("tooltipBubble"));
    const TextStyle s = bubbleStyle();
    QFontMetricsF fm(s.font);
    lines_ = wrapText(text, s.font, kMaxWidth - 2 * kPadX);
    qreal w = 0;
    for (const QString& l : lines_) w = qMax(w, fm.horizontalAdvance(l));
    // A longest line of 100 gives a width of 121: two paddings of 10 and a spare pixel. Text wraps
    // at 320, which leaves the paddings room within the 340 limit. Each line is 16.875 high (12.5
    // * 1.35), so two lines make 47.75 with padding.
    bubble_ = QSizeF(qMin(kMaxWidth, w + 2 * kPadX + 1), lines_.size() * s.lineSpacing() + 2 * kPadY);
    resize(int(bubble_.width() + 2 * kShadowRoom), int(bubble_.height() + 2 * kShadowRoom));
  }
  const QString& text() const { return text_; }
  QSizeF bubbleSize() const { return bubble_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(kShadowRoom, kShadowRoom, bubble_.width(), bubble_.height());
    drawShadow(p, r, 5, QColor::fromRgba(0xAA000000), 4, 12);
    QPainterPath path;
    path.addRoundedRect(r, 5, 5);
    p.fillPath(path, pal::text);
    const TextStyle s = bubbleStyle();
    qreal y = r.top() + kPadY;
    for (const QString& l : lines_) {
      drawText(p, QRectF(r.left() + kPadX, y, r.width() - 2 * kPadX, s.lineSpacing()), s, l,
               Qt::AlignLeft | Qt::AlignVCenter, false);
      y += s.lineSpacing();
    }
  }

 private:
  QString text_;
  QStringList lines_;
  QSizeF bubble_;
};

// The window owns the bubble and can be destroyed with it, and a target can go at any time.
// QPointer turns null in either case, so no dangling pointer is left behind.
QPointer<Bubble> g_bubble;
QPointer<QWidget> g_target;

class TooltipFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    switch (e->type()) {
      case QEvent::ToolTip: {
        auto* w = qobject_cast<QWidget*>(obj);
        // A widget without tooltip text lets the event pass, so Qt can offer it to the parent
        // widget next.
        if (!w || w->toolTip().isEmpty()) break;
        showTooltip(w, w->toolTip());
        return true;
      }
      case QEvent::Leave:
      case QEvent::Hide:
        if (obj == g_target) hideTooltip();
        break;
      case QEvent::MouseButtonPress:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::WindowDeactivate:
        // These events hide the bubble whichever object receives them, and still reach that object
        // because the filter returns false.
        if (g_bubble) hideTooltip();
        break;
      default:
        break;
    }
    return false;
  }
};

// Starts its own timer on entry; the bubble goes away on leave or press like any other.
class HoverTooltip : public QObject {
 public:
  const QString& text() const { return text_; }
  void set(QString text, std::chrono::milliseconds delay) {
    text_ = std::move(text);
    // Setting the interval of a running timer restarts it. Skipping an unchanged delay lets
    // frequent text updates happen without putting the tooltip off. A bubble already on screen
    // keeps its old text.
    if (timer_.intervalAsDuration() != delay) timer_.setInterval(delay);
  }
  HoverTooltip(QWidget* target, QString text, std::chrono::milliseconds delay)
      : QObject(target), target_(target), text_(std::move(text)) {
    // The target is this object's parent, so the filter and its timer are destroyed with it.
    timer_.setSingleShot(true);
    timer_.setInterval(delay);
    connect(&timer_, &QTimer::timeout, this, [this] {
      // The pointer may have left or the target may have been hidden by the time the wait ends.
      if (target_->isVisible() && target_->underMouse()) showTooltip(target_, text_);
    });
    target->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::Enter:
        timer_.start();
        break;
      case QEvent::Leave:
      case QEvent::Hide:
      case QEvent::MouseButtonPress:
        timer_.stop();
        break;
      case QEvent::ToolTip:
        return true;  // the application's delay does not apply to this target
      default:
        break;
    }
    return false;
  }

 private:
  QWidget* target_;
  QString text_;
  QTimer timer_;
};

}  // namespace

void setHoverTooltip(QWidget* target, const QString& text, std::chrono::milliseconds delay) {
  // Application filters run before a widget's own filters. With this text left in place,
  // TooltipFilter would show it before HoverTooltip could swallow the event.
  if (!target->toolTip().isEmpty()) target->setToolTip(QString());
  // HoverTooltip has no meta-object of its own, so findChildren<HoverTooltip*> would match every
  // child: the type is told apart by dynamic_cast. Rows set theirs on every change of what they
  // show: the one there takes the new text.
  for (QObject* child : target->children())
    if (auto* tip = dynamic_cast<HoverTooltip*>(child)) return tip->set(text, delay);
  // The wait begins at the next Enter event, so a pointer already over the target has to leave and
  // come back.
  new HoverTooltip(target, text, delay);
}

QString hoverTooltipOf(const QWidget* target) {
  for (QObject* child : target->children())
    if (auto* tip = dynamic_cast<HoverTooltip*>(child)) return tip->text();
  return {};
}

void showTooltip(QWidget* target, const QString& text, const QRect& anchor) {
  if (!target || text.isEmpty()) return hideTooltip();
  QWidget* window = target->window();
  // Repeated events for the same tooltip keep the bubble instead of rebuilding it. The anchor is
  // not compared, so a new anchor alone does not move it.
  if (g_bubble && g_bubble->parentWidget() == window && g_bubble->text() == text && g_target == target) return;
  hideTooltip();
  auto* b = new Bubble(window, text);
  const QRect a = anchor.isNull() ? target->rect() : anchor;
  const QPoint centre = target->mapTo(window, a.center());
  const QSizeF s = b->bubbleSize();
  qreal x = centre.x() - s.width() / 2;
  // Keeps 4 pixels free at both sides: in a window 400 wide, a bubble of 121 may start from 4 to
  // 275. The inner qMax keeps the range valid when the window is narrower than the bubble, which
  // then starts at 4.
  x = qBound(4.0, x, qMax(4.0, window->width() - s.width() - 4));
  qreal y = centre.y() + kOffset;
  // Flips above the centre when there is no room below: with the centre at 580, a height of 31 and
  // a window of 600, 602 + 31 passes 596, so y becomes 527.
  if (y + s.height() > window->height() - 4) y = centre.y() - kOffset - s.height();
  b->move(int(x - kShadowRoom), int(y - kShadowRoom));
  b->show();
  b->raise();
  // Recorded only now, since hideTooltip above clears both globals.
  g_bubble = b;
  g_target = target;
}

void hideTooltip() {
  // Deletion waits for the event loop because this can run inside an event filter; hide() takes
  // the bubble off the screen at once.
  if (g_bubble) g_bubble->deleteLater();
  if (g_bubble) g_bubble->hide();
  g_bubble = nullptr;
  g_target = nullptr;
}

QString shownTooltip() { return g_bubble ? g_bubble->text() : QString(); }

QObject* installTooltipFilter(QObject* parent) {
  auto* f = new TooltipFilter(parent);
  // The filter listens on the application, while `parent` decides how long it lives. Each call
  // adds another filter.
  qApp->installEventFilter(f);
  return f;
}

}  // namespace ui
