#pragma once
// The main screen of a signed-in station: the frame (top bar, places for the camera rail, tool
// rail and status bar, the alerts panel), the main area with the wall body or a page, the alert
// viewer over it, and wall mode. It owns what lives exactly as long as the screen: the digital
// zoom, the station settings, the repositories and the two assistant conversations of the pages.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/api/cameras.h"
#include "app/api/recordings.h"
#include "app/api/vaviviz_alert.h"

class ActivityRepository;
class CameraControls;
class AlertFeed;
class AlertViewer;
class AlertsPanel;
class CameraCheck;
class ClipPlayer;
class CloudCopier;
class DigitalZoom;
class LocalRecorder;
class NerinChat;
class QGraphicsOpacityEffect;
struct RecordingsMemory;
class SdCardRepository;
class Session;
class SupportRepository;
class VavivizSettings;
class WallController;
class WallVideo;
class WallView;
class _TopBar;
class _Rail;
class _StatusBar;
class _ToolRail;
class QVariantAnimation;
class ScreenHub;
namespace toolkit {
class TextureSource;
}

// What the main area shows, in this order.
enum class VavivizView { wall, recordings, activity, nerin, reports, help };
QString toString(VavivizView view);  // "VavivizView.help"

// "Esc to leave wall mode" in the corner; fades out after a while and never takes the pointer.
class _WallModeHint : public QWidget {
 public:
  static constexpr int kShownMs = 4000;
  static constexpr int kFadeMs = 600;
  explicit _WallModeHint(QWidget* parent = nullptr);
  bool visible() const { return visible_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool visible_ = true;
  QGraphicsOpacityEffect* fade_;
};

class WallScreen : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    Session* session = nullptr;
    WallController* controller = nullptr;
    WallVideo* video = nullptr;
    AlertFeed* feed = nullptr;  // none on an extra screen
    bool isScreen = false;
    ScreenHub* hub = nullptr;  // none on an extra screen
    toolkit::TextureSource* textures = nullptr;
  };
  // What the wall body shows, first case first.
  enum class Body { loading, loadFailed, noCameras, videoFailed, wall };

  explicit WallScreen(Inputs inputs, QWidget* parent = nullptr);
  ~WallScreen() override;

  // State.
  bool wallMode() const { return wallMode_; }
  bool alertsOpen() const { return alertsOpen_; }
  VavivizView view() const { return view_; }
  // Whether the camera rail shows: the operator's choice, else with more than one page.
  bool _rail() const;
  const std::optional<bool>& railOverride() const { return railOverride_; }
  const std::optional<VavivizAlert>& alert() const { return alert_; }
  const std::optional<QString>& helpSerial() const { return helpSerial_; }
  DigitalZoom* zoom() const { return zoom_.get(); }
  VavivizSettings* settings() const { return settings_; }
  // The local recorder of the main window (none on an extra screen); the top bar and the camera
  // controls take it from here.
  LocalRecorder* recorder() const { return recorder_; }
  // The background copier: only when the session may read videos and holds an access token.
  CloudCopier* copier() const { return copier_.get(); }
  // The start-up chain (sweep, restore, copier start) has run to its end.
  bool startedUp() const { return startedUp_; }

  // What shows now (tests).
  Body body() const;
  QWidget* bodyWidget() const { return body_; }
  WallView* wallView() const { return wallView_; }
  QWidget* page() const;
  QWidget* troubleBar() const { return trouble_; }
  CameraControls* cameraControls() const { return controls_; }
  QWidget* banners() const { return banners_; }
  AlertsPanel* alertsPanel() const { return panel_; }
  AlertViewer* alertViewer() const { return viewer_; }
  _TopBar* topBar() const { return bar_; }
  // The camera rail while it shows.
  _Rail* cameraRail() const;
  int railWidth() const;
  _ToolRail* toolRail() const { return toolRail_; }
  _StatusBar* statusBar() const { return status_; }
  _WallModeHint* wallModeHint() const { return hint_; }
  // The zoom badge's words for the selected camera, or none.

  // The callbacks the pages and overlays are given.
  void _showNamed(const QString& text);
  void _checkCamera(const Camera& camera);
  void _toggleAlerts();
  QCoro::Task<> _setWallMode(bool on);
  void _showAlert(const VavivizAlert& alert);
  void _closeAlert();
  void _go(VavivizView view);
  // The clip to play for an alert: its own video, else the camera's cloud clip nearest its time.
  QCoro::Task<std::optional<Recording>> _clipFor(VavivizAlert alert);
  // The clip player overlay and the Recordings page (wall_clips.cpp).
  const std::optional<Recording>& clip() const { return clip_; }
  const QList<Recording>& clips() const { return clips_; }
  ClipPlayer* clipPlayer() const { return clipPlayer_; }
  RecordingsMemory* memory() const { return memory_.get(); }
  int recordingsKey() const { return recordingsKey_; }
  void _playClip(const Recording& recording, const QList<Recording>& list);
  void _closeClip();
  void _focusFront();
  // Saves the clip into its camera's "Saved" folder; fails when the camera is no longer listed.
  QCoro::Task<QString> _saveClip(Recording recording);
  // Whether the camera reports a memory card; none when it reports nothing.
  std::optional<bool> _hasCard(const Camera& camera) const;
  // The sentence to show when nothing could open the folder.
  void _openFolder(const Camera& camera, std::function<void(const QString&)> failed,
                   std::function<void(const QString&)> opened);
  // Removes a cloud clip, then shows the clip that took its place or closes the player.
  QCoro::Task<> _deleteClip(Recording recording);
  // The wall's keys (wall_keys.cpp): true when the key was handled.
  bool _onKey(QKeyEvent* event);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _rebuild();
  void _rebuildBody();
  void _rebuildTrouble();
  void _rebuildControls();
  void _rebuildOverlay();
  void _rebuildClip();
  QWidget* _makeRecordingsPage();
  void _placeMain();
  // The frame's side and bottom pieces: camera rail, tool rail, status bar (wall_frame.cpp).
  void _rebuildFrame(bool frame);
  void _placeRail();
  void _prepareRail();
  void _prepaintRail(int top);
  void _dropRail();
  QWidget* _makePage(VavivizView view);
  ActivityRepository* _activity();
  NerinChat* _nerin();
  NerinChat* _reports();
  CameraCheck* _check();
  SupportRepository* _support();
  std::shared_ptr<RecordingsRepository> _recordings();
  std::shared_ptr<SdCardRepository> _card();
  void _makeRecorder();
  void _startUp();
  void _dispose();

  Inputs in_;
  bool wallMode_ = false;
  Qt::WindowStates beforeWallMode_ = Qt::WindowMaximized;
  std::optional<bool> railOverride_;
  bool alertsOpen_ = false;
  VavivizView view_ = VavivizView::wall;
  std::optional<QString> helpSerial_;
  std::optional<VavivizAlert> alert_;
  std::optional<Recording> clip_;
  QList<Recording> clips_;
  std::unique_ptr<RecordingsMemory> memory_;
  int recordingsKey_ = 0;
  std::unique_ptr<DigitalZoom> zoom_;
  VavivizSettings* settings_ = nullptr;
  std::unique_ptr<ActivityRepository> activity_;
  std::unique_ptr<CameraCheck> check_;
  std::unique_ptr<SupportRepository> support_;
  NerinChat* nerin_ = nullptr;
  NerinChat* reports_ = nullptr;
  std::shared_ptr<RecordingsRepository> recordings_;
  std::shared_ptr<SdCardRepository> card_;
  LocalRecorder* recorder_ = nullptr;
  std::unique_ptr<CloudCopier> copier_;
  QMetaObject::Connection startUpWatch_;
  bool startedUp_ = false;

  _TopBar* bar_ = nullptr;
  _Rail* rail_ = nullptr;
  bool railOpen_ = false;  // where the rail column is going
  bool railPrepared_ = false;
  QVariantAnimation* railSlide_ = nullptr;
  _ToolRail* toolRail_ = nullptr;
  _StatusBar* status_ = nullptr;
  QWidget* railPlace_;
  QWidget* main_;
  QWidget* toolRailPlace_;
  QWidget* statusPlace_;
  QWidget* side_;  // holds the alerts panel
  AlertsPanel* panel_ = nullptr;
  QWidget* body_ = nullptr;  // the wall body or a page
  QString bodyKey_;
  WallView* wallView_ = nullptr;
  QWidget* banners_ = nullptr;
  QWidget* trouble_ = nullptr;
  QString troubleKey_;
  CameraControls* controls_ = nullptr;
  AlertViewer* viewer_ = nullptr;
  ClipPlayer* clipPlayer_ = nullptr;
  _WallModeHint* hint_ = nullptr;
};
