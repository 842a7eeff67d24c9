#pragma once
// The top bar's paging controls: the button to the first camera in trouble on another page, the
// previous and next buttons around "Page p of n", and the tour button. Nothing (a zero-size box)
// while the wall has one page. While one camera is enlarged its pages are the site's cameras one
// by one, and the words say so: the wall the user came from may well have one page. Stateless
// views over the wall model: `refresh` reads it again.
#include <QStringList>
#include <QWidget>

class WallController;
namespace ui {
class BarButton;
class BarDivider;
class TextLine;
}  // namespace ui

class _TourButton : public QWidget {
 public:
  _TourButton(WallController* wall, bool wide, QWidget* parent = nullptr);
  void refresh(bool wide);
  ui::BarButton* button() const { return button_; }

  // The step after `seconds` among 0, 15, 30, 60 (wrapping; any other value gives 0).
  static int next(int seconds);
  static QString words(int seconds);  // "1 minute", "off", "30 seconds"
  static QString label(int seconds, bool wide);
  static QString tooltip(int seconds);

 private:
  WallController* wall_;
  ui::BarButton* button_;
};

class _Pager : public QWidget {
 public:
  _Pager(WallController* wall, bool wide, QWidget* parent = nullptr);
  void refresh(bool wide);

  ui::BarButton* troubleButton() const { return trouble_; }
  ui::BarButton* previousButton() const { return previous_; }
  ui::BarButton* nextButton() const { return next_; }
  ui::TextLine* pageLabel() const { return label_; }
  _TourButton* tourButton() const { return tour_; }
  // Shown: more than one page.
  bool shown() const { return paged_; }

  // "Page 2 of 5", or "2 of 5" when not wide; `page` counts from 0. While one camera is
  // `enlarged` a page is one camera: "Camera 2 of 5".
  static QString label(int page, int pages, bool wide, bool enlarged = false);
  static QString labelTooltip(int page, int pages, bool enlarged = false);
  static QString previousTooltip(bool enlarged);
  static QString nextTooltip(bool enlarged);
  static QString troubleLabel(int count, bool enlarged = false);
  // The names of the first ten, "and N more" beyond them, and the click's promise.
  static QString troubleTooltip(const QStringList& names, bool enlarged = false);

 private:
  WallController* wall_;
  QWidget* row_;
  ui::BarButton* trouble_;
  ui::BarButton* previous_;
  ui::TextLine* label_;
  ui::BarButton* next_;
  _TourButton* tour_;
  bool paged_ = false;
};
