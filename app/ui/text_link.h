#pragma once
// A line of text that runs an action when clicked: as wide as its words, pointing-hand cursor.
#include <QString>
#include <QWidget>
#include <functional>

#include "app/ui/text_styles.h"

namespace ui {

class TextLink : public QWidget {
 public:
  // `extraHeight` is added to the style's line spacing.
  TextLink(QString text, TextStyle style, std::function<void()> onTap, QWidget* parent = nullptr, int extraHeight = 4,
           Qt::Alignment alignment = Qt::AlignLeft);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  QString text_;
  TextStyle style_;
  std::function<void()> onTap_;
  Qt::Alignment alignment_;
};

}  // namespace ui
