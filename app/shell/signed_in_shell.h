#pragma once
// The signed-in screen: the top bar (drag strip, word mark, clock, account menu with sign-out,
// caption buttons) over the wall area. The video wall fills the wall area.
#include <QWidget>

class AlertFeed;
class Session;
namespace standin {
class WallController;
class WallVideo;
class ScreenHub;
}  // namespace standin
namespace ui {
class BarButton;
class Wordmark;
}  // namespace ui

class SignedInShell : public QWidget {
  Q_OBJECT
 public:
  SignedInShell(Session* session, standin::WallController* controller, standin::WallVideo* video,
                AlertFeed* feed, bool isScreen, standin::ScreenHub* hub, QWidget* parent = nullptr);
  ~SignedInShell() override;
  void openAccountMenu();
  bool accountMenuOpen() const { return menu_ != nullptr; }
  // The sign-out entry of the open account menu (tests).
  QWidget* signOutEntry() const { return signOut_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void closeAccountMenu();
  Session* session_;
  bool isScreen_;
  ui::Wordmark* wordmark_;
  ui::BarButton* account_;
  QWidget* menu_ = nullptr;
  QWidget* signOut_ = nullptr;
};
