#pragma once
// Text in one of the station's styles: `TextLine` keeps to one line and ends with an ellipsis
// when it does not fit; `TextBlock` wraps. Both can be selectable.
#include <QLabel>
#include <QString>
#include <QWidget>

#include "app/ui/text_styles.h"

namespace ui {

class TextLine : public QWidget {
  Q_OBJECT

 public:
  TextLine(QString text, TextStyle style, QWidget* parent = nullptr, int alignment = Qt::AlignLeft);
  const QString& text() const { return text_; }
  void setText(const QString& text);
  const TextStyle& style() const { return style_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  TextStyle style_;
  int alignment_;
};

class TextBlock : public QLabel {
 public:
  TextBlock(const QString& text, const TextStyle& style, QWidget* parent = nullptr, bool selectable = false,
            Qt::Alignment alignment = Qt::AlignLeft);
  // Keeps the block `width` wide and as tall as its wrapped lines need. A layout that centres a
  // wrapped label, or sizes its parent from hints, works its height out for another width and
  // cuts the last lines off.
  void fixWidth(int width);
};

// The text with the spaces between each pair of double quotes made non-breaking: a quoted name
// ("Always record") stays on one line when the text wraps.
QString keepQuotedWhole(const QString& text);

}  // namespace ui
