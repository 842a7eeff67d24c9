/*
 * Shows the feed's newest banners as a stack of cards that slide and fade in. The stack rebuilds
 * itself on the feed's changed() signal: it compares the alert at each place with the banner
 * already there, rewords it on a match and otherwise puts a new one in. The buttons do not touch
 * the stack directly; they call dismiss() on the feed, whose changed() then brings the rebuild.
 * The feed must therefore outlive the stack's use of it, and a rebuild can run inside a button's
 * own callback.
 */
#include "app/alerts/alert_banners.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/alerts/alert_feed.h"
#include "app/alerts/alerts_ui.h"
#include "app/ui/bar_button.h"
#include "app/ui/hover_row.h"
#include "app/ui/icon_view.h"
#include "app/ui/icons.h"
#include "app/ui/lazy_list.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"

namespace {

constexpr int kMostShown = 3;

// Paints the rounded card and its shadow by hand; the border colour comes from the alert's look.
class BannerCard : public QWidget {
 public:
  BannerCard(QColor border, QWidget* parent) : QWidget(parent), border_(border) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The visible card is inset by 6 px at the sides, 2 above and 10 below, which leaves room for
    // the shadow inside the widget's own rectangle.
    const QRectF r = QRectF(rect()).adjusted(6, 2, -6, -10);
    ui::drawShadow(p, r, 12, QColor(0, 0, 0, 140), 4, 8);
    QPainterPath path;
    path.addRoundedRect(r, 12, 12);
    p.fillPath(path, QColor::fromRgba(0xF50A0D12));
    p.setPen(QPen(ui::pal::withOpacity(border_, 0.55), 1));
    p.drawPath(path);
  }

 private:
  QColor border_;
};

QString whenWords(const VavivizAlert& alert, const QDateTime& now) {
  return _clock(alert.time()) + QStringLiteral(" · ") + timeAgo(alert.time(), now);
}

}  // namespace

_Banner::_Banner(const VavivizAlert& alert, const QString& cameraName, const QDateTime& now,
                 std::function<void()> onView, std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), id_(alert.id()), in_(new QVariantAnimation(this)) {
  const AlertLook look = alertLook(alert.rawLabel());
  card_ = new BannerCard(look.colour, this);
  auto* row = new QHBoxLayout(card_);
  // These margins include the inset of the painted card: 10 - 2 above and 18 - 10 below both leave
  // 8 px, so the content sits centred in the visible card.
  row->setContentsMargins(16, 10, 14, 18);
  row->setSpacing(12);
  row->addWidget(new _Still(alert, 96, card_), 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  auto* what = new QHBoxLayout;
  what->setSpacing(6);
  what->addWidget(new ui::IconView(look.icon, look.colour, 16, card_));
  what->addWidget(new ui::TextLine(alert.label(), ui::T::title(), card_), 1);
  column->addLayout(what);
  camera_ = new ui::TextLine(cameraName, ui::T::body(ui::pal::textSecondary), card_);
  column->addWidget(camera_);
  when_ = new ui::TextLine(whenWords(alert, now), ui::T::caption(), card_);
  column->addWidget(when_);
  row->addLayout(column, 1);
  // An alert without a camera key gets no "View", just "Dismiss".
  if (!alert.cameraKey().isEmpty()) {
    auto* view = new ui::TextLine(QStringLiteral("View"), ui::T::body(ui::pal::accentLight).withWeight(600), card_);
    auto* viewRow = new ui::HoverRow(view, {onView, {}, false, QMargins(10, 6, 10, 6)}, card_);
    viewRow->setObjectName(QStringLiteral("view"));
    row->addWidget(viewRow, 0, Qt::AlignVCenter);
  }
  auto* dismiss = new ui::BarButton({ui::icon::close, QStringLiteral("Dismiss"), {}, false, {}, onDismiss}, card_);
  dismiss->setObjectName(QStringLiteral("dismiss"));
  row->addWidget(dismiss, 0, Qt::AlignVCenter);

  fade_ = new QGraphicsOpacityEffect(card_);
  // Starts invisible, in step with value_ = 0, so the card does not flash at full strength before
  // the first animation value arrives.
  fade_->setOpacity(0);
  card_->setGraphicsEffect(fade_);
  setFixedWidth(kWidth);
  in_->setDuration(kEntranceMs);
  in_->setStartValue(0.0);
  in_->setEndValue(1.0);
  // One animated value drives both the fade and the slide, and value_ keeps it so that a resize in
  // the middle of the entrance places the card correctly.
  connect(in_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    value_ = v.toReal();
    fade_->setOpacity(value_);
    placeCard();
  });
  in_->start();
}

void _Banner::refresh(const VavivizAlert& alert, const QString& cameraName, const QDateTime& now) {
  camera_->setText(cameraName);
  when_->setText(whenWords(alert, now));
}

// The card is placed by hand and not by a layout, so its height has to be passed on here for the
// stack's column to reserve it.
QSize _Banner::sizeHint() const { return {kWidth, card_->sizeHint().height()}; }

void _Banner::resizeEvent(QResizeEvent*) { placeCard(); }

void _Banner::placeCard() {
  // An ease-out cubic slide from -0.25 of the height to 0, with the fade linear.
  const qreal eased = QEasingCurve(QEasingCurve::OutCubic).valueForProgress(value_);
  // With a height of 160 the card starts at -40; halfway, the easing gives 0.875, so it stands at
  // -0.25 * 160 * 0.125 = -5 while the opacity is 0.5.
  const int h = height();
  card_->setGeometry(0, qRound(-0.25 * h * (1 - eased)), width(), h);
}

AlertBanners::AlertBanners(AlertFeed* feed, NameOf nameOf, ShowAlert showAlert, QWidget* parent)
    : QWidget(parent), feed_(feed), nameOf_(std::move(nameOf)), showAlert_(std::move(showAlert)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Ties the widget's size to its content, so the stack grows and shrinks with its banners.
  column->setSizeConstraint(QLayout::SetFixedSize);
  connect(feed_, &AlertFeed::changed, this, &AlertBanners::rebuild);
  rebuild();
}

// Out of range gives null, which rebuild() relies on for places that had no banner before.
_Banner* AlertBanners::place(int index) const {
  return index >= 0 && index < int(places_.size()) ? places_[size_t(index)] : nullptr;
}

int AlertBanners::places() const { return int(places_.size()); }

QString AlertBanners::moreLine() const { return more_ ? more_->text() : QString(); }

// Matching goes by place, not by id alone. If place 0 held A and the feed now lists B, A, then
// place 0 gets a new B and place 1 a new A, which plays its entrance again.
void AlertBanners::rebuild() {
  auto* column = static_cast<QVBoxLayout*>(layout());
  const QList<VavivizAlert>& banners = feed_->banners();
  const int shown = qMin(kMostShown, int(banners.size()));
  const QDateTime now = feed_->changedAt();
  std::vector<_Banner*> next;
  for (int i = 0; i < shown; ++i) {
    const VavivizAlert& alert = banners[i];
    const QString name = nameOf_(alert.cameraKey()).value_or(QStringLiteral("Unknown camera"));
    _Banner* kept = place(i);
    if (kept && kept->alertId() == alert.id()) {
      kept->refresh(alert, name, now);
      next.push_back(kept);
      continue;
    }
    if (kept) ui::discard(kept);
    QPointer<AlertBanners> self(this);
    const QString id = alert.id();
    // The alert is captured by value because dismiss() edits the list it came from. dismiss() also
    // runs rebuild() before it returns, so the guard is tested again before showAlert_ is used.
    auto onView = [self, alert] {
      if (!self) return;
      self->feed_->dismiss(alert.id());
      if (self && self->showAlert_) self->showAlert_(alert);
    };
    auto onDismiss = [self, id] {
      if (self) self->feed_->dismiss(id);
    };
    next.push_back(new _Banner(alert, name, now, onView, onDismiss, this));
  }
  // Places beyond the new count have no alert any more; the loop above did not reach them.
  for (size_t i = size_t(shown); i < places_.size(); ++i) ui::discard(places_[i]);
  places_ = next;
  ui::discard(more_);
  more_ = nullptr;
  while (column->count()) delete column->takeAt(0);
  // The column was emptied first. Deleting a layout item leaves its widget alive, so kept banners
  // can be added again in their new order.
  for (_Banner* b : places_) {
    column->addWidget(b);
    column->addSpacing(8);
  }
  // The feed holds up to 4 banners and 3 are shown, so a full feed reads "and 1 more".
  if (banners.size() > kMostShown) {
    more_ = new ui::TextLine(QStringLiteral("and %1 more").arg(banners.size() - kMostShown),
                             ui::T::caption(ui::pal::textSecondary), this, Qt::AlignHCenter);
    column->addWidget(more_);
  }
}
