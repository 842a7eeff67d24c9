/*
 * Builds the fonts and text styles that widgets measure and paint with. The named styles pass
 * their numbers to one helper, which makes the font through makeFont and picks the colour. The
 * with... methods each return a changed copy, so they can be chained and leave the style they
 * start from untouched.
 */
#include "app/ui/text_styles.h"

#include <QFontMetricsF>

#include "app/ui/palette.h"

namespace ui {

QString fontFamily(const QString& family) {
  // Debian's fonts-jetbrains-mono registers the family with a space.
  if (family == QLatin1String("JetBrainsMono")) return QStringLiteral("JetBrains Mono");
  return family;
}

QFont makeFont(const QString& family, qreal px, int weight, qreal letterSpacing) {
  QFont f(fontFamily(family));
  f.setPixelSize(qMax(1, qRound(px)));
  // Fractional sizes (10.5, 12.5, 9.5) through points at the 96-dpi logical scale.
  if (qAbs(px - qRound(px)) > 0.01) f.setPointSizeF(px * 72.0 / 96.0);
  f.setWeight(QFont::Weight(weight));
  f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  f.setKerning(true);
  f.setHintingPreference(QFont::PreferNoHinting);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

// A font sized in points reports no positive pixel size, so the points are turned back: 9.375 * 96
// / 72 = 12.5.
qreal TextStyle::size() const { return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0; }

TextStyle TextStyle::withSize(qreal px) const {
  TextStyle s = *this;
  // Going through makeFont again repeats the choice between pixels and points for the new size.
  // Colour and line height come along with the copy.
  s.font = makeFont(font.family() == QLatin1String("JetBrains Mono") ? "JetBrainsMono" : font.family(), px,
                    font.weight(), font.letterSpacing());
  return s;
}

TextStyle TextStyle::withWeight(int weight) const {
  TextStyle s = *this;
  s.font.setWeight(QFont::Weight(weight));
  return s;
}

TextStyle TextStyle::withColour(const QColor& c) const {
  TextStyle s = *this;
  s.colour = c;
  return s;
}

TextStyle TextStyle::withLetterSpacing(qreal px) const {
  TextStyle s = *this;
  s.font.setLetterSpacing(QFont::AbsoluteSpacing, px);
  return s;
}

TextStyle TextStyle::withLineHeight(qreal multiple) const {
  TextStyle s = *this;
  s.lineHeight = multiple;
  return s;
}

qreal TextStyle::lineSpacing() const {
  // Body text at 13 with a multiple of 1.4 gives 18.2; a multiple of 0 falls through to the font's
  // metrics.
  if (lineHeight > 0) return size() * lineHeight;
  return QFontMetricsF(font).height();
}

namespace {
TextStyle style(const QString& family, qreal px, int weight, qreal spacing, qreal lineHeight, const QColor& def,
                const T::Colour& c) {
  // An empty `c` takes the style's default colour.
  return TextStyle{makeFont(family, px, weight, spacing), c.value_or(def), lineHeight};
}
}  // namespace

TextStyle T::display() { return style("Inter", 28, 600, -0.4, 1.15, pal::text, {}); }
TextStyle T::title(Colour c) { return style("Inter", 15, 600, -0.1, 0, pal::text, c); }
TextStyle T::body(Colour c) { return style("Inter", 13, 400, 0, 1.4, pal::text, c); }
TextStyle T::label(Colour c) { return style("Inter", 12, 500, 0, 0, pal::textSecondary, c); }
TextStyle T::caption(Colour c) { return style("Inter", 11, 500, 0, 0, pal::textDim, c); }
TextStyle T::eyebrow(Colour c) { return style("Inter", 10.5, 600, 1.1, 0, pal::textDim, c); }
TextStyle T::mono(const QColor& c, qreal size, int weight) { return style("JetBrainsMono", size, weight, 0, 0, c, c); }

// 7 gives "07", and 123 stays "123" because the width is only a minimum.
QString _two(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

}  // namespace ui
