#pragma once
// The video player kit: a player over libmpv and, in video_view.h, the view it draws into.

#include <QMap>
#include <QObject>
#include <QString>

struct mpv_handle;

namespace ui {

// Prepares the process for players (libmpv reads numbers in the C locale). Call once at start-up,
// after the application object exists and before the first player is made.
void initVideoKit();

// One playback over libmpv. Commands never wait for the player; what it does comes back as
// signals on the thread that owns this object.
class VideoPlayer : public QObject {
  Q_OBJECT
 public:
  explicit VideoPlayer(QObject* parent = nullptr);
  ~VideoPlayer() override;

  // How the times of a stream are read. `runOn`: where they start over (pieces of a playlist that
  // each begin at 0), they carry on from the last, so the picture and the position go on instead
  // of waiting for a time that has already passed.
  enum class Times { asGiven, runOn };

  // Plays `address` (a URL or a local path) from its start. `headers` go with every HTTP request
  // the player makes for it; a name or value holding a line break is refused with error().
  void open(const QString& address, const QMap<QString, QString>& headers = {}, Times times = Times::asGiven);
  void stop();
  // At the end of a clip, plays it from its start.
  void playOrPause();
  void seek(double seconds);
  void setRate(double rate);
  // Ends the player for good; commands after it do nothing.
  void dispose();

  double position() const { return position_; }
  double duration() const { return duration_; }
  bool playing() const { return playing_; }
  bool buffering() const { return buffering_; }
  double rate() const { return rate_; }
  // Whether a seek to `seconds` lands on what the player holds: anywhere in a file it can seek in,
  // else (a stream still arriving) only within what it has read. Asks the player now.
  bool canSeekTo(double seconds) const;

  // For the view only.
  mpv_handle* handle() const { return mpv_; }

 signals:
  void positionChanged(double seconds);
  void durationChanged(double seconds);
  void playingChanged(bool playing);
  void bufferingChanged(bool buffering);
  // Playback began, at the start or after a seek: the picture of that place is there.
  void pictureShown();
  // Played to its end; the last picture stays, paused.
  void completed();
  void error(const QString& sentence);
  // Emitted before the player goes: a view frees what it holds of it.
  void disposing();

 private:
  void drainEvents();
  void setPlaying(bool playing);
  void reachEnd();

  mpv_handle* mpv_ = nullptr;
  double position_ = 0;
  double duration_ = 0;
  double length_ = 0;  // the loaded file's length, kept after the player forgets it at its end
  bool loaded_ = false;
  bool atEnd_ = false;  // held at the end of the loaded file, on its last picture
  bool paused_ = false;
  bool playing_ = false;
  bool buffering_ = false;
  double rate_ = 1.0;
};

}  // namespace ui
