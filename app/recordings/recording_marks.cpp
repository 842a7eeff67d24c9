/*
 * Draws two small boxes for the top bar: one counts the cameras being recorded to this PC, the
 * other those that should be recorded but are not held. Each widget listens to a change signal of
 * its source and runs `_rebuild`, which makes the text and the hover words afresh and asks for a
 * new size and a repaint. Painting and `sizeHint` read only that stored text, so a change shows
 * once `_rebuild` has run. Both share the font, the box and the spacing constants above them.
 */
#include "app/recordings/recording_marks.h"

#include "app/recordings/local_recorder.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"
#include "app/ui/tooltip.h"
#include "app/video/wall_video.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <chrono>

namespace {

const QColor kRecordRed = QColor::fromRgba(0xFFEF4444);
const QColor kWarningAmber = QColor::fromRgba(0xFFF59E0B);
constexpr qreal kHeight = 24;
constexpr qreal kPadding = 8;
constexpr qreal kSign = 7;  // the dot, and the warning sign's height base
constexpr qreal kGap = 6;
constexpr std::chrono::milliseconds kHoverDelay{400};

ui::TextStyle _style(const QColor &colour) { return ui::T::mono(colour, 11); }

// Measures with the font `_paintText` draws with, so a size hint made from it fits the drawn text.
// The colour passed here has no effect on the width.
qreal _textWidth(const QString &text) { return QFontMetricsF(_style(ui::pal::text).font).horizontalAdvance(text); }

void _paintBox(QPainter &p, const QRectF &box) {
  p.setRenderHint(QPainter::Antialiasing);
  // The half pixel inset puts the one pixel border on whole pixels and keeps it inside the widget,
  // where it would otherwise be cut in half at the edge.
  QPainterPath path;
  path.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  p.fillPath(path, ui::pal::control);
  p.setPen(QPen(ui::pal::border, 1));
  p.drawPath(path);
}

void _paintText(QPainter &p, const QRectF &area, const QString &text, const QColor &colour) {
  const ui::TextStyle style = _style(colour);
  p.setFont(style.font);
  p.setPen(style.colour);
  p.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, text);
}

}  // namespace

QString _markNames(const QStringList &names) {
  // With 15 names this gives 12 lines and then "and 3 more"; with 12 or fewer the second step adds
  // nothing.
  QString out = names.mid(0, 12).join(QLatin1Char('\n'));
  if (names.size() > 12) out += QStringLiteral("\nand %1 more").arg(names.size() - 12);
  return out;
}

// ---- REC ----------------------------------------------------------------------------------------

_RecordingMark::_RecordingMark(LocalRecorder *recorder, QWidget *parent) : QWidget(parent), _recorder(recorder) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  if (recorder) connect(recorder, &LocalRecorder::changed, this, &_RecordingMark::_rebuild);
  _rebuild();
}

void _RecordingMark::_rebuild() {
  // The pointer turns null when the recorder is destroyed, and the mark then counts no names and
  // reads "REC 0".
  const QStringList names = _recorder ? _recorder->recordingNames() : QStringList();
  _text = QStringLiteral("REC %1").arg(names.size());
  _hover = QStringLiteral("Recording to this PC:\n") + _markNames(names);
  ui::setHoverTooltip(this, _hover, kHoverDelay);
  // The text's width may have changed, for example from "REC 9" to "REC 10", so the layout has to
  // ask `sizeHint` again; `update` alone would repaint in the old width.
  updateGeometry();
  update();
}

QSize _RecordingMark::sizeHint() const {
  // `toSize` rounds to the nearest pixel and may round down, so one pixel is added: a text 40.4
  // wide gives 69.4, rounded to 69, and 70 in the end.
  return QSizeF(kPadding + kSign + kGap + _textWidth(_text) + kPadding, kHeight).toSize() + QSize(1, 0);
}

void _RecordingMark::paintEvent(QPaintEvent *) {
  QPainter p(this);
  const QRectF box(QPointF(0, 0), QSizeF(size()));
  _paintBox(p, box);
  p.setPen(Qt::NoPen);
  p.setBrush(kRecordRed);
  p.drawEllipse(QRectF(kPadding, (box.height() - kSign) / 2, kSign, kSign));
  _paintText(p, box.adjusted(kPadding + kSign + kGap, 0, 0, 0), _text, ui::pal::text);
}

// ---- NOT RECORDED ---------------------------------------------------------------------------------

_NotRecordedMark::_NotRecordedMark(Cameras cameras, WallVideo *video, QWidget *parent)
    : QWidget(parent), _cameras(std::move(cameras)), _video(video) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  if (video) connect(video, &WallVideo::notHeldChanged, this, &_NotRecordedMark::_rebuild);
  _rebuild();
}

void _NotRecordedMark::_rebuild() {
  const QSet<QString> serials = _video ? _video->notHeld() : QSet<QString>();
  if (serials.isEmpty()) {
    _text.clear();
    _hover.clear();
  } else {
    QStringList names;
    if (_cameras)
      for (const Camera &camera : _cameras())
        if (serials.contains(camera.serial())) names.append(camera.name());
    std::sort(names.begin(), names.end());
    // The number is that of the serials, not of the names found: a serial with no camera in the
    // wall's list still counts but has no line in the hover text.
    _text = QStringLiteral("%1 NOT RECORDED").arg(serials.size());
    _hover = QStringLiteral("Set to always record, but not recorded now:\n") + _markNames(names) +
             QStringLiteral(
                 "\n\nThe station holds 64 cameras at once, on the wall and behind it.\n"
                 "A layout with fewer tiles leaves room for more.");
  }
  ui::setHoverTooltip(this, _hover, kHoverDelay);
  // Without a parent the widget would be a window of its own, and making it visible would open
  // that window.
  if (parentWidget()) setVisible(!serials.isEmpty());
  updateGeometry();
  update();
}

QSize _NotRecordedMark::sizeHint() const {
  if (_text.isEmpty()) return QSize(0, 0);
  // The extra 3 matches the warning sign's side in `paintEvent`, `kSign + 3`; change both together
  // or the text no longer fits.
  return QSizeF(kPadding + kSign + 3 + kGap + _textWidth(_text) + kPadding, kHeight).toSize() + QSize(1, 0);
}

void _NotRecordedMark::paintEvent(QPaintEvent *) {
  if (_text.isEmpty()) return;
  QPainter p(this);
  const QRectF box(QPointF(0, 0), QSizeF(size()));
  _paintBox(p, box);
  // A small warning triangle with its mark.
  const qreal side = kSign + 3, top = (box.height() - side) / 2;
  QPainterPath sign;
  sign.moveTo(kPadding + side / 2, top);
  sign.lineTo(kPadding + side, top + side);
  sign.lineTo(kPadding, top + side);
  sign.closeSubpath();
  p.setPen(Qt::NoPen);
  p.fillPath(sign, kWarningAmber);
  p.setPen(QPen(ui::pal::control, 1.4));
  // With a side of 10 the stroke runs from 3.8 to 7 below the sign's top and the dot sits at 8.6,
  // in the box's own colour, so both look cut out of the triangle.
  p.drawLine(QPointF(kPadding + side / 2, top + side * 0.38), QPointF(kPadding + side / 2, top + side * 0.7));
  p.drawPoint(QPointF(kPadding + side / 2, top + side * 0.86));
  _paintText(p, box.adjusted(kPadding + side + kGap, 0, 0, 0), _text, kWarningAmber);
}
