#pragma once
// One day of a camera's memory card: 24 hour rows of 60 minutes with the recorded stretches on
// them (movement in amber). Pointing shows the moment; a click plays the card from there.
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/api/sd_card.h"

class QPainter;

struct _CardPainter {
  static constexpr qreal kLabelWidth = 30;
  static constexpr qreal kLeft = 42;
  QDate day;
  QList<SdSegment> segments;
  qreal rowHeight = 14;
  qreal minuteWidth = 0;
  std::optional<QDateTime> hover;
  std::optional<QDateTime> selected;

  void paint(QPainter& p, const QSizeF& size) const;
  bool shouldRepaint(const _CardPainter& old) const;
  // The pieces a segment is drawn as: one per hour row it touches.
  QList<QRectF> pieces(const SdSegment& segment) const;
  // The 1.5-wide mark of a time on the day, or none for another day.
  std::optional<QRectF> mark(const QDateTime& time) const;
};

class CardDay : public QWidget {
  Q_OBJECT
 public:
  CardDay(QDate day, QList<SdSegment> segments, std::optional<QDateTime> selected,
          std::function<void(const QDateTime&)> onPlay, QWidget* parent = nullptr);
  void setInputs(QDate day, QList<SdSegment> segments, std::optional<QDateTime> selected,
                 std::function<void(const QDateTime&)> onPlay);

  // The row height for an available height: a 24th of it, kept within 14 … 26.
  static qreal rowHeightFor(qreal height);
  // The moment at a point of the grid.
  static QDateTime at(const QDate& day, qreal rowHeight, qreal minuteWidth, const QPointF& point);
  QDateTime at(const QPointF& point) const;
  // "2.5 h recorded · 3 with movement"
  static QString recordedWords(const QList<SdSegment>& segments);
  QString headerLine() const;
  // The header's words as drawn (cut with an ellipsis only when the whole line is too short).
  QString headerDrawn() const;
  const std::optional<QDateTime>& hover() const { return hover_; }
  const _CardPainter& painter() const { return painter_; }
  QWidget* grid() const { return grid_; }
  void _hover(std::optional<QPointF> point);
  void _tap(const QPointF& point);

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void refresh();
  QDate day_;
  QList<SdSegment> segments_;
  std::optional<QDateTime> selected_;
  std::function<void(const QDateTime&)> onPlay_;
  std::optional<QDateTime> hover_;
  _CardPainter painter_;
  QWidget* line_;
  QWidget* grid_;
  QWidget* scroll_;
};
