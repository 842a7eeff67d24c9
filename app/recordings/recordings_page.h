#pragma once
// The Recordings page: what the cloud stored when a camera saw movement, what one camera's memory
// card holds, or what this station recorded; as a day timeline per camera or a grid of clips
// under an hour strip, a card day as an hour-by-minute map with the assistant's search beside it.
// It plays nothing itself: it hands a clip and its playlist to its owner.
#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "app/api/cameras.h"
#include "app/api/recordings.h"
#include "app/api/sd_card.h"

class CardDay;
class CardNerin;
class DayTimeline;
namespace ui {
class Slot;
}

enum class RecSource { cloud, card, pc };
QString toString(RecSource source);  // "RecSource.card"

// The page's choices, kept by the wall screen across visits.
struct RecordingsMemory {
  std::optional<QString> serial;
  RecSource source = RecSource::cloud;
  std::optional<QDate> day;
  std::optional<QList<Recording>> clips;
  bool timeline = true;
};

class RecordingsPage : public QWidget {
  Q_OBJECT
 public:
  using OnPlay = std::function<void(const Recording&, const QList<Recording>&)>;
  struct Inputs {
    RecordingsMemory* memory = nullptr;
    std::shared_ptr<RecordingsRepository> recordings;
    QList<Camera> cameras;  // online ones first
    std::optional<Recording> selected;
    OnPlay onPlay;
    std::function<QCoro::Task<QList<Recording>>(Camera)> listLocal;  // only with a local recorder
    // Only with a local recorder: opens the camera's folder; `failed` gets the sentence to show when
    // nothing opened it, `opened` the one to show when the opener took it.
    std::function<void(const Camera&, std::function<void(const QString&)> failed,
                       std::function<void(const QString&)> opened)>
        openFolder;
    std::shared_ptr<SdCardRepository> card;
    std::function<std::optional<bool>(const Camera&)> hasCard;
  };
  explicit RecordingsPage(Inputs inputs, QWidget* parent = nullptr);
  ~RecordingsPage() override;

  // The clip now open in the player changed.
  void setSelected(std::optional<Recording> selected);

  QCoro::Task<> _load(bool quiet = false);
  void _remember();
  void _pickSource(RecSource source);
  void _pickCamera(std::optional<Camera> camera);
  void _pickDay(std::optional<QDate> day);  // none: every day (This PC)
  void _stepDay(int step);
  void _playCardFrom(const QDateTime& time);
  void setTimeline(bool on);
  void setHour(std::optional<int> hour);
  QString _name(const QString& serial) const;
  QList<QDate> _dayChoices() const;
  std::optional<bool> _cardKnown() const;
  // The counts per local hour of the grid.
  static std::array<int, 24> hourCounts(const QList<Recording>& clips);
  // "Showing only 23:00 to 00:00."
  static QString hourCaption(std::optional<int> hour);
  // The clip of a card segment from an offset, as the player fetches and saves it.
  static Recording cardClip(std::shared_ptr<SdCardRepository> card, const Camera& camera, const SdSegment& segment,
                            std::chrono::milliseconds offset);

  // State (tests).
  const std::optional<Camera>& camera() const { return camera_; }
  RecSource source() const { return source_; }
  const std::optional<QDate>& day() const { return day_; }
  bool timeline() const { return timeline_; }
  bool quietReload() const { return quiet_; }
  const std::optional<QList<QDate>>& days() const { return days_; }
  const std::optional<QList<Recording>>& clips() const { return clips_; }
  const std::optional<QList<SdSegment>>& segments() const { return segments_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<int>& hour() const { return hour_; }
  DayTimeline* dayTimeline() const { return timelineView_; }
  CardDay* cardDay() const { return cardDay_; }
  CardNerin* cardNerin() const { return cardNerin_; }
  // The words the body shows when it is a message.
  QString bodyWords() const { return bodyWords_; }
  // What the page says above its body about the last folder it was asked to open.
  const std::optional<QString>& note() const { return note_; }

 private:
  void rebuild();
  QWidget* _content();
  QWidget* _say(const QString& text, const QString& icon = {}, const QString& action = {},
                std::function<void()> onAction = {});
  QWidget* _grid(const QList<Recording>& clips);
  // Whether the body is a day timeline: the view asks for it and there is one day to show.
  bool _showsDayTimeline() const;
  QWidget* _card(const Recording& clip, const QList<Recording>& clips);
  void dropTimeline();
  void dropCardViews();

  Inputs in_;
  std::optional<Camera> camera_;
  RecSource source_ = RecSource::cloud;
  std::optional<QDate> day_;
  bool timeline_ = true;
  bool quiet_ = false;
  std::optional<QList<QDate>> days_;
  std::optional<QList<Recording>> clips_;
  std::optional<QList<SdSegment>> segments_;
  std::optional<QString> error_;
  std::optional<QString> note_;
  std::optional<int> hour_;
  int loads_ = 0;
  QString bodyWords_;
  ui::Slot* slot_;
  DayTimeline* timelineView_ = nullptr;
  CardDay* cardDay_ = nullptr;
  CardNerin* cardNerin_ = nullptr;
  QString cardNerinKey_;
};
