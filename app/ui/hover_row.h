#pragma once
// A clickable row of lists and menus: hover and selected backgrounds around a child.
#include <QMargins>
#include <QWidget>
#include <functional>

namespace ui {

class HoverRow : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    std::function<void()> onTap;
    std::function<void()> onDoubleTap;
    bool selected = false;
    QMargins padding{12, 7, 12, 7};
  };
  HoverRow(QWidget* child, Options options, QWidget* parent = nullptr);

  void setSelected(bool selected);
  bool selected() const { return options_.selected; }
  bool hovered() const { return hovered_; }
  QColor background() const;
  QWidget* child() const { return child_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  QWidget* child_;
  Options options_;
  bool hovered_ = false;
  bool pressed_ = false;
};

// A row that only runs `onTap`, with the usual padding.
inline HoverRow* tapRow(QWidget* child, std::function<void()> onTap, QWidget* parent = nullptr) {
  return new HoverRow(child, HoverRow::Options{std::move(onTap), {}, false, QMargins(12, 7, 12, 7)}, parent);
}

}  // namespace ui
