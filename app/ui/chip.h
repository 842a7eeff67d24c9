#pragma once
// A pill with the click pointer: the chips of filters and the starters of the assistant. A
// selected chip is drawn in the accent colour. A chip given less width than its words shortens
// them with an ellipsis and shows them whole as its tooltip.
#include <QString>
#include <QWidget>
#include <functional>

namespace ui {

class Chip : public QWidget {
 public:
  Chip(QString text, bool selected, std::function<void()> onTap, QWidget* parent = nullptr);
  const QString& text() const { return text_; }
  bool selected() const { return selected_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  QString text_;
  bool selected_;
  std::function<void()> onTap_;
  bool hovered_ = false;
  bool pressed_ = false;
};

}  // namespace ui
