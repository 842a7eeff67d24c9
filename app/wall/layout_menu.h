#pragma once
// The layout menu of the top bar: a button with the glyph and label of the layout in force, and
// a card of every layout the wall offers, with whether the layout was remembered or fitted and
// the way back to the cameras' own order. `LayoutGlyph` draws a layout's cells small.
#include <QColor>
#include <QList>
#include <QRectF>
#include <QString>
#include <QWidget>

#include "core/layout.h"

class QPainter;
class WallController;
class _DropMenu;
namespace ui {
class BarButton;
}

class _GlyphPainter {
 public:
  _GlyphPainter(Layout layout, QColor colour) : layout_(layout), colour_(colour) {}
  static qreal gap(int n);
  static qreal radius(int n);
  // The cells' rectangles in a box of `size`.
  QList<QRectF> rects(const QSizeF& size) const;
  void paint(QPainter& p, const QSizeF& size) const;
  bool shouldRepaint(const _GlyphPainter& old) const;
  Layout layout() const { return layout_; }
  const QColor& colour() const { return colour_; }

 private:
  Layout layout_;
  QColor colour_;
};

class LayoutGlyph : public QWidget {
 public:
  LayoutGlyph(Layout layout, qreal height, QColor colour, QWidget* parent = nullptr);
  void set(Layout layout, QColor colour);
  const _GlyphPainter& painter() const { return painter_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  _GlyphPainter painter_;
  qreal height_;
};

class _LayoutMenu : public QWidget {
 public:
  _LayoutMenu(WallController* wall, bool wide, QWidget* parent = nullptr);
  void refresh(bool wide);
  bool isOpen() const;
  void toggle();
  ui::BarButton* button() const { return button_; }
  _DropMenu* menu() const { return menu_; }
  // The open card's content (tests), or null.
  QWidget* content() const;

  // "Remembered for Head office." or "Fitted to 5 cameras. Pick one to keep it.".
  static QString caption(bool remembered, const QString& siteName, int cameras);

 private:
  QWidget* _build();
  QString _current() const;
  QString _structure() const;
  QString _shows() const;
  bool _update(QWidget* content);
  class Face;
  WallController* wall_;
  bool wide_;
  Face* face_;
  ui::BarButton* button_;
  _DropMenu* menu_;
  QString built_;  // `_structure` of the content built last
};
