/*
 * Keeps widgets only for the rows near the view. reset() adds up the row heights in tops_;
 * place(), which runs on reset, show, resize and scroll, then sets the scroll range, discards
 * built rows that fell out of reach, builds those that came into it and positions them all. On a
 * keyed reset the old widgets wait in spare_ until place() has claimed the ones it needs, and the
 * rest are discarded.
 */
#include "app/ui/lazy_list.h"

#include <QEvent>
#include <QScrollBar>

namespace ui {
namespace {
constexpr int kMargin = 200;  // rows built beyond the view, in pixels
}

void discard(QWidget* w) {
  if (!w) return;
  w->hide();
  w->deleteLater();
}

LazyList::LazyList(int count, Height heightOf, Builder build, QWidget* parent) : QAbstractScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(24);
  reset(count, std::move(heightOf), std::move(build));
}

void LazyList::reset(int count, Height heightOf, Builder build, Key key) {
  for (auto& [index, w] : rows_) {
    // spare_ holds one widget a key, so a second row with the same key is discarded, as are rows
    // built without keys.
    const auto k = keys_.find(index);
    if (key && k != keys_.end() && !spare_.contains(k->second))
      spare_.emplace(k->second, w);
    else
      discard(w);
  }
  rows_.clear();
  keys_.clear();
  heightOf_ = std::move(heightOf);
  build_ = std::move(build);
  key_ = std::move(key);
  // tops_[i] is where row i starts, and the last entry is the total height: heights 30 and 20 give
  // 0, 30, 50.
  tops_.assign(1, 0);
  tops_.reserve(size_t(count) + 1);
  for (int i = 0; i < count; ++i) tops_.push_back(tops_.back() + heightOf_(i));
  place();
  for (auto& [k, w] : spare_) discard(w);
  spare_.clear();
}

QWidget* LazyList::rowAt(int index) const {
  auto it = rows_.find(index);
  return it == rows_.end() ? nullptr : it->second;
}

void LazyList::scrollToEnd() {
  place();
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LazyList::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  place();
}

void LazyList::scrollContentsBy(int, int) { place(); }

bool LazyList::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::Show) place();
  return QAbstractScrollArea::viewportEvent(e);
}

void LazyList::place() {
  const int viewH = viewport()->height();
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(viewH);
  bar->setRange(0, qMax(0, contentHeight() - viewH));
  // Read after setRange(), which pulls the value back when the content has become shorter.
  const int top = bar->value();
  const int from = top - kMargin, to = top + viewH + kMargin;
  // The first row whose bottom is below `from`.
  const auto first = std::upper_bound(tops_.begin() + 1, tops_.end(), from);
  // With 100 rows of 40 pixels, top 1000 and a view of 600, `from` is 800 and `to` 1800, so rows
  // 20 to 44 are built.
  int begin = int(first - tops_.begin()) - 1;
  begin = qMax(0, begin);
  int end = begin;
  while (end < count() && tops_[size_t(end)] < to) ++end;
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (it->first < begin || it->first >= end) {
      discard(it->second);
      keys_.erase(it->first);
      it = rows_.erase(it);
    } else {
      ++it;
    }
  }
  const int width = viewport()->width();
  for (int i = begin; i < end; ++i) {
    QWidget*& w = rows_[i];
    if (!w) {
      const QString key = key_ ? key_(i) : QString();
      if (const auto kept = spare_.find(key); key_ && kept != spare_.end()) {
        w = kept->second;
        spare_.erase(kept);
      } else {
        w = build_(i);
        ++builds_;
        w->setParent(viewport());
        w->show();
      }
      if (key_) keys_[i] = key;
    }
    w->setGeometry(0, tops_[size_t(i)] - top, width, tops_[size_t(i) + 1] - tops_[size_t(i)]);
  }
}

}  // namespace ui
