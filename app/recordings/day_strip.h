#pragma once
// The clip player's strip of the day under the video: where every clip of the playlist lies,
// which one plays and where the playback is; a click jumps to the clip at that moment.
#include <QDateTime>
#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/api/recordings.h"

class QPainter;

struct _DayStripPainter {
  QDateTime midnight;
  QList<Recording> playlist;
  QString currentId;
  QDateTime moment;
  std::optional<double> hover;

  void paint(QPainter& p, const QSizeF& size) const;
  bool shouldRepaint(const _DayStripPainter& old) const;
  // Left edges of the ruler's labels "00", "03" ... "24" on a strip `width` wide.
  static QList<qreal> rulerLefts(qreal width);
};

class _DayStrip : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    QList<Recording> playlist;  // oldest first
    Recording current;
    QDateTime moment;  // the current clip's time plus the playback position
    std::function<void(const Recording&)> onPick;
  };
  explicit _DayStrip(Inputs inputs, QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

  // The strip's midnight plus floor(fraction x 86399) seconds.
  QDateTime moment(double fraction) const;
  QString headerLine() const;
  const std::optional<double>& hover() const { return hover_; }
  QWidget* band() const { return band_; }
  void _hover(std::optional<double> fraction);
  void _tap(double fraction);

 private:
  void refresh();
  _DayStripPainter painter() const;
  Inputs in_;
  std::optional<double> hover_;
  QWidget* line_;
  QWidget* band_;
};
