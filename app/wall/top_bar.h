#pragma once
// The strip across the top of the wall screen, laid out by its own width: camera-list switch,
// word mark, site menu, drag area, pager and tour, layout menu, full-screen switch, screen menu,
// recording marks, SOS, clock, account menu and caption buttons. It keeps no state of its own: `refresh` reads
// the wall model and the screen's state again.
#include <QPixmap>
#include <QWidget>
#include <functional>

class AlertFeed;
class LocalRecorder;
class Session;
class VavivizSettings;
class WallController;
class WallVideo;
class _AccountMenu;
class _LayoutMenu;
class _NotRecordedMark;
class _Pager;
class _RecordingMark;
class _ScreenMenu;
class SosButton;
class _SiteMenu;
class ScreenHub;
namespace ui {
class BarButton;
class BarDivider;
class BoothClock;
class DragArea;
class WindowButtons;
class Wordmark;
}  // namespace ui

class _TopBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 48;
  static constexpr int kWide = 1280;
  static constexpr int kVeryWide = 1440;
  // The least width left for dragging the window by.
  static constexpr int kDragRoom = 48;

  struct Inputs {
    VavivizSettings* settings = nullptr;
    LocalRecorder* recorder = nullptr;  // none on an extra screen
    AlertFeed* feed = nullptr;          // none on an extra screen
    WallController* controller = nullptr;
    WallVideo* video = nullptr;  // the controller's bridge, for the not-recorded mark
    Session* session = nullptr;
    std::function<void()> toggleRail;
    std::function<void()> wallMode;
    bool isScreen = false;
    ScreenHub* hub = nullptr;
  };
  explicit _TopBar(Inputs inputs, QWidget* parent = nullptr);
  ~_TopBar() override;

  // The screen's part: whether the camera list shows and whether the wall is the current view.
  void setScreenState(bool railShown, bool wallView);
  void refresh();

  bool wide() const { return wide_; }
  bool veryWide() const { return veryWide_; }
  bool wallControls() const { return controls_; }
  // The object names of the places shown now, left to right (tests).
  QStringList places() const;

  ui::BarButton* railSwitch() const { return railSwitch_; }
  ui::Wordmark* wordmark() const { return wordmark_; }
  _SiteMenu* siteMenu() const { return site_; }
  _Pager* pager() const { return pager_; }
  _LayoutMenu* layoutMenu() const { return layout_; }
  ui::BarButton* fullScreenSwitch() const { return fullScreen_; }
  _AccountMenu* accountMenu() const { return account_; }
  _ScreenMenu* screenMenu() const { return screens_; }
  SosButton* sosButton() const { return sos_; }

  QSize sizeHint() const override { return {800, kHeight}; }
  // The bar follows the window's width; it never holds the window wider than that.
  QSize minimumSizeHint() const override { return {0, kHeight}; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void _refreshRailSwitch();
  // The faces of the present labels for the width class, then their width with the drag room.
  void _fill();
  int _facesWidth() const;
  Inputs in_;
  bool railShown_ = false;
  bool wallView_ = true;
  bool wide_ = false;
  bool veryWide_ = false;
  bool controls_ = false;
  ui::BarButton* railSwitch_;
  ui::Wordmark* wordmark_;
  ui::BarDivider* divider1_;
  _SiteMenu* site_;
  ui::DragArea* drag_;
  _Pager* pager_;
  _LayoutMenu* layout_;
  ui::BarButton* fullScreen_;
  _ScreenMenu* screens_ = nullptr;
  ui::BarDivider* divider2_;
  _RecordingMark* rec_ = nullptr;
  _NotRecordedMark* notRecorded_ = nullptr;
  SosButton* sos_ = nullptr;
  ui::BoothClock* clock_;
  _AccountMenu* account_ = nullptr;
  ui::WindowButtons* caption_;
  QPixmap shade_;
};
