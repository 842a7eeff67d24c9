#pragma once
// The login screen's backdrop: a slowly drifting wall of dark tiles, a few of them glowing.
#include <QRectF>
#include <QWidget>

class QPainter;
class QVariantAnimation;

class _WallBackdrop : public QWidget {
 public:
  explicit _WallBackdrop(QWidget* parent = nullptr);
  // Drift value 0 <= t < 1; one cycle lasts 14 s.
  double drift() const { return t_; }
  void setDrift(double t);
  void setRunning(bool running);

  // The picture for drift t over an area of `size`.
  static void paint(QPainter& p, const QSizeF& size, double t);
  // Tile (row i, column j)'s rectangle.
  static QRectF tileRect(int i, int j, const QSizeF& size, double t);
  // 0..1 hash of the tile; above 0.82 the tile is lit.
  static double glow(int i, int j);
  // The lit tiles' brightness m at drift t (0 for unlit tiles).
  static double brightness(int i, int j, double t);
  static int lastRow(const QSizeF& size);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  double t_ = 0;
  QVariantAnimation* drift_;
};
