#pragma once
// The station's colours by role. Every screen paints with these names, never with literals.
#include <QColor>

namespace ui::pal {

inline const QColor windowBackground = QColor::fromRgba(0xFF05070A);
inline const QColor surface = QColor::fromRgba(0xFF0A0D12);
inline const QColor control = QColor::fromRgba(0xFF10151C);
inline const QColor hover = QColor::fromRgba(0xFF161D27);
inline const QColor pressed = QColor::fromRgba(0xFF1C2532);
inline const QColor accent = QColor::fromRgba(0xFF06B6D4);
inline const QColor accentLight = QColor::fromRgba(0xFF22D3EE);
inline const QColor accentTint = QColor::fromRgba(0x1F06B6D4);
inline const QColor error = QColor::fromRgba(0xFFEF4444);
inline const QColor text = QColor::fromRgba(0xFFE8EDF4);
inline const QColor textSecondary = QColor::fromRgba(0xFF93A1B5);
inline const QColor textDim = QColor::fromRgba(0xFF5C6A7E);
inline const QColor border = QColor::fromRgba(0x24FFFFFF);
inline const QColor rule = QColor::fromRgba(0x14FFFFFF);

// The colour between `a` and `b` at fraction t (0..1), per channel, alpha included.
QColor lerp(const QColor& a, const QColor& b, double t);
// `c` with its alpha multiplied by `opacity`.
QColor withOpacity(const QColor& c, double opacity);

}  // namespace ui::pal
