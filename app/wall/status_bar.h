#pragma once
// The strip under the whole screen: the tile counts of the current page at the left, the
// selected camera (name, serial, state, picture size) or a hint at the right. A stateless view
// over the wall model.
#include <QColor>
#include <QList>
#include <QPixmap>
#include <QWidget>

class QPainter;
class WallController;

class _StatusBar : public QWidget {
 public:
  static constexpr int kHeight = 28;
  struct Part {
    QString text;
    QColor colour;
    bool dot = false;  // a status dot in `colour` before the text
    bool mono = false;
    friend bool operator==(const Part&, const Part&) = default;
  };
  explicit _StatusBar(WallController* wall, QWidget* parent = nullptr);
  // The hint tells how to use the wall: under a page it would point at nothing there.
  void setWallShown(bool shown) { wallShown_ = shown; }
  void refresh();
  const QList<Part>& left() const { return left_; }
  const QList<Part>& right() const { return right_; }
  // The texts of one side joined by blanks (tests).
  static QString words(const QList<Part>& parts);

  static const QString& hint();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void _draw(QPainter& p);
  WallController* wall_;
  bool wallShown_ = true;
  QList<Part> left_;
  QList<Part> right_;
  // The bars drawn lately, the one shown first: after each layout switch or page turn the counts
  // go through the same few states again, and each state drawn anew shaped all its words.
  struct Drawn {
    QList<Part> left, right;
    QPixmap picture;
  };
  QList<Drawn> drawn_;
  bool showing_ = false;  // drawn_'s first is the bar as it is now
};
