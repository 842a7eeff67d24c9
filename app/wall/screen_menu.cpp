/*
 * Puts a button in the bar whose drop-down card lists the open extra screens and offers rows that
 * launch further ones. The wall says which cameras and sites exist, the hub which screens run, and
 * both are read afresh for each build. A click goes to the hub, whose change signal leads back to
 * `refresh`, which updates the button's face and then the card. `_shows` must cover whatever
 * `_build` displays or its actions depend on, so the two have to be changed together.
 */
#include "app/wall/screen_menu.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <cmath>

#include "app/platform/guard.h"
#include "app/ui/bar_button.h"
#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_line.h"
#include "app/ui/text_link.h"
#include "app/ui/text_styles.h"
#include "app/wall/drop_menu.h"
#include "app/wall/screen_hub.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_layouts.h"

namespace {

const QColor kCyan = QColor::fromRgba(0xFF22D3EE);
const QString kAddToScreen = QStringLiteral("add_to_queue");
constexpr int kMenuWidth = 340;
// An extra screen shows at most this many cells.
constexpr int kScreenCells = 16;

// Adds a plain "s" for every count but 1, so 0 gives "0 cameras"; the word must have a regular
// plural.
QString plural(int n, const QString& word) {
  return QString::number(n) + ' ' + word + (n == 1 ? QString() : QStringLiteral("s"));
}

// The small cyan chip with a screen's number.
class _NumberChip : public QWidget {
 public:
  _NumberChip(int number, QWidget* parent) : QWidget(parent), text_(QString::number(number)) { setFixedSize(22, 18); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ui::pal::withOpacity(kCyan, 0.16));
    p.drawRoundedRect(QRectF(rect()), 4, 4);
    ui::drawText(p, QRectF(rect()), ui::T::mono(kCyan, 11, 700), text_, Qt::AlignCenter, false);
  }

 private:
  QString text_;
};

}  // namespace

// ---- _OpenRow ---------------------------------------------------------------------------------

_OpenRow::_OpenRow(Entry entry, QWidget* parent) : QWidget(parent), entry_(std::move(entry)) {
  if (entry_.action) setCursor(Qt::PointingHandCursor);
  setFixedHeight(sizeHint().height());
}

QSize _OpenRow::sizeHint() const {
  // The 14 pixels beyond the two text lines become 7 above and 7 below, because `paintEvent`
  // centres the pair.
  return QSize(kMenuWidth - 40, int(std::ceil(ui::T::body().lineSpacing() + ui::T::caption().lineSpacing())) + 14);
}

void _OpenRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool on = enabledRow();
  if (on && hovered_) {
    p.setPen(Qt::NoPen);
    p.setBrush(ui::pal::hover);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
  }
  const qreal titleH = ui::T::body().lineSpacing(), subH = ui::T::caption().lineSpacing();
  const qreal top = (height() - titleH - subH) / 2;
  ui::drawIcon(p, QRectF(8, 0, 16, height()), entry_.icon,
               on ? ui::pal::textSecondary : ui::pal::withOpacity(ui::pal::textDim, 0.5), 16);
  // Text starts at 34, after the icon and its gaps. In a row 300 wide it ends at 268 when the plus
  // sign is drawn and at 292 when it is not, so a long title never runs under the sign.
  const qreal left = 8 + 16 + 10;
  const qreal right = width() - (on ? 8 + 18 + 6 : 8);
  ui::drawText(p, QRectF(left, top, right - left, titleH), ui::T::body(on ? ui::pal::text : ui::pal::textDim),
               entry_.title, Qt::AlignLeft | Qt::AlignVCenter);
  ui::drawText(p, QRectF(left, top + titleH, right - left, subH), ui::T::caption(ui::pal::textSecondary),
               entry_.subtitle, Qt::AlignLeft | Qt::AlignVCenter);
  if (on) ui::drawIcon(p, QRectF(width() - 8 - 18, 0, 18, height()), QStringLiteral("add"), kCyan, 18);
}

void _OpenRow::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void _OpenRow::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void _OpenRow::mouseReleaseEvent(QMouseEvent* e) {
  // The position is checked on release, so dragging off the row before letting go cancels the
  // click.
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  // Called through a copy: the action may lead to this row being deleted, and the function must
  // outlive its own call.
  auto action = entry_.action;
  if (action) action();
}

// ---- _ScreenMenu ------------------------------------------------------------------------------

QString _ScreenMenu::tooltip(int open) {
  // Zero open screens gets the invitation instead of a count.
  if (open < 1) return QStringLiteral("Put cameras on another monitor");
  return plural(open, QStringLiteral("extra screen")) + QStringLiteral(" open");
}

_ScreenMenu::_ScreenMenu(WallController* wall, ScreenHub* hub, bool wide, QWidget* parent)
    : QWidget(parent), wall_(wall), hub_(hub), wide_(wide) {
  setObjectName(QStringLiteral("screenMenu"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // The callbacks below are held by other objects, so they go through a guarded pointer that turns
  // null once this widget is gone.
  QPointer<_ScreenMenu> self(this);
  button_ = new ui::BarButton({kAddToScreen,
                               tooltip(0),
                               {},
                               false,
                               {},
                               [self] {
                                 if (self) self->toggle();
                               }},
                              this);
  button_->setObjectName(QStringLiteral("screenButton"));
  row->addWidget(button_);
  menu_ = new _DropMenu(
      button_, kMenuWidth, _DropMenu::Align::right, [self] { return self->_build(); },
      [self] {
        if (self) self->refresh(self->wide_);
      },
      this);
  menu_->setShows([self] { return self ? self->_shows() : QString(); });
  // Screens also come and go without a click here, for instance when one's process ends, and the
  // count on the button must follow.
  connect(hub_, &ScreenHub::changed, this, [self] {
    if (self) self->refresh(self->wide_);
  });
  // Needs both `button_` and `menu_`, so it can only run once they have been created.
  refresh(wide);
  menu_->prepare();
}

bool _ScreenMenu::isOpen() const { return menu_->isOpen(); }
void _ScreenMenu::toggle() { menu_->toggle(); }
QWidget* _ScreenMenu::content() const { return menu_->content(); }

void _ScreenMenu::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The wall controls went (loading, another view): the card must not stay behind without its face.
  if (menu_->isOpen()) menu_->close();
}

void _ScreenMenu::refresh(bool wide) {
  // Kept because the callbacks that refresh later have no width of their own to pass.
  wide_ = wide;
  const int open = int(hub_->open().size());
  // While screens are open the face is the icon and their number, in cyan.
  const QString label = open > 0 ? QString::number(open) : wide ? QStringLiteral("More screens") : QString();
  if (button_->label() != label) button_->setLabel(label);
  button_->setColour(open > 0 ? std::optional<QColor>(kCyan) : std::nullopt);
  button_->setTooltip(tooltip(open));
  // Depends on whether the card is open, so a refresh has to follow each opening or closing for
  // the accent to be right.
  const bool accent = menu_->isOpen() || open > 0;
  if (button_->active() != accent) button_->setActive(accent);
  button_->updateGeometry();
  menu_->refresh();
}

// Describes the next screen for a site of `m` cameras: `b` cells per screen, `s` screens needed
// (rounded up), `c` already open, `r` the index the next one starts from. With 40 cameras, 16
// cells and one screen open, `s` is 55 / 16 = 3 and `r` is 16, giving "40 cameras · 1 of 3 screens
// open · next from camera 17". At three open, 48 is past the last camera and `r` is none.
_OpenRow::Entry _ScreenMenu::_siteRow(const QString& siteId, const QString& name, int m) const {
  const WallLayout& layout = fitLayout(m, kScreenCells);
  const int b = layout.cells();
  const int s = (m + b - 1) / b;
  const int c = hub_->countFor(siteId);
  const std::optional<int> r = hub_->nextFrom(siteId, m, b);
  QString subtitle = plural(m, QStringLiteral("camera"));
  // Tested first, so a fully covered site never promises a next camera; past this branch `r` may
  // be dereferenced.
  if (!r)
    subtitle += QStringLiteral(" · all on screens");
  else if (c > 0)
    subtitle += QStringLiteral(" · ") + QString::number(c) + QStringLiteral(" of ") + QString::number(s) +
                QStringLiteral(" screens open · next from camera ") + QString::number(*r + 1);
  else if (s > 1)
    subtitle += QStringLiteral(" · takes ") + QString::number(s) + QStringLiteral(" screens");
  // Stays empty when there is nothing left to launch, which also happens for a site with no
  // cameras; an empty action makes the row inert.
  std::function<void()> action;
  if (r) {
    QPointer<ScreenHub> hub(hub_);
    // Captured by value, since the action runs long after this method's locals are gone. It
    // launches the start and layout that held when the row was made, so the rows must be rebuilt
    // once those change.
    const int from = *r;
    const QString layoutId = layout.id;
    action = [hub, from, layoutId, siteId, name] {
      if (hub) spawn(hub->openScreen(from, layoutId, siteId, name));
    };
  }
  return {QStringLiteral("place"), name, subtitle, action};
}

QList<_OpenRow::Entry> _ScreenMenu::launchRows() const {
  QList<_OpenRow::Entry> rows;
  const QList<Camera> cameras = wall_->cameras();
  const int count = int(cameras.size());
  const WallLayout& layout = wall_->layout();
  // Index of the first camera after the page being shown, pages counting from 0. With 9 cells on
  // page 1 it is 18, shown as "camera 19"; a wall of exactly 18 cameras has nothing further and
  // gets no such row.
  const int k = layout.cells() * (wall_->page() + 1);
  const bool next = k < count;
  if (next) {
    // A wall layout too large for an extra screen is swapped for a fitted one. The start still
    // follows the wall's own layout: after a first page of 25 cells the screen begins at camera
    // 26, whatever its own cell count.
    const QString layoutId = layout.cells() > kScreenCells ? fitLayout(count, kScreenCells).id : layout.id;
    QPointer<ScreenHub> hub(hub_);
    const QString site = wall_->site(), name = wall_->siteName();
    rows.append({QStringLiteral("skip_next"), QStringLiteral("The next cameras of this wall"),
                 QStringLiteral("Continues from camera ") + QString::number(k + 1), [hub, k, layoutId, site, name] {
                   if (hub) spawn(hub->openScreen(k, layoutId, site, name));
                 }});
  }
  const QList<SiteOption> options = wall_->siteOptions();
  // Without site options the wall's own site stands in, but just when the row above is missing
  // too.
  if (options.isEmpty() && !next) rows.append(_siteRow(wall_->site(), wall_->siteName(), count));
  for (const SiteOption& option : options)
    if (option.cameraCount > 0) rows.append(_siteRow(option.id, option.name, option.cameraCount));
  return rows;
}

// What `_build` shows, as one text; the launch rows' actions follow from the wall's layout, page
// and site with what their words say.
QString _ScreenMenu::_shows() const {
  QStringList parts{wall_->layout().id, QString::number(wall_->page()), wall_->site()};
  for (const OpenScreen& screen : hub_->open())
    parts.append(QString::number(screen.pid) + '/' + QString::number(screen.number) + '/' + screen.siteName + '/' +
                 QString::number(screen.from));
  // The ids go to the hub on launch but appear nowhere in the rows' words, so two sites with equal
  // names and counts would otherwise give the same text.
  for (const SiteOption& option : wall_->siteOptions()) parts.append(option.id);
  // An empty part marks where the ids end and the rows begin, as both lists vary in length.
  parts.append(QString());
  for (const _OpenRow::Entry& entry : launchRows())
    parts.append(entry.icon + '/' + entry.title + '/' + entry.subtitle + (entry.action ? "/1" : "/0"));
  // Joined with a control character that does not normally occur in names, so neighbouring parts
  // stay distinct.
  return parts.join(QChar(0x1F));
}

// Returns a widget without a parent, which the caller has to take over; everything inside is owned
// by it. The card is a snapshot: the texts and actions do not change after this returns.
QWidget* _ScreenMenu::_build() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("screenMenuContent"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  QPointer<ScreenHub> hub(hub_);
  const QList<OpenScreen> open = hub_->open();
  if (!open.isEmpty()) {
    auto* header = new QWidget(content);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    // The stretch factor gives the heading the spare width and pushes "Close all" to the right
    // edge.
    headerRow->addWidget(new ui::TextLine(QStringLiteral("OPEN NOW"), ui::T::eyebrow(ui::pal::textDim), header), 1);
    auto* closeAll = new ui::TextLink(
        QStringLiteral("Close all"), ui::T::caption(kCyan),
        [hub] {
          if (hub) hub->closeAll();
        },
        header, 4, Qt::AlignRight);
    closeAll->setObjectName(QStringLiteral("closeAllScreens"));
    headerRow->addWidget(closeAll);
    column->addWidget(header);
    for (const OpenScreen& screen : open) {
      auto* line = new QWidget(content);
      line->setObjectName(QStringLiteral("openScreen_") + QString::number(screen.number));
      auto* row = new QHBoxLayout(line);
      row->setContentsMargins(4, 0, 0, 0);
      row->setSpacing(10);
      row->addWidget(new _NumberChip(screen.number, line));
      QString words = screen.siteName;
      // `from` is an index, so 16 reads "from camera 17"; a screen starting at the first camera
      // shows just the site's name.
      if (screen.from != 0) words += QStringLiteral(" · from camera ") + QString::number(screen.from + 1);
      auto* name = new ui::TextLine(words, ui::T::body(ui::pal::text), line);
      name->setObjectName(QStringLiteral("openScreenName"));
      row->addWidget(name, 1);
      // The button remembers the pid and not a list position, because positions shift as screens
      // end. If that screen has already gone, the hub finds no match and closes nothing.
      const qint64 pid = screen.pid;
      auto* close = new ui::BarButton({ui::icon::close,
                                       QStringLiteral("Close this screen"),
                                       {},
                                       false,
                                       {},
                                       [hub, pid] {
                                         if (hub) hub->close(pid);
                                       }},
                                      line);
      close->setObjectName(QStringLiteral("closeScreen"));
      row->addWidget(close);
      column->addWidget(line);
    }
    auto* rule = new QWidget(content);
    rule->setFixedHeight(1);
    // A plain widget paints no background of its own; this makes it fill itself with the palette's
    // Window colour set below.
    rule->setAutoFillBackground(true);
    QPalette pal = rule->palette();
    pal.setColor(QPalette::Window, ui::pal::border);
    rule->setPalette(pal);
    column->addSpacing(4);
    column->addWidget(rule);
    column->addSpacing(4);
  }
  column->addWidget(
      new ui::TextLine(QStringLiteral("PUT ON ANOTHER SCREEN"), ui::T::eyebrow(ui::pal::textDim), content));
  int index = 0;
  // The loop keeps the returned list alive until it ends, and no one else uses it, so its entries
  // can be moved into the rows.
  for (_OpenRow::Entry& entry : launchRows()) {
    auto* row = new _OpenRow(std::move(entry), content);
    // Numbered by position, so "launchRow_0" is the next-cameras row when there is one and a site
    // row otherwise.
    row->setObjectName(QStringLiteral("launchRow_") + QString::number(index++));
    column->addWidget(row);
  }
  auto* caption = new ui::TextBlock(
      QStringLiteral("Each opens in its own window and goes to the next monitor; drag it anywhere. A screen shows up "
                     "to 16 cameras, so a larger site takes several."),
      ui::T::caption(ui::pal::textDim), content);
  caption->setObjectName(QStringLiteral("screenMenuCaption"));
  column->addSpacing(4);
  column->addWidget(caption);
  // Takes up any spare height, keeping the rows together at the top.
  column->addStretch(1);
  return content;
}
