/*
 * Shows one day of recordings as 24 hour rows under a header line, and turns pointer positions
 * into times to play from. New inputs, resizes and hovering all end in refresh(), which builds a
 * new painter value from the current state, compares it with the last one and repaints the grid
 * only when they differ. The grid itself just paints and hands pointer events to its owner.
 * Positions are turned into times with the geometry of the last refresh, so whatever changes the
 * geometry has to go through refresh() too.
 */
#include "app/recordings/card_day.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QFontMetricsF>
#include <array>
#include <cmath>

#include "app/recordings/recordings_panel.h"
#include "app/ui/one_decimal.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/recordings/hint_line.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"

namespace {

const QColor kBar = QColor::fromRgba(0xFF0E131A);
const QColor kRecorded = QColor::fromRgba(0xFF2A3A4D);
const QColor kAmber = QColor::fromRgba(0xFFF59E0B);
const QColor kAccent = QColor::fromRgba(0xFF22D3EE);
const QColor kGrey = QColor::fromRgba(0xFF5C6A7E);
constexpr int kHeader = 30;

class Line : public _HintLine {
 public:
  explicit Line(QWidget* parent) : _HintLine(parent) { setFixedHeight(kHeader); }

  // The legend at the right (recorded, movement) gives way when the words would be cut beside it:
  // beside the alerts panel at 1280 the day's words need the whole line.
  bool legendShown() const {
    return ui::textSize(ui::T::label(colour_), text_).width() + 8 + kLegendWidth() <= width();
  }
  // The words as drawn: whole, or cut with an ellipsis only when even the whole line is too short.
  QString drawnText() const {
    const QFontMetricsF metrics(ui::T::label(colour_).font);
    const qreal room = legendShown() ? width() - kLegendWidth() - 8 : width();
    return metrics.elidedText(text_, Qt::ElideRight, room + 0.5);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    qreal x = width();
    if (legendShown()) {
      const ui::TextStyle legend = ui::T::caption(ui::pal::textSecondary);
      // Laid out from the right edge leftwards, so the first entry ends up rightmost and the
      // legend reads "recorded", then "movement".
      for (const auto& [colour, word] : kLegend()) {
        const qreal w = ui::textSize(legend, word).width() + 1;
        x -= w;
        ui::drawText(p, QRectF(x, 0, w, height()), legend, word, Qt::AlignLeft | Qt::AlignVCenter, false);
        x -= 16;
        p.fillRect(QRectF(x, height() / 2.0 - 5, 10, 10), colour);
        x -= 14;
      }
      x -= 8;
    }
    ui::drawText(p, QRectF(0, 0, std::max(0.0, x), height()), ui::T::label(colour_), text_,
                 Qt::AlignLeft | Qt::AlignVCenter, true);
  }

 private:
  static const std::array<std::pair<QColor, QString>, 2>& kLegend() {
    static const std::array<std::pair<QColor, QString>, 2> legend = {std::pair{kAmber, QStringLiteral("movement")},
                                                                     std::pair{kRecorded, QStringLiteral("recorded")}};
    return legend;
  }
  static qreal kLegendWidth() {
    const ui::TextStyle legend = ui::T::caption(ui::pal::textSecondary);
    qreal w = 0;
    // The same steps as in paintEvent(): the word plus 1, then 16, then 14. Change both together,
    // or the legend and the words may overlap.
    for (const auto& entry : kLegend()) w += ui::textSize(legend, entry.second).width() + 1 + 16 + 14;
    return w;
  }
};

class Grid : public QWidget {
 public:
  explicit Grid(CardDay* owner) : owner_(owner) {
    // Without tracking, Qt reports moves only while a button is held, and hovering would show
    // nothing.
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
  }
  _CardPainter painter;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    painter.paint(p, size());
  }
  void mouseMoveEvent(QMouseEvent* e) override { owner_->_hover(e->position()); }
  void leaveEvent(QEvent*) override { owner_->_hover(std::nullopt); }
  // An accepted press makes this widget receive the release too; QWidget's default would pass the
  // press on to the parent.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) owner_->_tap(e->position());
  }

 private:
  CardDay* owner_;
};

}  // namespace

QList<QRectF> _CardPainter::pieces(const SdSegment& segment) const {
  QList<QRectF> out;
  const qint64 s = secondsInto(day, segment.start);
  // Clamping keeps only the part within this day: with s = -600 and a length of 1800, the range is
  // 0 to 1200.
  const qint64 a = std::clamp<qint64>(s, 0, 86400);
  const qint64 b = std::clamp<qint64>(s + segment.seconds, 0, 86400);
  for (qint64 v = a; v < b;) {
    const qint64 u = std::clamp<qint64>(v / 3600, 0, 23);
    // Cut at the end of the hour. A segment from 10:50 to 11:20 runs from 39000 to 40800: the
    // first piece stops at 39600 in row 10, the second fills the first 1200 seconds of row 11.
    const qint64 t = std::min(b, (u + 1) * 3600);
    // minuteWidth is the width of a whole hour row: at 600, a quarter of an hour is 150 wide.
    const qreal left = kLeft + qreal(v - u * 3600) / 3600 * minuteWidth;
    // At least one pixel wide, so that a very short segment can still be seen.
    const qreal right = std::max(left + 1, kLeft + qreal(t - u * 3600) / 3600 * minuteWidth);
    out.append(QRectF(QPointF(left, u * rowHeight + 2), QPointF(right, (u + 1) * rowHeight - 2)));
    v = t;
  }
  return out;
}

std::optional<QRectF> _CardPainter::mark(const QDateTime& time) const {
  const QDateTime local = time.toLocalTime();
  if (local.date() != day) return std::nullopt;
  const QTime t = local.time();
  const qreal x = kLeft + qreal(t.minute() * 60 + t.second()) / 3600 * minuteWidth;
  return QRectF(x - 0.75, t.hour() * rowHeight, 1.5, rowHeight);
}

void _CardPainter::paint(QPainter& p, const QSizeF&) const {
  p.setRenderHint(QPainter::Antialiasing, true);
  const ui::TextStyle label = ui::T::mono(kGrey, 10.5);
  for (int r = 0; r < 24; ++r) {
    QPainterPath bar;
    bar.addRoundedRect(
        QRectF(QPointF(kLeft, r * rowHeight + 2), QPointF(kLeft + minuteWidth, r * rowHeight + rowHeight - 2)), 2, 2);
    p.fillPath(bar, kBar);
    ui::drawText(p, QRectF(0, r * rowHeight, 34, rowHeight), label, ui::_two(r), Qt::AlignRight | Qt::AlignVCenter,
                 false);
  }
  // Hard edges for the segments: with antialiasing, pieces that touch could show a blended seam.
  // The marks come afterwards so that they lie on top, the hover mark last.
  p.setRenderHint(QPainter::Antialiasing, false);
  for (const SdSegment& segment : segments)
    for (const QRectF& piece : pieces(segment)) p.fillRect(piece, segment.motion ? kAmber : kRecorded);
  p.setRenderHint(QPainter::Antialiasing, true);
  if (selected)
    if (const auto m = mark(*selected)) p.fillRect(*m, Qt::white);
  if (hover)
    if (const auto m = mark(*hover)) p.fillRect(*m, kAccent);
}

// Compares the segment lists by address and length, not by content. Copies of a QList share their
// data, so an unchanged list is recognised cheaply, while a rebuilt list with equal content counts
// as new. The old painter still holds its list, so that address cannot be taken by another one
// meanwhile.
bool _CardPainter::shouldRepaint(const _CardPainter& old) const {
  return segments.constData() != old.segments.constData() || segments.size() != old.segments.size() ||
         hover != old.hover || selected != old.selected || rowHeight != old.rowHeight ||
         minuteWidth != old.minuteWidth || day != old.day;
}

// A height of 480 gives rows of 20. At 240 the result would be 10 but is held at 14, so the grid
// becomes 336 high and scrolls.
qreal CardDay::rowHeightFor(qreal height) { return std::clamp(height / 24, 14.0, 26.0); }

QDateTime CardDay::at(const QDate& day, qreal rowHeight, qreal minuteWidth, const QPointF& point) {
  const int hour = std::clamp(int(std::floor(point.y() / rowHeight)), 0, 23);
  // At a width of 600, a point 155 right of kLeft is minute 15.5, so 15 minutes and 30 seconds.
  // The limit of 59.99 keeps the right edge at 59:59, since QTime rejects minute 60, and a zero
  // width gives minute 0 instead of a division by zero.
  const double minute =
      minuteWidth > 0 ? std::clamp((point.x() - _CardPainter::kLeft) / minuteWidth * 60, 0.0, 59.99) : 0.0;
  const int whole = int(std::floor(minute));
  const int second = int(std::floor((minute - whole) * 60));
  return QDateTime(day, QTime(hour, whole, second));
}

QDateTime CardDay::at(const QPointF& point) const { return at(day_, painter_.rowHeight, painter_.minuteWidth, point); }

QString CardDay::recordedWords(const QList<SdSegment>& segments) {
  qint64 seconds = 0;
  int motion = 0;
  for (const SdSegment& s : segments) {
    seconds += s.seconds;
    if (s.motion) ++motion;
  }
  const double hours = double(seconds) / 3600;
  // From 10 hours on the decimal is dropped: 34200 seconds keep it as 9.5, 36000 do not.
  return (hours >= 10 ? ui::wholeNumber(hours) : ui::oneDecimal(hours)) + QStringLiteral(" h recorded · ") +
         QString::number(motion) + QStringLiteral(" with movement");
}

CardDay::CardDay(QDate day, QList<SdSegment> segments, std::optional<QDateTime> selected,
                 std::function<void(const QDateTime&)> onPlay, QWidget* parent)
    : QWidget(parent),
      day_(day),
      segments_(std::move(segments)),
      selected_(std::move(selected)),
      onPlay_(std::move(onPlay)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  line_ = new Line(this);
  line_->setObjectName(QStringLiteral("cardLine"));
  column->addWidget(line_);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(false);
  grid_ = new Grid(this);
  grid_->setObjectName(QStringLiteral("cardGrid"));
  // The scroll area becomes the grid's parent and owner here; the pointer given to Grid's
  // constructor only says who receives its events.
  scroll->setWidget(grid_);
  scroll_ = scroll;
  column->addWidget(scroll, 1);
  refresh();
}

void CardDay::setInputs(QDate day, QList<SdSegment> segments, std::optional<QDateTime> selected,
                        std::function<void(const QDateTime&)> onPlay) {
  day_ = day;
  segments_ = std::move(segments);
  selected_ = std::move(selected);
  onPlay_ = std::move(onPlay);
  refresh();
}

void CardDay::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  refresh();
}

QString CardDay::headerLine() const { return static_cast<Line*>(line_)->text(); }

QString CardDay::headerDrawn() const { return static_cast<Line*>(line_)->drawnText(); }

void CardDay::refresh() {
  const qreal available = std::max(0, height() - kHeader - 8);
  _CardPainter next{day_,   segments_, rowHeightFor(available), qreal(std::max(0, width() - 30 - 16 - 12)),
                    hover_, selected_};
  auto* grid = static_cast<Grid*>(grid_);
  // Rounded up so that the last row is not cut: rows of 14.3 need 343.2, which becomes 344.
  const QSize size(std::max(0, width()), int(std::ceil(24 * next.rowHeight)));
  if (grid->size() != size) grid->resize(size);
  // Must come before painter_ is overwritten, or the new value would be compared with itself.
  const bool repaint = next.shouldRepaint(painter_);
  painter_ = next;
  grid->painter = next;
  if (repaint) grid->update();
  if (hover_)
    static_cast<Line*>(line_)->set(QStringLiteral("Play from ") + clock(*hover_).left(5), kAccent);
  else
    static_cast<Line*>(line_)->set(recordedWords(segments_), ui::pal::textSecondary);
}

void CardDay::_hover(std::optional<QPointF> point) {
  hover_ = point ? std::optional<QDateTime>(at(*point)) : std::nullopt;
  refresh();
}

void CardDay::_tap(const QPointF& point) {
  // The point is in the grid's own coordinates, so the scroll position is already accounted for.
  // Without a callback a tap does nothing.
  if (onPlay_) onPlay_(at(point));
}
