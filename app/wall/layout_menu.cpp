/*
 * Builds a button and its drop-down card from the state of a WallController. refresh() copies that
 * state into the button's face, resizes the button and then refreshes the drop menu, which gets
 * its content through callbacks: _build() makes the card and notes in built_ what it was made
 * from, and _update() moves the mark in place while that note still holds. A click on a tile or on
 * the order line goes to the controller and changes nothing here directly. Tiles and words are
 * painted from kept pictures, so a repaint costs one pixmap draw.
 */
#include "app/wall/layout_menu.h"

#include <QHBoxLayout>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>

#include "app/platform/guard.h"
#include "app/ui/bar_button.h"
#include "app/ui/flow_layout.h"
#include "app/ui/hover_row.h"
#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/wall/drop_menu.h"
#include "app/wall/wall_controller.h"

namespace {

// Shared by the button's face (card open or shut) and the tiles (selected or not). fromRgba()
// keeps the alpha byte, here FF, so both are opaque.
const QColor kOpen = QColor::fromRgba(0xFF22D3EE);
const QColor kShut = QColor::fromRgba(0xFF93A1B5);

// One layout of the card: its glyph over its label.
class _LayoutTile : public QWidget {
 public:
  _LayoutTile(const WallLayout& entry, bool selected, QWidget* parent)
      : QWidget(parent), entry_(entry), selected_(selected) {
    setObjectName(QStringLiteral("layoutTile_") + entry.id);
    // The mouse events go to the HoverRow around the tile, which has the click handler.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // 50 by 40: the width is the row's 62 less its margins of 6 on each side, the height is the
    // glyph's 20, a gap of 6 and the label's 14. draw() and _build() use the same numbers, so they
    // change together.
    setFixedSize(62 - 12, 20 + 6 + 14);
  }
  void setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
  }

 protected:
  // From a picture drawn once per layout, mark and pixel ratio: an open card repaints with every
  // frame of the live wall under it.
  void paintEvent(QPaintEvent*) override {
    const qreal ratio = devicePixelRatioF();
    // Static, so it is shared by the tiles of every card and outlives them: a card built anew
    // finds its pictures here.
    static QHash<QString, QPixmap> pictures;
    // A selected tile at ratio 2 has the key "<id>/on/2/50x40". Neither the label nor the cells
    // are in the key, so an id has to stand for one label and one layout as long as the program
    // runs.
    const QString key = entry_.id + (selected_ ? QStringLiteral("/on/") : QStringLiteral("/off/")) +
                        QString::number(ratio) + '/' + QString::number(width()) + 'x' + QString::number(height());
    auto it = pictures.constFind(key);
    if (it == pictures.cend()) {
      QPixmap picture = ui::clearPicture(size() * ratio, ratio);
      QPainter p(&picture);
      draw(p);
      // Ended before the pixmap goes into the hash, so that the copy kept there is of the finished
      // drawing.
      p.end();
      it = pictures.insert(key, picture);
    }
    QPainter(this).drawPixmap(0, 0, *it);
  }

 private:
  void draw(QPainter& p) const {
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = selected_ ? kOpen : kShut;
    // A glyph 20 high at 16:11 is about 29.1 wide, which leaves about 10.5 on each side of a 50
    // wide tile.
    const qreal w = 20 * 16.0 / 11;
    p.translate((width() - w) / 2, 0);
    _GlyphPainter(entry_.layout, colour).paint(p, QSizeF(w, 20));
    // Takes back the shift made for the glyph; with it the label would be centred too far to the
    // right.
    p.resetTransform();
    ui::drawText(p, QRectF(0, 26, width(), 14), ui::T::mono(selected_ ? kOpen : ui::pal::textSecondary, 10.5),
                 entry_.label, Qt::AlignCenter);
  }

  WallLayout entry_;
  bool selected_;
};

// The card's words under the tiles, drawn from a picture made once per text and size, as the
// label itself draws plain words: an open card repaints with every frame of the live wall.
class _Words : public ui::TextBlock {
 public:
  _Words(const QString& text, const ui::TextStyle& style, QWidget* parent) : ui::TextBlock(text, style, parent) {
    // Measured at the card's width: a block's size policy drops the height-for-width that word
    // wrap asks for, and its plain size hint, made for a narrower guess, left an empty foot.
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const qreal ratio = devicePixelRatioF();
    // Text, size and pixel ratio alone decide whether the picture is drawn again, so font, palette
    // and alignment are taken as fixed once the block is built.
    if (text() != text_ || size() != size_ || ratio != ratio_) {
      text_ = text();
      size_ = size();
      ratio_ = ratio;
      picture_ = ui::clearPicture(size() * ratio, ratio);
      QPainter p(&picture_);
      p.setFont(font());
      // visualAlignment() turns a leading or trailing alignment into left or right for the layout
      // direction, since the style is given plain flags here.
      const int flags =
          int(QStyle::visualAlignment(layoutDirection(), alignment())) | Qt::TextWordWrap | Qt::TextForceLeftToRight;
      style()->drawItemText(&p, contentsRect(), flags, palette(), isEnabled(), text_, foregroundRole());
    }
    QPainter(this).drawPixmap(0, 0, picture_);
  }

 private:
  QString text_;
  QSize size_;
  // No screen has the ratio 0, so the first paint differs from it and draws the picture even when
  // the text is empty.
  qreal ratio_ = 0;
  QPixmap picture_;
};

// A clickable cyan line.
class _Link : public QWidget {
 public:
  _Link(QString text, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), text_(std::move(text)), onTap_(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(int(ui::T::caption().lineSpacing()) + 4);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ui::drawText(p, QRectF(rect()), ui::T::caption(ui::pal::accentLight), text_, Qt::AlignLeft | Qt::AlignVCenter);
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    // Called through a copy: the handler may lead to the card being rebuilt and this link deleted,
    // and onTap_ must not be destroyed while it runs.
    auto f = onTap_;
    if (f) f();
  }

 private:
  QString text_;
  std::function<void()> onTap_;
};

}  // namespace

// ---- _GlyphPainter ----------------------------------------------------------------------------

qreal _GlyphPainter::gap(int n) { return n >= 6 ? 0.6 : n < 4 ? 1.5 : 1.0; }
// `n` is the number of grid steps along a side. Up to 4 the cells are large enough for a radius of
// 1.2; from 5 on, 0.5 keeps the small cells looking like rectangles.
qreal _GlyphPainter::radius(int n) { return n < 5 ? 1.2 : 0.5; }

QList<QRectF> _GlyphPainter::rects(const QSizeF& size) const {
  const int n = layout_.gridSize();
  const qreal g = gap(n);
  // The gaps lie only between cells, so n cells share the side less n - 1 gaps. For 29.1 by 20 and
  // n = 4 the gap is 1, which makes a grid step's cell about 6.5 wide and (20 - 3) / 4 = 4.25
  // high.
  const qreal cw = (size.width() - (n - 1) * g) / n;
  const qreal ch = (size.height() - (n - 1) * g) / n;
  QList<QRectF> out;
  for (int i = 0; i < layout_.cells(); ++i) {
    const Cell c = layout_.cell(i);
    // A cell that spans several steps also covers the gaps between them, so its edges line up with
    // its neighbours'. With the numbers above, a cell 2 by 2 is 2 * 4.25 + 1 = 9.5 high.
    const qreal left = c.column * (cw + g), top = c.row * (ch + g);
    out.append(QRectF(QPointF(left, top),
                      QPointF(left + c.width * cw + (c.width - 1) * g, top + c.height * ch + (c.height - 1) * g)));
  }
  return out;
}

void _GlyphPainter::paint(QPainter& p, const QSizeF& size) const {
  const qreal r = radius(layout_.gridSize());
  // Saved and restored because callers go on with the same painter: a tile draws its label after
  // the glyph and must not inherit the missing pen or the brush.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  for (const QRectF& cell : rects(size)) p.drawRoundedRect(cell, r, r);
  p.restore();
}

// The size is not compared, as the one widget that asks, LayoutGlyph, keeps the size it was made
// with.
bool _GlyphPainter::shouldRepaint(const _GlyphPainter& old) const {
  return old.layout_ != layout_ || old.colour_ != colour_;
}

// ---- LayoutGlyph ------------------------------------------------------------------------------

LayoutGlyph::LayoutGlyph(Layout layout, qreal height, QColor colour, QWidget* parent)
    : QWidget(parent), painter_(layout, colour), height_(height) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // sizeHint() reads height_, which the initialiser list has set by now. Called from a
  // constructor, it is this class's own version that runs.
  setFixedSize(sizeHint());
}

void LayoutGlyph::set(Layout layout, QColor colour) {
  _GlyphPainter next(layout, colour);
  // Asked before painter_ is replaced; afterwards both would be equal and the glyph would keep its
  // old look.
  const bool repaint = next.shouldRepaint(painter_);
  painter_ = next;
  if (repaint) update();
}

// Rounded up so that the drawing is not cut off: a height of 15 gives a width of 21.8, so the
// widget is 22 by 15. paintEvent() draws at the exact, unrounded size.
QSize LayoutGlyph::sizeHint() const { return QSize(int(std::ceil(16 * height_ / 11)), int(std::ceil(height_))); }

void LayoutGlyph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  painter_.paint(p, QSizeF(16 * height_ / 11, height_));
}

// ---- _LayoutMenu ------------------------------------------------------------------------------

// The button's face: glyph, "Layout" when wide, the label, an expand arrow.
class _LayoutMenu::Face : public QWidget {
 public:
  // The 2x2 glyph only stands in until the first set(), which the menu's constructor causes
  // through refresh().
  explicit Face(QWidget* parent) : QWidget(parent), glyph_(Layout::g2x2, 15, kShut, this) {}
  void set(const WallLayout& layout, bool wide, bool open) {
    // Set again on every model change: the same face repaints nothing.
    if (shown_ && layout.id == layout_.id && layout.label == layout_.label && wide == wide_ && open == open_) return;
    shown_ = true;
    layout_ = layout;
    wide_ = wide;
    open_ = open;
    glyph_.set(layout.layout, open ? kOpen : kShut);
    // Measured here, not per size query: the bar asks on every model change.
    qreal w = glyph_.width() + 6;
    if (wide_) w += ui::textSize(ui::T::label(), QStringLiteral("Layout")).width() + 6;
    // 2 is the gap after the label and 18 the box of the arrow, which paintEvent() places from the
    // right edge.
    w += ui::textSize(ui::T::mono(ui::pal::text, 12), layout_.label).width() + 2 + 18;
    size_ = QSize(int(std::ceil(w)), 20);
    glyph_.move(0, (size_.height() - glyph_.height()) / 2);
    resize(size_);
    update();
  }
  QSize sizeHint() const override { return size_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Walks the same widths, gaps and text styles that set() added up. A change to one needs the
    // same change in the other, or the label runs into the arrow.
    qreal x = glyph_.width() + 6;
    const QColor tone = open_ ? kOpen : kShut;
    if (wide_) {
      const qreal w = ui::textSize(ui::T::label(), QStringLiteral("Layout")).width();
      ui::drawText(p, QRectF(x, 0, w + 1, height()), ui::T::label(tone), QStringLiteral("Layout"),
                   Qt::AlignLeft | Qt::AlignVCenter, false);
      x += w + 6;
    }
    const qreal w = ui::textSize(ui::T::mono(ui::pal::text, 12), layout_.label).width();
    ui::drawText(p, QRectF(x, 0, w + 1, height()), ui::T::mono(ui::pal::text, 12), layout_.label,
                 Qt::AlignLeft | Qt::AlignVCenter, false);
    ui::drawIcon(p, QRectF(width() - 18, 0, 18, height()), ui::icon::expand, tone, 16);
  }

 private:
  LayoutGlyph glyph_;
  WallLayout layout_;
  bool wide_ = false;
  bool open_ = false;
  // False until the first set(), so that this call is not dropped for matching the default values.
  bool shown_ = false;
  QSize size_{0, 20};
};

QString _LayoutMenu::caption(bool remembered, const QString& siteName, int cameras) {
  if (remembered) return QStringLiteral("Remembered for ") + siteName + '.';
  // The plural is used for every count but 1, so an empty wall reads "0 cameras".
  return QStringLiteral("Fitted to ") + QString::number(cameras) + QStringLiteral(" camera") +
         (cameras == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(". Pick one to keep it.");
}

_LayoutMenu::_LayoutMenu(WallController* wall, bool wide, QWidget* parent) : QWidget(parent), wall_(wall), wide_(wide) {
  setObjectName(QStringLiteral("layoutMenu"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  face_ = new Face(nullptr);
  // The callbacks below are kept by other objects. A QPointer turns null when the menu is deleted,
  // which lets them test for it.
  QPointer<_LayoutMenu> self(this);
  button_ = new ui::BarButton({ui::icon::grid,
                               QStringLiteral("Layout: how many cameras the wall shows at once"),
                               {},
                               false,
                               {},
                               [self] {
                                 if (self) self->toggle();
                               },
                               false,
                               face_},
                              this);
  button_->setObjectName(QStringLiteral("layoutButton"));
  row->addWidget(button_);
  // The width is 272: four tiles of 62 take 248, and 24 is left around and between them.
  menu_ = new _DropMenu(
      button_, 62 * 4 + 12 + 12, _DropMenu::Align::left, [self] { return self->_build(); },
      [self] {
        // The face's colours depend on whether the card is open, so they are read again here.
        if (self) self->refresh(self->wide_);
      },
      this);
  // The first callback gives the state the card shows as a text to compare, the second tries to
  // bring existing content up to date and returns false when it cannot.
  menu_->setShows([self] { return self ? self->_shows() : QString(); },
                  [self](QWidget* content) { return self && self->_update(content); });
  // Comes after face_, button_ and menu_ are made, because refresh() uses all three.
  refresh(wide);
  menu_->prepare();
}

// Empty while a camera is enlarged: the layout then in force is not one the user picked, so no
// tile is marked.
QString _LayoutMenu::_current() const { return wall_->zoomedFrom() ? QString() : wall_->layout().id; }

// What `_build` lays out, as one text: the layouts offered, the caption and the order line.
QString _LayoutMenu::_structure() const {
  // The order part is added even when empty, which keeps the ids at the same place in the list.
  QStringList parts{caption(wall_->layoutRemembered(), wall_->siteName(), int(wall_->cameras().size())),
                    wall_->arranged() ? QStringLiteral("arranged") : QString()};
  for (const WallLayout& entry : wall_->layouts()) parts.append(entry.id);
  // A control character as separator, since a site name could well contain a comma or a space and
  // make two different states read alike.
  return parts.join(QChar(0x1F));
}

// What `_build` shows, as one text.
QString _LayoutMenu::_shows() const { return _current() + QChar(0x1F) + _structure(); }

// A switch of layout with the card open only moves the mark to another layout.
bool _LayoutMenu::_update(QWidget* content) {
  // Other layouts, another caption or a change of the order line need other widgets, so the caller
  // is told that this content will not do.
  if (_structure() != built_) return false;
  // With a camera enlarged this is the bare prefix, which matches no tile with an id, so the marks
  // are all taken away.
  const QString current = QStringLiteral("layout_") + _current();
  for (auto* row : content->findChildren<ui::HoverRow*>()) {
    if (!row->objectName().startsWith(QLatin1String("layout_"))) continue;
    const bool selected = row->objectName() == current;
    if (row->selected() == selected) continue;
    row->setSelected(selected);
    // The cast is unchecked. It holds because _build() puts a _LayoutTile into each row it names
    // with the "layout_" prefix; another kind of child under that prefix would break it.
    static_cast<_LayoutTile*>(row->child())->setSelected(selected);
  }
  return true;
}

bool _LayoutMenu::isOpen() const { return menu_->isOpen(); }
void _LayoutMenu::toggle() { menu_->toggle(); }
QWidget* _LayoutMenu::content() const { return menu_->content(); }

void _LayoutMenu::refresh(bool wide) {
  wide_ = wide;
  // The face goes first: set() measures it, and the button's size below is taken from that measure
  // plus a border of 18 by 12.
  face_->set(wall_->layout(), wide, menu_->isOpen());
  button_->setFixedSize(face_->sizeHint() + QSize(18, 12));
  // The bar places this holder by its own size, which does not follow a fixed-size child's.
  setFixedSize(button_->size());
  menu_->refresh();
}

QWidget* _LayoutMenu::_build() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("layoutMenuContent"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(new ui::TextLine(QStringLiteral("LAYOUT"), ui::T::eyebrow(ui::pal::textDim), content));
  auto* tiles = new QWidget(content);
  auto* flow = new ui::FlowLayout(tiles, 0, 2);
  flow->setContentsMargins(0, 0, 0, 0);
  QPointer<WallController> model(wall_);
  QPointer<_LayoutMenu> self(this);
  // Taken from the same controller state as the widgets below, so that _update() can later tell
  // whether they still fit.
  built_ = _structure();
  const QString current = _current();
  for (const WallLayout& entry : wall_->layouts()) {
    const bool selected = entry.id == current;
    // The entry is captured by value, as the loop's reference is long gone when the tile is
    // clicked.
    auto* row = new ui::HoverRow(new _LayoutTile(entry, selected, nullptr),
                                 {[self, model, entry] {
                                    if (self) self->menu_->close();
                                    // The mark is not moved here. It follows when the controller's
                                    // layout has changed and the menu is refreshed.
                                    if (model) spawn(model->chooseLayout(entry));
                                  },
                                  {},
                                  selected,
                                  QMargins(6, 6, 6, 6)},
                                 tiles);
    // _update() finds the rows by this prefix and tells them apart by the id after it.
    row->setObjectName(QStringLiteral("layout_") + entry.id);
    row->setFixedWidth(62);
    flow->addWidget(row);
  }
  column->addWidget(tiles);
  auto* words = new _Words(caption(wall_->layoutRemembered(), wall_->siteName(), int(wall_->cameras().size())),
                           ui::T::caption(ui::pal::textSecondary), content);
  words->setObjectName(QStringLiteral("layoutCaption"));
  column->addWidget(words);
  // Whether the cameras are arranged is also part of _structure(), so the card is built again when
  // this choice between link and hint changes.
  if (wall_->arranged()) {
    auto* reset = new _Link(
        QStringLiteral("Cameras are in your order. Put them back"),
        [model] {
          if (model) spawn(model->resetOrder());
        },
        content);
    reset->setObjectName(QStringLiteral("resetOrder"));
    column->addWidget(reset);
  } else {
    column->addWidget(new _Words(QStringLiteral("Drag one camera onto another to trade their places."),
                                 ui::T::caption(ui::pal::textDim), content));
  }
  // Takes up spare height at the foot, which keeps the rows above from being spread apart.
  column->addStretch(1);
  return content;
}
