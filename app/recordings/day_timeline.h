#pragma once
// The Recordings page's day timeline: one strip of the whole day per camera, a mark per clip;
// pointing previews the clip at that moment, a click plays from there with the camera's later
// clips following, and for cloud clips "As one" plays the camera's day joined into one clip.
#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/api/recordings.h"

class ClipThumb;
class QPainter;
class QScrollArea;
namespace ui {
class TextLine;
}  // namespace ui

// Each clip's milliseconds from the day's local midnight (as QDateTime::msecsTo gives them),
// worked out once per list and shared by a strip's painters and its pointer: turning a local time
// into an instant asks the system's zone rules every time, and a strip repaints on every scroll
// step and pointer move.
class _ClipOffsets {
 public:
  const std::vector<qint64>& of(const QDate& day, const QList<Recording>& clips);

 private:
  QDate day_;
  QList<Recording> clips_;  // held, so that its storage is not reused by another list
  bool filled_ = false;
  std::vector<qint64> ms_;
};

// What one strip of the timeline paints.
struct _TimelinePainter {
  QDate day;
  QList<Recording> clips;
  std::optional<QDateTime> playing;                 // the selected recording's time when the row plays
  std::optional<double> hover;                      // fraction of the width
  std::shared_ptr<_ClipOffsets> offsets = nullptr;  // none: worked out for this paint

  void paint(QPainter& p, const QSizeF& size) const;
  bool shouldRepaint(const _TimelinePainter& old) const;
};

class DayTimeline : public QWidget {
  Q_OBJECT
 public:
  // A clip is drawn and picked as this long.
  static constexpr int kClipSeconds = 45;
  using Join = std::function<QCoro::Task<Recording>(QString serial)>;
  using OnPlay = std::function<void(const Recording&, const QList<Recording>&)>;
  struct Inputs {
    Join join;  // cloud clips only
    QDate day;
    QList<Recording> clips;  // oldest first
    std::function<QString(const QString&)> nameOf;
    std::optional<Recording> selected;
    OnPlay onPlay;
    QString title;
  };
  struct Row {
    QString serial;
    QList<Recording> clips;
    std::shared_ptr<_ClipOffsets> offsets = std::make_shared<_ClipOffsets>();
  };

  explicit DayTimeline(Inputs inputs, QWidget* parent = nullptr);
  // The page hands new clips or a new selection; hover, join and message stay.
  void setInputs(Inputs inputs);

  // The clip at `time` (a clip lasting kClipSeconds), else the next one, else the last; none for
  // an empty list.
  static std::optional<Recording> pick(const QList<Recording>& clips, const QDateTime& time);
  // Cameras by number of clips, most first; ties keep the order of their first clips.
  static QList<Row> rows(const QList<Recording>& clips);
  QDateTime _moment(double fraction) const;
  QCoro::Task<> _join(QString serial);

  // What shows now (tests).
  const std::optional<QString>& hoveredSerial() const { return hovered_; }
  const std::optional<double>& hoverFraction() const { return fraction_; }
  const std::optional<QString>& joining() const { return joining_; }
  const std::optional<QString>& message() const { return message_; }
  QString headerLine() const;
  ClipThumb* preview() const { return thumb_; }  // the pointed clip's still
  QWidget* strip(const QString& serial) const;
  bool rowPlaying(const Row& row) const;
  // The strip reports the pointer (none: it left).
  void _hover(const QString& serial, std::optional<double> fraction);
  void _tap(const QString& serial, double fraction);

 private:
  void rebuildRows();
  void rebuildLines(bool all);
  void buildRowsInView();
  QWidget* buildRow(qsizetype index);
  void refreshHover();
  void paintHover(const std::optional<QString>& serial, std::optional<double> fraction);
  const Row* rowOf(const QString& serial) const;
  // The clip whose drawn mark is under the pointer, give or take a few pixels; none when none is.
  std::optional<qsizetype> markUnder(const Row& row, double fraction) const;
  std::optional<qsizetype> pickShown(const Row& row, double fraction) const;

  Inputs in_;
  QList<Row> rows_;                             // a row's clips are empty until it is built
  std::vector<std::vector<qsizetype>> places_;  // by row: its clips' places in in_.clips
  // Rows are built as they first come into view and kept until the rows change: a day of many
  // cameras would otherwise build and lay out every row before the first paint.
  std::vector<QWidget*> lines_;   // by row; null until built
  std::vector<QWidget*> strips_;  // by row; null until built
  struct Shown {
    QString name;
    bool playing = false;
  };
  std::vector<Shown> shown_;           // by row: what a built row shows
  std::optional<QString> hoverShown_;  // the strip that paints the hover line
  std::optional<QString> hovered_;
  std::optional<double> fraction_;
  std::optional<QString> joining_;
  std::optional<QString> message_;
  QWidget* header_;
  ui::TextLine* title_;
  QWidget* line_;
  QWidget* preview_;
  QWidget* ruler_;
  QScrollArea* scroll_;
  QWidget* rowsBox_;
  ClipThumb* thumb_ = nullptr;
  ui::TextLine* previewName_ = nullptr;
  ui::TextLine* previewTime_ = nullptr;
  QWidget* previewShown_ = nullptr;
  QWidget* previewIdle_ = nullptr;
  QString previewId_;
};
