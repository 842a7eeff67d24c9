#pragma once
// The station's dark theme and its drop-down menu style.
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;

namespace ui {

struct Theme {
  QPalette palette;
  QFont font;          // "Inter", body size
  QString styleSheet;  // scrollbars, text selection, menus
  int tooltipDelayMs = 200;
};

// What `installTheme` applies.
Theme vavivizTheme();

// Applies the theme to the application (palette, font, style hints, scrollbars) and installs the
// station's own tooltip bubbles.
void installTheme(QApplication* app);

struct MenuStyle {
  QColor background;
  QColor shadow;
  QColor border;
  int elevation = 12;
  qreal radius = 8;
  qreal padding = 0;
};
MenuStyle vavivizMenuStyle();

}  // namespace ui
