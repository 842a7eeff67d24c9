#pragma once
// The top bar's site choice: the face "Site <name>" with a red dot while cameras of other sites
// are not playing, and, when the account has sites to choose from, the menu of them with their
// camera counts.
#include <QWidget>

class WallController;
class _DropMenu;
namespace ui {
class BarButton;
}

class _SiteMenu : public QWidget {
 public:
  explicit _SiteMenu(WallController* wall, QWidget* parent = nullptr);
  void refresh();
  bool isOpen() const;
  void toggle();
  // Null while the face stands alone (nothing to choose).
  ui::BarButton* button() const;
  QWidget* content() const;

  static QString tooltip(int troubleElsewhere);

 private:
  QWidget* _build();
  QString _shows() const;
  class Face;
  WallController* wall_;
  Face* face_;
  ui::BarButton* button_;
  _DropMenu* menu_;
  bool choosing_ = false;
};
