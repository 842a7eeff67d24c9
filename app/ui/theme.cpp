/*
 * Gathers the application's look into one Theme value and applies it. vavivizTheme fills the
 * palette, takes the font from the body text style and writes a style sheet that uses the menu
 * colours. installTheme then sets a proxy style over Fusion, followed by the palette, font and
 * style sheet, and adds the tooltip filter. Timings and pixel sizes that a palette cannot hold are
 * answered by the proxy style.
 */
#include "app/ui/theme.h"

#include <QApplication>
#include <QProxyStyle>

#include "app/ui/palette.h"
#include "app/ui/text_styles.h"
#include "app/ui/tooltip.h"

namespace ui {
namespace {

class VavivizStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* ret) const override {
    if (hint == SH_ToolTip_WakeUpDelay) return 200;
    // With no grace period after a tooltip closes, the next one waits out the full wake-up delay.
    if (hint == SH_ToolTip_FallAsleepDelay) return 0;
    if (hint == SH_Widget_Animation_Duration) return 200;
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    // Keep this equal to the 6px width and height of the scrollbars in the style sheet.
    if (metric == PM_ScrollBarExtent) return 6;
    if (metric == PM_TextCursorWidth) return 2;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
};

QString rgba(const QColor& c) {
  // Alpha is written as an integer from 0 to 255, so 0x33FFFFFF becomes "rgba(255,255,255,51)".
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

}  // namespace

Theme vavivizTheme() {
  Theme t;
  QPalette& p = t.palette;
  // All three groups get the same colours, so a window looks the same when it loses focus.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Window, pal::windowBackground);
    p.setColor(group, QPalette::Base, pal::surface);
    p.setColor(group, QPalette::AlternateBase, pal::control);
    p.setColor(group, QPalette::WindowText, pal::text);
    p.setColor(group, QPalette::Text, pal::text);
    p.setColor(group, QPalette::Button, pal::control);
    p.setColor(group, QPalette::ButtonText, pal::text);
    p.setColor(group, QPalette::BrightText, pal::text);
    p.setColor(group, QPalette::Highlight, QColor::fromRgba(0x5506B6D4));
    p.setColor(group, QPalette::HighlightedText, pal::text);
    p.setColor(group, QPalette::ToolTipBase, pal::text);
    p.setColor(group, QPalette::ToolTipText, QColor::fromRgba(0xFF0A0D12));
    p.setColor(group, QPalette::PlaceholderText, pal::textDim);
    p.setColor(group, QPalette::Link, pal::accentLight);
  }
  // This must come after the loop, which has just given the disabled group the normal text colour.
  p.setColor(QPalette::Disabled, QPalette::Text, pal::textDim);
  p.setColor(QPalette::Disabled, QPalette::WindowText, pal::textDim);
  t.font = T::body().font;
  const MenuStyle m = vavivizMenuStyle();
  // The arguments are matched to %1 to %7 by position, so a new one in the middle renumbers those
  // after it; %3, the text colour, is used twice. Passing them in one arg call fills all the
  // markers in a single pass.
  t.styleSheet = QStringLiteral(
                     "QScrollBar:vertical{background:transparent;width:6px;margin:0;}"
                     "QScrollBar:horizontal{background:transparent;height:6px;margin:0;}"
                     "QScrollBar::handle{background:%1;border-radius:3px;min-height:24px;min-width:24px;}"
                     "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;}"
                     "QScrollBar::add-page,QScrollBar::sub-page{background:transparent;}"
                     "QLineEdit,QTextEdit,QTextBrowser{selection-background-color:%2;"
                     "selection-color:%3;}"
                     "QMenu{background:%4;border:1px solid %5;border-radius:%6px;padding:0;}"
                     "QMenu::item{padding:7px 12px;color:%3;}"
                     "QMenu::item:selected{background:%7;}")
                     .arg(rgba(QColor::fromRgba(0x33FFFFFF)), rgba(QColor::fromRgba(0x5506B6D4)), rgba(pal::text),
                          rgba(m.background), rgba(m.border), QString::number(int(m.radius)), rgba(pal::hover));
  return t;
}

void installTheme(QApplication* app) {
  const Theme t = vavivizTheme();
  // The style goes first because setting one can reset the application's palette. The application
  // takes ownership of it.
  app->setStyle(new VavivizStyle(QStringLiteral("Fusion")));
  app->setPalette(t.palette);
  app->setFont(t.font);
  app->setStyleSheet(t.styleSheet);
  static QObject* filter = nullptr;
  // The static pointer keeps a repeated call from adding a second filter; the theme itself is
  // applied again each time.
  if (!filter) filter = installTooltipFilter(app);
}

// Values follow the field order of MenuStyle: background, shadow, border, elevation, radius,
// padding. The style sheet reads only the background, border and radius.
MenuStyle vavivizMenuStyle() { return MenuStyle{pal::control, QColor::fromRgba(0xCC000000), pal::border, 12, 8, 0}; }

}  // namespace ui
