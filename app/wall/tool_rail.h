#pragma once
// The column at the right edge of the main window that switches the station view (wall,
// recordings, activity, assistant, reports, help) and opens the alerts panel. A stateless view:
// `refresh` takes the screen's view and panel state and reads the feed again.
#include <QWidget>
#include <functional>

#include "app/wall/wall_screen.h"

class AlertFeed;
namespace ui {
class BarButton;
}

class _ToolRail : public QWidget {
 public:
  static constexpr int kWidth = 92;
  struct Inputs {
    AlertFeed* feed = nullptr;
    std::function<void()> toggleAlerts;
    std::function<void(VavivizView)> go;
    bool canVideos = true;
    bool canAnalytics = true;
  };
  _ToolRail(Inputs inputs, QWidget* parent = nullptr);
  void refresh(VavivizView view, bool alertsOpen);

  // The entries shown, top to bottom (tests).
  QList<ui::BarButton*> entries() const;
  ui::BarButton* entry(const QString& name) const;
  // The alert pill's text, or empty while it is hidden.
  QString pill() const;

  static QString alertsTooltip(bool stale, int unseen, bool open);
  static QString pillText(int unseen);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  class Bell;
  Inputs in_;
  Bell* bell_;
  ui::BarButton* alerts_;
  QList<std::pair<VavivizView, ui::BarButton*>> views_;
};
