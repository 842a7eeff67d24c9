/*
 * Paints text, icons, spinners and shadows with a caller's QPainter, and measures or wraps text
 * without one. The painting helpers save the painter's state and restore it, so a caller's pen,
 * font and clip survive the call. drawSpinner goes through inFewRows, which repeats a drawing
 * callback under a narrow moving clip.
 */
#include "app/ui/paint.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPixmap>
#include <QPainterPath>
#include <QTextLayout>
#include <functional>

#include "app/ui/text_styles.h"

namespace ui {

void drawText(QPainter& p, const QRectF& rect, const TextStyle& style, const QString& text, int alignment, bool elide) {
  p.save();
  p.setFont(style.font);
  p.setPen(style.colour);
  QString shown = text;
  // The half pixel of slack keeps text that just fits, such as a rectangle sized by textSize, from
  // being cut by rounding.
  if (elide) shown = QFontMetricsF(style.font).elidedText(text, Qt::ElideRight, rect.width() + 0.5);
  p.drawText(rect, alignment | Qt::TextSingleLine, shown);
  p.restore();
}

QSizeF textSize(const TextStyle& style, const QString& text) {
  QFontMetricsF fm(style.font);
  return {fm.horizontalAdvance(text), style.lineSpacing()};
}

QStringList wrapText(const QString& text, const QFont& font, qreal width) {
  QStringList lines;
  for (const QString& para : text.split('\n')) {
    QTextLayout layout(para, font);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // The width has to be set before the line's length is read: setting it decides how much text
      // fits. Trimming then drops the space left at the break.
      line.setLineWidth(width);
      lines << para.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    if (para.isEmpty()) lines << QString();
  }
  return lines;
}

void drawIcon(QPainter& p, const QRectF& rect, const QString& glyph, const QColor& colour, qreal size) {
  p.save();
  QFont f(QStringLiteral("Material Icons"));
  // Qt rejects pixel sizes of zero or less.
  f.setPixelSize(qMax(1, qRound(size)));
  p.setFont(f);
  p.setPen(colour);
  p.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, glyph);
  p.restore();
}

QPixmap clearPicture(const QSize& pixels, qreal ratio) {
  QPixmap picture(pixels);
  picture.setDevicePixelRatio(ratio);
  // A new QPixmap holds undefined pixels until it is filled.
  picture.fill(Qt::transparent);
  return picture;
}

// `draw` runs several times, so it must paint the same thing at each call and change nothing else.
void inFewRows(QPainter& p, const QRectF& area, const std::function<void()>& draw) {
  // Qt blends more than about 96 spans at once on its thread pool and waits for it; an
  // antialiased outline has several spans a row (a span per coverage value). Drawn a few device
  // rows at a time, each blend stays on this thread; the pixels are the same.
  constexpr int kRows = 6;
  const QTransform world = p.worldTransform();
  const QRect device = p.deviceTransform().mapRect(area).toAlignedRect().adjusted(-1, -1, 1, 1);
  // An area 26 high on whole pixels at ratio 1 grows to 28 rows with the margin, which takes 5
  // bands.
  for (int y = device.top(); y <= device.bottom(); y += kRows) {
    p.save();
    p.setWorldTransform(QTransform());
    // Whole device rows: a band edge through a pixel would leave a seam.
    const QRectF band = p.deviceTransform().inverted().mapRect(QRectF(device.left(), y, device.width(), kRows));
    // Intersecting keeps the caller's own clip in force. The clip is set without the world
    // transform, which comes back before `draw` so that its coordinates still hold.
    p.setClipRect(band, p.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
    p.setWorldTransform(world);
    draw();
    p.restore();
  }
}

void drawSpinner(QPainter& p, const QRectF& rect, const QColor& colour, qreal phase, qreal stroke) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const qreal d = qMin(rect.width(), rect.height()) - stroke;
  QRectF ring(rect.center().x() - d / 2, rect.center().y() - d / 2, d, d);
  QColor track = colour;
  track.setAlphaF(colour.alphaF() * 0.18);
  QPen pen(colour, stroke);
  pen.setCapStyle(Qt::RoundCap);
  // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock, so the minus
  // sign turns the ring clockwise. Phase 0 starts the arc at the top; phase 0.25 gives -1440 +
  // 1440 = 0, at the right.
  const int start = int(-phase * 360.0 * 16);
  inFewRows(p, ring.adjusted(-stroke, -stroke, stroke, stroke), [&] {
    p.setPen(QPen(track, stroke));
    p.drawEllipse(ring);
    p.setPen(pen);
    p.drawArc(ring, start + 90 * 16, 100 * 16);
  });
  p.restore();
}

void drawShadow(QPainter& p, const QRectF& rect, qreal radius, const QColor& colour, qreal dy, qreal blur) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const int steps = qMax(4, int(blur / 1.5));
  const QRectF base = rect.translated(0, dy);
  // A blur of 24 makes 16 layers, painted from the largest inwards. The outermost reaches 12 past
  // each side with about 0.009 of the colour's alpha, the innermost 0.75 with about 0.14.
  for (int i = steps; i >= 1; --i) {
    const qreal grow = blur * i / steps;
    QColor c = colour;
    // Layers add up towards the centre; the outermost are faintest.
    c.setAlphaF(colour.alphaF() * 2.2 / steps * (1.0 - qreal(i - 1) / steps));
    p.setBrush(c);
    QPainterPath path;
    path.addRoundedRect(base.adjusted(-grow / 2, -grow / 2, grow / 2, grow / 2), radius + grow / 2, radius + grow / 2);
    p.drawPath(path);
  }
  p.restore();
}

}  // namespace ui
