#pragma once
// The camera list at the left of the wall: every camera of the site choice, those not playing
// first, with a search box; a row brings its camera up on the wall, a double click enlarges it.
// Ends with the colour key of the states.
#include <QList>
#include <QPointer>
#include <QPixmap>
#include <QWidget>
#include <optional>

#include "app/api/cameras.h"

class QLineEdit;
class QScrollArea;
class QVBoxLayout;
class WallController;
namespace ui {
class BarButton;
class StatusDot;
}  // namespace ui

// One camera of the list: a status dot, the name, "on wall" while it is on the current page.
class _RailRow : public QWidget {
 public:
  _RailRow(WallController* wall, Camera camera, bool onWall, QWidget* parent = nullptr);
  void refresh(bool onWall);
  const Camera& camera() const { return camera_; }
  bool onWall() const { return onWall_; }
  bool selected() const { return selected_; }
  const QString& words() const { return words_; }
  QColor dotColour() const { return dotColour_; }
  QString tooltip() const;

  static QString tooltip(const QString& name, const QString& words, bool onWall);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;

 private:
  WallController* wall_;
  Camera camera_;
  bool onWall_;
  bool selected_ = false;
  bool hovered_ = false;
  bool shown_ = false;  // refreshed at least once
  bool pulse_ = false;
  QString words_;
  QColor dotColour_;
  ui::StatusDot* dot_;
};

// The wrapping line of the four states and their colours.
class _RailKey : public QWidget {
 public:
  explicit _RailKey(QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QList<QRectF> _place(qreal width) const;
  QPixmap picture_;  // the key as last drawn
};

class _Rail : public QWidget {
 public:
  static constexpr int kWidth = 248;
  explicit _Rail(WallController* wall, QWidget* parent = nullptr);
  void refresh();
  // Drops what the operator did in the rail (the filter, the scrolling): it is about to hide.
  void forget();

  // The list as shown: a header's text, or a camera's serial (tests).
  QStringList rows() const;
  QString count() const;
  // The no-match text, or empty.
  QString emptyText() const;
  QLineEdit* search() const { return search_; }
  ui::BarButton* clearButton() const { return clear_; }
  QList<_RailRow*> cameraRows() const;
  const QString& filter() const { return filter_; }

  // Whether the rail counts the camera as in trouble.
  static bool inTrouble(const WallController& wall, const Camera& camera, bool onPage);
  static QString noMatch(const QString& filter);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  struct Entry {
    QString header;  // empty for a camera
    std::optional<Camera> camera;
    bool onWall = false;
    bool trouble = false;
  };
  QList<Entry> _entries(int* matching) const;
  void _setFilter(const QString& text);

  WallController* wall_;
  QString filter_;
  QLineEdit* search_;
  ui::BarButton* clear_;
  class Head;
  Head* head_;
  QScrollArea* scroll_;
  QWidget* list_;
  QVBoxLayout* listColumn_;
  QStringList keys_;
  QString empty_;
};
