#pragma once
// A place in a page whose content is built anew on every change of the page's state: the old
// content is discarded (safely, also from its own click handler) and the new one takes its place.
#include <QWidget>

namespace ui {

class Slot : public QWidget {
 public:
  explicit Slot(QWidget* parent = nullptr);
  void set(QWidget* content);
  QWidget* content() const { return content_; }

 private:
  QWidget* content_ = nullptr;
};

}  // namespace ui
