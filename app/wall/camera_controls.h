#pragma once
// The selected live camera's controls at the bottom of the wall: moving it while a button is held,
// its lens or a digital zoom, listening and talking, a picture, recording to this PC, and the
// camera itself (enlarge, details and settings, close). Above the bar: the details card, the
// settings card and a short message. Every action goes through the video bridge, the wall model,
// the digital zoom or the recorder; the panel keeps only what it draws.
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/api/cameras.h"
#include "app/platform/sound_devices.h"
#include "core/protocol.h"

class CameraDetails;
class CameraSettings;
class DigitalZoom;
class LocalRecorder;
class QLabel;
class QTimer;
class QVariantAnimation;
class QVBoxLayout;
class WallController;
class WallVideo;
class _Group;
namespace ui {
class BarButton;
}

// A button that acts while it is held: press on pointer down, release on pointer up, on leaving
// it, and when it goes away while held.
class _Hold : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    QString icon;
    std::optional<QString> label;
    QString tooltip;
    std::function<void()> onPress;
    std::function<void()> onRelease;
    bool active = false;
    bool compact = false;
  };
  explicit _Hold(Options options, QWidget* parent = nullptr);
  ~_Hold() override;

  void setActive(bool active);
  void setLabel(std::optional<QString> label);
  void setIcon(const QString& icon);
  bool pressed() const { return pressed_; }
  bool hovered() const { return hovered_; }
  const Options& options() const { return options_; }
  QSize sizeHint() const override;

  // What the pointer does (also used by tests).
  void _down();
  void _up();

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  void _restyle();
  Options options_;
  bool pressed_ = false;
  bool hovered_ = false;
  QColor background_;
  QVariantAnimation* fade_;
};

class CameraControls : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    DigitalZoom* zoom = nullptr;
    bool canUpdate = false;
    bool canControl = false;
    LocalRecorder* recorder = nullptr;  // none: no recording
    WallController* controller = nullptr;
    WallVideo* video = nullptr;
    // Whether this PC has a microphone and a sound output; none: `findSoundDevices`.
    std::function<QCoro::Task<SoundDevices>()> soundDevices;
  };
  static constexpr int kMessageMs = 4000;
  static constexpr int kMessageWidth = 620;  // the widest a message runs before it wraps
  // Shown from the click on "Picture" until the file is written or the picture failed.
  static inline const QString kTakingPicture = QStringLiteral("Taking a picture…");
  // Said when the camera is back from a restart (the settings card that asked went with the
  // camera's controls while it was away).
  static inline const QString kBackFromRestart = QStringLiteral("The camera has restarted and is back.");

  CameraControls(Inputs inputs, Camera camera, QWidget* parent = nullptr);
  ~CameraControls() override;

  // Another camera selected: the old one's move and talk are stopped, the message cleared.
  void setCamera(const Camera& camera);
  // Follows the model, the video, the recorder and the zoom.
  void refresh();
  // Only the cards, the message and the bar take the pointer: the wall stays clickable around them.
  void updateMask();
  // The widest the panel may be. Short of room for the bar in one row, the least used controls
  // show their icon only (their tooltips say what they do); the bar wraps only when even that
  // is too wide.
  void setRoom(int width);
  // Whether those controls show their icon only.
  bool shortOfRoom() const { return short_; }
  // Where the bar lies in the panel (the cards and the message lie above it).
  QRect barGeometry() const;

  const Camera& camera() const { return camera_; }
  const std::optional<QString>& message() const { return message_; }
  bool talking() const { return talking_; }
  bool open() const { return open_; }
  QTimer* messageTimer() const { return messageTimer_; }
  QTimer* clock() const { return clock_; }
  CameraDetails* details() const { return details_; }
  CameraSettings* settingsCard() const { return settings_; }
  // A control by its name ("left", "zoomIn", "listen", "talk", "picture", "record", "always",
  // "pictures", "enlarge", "details", "close", ...), or null when not shown.
  QWidget* control(const QString& name) const;
  ui::BarButton* button(const QString& name) const;
  _Hold* hold(const QString& name) const;
  // The group titles shown, in order.
  QStringList groups() const;

  // The sentence shown above the bar for 4 s; none changes nothing.
  void _say(std::optional<QString> text);
  void _move(PtzAction action);
  void _toggleListen();
  void _setTalk(bool on, std::optional<QString> serial = std::nullopt);
  void _snapshot();
  void _openPictures();
  void _toggleRecord();
  void _toggleAlways();
  // "75:03": whole minutes (at least two digits, not wrapped) and seconds.
  static QString _elapsed(const QDateTime& since, const QDateTime& now);
  // "Tarnwick Vaviviz" in the user's Pictures folder.
  static QString picturesFolder();

  // The present time of the recording clock (tests).
  std::function<QDateTime()> now;

 signals:
  void rebuilt();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QString _structureKey() const;
  void _buildBar();
  void _update();
  void _placeCards();
  // Labels the least used controls, or not when short of room.
  void _labelLeastUsed();
  void _fit();
  void _recorderCheck();
  QCoro::Task<SoundDevices> _soundDevices() const;

  Inputs in_;
  Camera camera_;
  QPointer<LocalRecorder> recorder_;
  std::optional<QString> message_;
  bool talking_ = false;
  int talkTurn_ = 0;       // each press, release or camera change of talk
  bool talkSent_ = false;  // the held talk's start went to the camera
  QSet<QString> taking_;   // cameras whose picture is on its way
  bool open_ = false;
  bool gone_ = false;
  QTimer* messageTimer_;
  QTimer* clock_ = nullptr;

  QVBoxLayout* column_;
  CameraDetails* details_ = nullptr;
  CameraSettings* settings_ = nullptr;
  QString detailsKey_;
  QWidget* bubble_;
  QLabel* bubbleText_;
  QWidget* bar_ = nullptr;
  QString barKey_;
  QHash<QString, QWidget*> controls_;
  _Group* zoomGroup_ = nullptr;
  QSize lastHint_;
  int room_ = 0;  // none given: as wide as the bar wants
  bool short_ = false;
};
