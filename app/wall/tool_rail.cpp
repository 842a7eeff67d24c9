/*
 * Builds a vertical column of buttons and keeps their look in step with the current view and the
 * alert feed. The constructor creates the buttons once. A click on a view button just hands its
 * view to the `go` callback; the highlight is moved here by `refresh`, so the owner has to call
 * that after a switch. `refresh` also reads the feed and derives the bell's glyph, colour, pill
 * and tooltip from it, with a null feed counting as nothing stale, muted or unseen.
 */
#include "app/wall/tool_rail.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include "app/alerts/alert_feed.h"
#include "app/ui/bar_button.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"

namespace {
const QColor kRed = QColor::fromRgba(0xFFEF4444);
const QColor kAmber = QColor::fromRgba(0xFFF59E0B);
const QColor kCyan = QColor::fromRgba(0xFF22D3EE);
}  // namespace

// The alerts entry's face: a bell in a small box, with the unseen pill at its top right.
class _ToolRail::Bell : public QWidget {
 public:
  explicit Bell(QWidget* parent) : QWidget(parent) { setFixedSize(sizeHint()); }
  QSize sizeHint() const override { return {34, 24}; }
  void set(QString glyph, QColor colour, QString pill) {
    glyph_ = std::move(glyph);
    colour_ = colour;
    pill_ = std::move(pill);
    update();
  }
  const QString& pill() const { return pill_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    ui::drawIcon(p, QRectF(7, 2, 20, 20), glyph_, colour_, 19);
    if (pill_.isEmpty()) return;
    const auto style = ui::T::label(QColor::fromRgba(0xFF0A0D12)).withSize(9.5).withWeight(800);
    // The 8 leaves 4 px on each side of the centred text, and the floor of 14 keeps a single digit
    // from shrinking the pill below a near circle.
    const qreal w = std::max<qreal>(14, ui::textSize(style, pill_).width() + 8);
    // The pill starts at x 18 until it would pass the right edge, then slides left. In a width of
    // 34, a 14 px pill stays at 18, while a 22 px one starts at 12 and ends flush at 34.
    const QRectF box(std::min<qreal>(width() - w, 18), 0, w, 13);
    QPainterPath path;
    path.addRoundedRect(box, 6.5, 6.5);
    p.fillPath(path, kAmber);
    ui::drawText(p, box, style, pill_, Qt::AlignCenter, false);
  }

 private:
  QString glyph_;
  QColor colour_;
  QString pill_;
};

// The checks run by priority: stale hides the count, and a count hides the open state. With unseen
// 1 and the panel open the text is still "1 new alert since you last looked".
QString _ToolRail::alertsTooltip(bool stale, int unseen, bool open) {
  if (stale) return QStringLiteral("New alerts are not arriving. The station keeps trying");
  if (unseen > 0)
    return QString::number(unseen) + QStringLiteral(" new alert") + (unseen == 1 ? QString() : QStringLiteral("s")) +
           QStringLiteral(" since you last looked");
  if (open) return QStringLiteral("Close the alerts");
  return QStringLiteral("Alerts: what the cameras raised, newest first");
}

// 99 gives "99" and 100 gives "99+". Zero gives "0", so `refresh` passes an empty string instead
// to hide the pill.
QString _ToolRail::pillText(int unseen) { return unseen > 99 ? QStringLiteral("99+") : QString::number(unseen); }

_ToolRail::_ToolRail(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("toolRail"));
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 8, 6, 8);
  column->setSpacing(4);
  QPointer<_ToolRail> self(this);
  // `add` captures by reference because it runs only inside this constructor. The click callback
  // outlives it, so that one copies `self` and `view`.
  auto add = [&](VavivizView view, const QString& name, const QString& icon, const QString& label,
                 const QString& tooltip) {
    auto* button = new ui::BarButton({icon,
                                      tooltip,
                                      label,
                                      true,
                                      {},
                                      [self, view] {
                                        if (self && self->in_.go) self->in_.go(view);
                                      }},
                                     this);
    button->setObjectName(name);
    button->setFixedSize(80, 54);
    column->addWidget(button, 0, Qt::AlignHCenter);
    views_.append({view, button});
  };
  add(VavivizView::wall, QStringLiteral("rail_wall"), QStringLiteral("grid_view"), QStringLiteral("Wall"),
      QStringLiteral("The wall of live cameras"));
  // `bell_` is kept as well as being handed to the button, since `refresh` and `pill` reach the
  // bell directly.
  bell_ = new Bell(nullptr);
  alerts_ = new ui::BarButton({QString(),
                               {},
                               QStringLiteral("Alerts"),
                               true,
                               {},
                               [self] {
                                 if (self && self->in_.toggleAlerts) self->in_.toggleAlerts();
                               },
                               false,
                               bell_},
                              this);
  alerts_->setObjectName(QStringLiteral("rail_alerts"));
  alerts_->setFixedSize(80, 54);
  column->addWidget(alerts_, 0, Qt::AlignHCenter);
  // A missing permission leaves the entry out altogether. The flags are read here once, so
  // changing them later has no effect on a built rail.
  if (in_.canVideos)
    add(VavivizView::recordings, QStringLiteral("rail_recordings"), QStringLiteral("video_library"),
        QStringLiteral("Recordings"),
        QStringLiteral("Recordings of every camera: in the cloud, on a camera’s card, on this PC"));
  if (in_.canAnalytics)
    add(VavivizView::activity, QStringLiteral("rail_activity"), QStringLiteral("bar_chart"), QStringLiteral("Activity"),
        QStringLiteral("How much the cameras raised, by kind, hour and camera"));
  add(VavivizView::nerin, QStringLiteral("rail_nerin"), QStringLiteral("auto_awesome"), QStringLiteral("Ask Nerin"),
      QStringLiteral("Ask about what the cameras saw, with the last 30 days in numbers"));
  add(VavivizView::reports, QStringLiteral("rail_reports"), QStringLiteral("description"), QStringLiteral("Reports"),
      QStringLiteral("A written report to save, print or send, and the weekly summary"));
  column->addStretch(1);
  add(VavivizView::help, QStringLiteral("rail_help"), QStringLiteral("support_agent"), QStringLiteral("Help"),
      QStringLiteral("Find out why a camera is not playing, and reach the support team"));
  // Has to come last: it uses `bell_`, `alerts_` and the filled `views_`.
  refresh(VavivizView::wall, false);
}

void _ToolRail::refresh(VavivizView view, bool alertsOpen) {
  // A view without an entry, such as recordings when `canVideos` is false, leaves every view
  // button inactive.
  for (const auto& [v, button] : views_)
    if (button->active() != (v == view)) button->setActive(v == view);
  const bool stale = in_.feed && in_.feed->health() == FeedHealth::stale;
  const bool muted = in_.feed && in_.feed->muted();
  const int unseen = in_.feed ? in_.feed->unseen() : 0;
  const QString glyph = stale   ? QStringLiteral("notifications_off")
                        : muted ? QStringLiteral("notifications_paused")
                                : QStringLiteral("notifications");
  const QColor colour = stale ? kRed : alertsOpen ? kCyan : ui::pal::textSecondary;
  // An open panel hides the pill, but the tooltip below still gets the real count.
  bell_->set(glyph, colour, unseen > 0 && !alertsOpen ? pillText(unseen) : QString());
  alerts_->setColour(stale ? std::optional<QColor>(kRed) : std::nullopt);
  if (alerts_->active() != alertsOpen) alerts_->setActive(alertsOpen);
  alerts_->setTooltip(alertsTooltip(stale, unseen, alertsOpen));
}

QList<ui::BarButton*> _ToolRail::entries() const {
  QList<ui::BarButton*> out;
  // The stretch is a layout item too. Its widget is null, which the cast passes through as null,
  // so it is skipped.
  for (int i = 0; i < layout()->count(); ++i)
    if (auto* b = qobject_cast<ui::BarButton*>(layout()->itemAt(i)->widget())) out.append(b);
  return out;
}

// Returns null when no entry has that name, as for one left out by its permission flag.
ui::BarButton* _ToolRail::entry(const QString& name) const { return findChild<ui::BarButton*>(name); }

QString _ToolRail::pill() const { return bell_->pill(); }

void _ToolRail::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(0xFF080B0F));
  // Drawn after the background, which would otherwise cover this line on the left edge.
  p.fillRect(QRectF(0, 0, 1, height()), ui::pal::rule);
}
