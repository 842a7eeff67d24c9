/*
 * Turns a command line into screen options: without a bare "--screen" there are none, otherwise
 * arguments are taken in order, a later one overriding an earlier one, and unknown ones are
 * skipped.
 */
#include "app/wall/screen_args.h"

#include <QRegularExpression>

namespace {

// Text that is no whole number gives 0, whatever the range; numbers are clamped, so for 0..15 "20"
// gives 15 and "-3" gives 0.
int wholeNumber(const QString& text, int low, int high) {
  static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
  if (!digits.match(text).hasMatch()) return 0;
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok, 10);
  if (!ok) return text.startsWith('-') ? low : high;  // too long for 64 bits: still a number
  return int(qBound(qlonglong(low), v, qlonglong(high)));
}

}  // namespace

std::optional<ScreenArgs> ScreenArgs::parse(const QStringList& arguments) {
  if (!arguments.contains(QStringLiteral("--screen"))) return std::nullopt;
  // {0,64} lets "--site=" through as a set but empty value, while a layout needs at least one
  // character.
  static const QRegularExpression site(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{0,64}")));
  static const QRegularExpression layout(QRegularExpression::anchoredPattern(QStringLiteral("[0-9+]{1,5}")));
  ScreenArgs out;
  for (const QString& a : arguments) {
    if (a.startsWith(QLatin1String("--display="))) {
      out.display = wholeNumber(a.mid(10), 0, 15);
    } else if (a.startsWith(QLatin1String("--site="))) {
      const QString rest = a.mid(7);
      // A bad site or layout leaves the field as it was, whereas a bad display or from resets it
      // to 0.
      if (site.match(rest).hasMatch()) out.site = rest;
    } else if (a.startsWith(QLatin1String("--from="))) {
      out.from = wholeNumber(a.mid(7), 0, 99999);
    } else if (a.startsWith(QLatin1String("--layout="))) {
      const QString rest = a.mid(9);
      if (layout.match(rest).hasMatch()) out.layout = rest;
    }
  }
  return out;
}
