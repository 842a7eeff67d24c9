/*
 * Shows the current site in the top bar and offers the other sites in a drop-down. Data comes from
 * the wall controller: refresh reads the options, the site name and the trouble count, then sets
 * the face, the button's action, tooltip and size. The flag choosing_, set there from whether
 * options exist, decides if a click does anything. The menu gets its content from _build and a
 * text describing that content from _shows. Picking a row closes the menu and starts the
 * controller's site change.
 */
#include "app/wall/site_menu.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "app/platform/guard.h"
#include "app/ui/bar_button.h"
#include "app/ui/hover_row.h"
#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/status_dot.h"
#include "app/ui/text_styles.h"
#include "app/wall/drop_menu.h"
#include "app/wall/wall_controller.h"

namespace {

const QColor kRed = QColor::fromRgba(0xFFEF4444);
const QColor kLightRed = QColor::fromRgba(0xFFFCA5A5);
constexpr qreal kNameMost = 200;

// A row of the menu: name, "n not playing", camera count.
class _SiteRow : public QWidget {
 public:
  explicit _SiteRow(SiteOption option, QWidget* parent = nullptr) : QWidget(parent), option_(std::move(option)) {
    // The wrapping HoverRow handles hover and clicks, so this child lets the mouse through to it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedHeight(20);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QString count = QString::number(option_.cameraCount);
    const auto countStyle = ui::T::mono(ui::pal::textSecondary, 12);
    const qreal countW = ui::textSize(countStyle, count).width();
    // Laid out from the right end, with the name taking what is left. In a row 280 wide with a
    // count 14 wide, right is 266; a trouble text 70 wide moves it to 186, and the name gets 176.
    qreal right = width() - countW;
    ui::drawText(p, QRectF(right, 0, countW + 1, height()), countStyle, count, Qt::AlignRight | Qt::AlignVCenter,
                 false);
    if (option_.troubleCount > 0) {
      const QString trouble = QString::number(option_.troubleCount) + QStringLiteral(" not playing");
      const auto style = ui::T::caption(kLightRed);
      const qreal w = ui::textSize(style, trouble).width();
      right -= w + 10;
      ui::drawText(p, QRectF(right, 0, w + 1, height()), style, trouble, Qt::AlignLeft | Qt::AlignVCenter, false);
    }
    ui::drawText(p, QRectF(0, 0, right - 10, height()), ui::T::body(ui::pal::text), option_.name,
                 Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  SiteOption option_;
};

}  // namespace

// The face: place icon, dim "Site", the name (at most 200 wide), a red dot, an expand arrow.
class _SiteMenu::Face : public QWidget {
 public:
  explicit Face(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    dot_ = new ui::StatusDot(kRed, false, 7, this);
    dot_->hide();
  }
  void set(const QString& name, bool trouble, bool arrow, bool open) {
    // Set again on every model change: the same face repaints nothing.
    if (shown_ && name == name_ && trouble == !dot_->isHidden() && arrow == arrow_ && open == open_) return;
    shown_ = true;
    name_ = name;
    arrow_ = arrow;
    open_ = open;
    dot_->setVisible(trouble);
    // Measured here, not per size query: the bar asks on every model change.
    siteWidth_ = ui::textSize(ui::T::label(), QStringLiteral("Site")).width();
    // A name measuring 260 is laid out as 200, so the dot and arrow stay near it and the bar does
    // not grow with long names.
    nameWidth_ = std::min(kNameMost, ui::textSize(ui::T::label(), name_).width());
    // With "Site" 24 wide and a name of 60, nameRight is 22 + 24 + 6 + 60 = 112. An arrow without
    // a dot makes the face 132 wide, and paintEvent puts the arrow at 114, 2 past the name.
    qreal w = nameRight();
    if (trouble) w += 6 + dot_->sizeHint().width();
    if (arrow_) w += 2 + 18;
    size_ = QSize(int(std::ceil(w)), 22);
    resize(size_);
    dot_->resize(dot_->sizeHint());
    dot_->move(int(nameRight()) + 6, (size_.height() - dot_->height()) / 2);
    update();
  }
  QSize sizeHint() const override { return size_; }
  const QString& name() const { return name_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QColor tone = open_ ? ui::pal::accentLight : ui::pal::textSecondary;
    ui::drawIcon(p, QRectF(0, 0, 18, height()), QStringLiteral("place"), tone, 17);
    ui::drawText(p, QRectF(22, 0, siteWidth_ + 1, height()), ui::T::label(ui::pal::textDim), QStringLiteral("Site"),
                 Qt::AlignLeft | Qt::AlignVCenter, false);
    ui::drawText(p, QRectF(22 + siteWidth_ + 6, 0, nameWidth_ + 1, height()), ui::T::label(ui::pal::text), name_,
                 Qt::AlignLeft | Qt::AlignVCenter);
    if (arrow_) ui::drawIcon(p, QRectF(width() - 18, 0, 18, height()), ui::icon::expand, tone, 16);
  }

 private:
  qreal nameRight() const { return 22 + siteWidth_ + 6 + nameWidth_; }
  QString name_;
  qreal siteWidth_ = 0;
  qreal nameWidth_ = 0;
  QSize size_{0, 22};
  bool arrow_ = false;
  bool open_ = false;
  bool shown_ = false;
  ui::StatusDot* dot_;
};

QString _SiteMenu::tooltip(int troubleElsewhere) {
  // Zero gives the plain sentence alone. One gives "1 camera at other sites is not playing", three
  // gives "3 cameras at other sites are not playing".
  if (troubleElsewhere < 1) return QStringLiteral("Choose which site the wall shows");
  const bool one = troubleElsewhere == 1;
  return QStringLiteral("Choose which site the wall shows.\n") + QString::number(troubleElsewhere) +
         QStringLiteral(" camera") + (one ? QString() : QStringLiteral("s")) + QStringLiteral(" at other sites ") +
         (one ? QStringLiteral("is") : QStringLiteral("are")) + QStringLiteral(" not playing");
}

_SiteMenu::_SiteMenu(WallController* wall, QWidget* parent) : QWidget(parent), wall_(wall) {
  setObjectName(QStringLiteral("siteMenu"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  face_ = new Face(nullptr);
  QPointer<_SiteMenu> self(this);
  button_ = new ui::BarButton({QStringLiteral("place"), {}, {}, false, {}, {}, false, face_}, this);
  button_->setObjectName(QStringLiteral("siteButton"));
  row->addWidget(button_);
  menu_ = new _DropMenu(
      button_, 300, _DropMenu::Align::left, [self] { return self->_build(); },
      [self] {
        if (self) self->refresh();
      },
      this);
  menu_->setShows([self] { return self ? self->_shows() : QString(); });
  // refresh uses the face, the button and the menu, so its first call has to follow the creation
  // of all three.
  refresh();
  menu_->prepare();
}

// What `_build` shows, as one text.
QString _SiteMenu::_shows() const {
  // The current site comes first because it decides which row is marked. A camera count going from
  // 4 to 5 changes the text too. Whatever _build takes from an option has to be in here as well.
  QStringList parts{wall_->site()};
  for (const SiteOption& o : wall_->siteOptions())
    parts.append(o.id + '/' + o.name + '/' + QString::number(o.cameraCount) + '/' + QString::number(o.troubleCount));
  return parts.join(QChar(0x1F));
}

bool _SiteMenu::isOpen() const { return menu_->isOpen(); }
void _SiteMenu::toggle() {
  if (choosing_) menu_->toggle();
}
ui::BarButton* _SiteMenu::button() const { return choosing_ ? button_ : nullptr; }
QWidget* _SiteMenu::content() const { return menu_->content(); }

void _SiteMenu::refresh() {
  const QList<SiteOption> options = wall_->siteOptions();
  choosing_ = !options.isEmpty();
  // Closed before the face is set below, so that isOpen is already false there and the face is not
  // left in its open colour.
  if (!choosing_ && menu_->isOpen()) menu_->close();
  const int trouble = wall_->troubleElsewhere();
  face_->set(wall_->siteName(), trouble > 0, choosing_, menu_->isOpen());
  // Without a choice the face stands alone: no action, no tooltip.
  QPointer<_SiteMenu> self(this);
  // The handler is replaced only when the choice appears or goes away, not on each refresh.
  if (choosing_ != button_->enabledAction())
    button_->setOnPressed(choosing_ ? std::function<void()>([self] {
      if (self) self->toggle();
    })
                                    : std::function<void()>());
  button_->setTooltip(choosing_ ? tooltip(trouble) : QString());
  // Leaves 8 on the left and right of the face and 5 above and below: a face of 132 by 22 gives a
  // button of 148 by 32.
  button_->setFixedSize(face_->sizeHint() + QSize(16, 10));
  // The bar places this holder by its own size, which does not follow a fixed-size child's.
  setFixedSize(button_->size());
  face_->move(8, (button_->height() - face_->height()) / 2);
  menu_->refresh();
}

QWidget* _SiteMenu::_build() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("siteMenuContent"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QPointer<WallController> model(wall_);
  QPointer<_SiteMenu> self(this);
  for (const SiteOption& option : wall_->siteOptions()) {
    // Copied into the click handler, which runs long after this loop and its list of options are
    // gone.
    const QString id = option.id;
    auto* row = new ui::HoverRow(new _SiteRow(option),
                                 {[self, model, id] {
                                    if (self) self->menu_->close();
                                    // The controller is guarded separately from the menu, so the
                                    // choice still goes through if only the menu has been
                                    // destroyed.
                                    if (model) spawn(model->chooseSite(id));
                                  },
                                  {},
                                  option.id == wall_->site(),
                                  QMargins(10, 7, 10, 7)},
                                 content);
    // The option with an empty id gets the object name "site_all".
    row->setObjectName(QStringLiteral("site_") + (id.isEmpty() ? QStringLiteral("all") : id));
    column->addWidget(row);
  }
  column->addStretch(1);
  return content;
}
