#pragma once
// The overlay in which the wall screen plays one recorded clip of any kind (cloud clip, day reel,
// alert clip, a file on this PC, a memory-card stretch) with its neighbours in a list: previous and
// next, jumps of 5 s, a seek bar, speeds, zoom of the picture, a copy to this PC, the file in its
// folder, and removal of a cloud clip. It owns no list and no clip: the owner passes them in.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QTransform>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/api/recordings.h"
#include "app/ui/video_player.h"

class _DayStrip;
class CardStreamServer;
namespace ui {
class Slot;
class VideoView;
}  // namespace ui

class ClipPlayer : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    std::function<QCoro::Task<>(Recording)> onDelete;       // none: no removal
    std::function<QCoro::Task<QString>(Recording)> onSave;  // answers the saved file; none: no saving
    Recording recording;
    QList<Recording> list;  // oldest first
    QString cameraName;
    std::function<void(const Recording&)> onPick;
    std::function<void()> onClose;
  };
  explicit ClipPlayer(Inputs inputs, QWidget* parent = nullptr);
  ~ClipPlayer() override;

  // The owner's new fields; another clip id reopens the player.
  void setInputs(Inputs inputs);

  // "00:07", "62:05"
  static QString _mmss(double seconds);
  // 1 → 2 → 4 → 0.5 → 1; anything else → 1.
  static double nextSpeed(double speed);
  // "Speed 0.5×"
  static QString speedText(double speed);

  int _index() const;
  std::optional<Recording> _next() const;
  std::optional<Recording> _prev() const;
  void _seekBy(double seconds);
  // Every seek of the controls and keys: `seconds` from the clip's start, within its length. A card
  // stretch seeks within what has arrived; past it (or before it) the camera is asked for the
  // stretch from there, and the picture waits for it under the card's fetching words.
  void _seekTo(double seconds);
  void _cycleSpeed();
  QCoro::Task<> _save();
  QCoro::Task<> _delete();
  void _showFile(const QString& path);
  // The seek bar's filled share.
  double seekFraction() const;

  // State (tests).
  const Recording& recording() const { return in_.recording; }
  double position() const { return position_; }
  // The length the player reported; for a card clip at least what its segment holds from the
  // clip's moment on.
  double duration() const { return duration_; }
  bool playing() const { return playing_; }
  bool buffering() const { return buffering_; }
  const std::optional<QString>& error() const { return error_; }
  double speed() const { return speed_; }
  bool saving() const { return saving_; }
  bool removing() const { return removing_; }
  bool confirmRemove() const { return confirmRemove_; }
  const std::optional<QString>& savedFile() const { return savedFile_; }
  const std::optional<QString>& note() const { return note_; }
  int opens() const { return opens_; }
  bool fetching() const { return fetching_; }
  const std::optional<double>& drag() const { return drag_; }
  const QTransform& zoom() const { return zoom_; }
  // Parts (tests).
  ui::VideoPlayer* player() const { return player_; }
  QWidget* picture() const { return picture_; }
  QWidget* seekBar() const { return seek_; }
  _DayStrip* dayStrip() const { return strip_; }
  QWidget* card() const { return card_; }
  QString headerText() const;
  QString timeText() const;
  // What stands over the picture: the error, the card words (from the ask to the camera until the
  // stretch's first picture), or empty.
  QString overlayText() const;
  // Zooms the picture by `factor` about `at` (picture coordinates).
  void zoomBy(double factor, const QPointF& at);
  void resetZoom();
  void panBy(const QPointF& delta);
  // The seek bar's input, in its own coordinates.
  void _seekPress(double x);
  void _seekDrag(double x);
  void _seekRelease();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void _open();
  QCoro::Task<> _fetchCard(int open, PlaylistSource source);
  void _fetchCardFrom(double seconds);
  void _play(const QString& url, const QMap<QString, QString>& headers, ui::VideoPlayer::Times times);
  void changed();
  void rebuildHeader();
  void rebuildControls();
  void refreshOverlay();
  void refreshProgress();
  void placeCard();
  void placeVideo();
  bool inCloud() const { return in_.recording.inCloud(); }
  // A card stretch waits for the camera: asked for, or answered while its first pieces are still
  // on their way. Until its first picture the words say so, never a bare ring on black.
  bool cardWaits() const { return fetching_ || (in_.recording.source && !pictured_); }
  // What the card segment holds from the clip's moment on; 0 for other clips.
  double stretchSeconds() const;

  Inputs in_;
  ui::VideoPlayer* player_ = nullptr;
  CardStreamServer* cardStream_ = nullptr;
  ui::VideoView* video_ = nullptr;
  QTransform zoom_;
  bool confirmRemove_ = false;
  bool removing_ = false;
  double position_ = 0;
  // Where in the clip the stream the player has begins: a card stretch fetched anew for a seek
  // starts there; 0 for every other clip.
  double base_ = 0;
  double duration_ = 0;
  bool playing_ = false;
  bool buffering_ = true;
  std::optional<QString> error_;
  std::optional<double> drag_;
  double speed_ = 1.0;
  bool saving_ = false;
  std::optional<QString> savedFile_;
  std::optional<QString> note_;
  int opens_ = 0;
  bool fetching_ = false;
  bool pictured_ = false;  // the picture of this open or card fetch has shown

  bool pressedOnBackdrop_ = false;
  QWidget* card_;
  ui::Slot* header_;
  QWidget* picture_;
  QWidget* overlay_;
  QWidget* zoomPlate_;  // holds the zoom button
  QWidget* zoomButton_;
  QWidget* seek_;
  _DayStrip* strip_ = nullptr;
  QWidget* stripPlace_;
  ui::Slot* controls_;
  QWidget* time_ = nullptr;
  QWidget* noteBlock_ = nullptr;  // the note under the buttons, when there is one
  QWidget* question_ = nullptr;   // the remove question's line under them, when it is asked
  int noteLine_ = 0;              // the height of the note's first line, kept under the buttons
};
