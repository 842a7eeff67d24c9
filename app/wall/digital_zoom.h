#pragma once
// The digital zoom of the wall's tiles (a part of a camera's own cell magnified from the one wall
// texture), and what a tile says for a camera's status.
#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <optional>

#include "app/video/tile.h"

class Camera;

// Immutable: scale 1..8 and the centre of the visible part as fractions of the cell.
struct ZoomView {
  double scale = 1;
  double u = 0.5;
  double v = 0.5;

  // Clamped so that the visible part never leaves the cell.
  static ZoomView fit(double scale, double u, double v);
  // dx, dy: the drag as fractions of the cell; the picture follows the pointer.
  ZoomView panned(double dx, double dy) const;
  // (pu, pv): the pointer as fractions of the cell, which stays over the same point.
  ZoomView zoomedAt(double factor, double pu, double pv) const;
  friend bool operator==(const ZoomView&, const ZoomView&) = default;
};

// The zoom of each camera, kept while the wall screen lives; only views above scale 1.001.
class DigitalZoom : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ZoomView of(const QString& serial) const;
  bool zoomed(const QString& serial) const;
  void zoomAt(const QString& serial, double factor, double u = 0.5, double v = 0.5);
  void pan(const QString& serial, double dx, double dy);
  void reset(const QString& serial);
  void _set(const QString& serial, ZoomView view);

 signals:
  void changed();

 private:
  QHash<QString, ZoomView> views_;
};

// What a tile says: a spinner or not, a detail line, the label and the state colour.
struct TileWords {
  bool busy = false;
  std::optional<QString> detail;
  QString label;
  QColor colour;
  friend bool operator==(const TileWords&, const TileWords&) = default;
};

TileWords describe(const std::optional<TileStatus>& status, const Camera& camera);
// "just now", "5 min ago", "3 h ago", "2 d ago".
QString _ago(const QDateTime& moment, const QDateTime& now = QDateTime::currentDateTime());
