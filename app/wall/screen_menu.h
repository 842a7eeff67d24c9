#pragma once
// The screen menu of the main window's top bar: puts cameras on further monitors through the
// screen hub (a site, the next cameras of the wall), and lists the extra screens that are open,
// each with a close button. It rebuilds itself whenever the hub changes, also while open.
#include <QString>
#include <QWidget>
#include <functional>

class ScreenHub;
class WallController;
class _DropMenu;
namespace ui {
class BarButton;
}

// One launch row: icon, title over subtitle, a plus at the right end; no action = disabled.
class _OpenRow : public QWidget {
  Q_OBJECT

 public:
  struct Entry {
    QString icon;
    QString title;
    QString subtitle;
    std::function<void()> action;
  };
  explicit _OpenRow(Entry entry, QWidget* parent = nullptr);
  const Entry& entry() const { return entry_; }
  bool enabledRow() const { return bool(entry_.action); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  Entry entry_;
  bool hovered_ = false;
};

class _ScreenMenu : public QWidget {
 public:
  _ScreenMenu(WallController* wall, ScreenHub* hub, bool wide, QWidget* parent = nullptr);
  void refresh(bool wide);
  bool isOpen() const;
  void toggle();
  ui::BarButton* button() const { return button_; }
  _DropMenu* menu() const { return menu_; }
  // The open card's content (tests), or null.
  QWidget* content() const;

  // "Put cameras on another monitor", or "2 extra screens open".
  static QString tooltip(int open);
  // The launch rows under "PUT ON ANOTHER SCREEN", in order.
  QList<_OpenRow::Entry> launchRows() const;
  _OpenRow::Entry _siteRow(const QString& siteId, const QString& name, int cameras) const;

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* _build();
  QString _shows() const;
  WallController* wall_;
  ScreenHub* hub_;
  bool wide_;
  ui::BarButton* button_;
  _DropMenu* menu_;
};
