#pragma once
// A line of words in a colour that the recordings views change as the pointer moves: it repaints
// only when the words or the colour change. Each view paints it in its own way.
#include <QColor>
#include <QString>
#include <QWidget>

class _HintLine : public QWidget {
 public:
  using QWidget::QWidget;
  void set(const QString& text, const QColor& colour) {
    if (text == text_ && colour == colour_) return;
    text_ = text;
    colour_ = colour;
    update();
  }
  const QString& text() const { return text_; }

 protected:
  QString text_;
  QColor colour_;
};
