#include "app/ui/one_decimal.h"

#include <cmath>

namespace ui {
namespace {
// x scaled by `scale`, rounded halves away from zero. A tiny relative nudge keeps values such as
// 1.15 (stored as 1.1499999...) on the side their decimal text is on.
long long roundedTimes(double value, double scale) {
  const double scaled = value * scale;
  const double nudged = scaled + std::copysign(std::abs(scaled) * 1e-12, scaled);
  return std::llround(nudged);
}
}  // namespace

QString oneDecimal(double value) {
  if (!std::isfinite(value)) return QStringLiteral("0.0");
  const long long tenths = roundedTimes(value, 10);
  const long long whole = std::llabs(tenths) / 10;
  const long long digit = std::llabs(tenths) % 10;
  return QStringLiteral("%1%2.%3").arg(tenths < 0 ? QStringLiteral("-") : QString()).arg(whole).arg(digit);
}

QString wholeNumber(double value) {
  if (!std::isfinite(value)) return QStringLiteral("0");
  return QString::number(roundedTimes(value, 1));
}

}  // namespace ui
