#pragma once
// The wall screen's top bar as it stands today: drag strip, word mark, clock, full screen, the
// account menu with sign-out, and the caption buttons.
#include <QWidget>

#include "app/ui/drag_area.h"

class Session;
namespace ui {
class BarButton;
class Wordmark;
}  // namespace ui

class StationBar : public ui::DragArea {
  Q_OBJECT
 public:
  StationBar(Session* session, bool isScreen, QWidget* parent = nullptr);
  ~StationBar() override;
  void openAccountMenu();
  bool accountMenuOpen() const { return menu_ != nullptr; }
  // The sign-out entry of the open account menu (tests).
  QWidget* signOutEntry() const { return signOut_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void closeAccountMenu();
  Session* session_;
  bool isScreen_;
  ui::Wordmark* wordmark_;
  ui::BarButton* account_;
  QWidget* menu_ = nullptr;
  QWidget* signOut_ = nullptr;
};
