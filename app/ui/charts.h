#pragma once
// Drawing pieces of the statistics pages: the card surface, number tiles, titled cards and bar
// charts. Callers compute every number, label and colour; these only lay them out.
#include <QColor>
#include <QLinearGradient>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QPainter;

namespace ui {

class HoverRow;

struct BoxDecoration {
  QLinearGradient gradient;  // in unit coordinates (object bounding mode)
  QColor border;
  qreal radius = 0;
};
BoxDecoration pageSurface();
void paintPageSurface(QPainter& p, const QRectF& rect);

// A widget painted with `pageSurface`.
class SurfaceCard : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override;
};

class StatTile : public SurfaceCard {
 public:
  StatTile(QString label, QString value, QString note = {}, QWidget* parent = nullptr);
  const QString& label() const { return label_; }
  const QString& value() const { return value_; }
  const QString& note() const { return note_; }
  // The value's font size after shrinking to fit (30 when it fits).
  qreal valueSize() const;
  // The width its label and note take unclipped (the value shrinks to fit instead).
  qreal wordsWidth() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {40, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString label_, value_, note_;
};

// Tiles side by side, sharing the width; where that leaves a tile too narrow for its words, they
// go onto as many rows as it takes.
class StatRow : public QWidget {
 public:
  explicit StatRow(QList<QWidget*> tiles, QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  int columnsFor(int width) const;
  void place(int columns);

  QList<QWidget*> tiles_;
  int columns_ = 0;
};

class Section : public SurfaceCard {
 public:
  Section(QString title, QString subtitle, QWidget* trailing, QWidget* child, bool fill, QWidget* parent = nullptr);
  const QString& title() const { return title_; }
  const QString& subtitle() const { return subtitle_; }

 private:
  QString title_, subtitle_;
};

class RankBars : public QWidget {
  Q_OBJECT

 public:
  struct Row {
    int count = 0;
    QString key;
    QString label;
    QString note;  // not drawn
    std::optional<QColor> tone;
  };
  RankBars(std::vector<Row> rows, std::function<void(const QString&)> onPick = {}, QString selected = {},
           QString tooltip = {}, QWidget* parent = nullptr);
  // Width of row i's bar as a fraction of its track (0 draws no bar).
  double barFraction(int i) const;
  HoverRow* row(int i) const { return rows_.at(size_t(i)); }

 private:
  std::vector<Row> data_;
  std::vector<HoverRow*> rows_;
  int max_ = 0;
};

class ColumnBars : public QWidget {
 public:
  ColumnBars(std::vector<int> values, std::function<QString(int)> tooltipOf,
             std::function<std::optional<QString>(int)> axisLabelOf, std::optional<int> highlighted, qreal height,
             QWidget* parent = nullptr);
  // Height of a column of `value` when the largest is `max`, in a band `height` high.
  static qreal columnHeight(int value, int max, qreal height);
  qreal columnHeight(int i) const;
  // The column under x, or -1.
  int columnAt(qreal x) const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  std::vector<int> values_;
  std::function<QString(int)> tooltipOf_;
  std::function<std::optional<QString>(int)> axisLabelOf_;
  std::optional<int> highlighted_;
  qreal band_;
  int max_ = 0;
  int hovered_ = -1;
};

}  // namespace ui
