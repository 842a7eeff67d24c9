#pragma once
// The X server's own view of its screens, on a connection of the test's own: top-level windows
// by title, pictures of a whole screen, and the close request a window manager sends.
#include <QImage>
#include <QString>

class XView {
 public:
  using Window = unsigned long;
  XView();
  ~XView();
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;
  bool open() const { return display_ != nullptr; }
  int screens() const;
  // A mapped top-level window of that X screen with that title (_NET_WM_NAME), or 0.
  Window windowTitled(int screen, const QString& title);
  QImage picture(int screen);
  void askToClose(Window w);

 private:
  QString titleOf(Window w);
  void* display_;
};
