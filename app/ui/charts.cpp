/*
 * Paints the statistics cards, tiles and bar charts from data handed over at construction. The
 * cards share one surface painter, which subclasses run first and then draw their text over. Both
 * charts find their largest value in the constructor and scale every bar against it, so a bar's
 * size depends on the whole data set. Tiles report how much width their words need, and the row
 * that holds them uses that on each resize to choose its number of columns. Hovering a ranked row
 * or a column leads to the same showTooltip and hideTooltip calls.
 */
#include "app/ui/charts.h"

#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ui/hover_row.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/ui/tooltip.h"

namespace ui {

// The gradient's coordinates run from 0 to 1 and are mapped to the filled shape, so one decoration
// fits a card of any size.
BoxDecoration pageSurface() {
  BoxDecoration d;
  d.gradient = QLinearGradient(0, 0, 0, 1);
  d.gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
  d.gradient.setColorAt(0, QColor::fromRgba(0xFF0D1118));
  d.gradient.setColorAt(1, QColor::fromRgba(0xFF090C11));
  d.border = QColor::fromRgba(0x0FFFFFFF);
  d.radius = 12;
  return d;
}

void paintPageSurface(QPainter& p, const QRectF& rect) {
  const BoxDecoration d = pageSurface();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // Half a pixel of inset puts the centre of the 1 px pen on pixel centres: the border stays sharp
  // and inside the rect instead of smearing over two pixel rows.
  const QRectF r = rect.adjusted(0.5, 0.5, -0.5, -0.5);
  path.addRoundedRect(r, d.radius, d.radius);
  p.fillPath(path, d.gradient);
  p.setPen(QPen(d.border, 1));
  p.drawPath(path);
  p.restore();
}

void SurfaceCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintPageSurface(p, QRectF(rect()));
}

// ---- StatTile

namespace {
TextStyle valueStyle(qreal size) { return T::display().withSize(size); }
constexpr qreal kTileValue = 30;
}  // namespace

StatTile::StatTile(QString label, QString value, QString note, QWidget* parent)
    : SurfaceCard(parent), label_(std::move(label)), value_(std::move(value)), note_(std::move(note)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Scales the font by the ratio of room to natural width: a tile 132 wide has 100 of room, so a
// value 150 wide at size 30 is drawn at 30 * 100 / 150 = 20. An empty value returns early, which
// keeps the division from meeting zero, and a tile narrower than its 32 px of padding ends at size
// 1 rather than a negative one.
qreal StatTile::valueSize() const {
  const qreal room = width() - 32;
  const qreal natural = textSize(valueStyle(kTileValue), value_).width();
  if (natural <= room || natural <= 0) return kTileValue;
  return qMax(1.0, kTileValue * room / natural);
}

qreal StatTile::wordsWidth() const {
  return 32 + qMax(textSize(T::label(), label_).width(), note_.isEmpty() ? 0.0 : textSize(T::caption(), note_).width());
}

// Reserves the note's line even when there is no note and measures the value at its full size, so
// the height depends on neither and tiles in a row line up.
QSize StatTile::sizeHint() const {
  const qreal h = 14 + T::label().lineSpacing() + 8 + QFontMetricsF(valueStyle(kTileValue).font).height() + 4 +
                  T::caption().lineSpacing() + 14;
  return {160, int(std::ceil(h))};
}

void StatTile::paintEvent(QPaintEvent* e) {
  SurfaceCard::paintEvent(e);
  // The base class's painter has ended by now. Two painters may not be active on one widget at
  // once, so this one must not be opened before that call.
  QPainter p(this);
  const qreal x = 16, w = width() - 32;
  qreal y = 14;
  const TextStyle l = T::label();
  drawText(p, QRectF(x, y, w, l.lineSpacing()), l, label_, Qt::AlignLeft | Qt::AlignVCenter);
  y += l.lineSpacing() + 8;
  // The value's box keeps its full-size height when the font shrinks, so the note below stays
  // where it is.
  const qreal vh = QFontMetricsF(valueStyle(kTileValue).font).height();
  drawText(p, QRectF(x, y, w + 1, vh), valueStyle(valueSize()), value_, Qt::AlignLeft | Qt::AlignVCenter, false);
  y += vh + 4;
  if (!note_.isEmpty())
    drawText(p, QRectF(x, y, w, T::caption().lineSpacing()), T::caption(), note_, Qt::AlignLeft | Qt::AlignVCenter);
}

namespace {
constexpr int kStatGap = 8;
}

// The tiles become children of the row, which then deletes them. They start in a single line, and
// the first resize sorts them into as many columns as really fit.
StatRow::StatRow(QList<QWidget*> tiles, QWidget* parent) : QWidget(parent), tiles_(std::move(tiles)) {
  for (QWidget* t : tiles_) t->setParent(this);
  place(int(tiles_.size()));
}

// Tries the largest number of columns first and stops at the first where each tile has room. The
// result is never more than the number tried, so tiles only get wider by the evening out. With
// five tiles and four columns fitting, rows = (5 + 3) / 4 = 2 and the answer is (5 + 1) / 2 = 3.
int StatRow::columnsFor(int width) const {
  for (int columns = int(tiles_.size()); columns > 1; --columns) {
    // The gaps come off before dividing: 500 px in three columns leaves (500 - 16) / 3, about 161
    // px each.
    const qreal room = qreal(width - kStatGap * (columns - 1)) / columns;
    bool fits = true;
    for (QWidget* t : tiles_) {
      const auto* tile = dynamic_cast<const StatTile*>(t);
      // The comparison binds tighter than the conditional, so each branch is a whole test: stat
      // tiles by their words, other widgets by their minimum size hint.
      if (tile ? tile->wordsWidth() > room : t->minimumSizeHint().width() > room) fits = false;
    }
    if (!fits) continue;
    // Rows as even as the count allows: five go three and two rather than four and one.
    const int rows = (int(tiles_.size()) + columns - 1) / columns;
    return (int(tiles_.size()) + rows - 1) / rows;
  }
  // One column is accepted untested, since there is nothing narrower to fall back to. Rows of one
  // tile or none end here too.
  return 1;
}

// Deleting a layout leaves its widgets alone, so the tiles survive and only move to new cells. At
// least one column is kept, because the cell positions divide by the count.
void StatRow::place(int columns) {
  columns_ = qMax(1, columns);
  // A fresh grid: one that had more columns would keep their stretch.
  delete layout();
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(kStatGap);
  // Fills row by row: with three columns, tile 4 lands in row 1, column 1.
  for (int i = 0; i < tiles_.size(); ++i) grid->addWidget(tiles_[i], i / columns_, i % columns_, Qt::AlignTop);
  for (int c = 0; c < columns_; ++c) grid->setColumnStretch(c, 1);
}

void StatRow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  const int columns = columnsFor(width());
  // The grid is rebuilt only when the count changes; other resizes are left to the existing
  // layout.
  if (columns != columns_) place(columns);
}

// ---- Section

Section::Section(QString title, QString subtitle, QWidget* trailing, QWidget* child, bool fill, QWidget* parent)
    : SurfaceCard(parent), title_(title), subtitle_(subtitle) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  // The subtitle wraps, so a narrow section still shows its whole sentence.
  auto* heading = new QVBoxLayout;
  heading->setSpacing(2);
  heading->addWidget(new TextLine(title_, T::title(), this));
  if (!subtitle_.isEmpty()) heading->addWidget(new TextBlock(subtitle_, T::caption(), this));
  header->addLayout(heading, 1);
  if (trailing) header->addWidget(trailing, 0, Qt::AlignTop);
  column->addLayout(header);
  // With `fill` the child takes the spare height and the section asks for more. Without it the
  // trailing stretch takes the spare, and the Maximum policy keeps the section from growing past
  // its size hint.
  if (child) column->addWidget(child, fill ? 1 : 0);
  if (!fill) column->addStretch(0);
  setSizePolicy(QSizePolicy::Preferred, fill ? QSizePolicy::Expanding : QSizePolicy::Maximum);
}

// ---- RankBars

namespace {
class RankEntry : public QWidget {
 public:
  RankEntry(RankBars::Row row, double fraction, QWidget* parent)
      : QWidget(parent), row_(std::move(row)), fraction_(fraction) {
    // Mouse events pass through to the row around this widget, which handles hover and taps.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // One text line, a 6 px gap and the 5 px track, the same numbers paintEvent uses.
    setFixedHeight(int(std::ceil(T::body().lineSpacing())) + 6 + 5);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const TextStyle count = T::mono(pal::textSecondary, 12);
    const QString n = QString::number(row_.count);
    const qreal cw = textSize(count, n).width() + 1;
    const qreal lh = T::body().lineSpacing();
    drawText(p, QRectF(width() - cw, 0, cw, lh), count, n, Qt::AlignRight | Qt::AlignVCenter, false);
    // The label gets what the count leaves, less an 8 px gap, so a long label cannot run into the
    // number.
    drawText(p, QRectF(0, 0, width() - cw - 8, lh), T::body(), row_.label, Qt::AlignLeft | Qt::AlignVCenter);
    const QRectF track(0, lh + 6, width(), 5);
    QPainterPath t;
    t.addRoundedRect(track, 3, 3);
    p.fillPath(t, pal::control);
    if (fraction_ > 0) {
      const QColor tone = row_.tone.value_or(pal::accent);
      QRectF bar = track;
      bar.setWidth(track.width() * fraction_);
      QLinearGradient g(bar.topLeft(), bar.topRight());
      g.setColorAt(0, pal::withOpacity(tone, 0.55));
      g.setColorAt(1, tone);
      QPainterPath b;
      b.addRoundedRect(bar, 3, 3);
      p.fillPath(b, g);
    }
  }

 private:
  RankBars::Row row_;
  double fraction_;
};

// Shows a row's tooltip after 600 ms of hovering.
class DelayedTip : public QObject {
 public:
  // Being a child of its target, the filter and its timer go when the target does, so the plain
  // pointer does not outlive it.
  DelayedTip(QWidget* target, QString text) : QObject(target), target_(target), text_(std::move(text)) {
    timer_.setSingleShot(true);
    timer_.setInterval(600);
    connect(&timer_, &QTimer::timeout, this, [this] { showTooltip(target_, text_); });
    target->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Enter) timer_.start();
    if (e->type() == QEvent::Leave) {
      timer_.stop();
      // Only its own text is taken down; a tooltip that something else has put up meanwhile stays.
      if (shownTooltip() == text_) hideTooltip();
    }
    // Swallows Qt's own tooltip request, so no second tooltip appears beside this one.
    if (e->type() == QEvent::ToolTip) return true;
    return false;
  }

 private:
  QWidget* target_;
  QString text_;
  QTimer timer_;
};
}  // namespace

RankBars::RankBars(std::vector<Row> rows, std::function<void(const QString&)> onPick, QString selected, QString tooltip,
                   QWidget* parent)
    : QWidget(parent), data_(std::move(rows)) {
  // Must come before the rows are built, because barFraction divides by this maximum.
  for (const Row& r : data_) max_ = qMax(max_, r.count);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  for (size_t i = 0; i < data_.size(); ++i) {
    const Row& r = data_[i];
    HoverRow::Options o;
    // An empty `selected` means no selection, even if some row has an empty key.
    o.selected = !selected.isEmpty() && r.key == selected;
    o.padding = QMargins(8, 7, 8, 7);
    // The key is copied into the handler, so a tap does not depend on this loop's reference.
    // Without `onPick` the row gets no tap handler.
    if (onPick) o.onTap = [onPick, key = r.key] { onPick(key); };
    auto* row = new HoverRow(new RankEntry(r, barFraction(int(i)), nullptr), o, this);
    if (!tooltip.isEmpty()) new DelayedTip(row, tooltip);
    rows_.push_back(row);
    column->addWidget(row);
  }
}

// A count of 10 against a maximum of 40 gives 0.25. If no count is above zero the result is 0 for
// all rows, and a negative count is held at 0.
double RankBars::barFraction(int i) const {
  if (max_ <= 0) return 0;
  return qBound(0.0, double(data_.at(size_t(i)).count) / max_, 1.0);
}

// ---- ColumnBars

namespace {
// Left free on both sides of a column, so neighbours stand 3 px apart.
constexpr qreal kColumnGap = 1.5;
TextStyle axisStyle() { return T::mono(pal::textDim, 9.5, 500); }
}  // namespace

ColumnBars::ColumnBars(std::vector<int> values, std::function<QString(int)> tooltipOf,
                       std::function<std::optional<QString>(int)> axisLabelOf, std::optional<int> highlighted,
                       qreal height, QWidget* parent)
    : QWidget(parent),
      values_(std::move(values)),
      tooltipOf_(std::move(tooltipOf)),
      axisLabelOf_(std::move(axisLabelOf)),
      highlighted_(highlighted),
      band_(height) {
  for (int v : values_) max_ = qMax(max_, v);
  // Without tracking, move events would arrive only while a button is held, and hovering would
  // show nothing.
  setMouseTracking(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(int(std::ceil(band_ + 4 + axisStyle().lineSpacing())));
}

// Every column keeps a 2 px stub so that a zero is still visible, and the value scales over the
// rest. In a band of 102, value 5 of 10 gives 5 * 100 / 10 + 2 = 52, and the maximum fills all
// 102.
qreal ColumnBars::columnHeight(int value, int max, qreal height) {
  if (max <= 0) return 2;
  return value * (height - 2) / max + 2;
}

qreal ColumnBars::columnHeight(int i) const { return columnHeight(values_.at(size_t(i)), max_, band_); }

// With 24 columns in 240 px, x = 35 falls in column 3. The upper bound catches a quotient that
// rounds up to the column count at the right edge.
int ColumnBars::columnAt(qreal x) const {
  if (values_.empty() || x < 0 || x >= width()) return -1;
  return qBound(0, int(x / (qreal(width()) / values_.size())), int(values_.size()) - 1);
}

QSize ColumnBars::sizeHint() const { return {int(values_.size()) * 12, height()}; }

void ColumnBars::paintEvent(QPaintEvent*) {
  if (values_.empty()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal cw = qreal(width()) / values_.size();
  const TextStyle axis = axisStyle();
  for (size_t i = 0; i < values_.size(); ++i) {
    const qreal h = columnHeight(int(i));
    const QRectF col(i * cw + kColumnGap, band_ - h, qMax(0.0, cw - 2 * kColumnGap), h);
    QPainterPath path;
    // The radius is held to half the column's width and height, so the 2 px stub gets a radius of
    // 1 and the curves never cross.
    const qreal r = qMin<qreal>(3, qMin(col.width() / 2, h / 2));
    // Rounded top corners, square bottom.
    path.moveTo(col.bottomLeft());
    path.lineTo(col.left(), col.top() + r);
    path.quadTo(col.topLeft(), QPointF(col.left() + r, col.top()));
    path.lineTo(col.right() - r, col.top());
    path.quadTo(col.topRight(), QPointF(col.right(), col.top() + r));
    path.lineTo(col.bottomRight());
    path.closeSubpath();
    if (values_[i] == 0) {
      p.fillPath(path, pal::control);
    } else {
      QLinearGradient g(col.topLeft(), col.bottomLeft());
      if (highlighted_ && *highlighted_ == int(i)) {
        g.setColorAt(0, pal::accentLight);
        g.setColorAt(1, pal::accent);
      } else {
        g.setColorAt(0, pal::withOpacity(pal::accent, 0.75));
        g.setColorAt(1, pal::withOpacity(pal::accent, 0.28));
      }
      p.fillPath(path, g);
    }
    if (axisLabelOf_) {
      if (auto label = axisLabelOf_(int(i))) {
        // The label is centred on its column but as wide as its text, so it may reach over the
        // neighbours. Returning no label for some columns is how a caller keeps them apart.
        const qreal lw = textSize(axis, *label).width() + 2;
        const qreal cx = i * cw + cw / 2;
        drawText(p, QRectF(cx - lw / 2, band_ + 4, lw, axis.lineSpacing()), axis, *label, Qt::AlignCenter, false);
      }
    }
  }
}

void ColumnBars::mouseMoveEvent(QMouseEvent* e) {
  // The strip of axis labels under the band counts as no column.
  const int i = e->position().y() <= band_ ? columnAt(e->position().x()) : -1;
  // Moves within one column stop here, so the tooltip is not shown anew for each pixel.
  if (i == hovered_) return;
  hovered_ = i;
  if (i < 0 || !tooltipOf_) return hideTooltip();
  const qreal cw = qreal(width()) / values_.size();
  showTooltip(this, tooltipOf_(i), QRect(int(i * cw), 0, int(cw), int(band_)));
}

void ColumnBars::leaveEvent(QEvent*) {
  // Forgetting the column lets its tooltip appear again when the pointer comes back to the same
  // one.
  hovered_ = -1;
  hideTooltip();
}

}  // namespace ui
