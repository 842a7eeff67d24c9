#pragma once
// One icon glyph in a colour, as a widget.
#include <QColor>
#include <QString>
#include <QWidget>

namespace ui {

class IconView : public QWidget {
  Q_OBJECT

 public:
  IconView(QString glyph, QColor colour, qreal size, QWidget* parent = nullptr);
  const QString& glyph() const { return glyph_; }
  const QColor& colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString glyph_;
  QColor colour_;
  qreal size_;
};

}  // namespace ui
