/*
 * Draws one day as a band with a mark for each clip, a line at the moment being played and an hour
 * ruler, and turns a click on it into a clip to play. The band reports the mouse as a fraction of
 * its width; _DayStrip turns that into a time, words the line above and hands the band a fresh
 * _DayStripPainter. Inputs and hover changes both go through refresh, which keeps line and band in
 * step. The painter is a plain value, so comparing the old with the new decides whether to draw
 * again.
 */
#include "app/recordings/day_strip.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "app/recordings/day_timeline.h"
#include "app/recordings/recordings_panel.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/recordings/hint_line.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"

namespace {

const QColor kBand = QColor::fromRgba(0xFF0E131A);
const QColor kMark = QColor::fromRgba(0xFF06B6D4);
const QColor kAccent = QColor::fromRgba(0xFF22D3EE);
const QColor kGrey = QColor::fromRgba(0xFF5C6A7E);

ui::TextStyle rulerStyle() { return ui::T::mono(kGrey, 9); }

// One line cut with an ellipsis, in a colour that follows what it says.
class Line : public _HintLine {
 public:
  explicit Line(QWidget* parent) : _HintLine(parent) {
    setFixedHeight(int(std::ceil(ui::T::caption().lineSpacing())) + 2);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ui::drawText(p, QRectF(rect()), ui::T::caption(colour_), text_, Qt::AlignLeft | Qt::AlignVCenter, true);
  }
};

class Band : public QWidget {
 public:
  Band(_DayStrip* owner, QWidget* parent) : QWidget(parent), owner_(owner) {
    setFixedHeight(26);
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
  }
  void setPainter(_DayStripPainter painter) {
    // Compared before the move, while painter_ still holds what is on screen.
    const bool repaint = painter.shouldRepaint(painter_);
    painter_ = std::move(painter);
    if (repaint) update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    painter_.paint(p, size());
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (width() > 0) owner_->_hover(e->position().x() / width());
  }
  void leaveEvent(QEvent*) override { owner_->_hover(std::nullopt); }
  // Accepted so that the press does not travel on to the parent widgets, as an ignored one would.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // A release outside the band picks nothing, so a press can be called off by dragging away.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && width() > 0)
      owner_->_tap(e->position().x() / width());
  }

 private:
  _DayStrip* owner_;
  _DayStripPainter painter_;
};

}  // namespace

// Times map linearly to x: on a band 864 wide, 06:00 is 21600 s and lands at 216.
void _DayStripPainter::paint(QPainter& p, const QSizeF& size) const {
  const qreal W = size.width();
  const QDate day = midnight.date();
  p.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath band;
  band.addRoundedRect(QRectF(0, 0, W, 14), 3, 3);
  p.fillPath(band, kBand);
  p.setRenderHint(QPainter::Antialiasing, false);
  // On a narrow band a clip's true share of the day would be thinner than a pixel, so marks are at
  // least 2 wide.
  const qreal markWidth = std::max<qreal>(2, DayTimeline::kClipSeconds * W / 86400);
  for (const Recording& clip : playlist) {
    const qreal x = qreal(secondsInto(day, clip.occurredAt)) * W / 86400;
    p.fillRect(QRectF(x, 2, markWidth, 10),
               clip.id == currentId ? QColor(Qt::white) : ui::pal::withOpacity(kMark, 0.75));
  }
  p.setRenderHint(QPainter::Antialiasing, true);
  // Held within the day, so a moment past midnight stays at the right edge instead of leaving the
  // band.
  const qint64 s = std::clamp<qint64>(secondsInto(day, moment), 0, 86399);
  p.fillRect(QRectF(qreal(s) * W / 86400 - 0.75, -2, 1.5, 18), Qt::white);
  if (hover) p.fillRect(QRectF(*hover * W - 0.75, -2, 1.5, 18), kAccent);
  const ui::TextStyle style = rulerStyle();
  const QList<qreal> lefts = rulerLefts(W);
  for (int i = 0; i < lefts.size(); ++i) {
    // The hour is worked out again from the index, so this 3 must match the step in rulerLefts.
    const QString text = ui::_two(i * 3);
    const QSizeF ts = ui::textSize(style, text);
    ui::drawText(p, QRectF(lefts[i], 16, ts.width() + 1, ts.height()), style, text, Qt::AlignLeft | Qt::AlignTop,
                 false);
  }
}

QList<qreal> _DayStripPainter::rulerLefts(qreal width) {
  QList<qreal> lefts;
  const ui::TextStyle style = rulerStyle();
  for (int hour = 0; hour <= 24; hour += 3) {
    const qreal w = ui::textSize(style, ui::_two(hour)).width();
    // The first label starts at the left edge, the last ends at the right one, and the others are
    // centred on their hour. With width 480 and labels 12 wide, 03 starts at 60 - 6 = 54 and 24 at
    // 480 - 12 = 468.
    qreal left = hour * width / 24 - (hour == 0 ? 0 : hour == 24 ? w : w / 2);
    // The inner max keeps the upper bound from falling below 0 on a band narrower than a label;
    // std::clamp needs its bounds in order.
    left = std::clamp(left, 0.0, std::max(0.0, width - w));
    lefts.append(left);
  }
  return lefts;
}

bool _DayStripPainter::shouldRepaint(const _DayStripPainter& old) const {
  // Comparing the lists' data pointers avoids going through the clips. Copies of a QList share
  // their data until one is changed, so an untouched list compares equal; an equal list built anew
  // merely costs a repaint.
  return playlist.constData() != old.playlist.constData() || playlist.size() != old.playlist.size() ||
         currentId != old.currentId || moment != old.moment || hover != old.hover;
}

_DayStrip::_DayStrip(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* head = new QHBoxLayout;
  head->setSpacing(10);
  head->addWidget(new ui::TextLine(QStringLiteral("THE DAY"), ui::T::eyebrow(ui::pal::textDim).withSize(9.5), this));
  line_ = new Line(this);
  line_->setObjectName(QStringLiteral("dayLine"));
  head->addWidget(line_, 1);
  column->addLayout(head);
  band_ = new Band(this, this);
  band_->setObjectName(QStringLiteral("dayBand"));
  column->addWidget(band_);
  // Comes last because it writes to both line_ and band_.
  refresh();
}

void _DayStrip::setInputs(Inputs inputs) {
  // hover_ is kept, so new inputs arriving while the mouse rests on the band do not take away the
  // hover line or its words.
  in_ = std::move(inputs);
  refresh();
}

QDateTime _DayStrip::moment(double fraction) const {
  const double f = std::clamp(fraction, 0.0, 1.0);
  // Scaling by 86399 rather than 86400 keeps the right edge inside the day: 1.0 gives 23:59:59,
  // not the next midnight, and 0.5 gives 43199 s, which is 11:59:59.
  return QDateTime(in_.current.occurredAt.toLocalTime().date(), QTime(0, 0)).addSecs(qint64(std::floor(f * 86399)));
}

QString _DayStrip::headerLine() const { return static_cast<Line*>(line_)->text(); }

_DayStripPainter _DayStrip::painter() const {
  return {QDateTime(in_.current.occurredAt.toLocalTime().date(), QTime(0, 0)), in_.playlist, in_.current.id, in_.moment,
          hover_};
}

void _DayStrip::refresh() {
  QString text;
  if (hover_) {
    text = QStringLiteral("Go to ") + clock(moment(*hover_)).left(5);
  } else {
    int index = -1;
    for (int i = 0; i < in_.playlist.size(); ++i)
      if (in_.playlist[i].id == in_.current.id) {
        index = i;
        break;
      }
    // Positions are shown from 1: index 2 in a list of 5 reads "Clip 3 of 5", and index 4 gets the
    // sentence for the last clip.
    text = QStringLiteral("Clip %1 of %2. ").arg(index + 1).arg(in_.playlist.size()) +
           (index + 1 < in_.playlist.size()
                ? QStringLiteral("The next starts by itself; the time between clips, when nothing was recorded, is "
                                 "skipped.")
                : QStringLiteral("This is the last of the day."));
  }
  static_cast<Line*>(line_)->set(text, hover_ ? kAccent : ui::pal::textSecondary);
  static_cast<Band*>(band_)->setPainter(painter());
}

void _DayStrip::_hover(std::optional<double> fraction) {
  hover_ = fraction;
  refresh();
}

void _DayStrip::_tap(double fraction) {
  // The tap passes through the same moment as the hover text, so the time announced is the time
  // looked up. No clip found, or no onPick given, leaves the tap without effect.
  const std::optional<Recording> clip = DayTimeline::pick(in_.playlist, moment(fraction));
  if (clip && in_.onPick) in_.onPick(*clip);
}
