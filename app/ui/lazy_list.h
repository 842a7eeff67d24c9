#pragma once
// A scrolling list that builds only the rows in view (plus a few around them) and drops the rest,
// so that long lists cost what the screen shows. Rows have heights known up front.
#include <QAbstractScrollArea>
#include <functional>
#include <map>
#include <vector>

namespace ui {

class LazyList : public QAbstractScrollArea {
  Q_OBJECT

 public:
  using Builder = std::function<QWidget*(int index)>;
  using Height = std::function<int(int index)>;
  LazyList(int count, Height heightOf, Builder build, QWidget* parent = nullptr);

  // Replaces every row (the scroll position is kept where it still exists).
  void reset(int count, Height heightOf, Builder build);
  int count() const { return int(tops_.size()) - 1; }
  // The built row at `index`, or null when it is not built.
  QWidget* rowAt(int index) const;
  int builtRows() const { return int(rows_.size()); }
  int buildsSoFar() const { return builds_; }
  int contentHeight() const { return tops_.back(); }
  void scrollToEnd();

 protected:
  void resizeEvent(QResizeEvent*) override;
  void scrollContentsBy(int dx, int dy) override;
  bool viewportEvent(QEvent*) override;

 private:
  void place();
  Height heightOf_;
  Builder build_;
  std::vector<int> tops_{0};
  std::map<int, QWidget*> rows_;
  int builds_ = 0;
};

// Hides `w` at once and deletes it once control is back in the event loop, so that a widget may
// be dropped from inside its own click handler.
void discard(QWidget* w);

}  // namespace ui
