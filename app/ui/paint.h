#pragma once
// Small painting helpers every custom-painted control shares.
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <functional>

class QPainter;
class QPixmap;
class QSize;
class QColor;
class QFont;

namespace ui {

struct TextStyle;

// One line of text in `style`, aligned in `rect`; cut with an ellipsis when `elide`.
void drawText(QPainter& p, const QRectF& rect, const TextStyle& style, const QString& text, int alignment,
              bool elide = true);
// Natural size of one line of `text`.
QSizeF textSize(const TextStyle& style, const QString& text);
// `text` broken into lines of at most `width` (explicit line breaks kept).
QStringList wrapText(const QString& text, const QFont& font, qreal width);
// An icon glyph `size` pixels high, centred in `rect`.
void drawIcon(QPainter& p, const QRectF& rect, const QString& glyph, const QColor& colour, qreal size);
// Calls `draw` once per band of a few device rows of `area` (clipped to it): an antialiased shape
// drawn whole blends enough spans that Qt hands the blending to its thread pool and waits.
void inFewRows(QPainter& p, const QRectF& area, const std::function<void()>& draw);
// An indeterminate progress ring; `phase` 0..1 turns it once.
void drawSpinner(QPainter& p, const QRectF& rect, const QColor& colour, qreal phase, qreal stroke = 2);
// A transparent picture of `pixels` device pixels drawn at `ratio`: what a widget paints into once
// and blits on later repaints.
QPixmap clearPicture(const QSize& pixels, qreal ratio);
// A soft drop shadow under a rounded rectangle (offset down by `dy`, spread over `blur`).
void drawShadow(QPainter& p, const QRectF& rect, qreal radius, const QColor& colour, qreal dy, qreal blur);

}  // namespace ui
