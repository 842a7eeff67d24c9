/*
 * Gives the interface's icons names of their own, so that a glyph is swapped here and not where it
 * is drawn. Each value is the text that the font turns into one picture, so it must match the
 * font's spelling exactly. The strings are inline, so all files that include them share one object
 * for each.
 */
#pragma once
// Icons are glyphs of the Material Icons font (Debian's fonts-material-design-icons-iconfont),
// named by their ligature.
#include <QString>

namespace ui::icon {

inline const QString minimise = QStringLiteral("remove");
inline const QString maximise = QStringLiteral("crop_square");
inline const QString restore = QStringLiteral("filter_none");
inline const QString close = QStringLiteral("close");
inline const QString qr = QStringLiteral("qr_code_2");
inline const QString atSign = QStringLiteral("alternate_email");
// The names cross here: `lock` is the outlined glyph, while the font's own "lock" is `lockClosed`.
inline const QString lock = QStringLiteral("lock_outline");
inline const QString lockClosed = QStringLiteral("lock");
inline const QString pin = QStringLiteral("pin");
inline const QString eye = QStringLiteral("visibility");
inline const QString eyeOff = QStringLiteral("visibility_off");
inline const QString error = QStringLiteral("error_outline");
inline const QString check = QStringLiteral("check_circle");
inline const QString cloudOff = QStringLiteral("cloud_off");
inline const QString logout = QStringLiteral("logout");
inline const QString expand = QStringLiteral("expand_more");
inline const QString fullscreen = QStringLiteral("fullscreen");
inline const QString fullscreenExit = QStringLiteral("fullscreen_exit");
inline const QString grid = QStringLiteral("grid_view");
inline const QString videocam = QStringLiteral("videocam");
inline const QString account = QStringLiteral("account_circle");

}  // namespace ui::icon
