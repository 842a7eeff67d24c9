#pragma once
// A scrolling list that builds only the rows in view (plus a few around them) and drops the rest,
// so that long lists cost what the screen shows. Rows have heights known up front.
#include <QAbstractScrollArea>
#include <QString>
#include <functional>
#include <map>
#include <vector>

namespace ui {

class LazyList : public QAbstractScrollArea {
  Q_OBJECT

 public:
  using Builder = std::function<QWidget*(int index)>;
  using Height = std::function<int(int index)>;
  // What a row shows, in words: a built row whose key comes again after a reset is kept.
  using Key = std::function<QString(int index)>;
  LazyList(int count, Height heightOf, Builder build, QWidget* parent = nullptr);

  // Replaces every row (the scroll position is kept where it still exists). With `key`, a built
  // row whose key is again among the rows moves to its new place instead of being built anew, so
  // that what it holds (a picture already read) stays on screen.
  void reset(int count, Height heightOf, Builder build, Key key = {});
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
  Key key_;
  std::vector<int> tops_{0};
  std::map<int, QWidget*> rows_;
  std::map<int, QString> keys_;        // of the built rows, when keyed
  std::map<QString, QWidget*> spare_;  // rows of the last reset that may be placed again
  int builds_ = 0;
};

// Hides `w` at once and deletes it once control is back in the event loop, so that a widget may
// be dropped from inside its own click handler.
void discard(QWidget* w);

}  // namespace ui
