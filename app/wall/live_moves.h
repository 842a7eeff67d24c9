#pragma once
// Live cameras that changed cell on the wall (tiles swapped, a camera enlarged, the camera list
// changed). The engine moves such a camera by stopping its video at its old position and starting
// it at the new one, and until then the new cell's part of the wall picture shows another camera
// or the compositor's empty picture. So the tile shows the camera's last picture, as its old cell
// showed it, until the engine has the camera at the new cell and the wall texture has been marked
// as often as for a camera just live (see LiveReveal). UI thread only.
#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>
#include <functional>

class LiveMoves {
 public:
  // `serial`, shown live, went to another cell; `picture` is what its old cell showed. A camera
  // moved again before its picture arrived keeps the picture it had.
  void moved(const QString& serial, QImage picture);
  // The picture the tile of `serial` shows over the wall (null: the wall shows the camera).
  // `placed`: the engine has the camera at the tile's cell, `cell`.
  QImage over(const QString& serial, bool placed, int cell = -1);
  bool waits(const QString& serial) const { return moves_.contains(serial); }
  bool waiting() const { return !moves_.isEmpty(); }
  // The wall texture was marked: true when some camera is shown by the wall from now on. A mark
  // counts for a placed camera only while `drawn` says the wall draws something in its cell: the
  // compositor draws nothing there between the move and the camera's held or first picture, and
  // a loaded machine marks the texture several times meanwhile.
  bool marked(const std::function<bool(int cell)>& drawn = {});
  // The cells of the cameras placed that wait for marks.
  QList<int> placedCells() const;
  // The limit for the pictures passed: every camera placed whose cell `drawn` says the wall draws
  // something in is shown by the wall from now on, and one whose cell it leaves black is late
  // (its tile shows it loading, over its picture) until the wall draws in its cell; true when
  // any changed. One not placed yet keeps its picture: the wall would show another camera there.
  bool release(const std::function<bool(int cell)>& drawn = {});
  // `serial` was placed and its cell stayed black past the limit.
  bool late(const QString& serial) const;
  // Forgets `serial` (not live any more, or gone from the wall).
  void forget(const QString& serial) { moves_.remove(serial); }
  void keepOnly(const QSet<QString>& serials);

 private:
  struct Move {
    QImage picture;
    int marksLeft = -1;  // once placed, the marks still to come
    int cell = -1;       // where it was placed
    bool late = false;   // placed, and its cell still black at the limit
  };
  QHash<QString, Move> moves_;
};
