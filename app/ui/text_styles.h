#pragma once
// The application's text styles. Sizes are logical pixels, weights CSS weights (100..900).
#include <QColor>
#include <QFont>
#include <QString>
#include <optional>

namespace ui {

// The families the styles name, mapped to what fontconfig calls them here.
QString fontFamily(const QString& family);

struct TextStyle {
  QFont font;
  QColor colour;
  qreal lineHeight = 0;  // multiple of the size; 0 = the font's own

  qreal size() const;
  TextStyle withSize(qreal px) const;
  TextStyle withWeight(int weight) const;
  TextStyle withColour(const QColor& c) const;
  TextStyle withLetterSpacing(qreal px) const;
  TextStyle withLineHeight(qreal multiple) const;
  // Height of one line in logical pixels.
  qreal lineSpacing() const;
};

// Builds a font of `family` ("Inter", "JetBrainsMono") at `px` logical pixels.
QFont makeFont(const QString& family, qreal px, int weight, qreal letterSpacing = 0);

struct T {
  using Colour = std::optional<QColor>;
  static TextStyle display();
  static TextStyle title(Colour c = {});
  static TextStyle body(Colour c = {});
  static TextStyle label(Colour c = {});
  static TextStyle caption(Colour c = {});
  static TextStyle eyebrow(Colour c = {});
  // "JetBrainsMono"; monospaced, so its figures are tabular.
  static TextStyle mono(const QColor& c, qreal size, int weight = 500);
};

// `n` in decimal, left-padded with "0" to at least two digits.
QString _two(int n);

}  // namespace ui
