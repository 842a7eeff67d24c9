#pragma once
// The login screen's backdrop: a slowly drifting wall of dark tiles, a few of them glowing.
//
// Drawn cheaply enough to sit behind the form all day: the tiles and the shade are drawn once per
// size into pictures that each frame only moves and lays on (a lit tile is drawn again into its
// picture when its colour has changed). It repaints only when the wall has slid by a whole device
// pixel, 30 times a second at most, and not at all while hidden or minimised.
#include <QElapsedTimer>
#include <QImage>
#include <QRectF>
#include <QRegion>
#include <QTimer>
#include <QWidget>
#include <vector>

class QPainter;

class _WallBackdrop : public QWidget {
 public:
  explicit _WallBackdrop(QWidget* parent = nullptr);
  // Drift value 0 <= t < 1; one cycle lasts 14 s.
  double drift() const { return t_; }
  void setDrift(double t);
  void setRunning(bool running);
  bool running() const { return ticker_.isActive(); }
  // Tiles drawn into the cached pictures so far (they are drawn again only for a new size).
  int cachedTileDraws() const { return cachedTileDraws_; }
  // Paint events so far, and the part of the widget the next frame of drift t repaints.
  int paints() const { return paints_; }
  QRegion dirtyFor(int slide) const;
  // The drift as a whole number of device pixels of slide.
  int slidePixels(double t) const;

  // The picture for drift t over an area of `size` (tiles and shade), drawn directly.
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
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void tick();
  void follow();
  void buildCache();
  // Draws again, into the cached picture, the lit tiles whose colours differ at drift t.
  void refreshLitTiles(double t);

  double t_ = 0;
  int shownSlide_ = -1;   // the slide on screen
  int queuedSlide_ = -1;  // the slide of the update asked for
  int paints_ = 0;
  QTimer ticker_;
  QElapsedTimer clock_;
  qint64 clockStartMs_ = 0;
  QWidget* watchedWindow_ = nullptr;
  // A lit tile in the cached picture: where it lies (device pixels), how much of each pixel its
  // face and its outline cover, and the colours it is drawn in.
  struct LitTile {
    int i = 0, j = 0;
    QRect box;
    QImage faceCover, outlineCover;
    bool drawn = false;
    QRgb face = 0, line = 0;
  };
  LitTile litTile(int i, int j, const QRectF& r, qreal ratio) const;

  QImage tiles_;  // background and tiles, one pitch wider than the widget
  QImage shade_;
  QSize cacheSize_;
  qreal cacheRatio_ = 0;
  int cachedTileDraws_ = 0;
  std::vector<LitTile> lit_;
};
