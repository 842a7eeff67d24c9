#pragma once
// Lays its items left to right and wraps to a new line when the width runs out; items of a line
// are centred on the line's height.
#include <QLayout>
#include <QList>

namespace ui {

class FlowLayout : public QLayout {
 public:
  // `lineGap` below 0 takes `gap`.
  explicit FlowLayout(QWidget* parent, int gap, int lineGap = -1);
  ~FlowLayout() override;
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSize() const override;
  void setGeometry(const QRect& r) override;

 private:
  int place(const QRect& r, bool apply) const;
  QList<QLayoutItem*> items_;
  int gap_;
  int lineGap_;
};

}  // namespace ui
