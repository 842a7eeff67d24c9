#pragma once
// When a live camera's tile lets the wall picture show through. The engine calls a camera live as
// soon as its first picture reached the compositor, but the wall texture shows that picture only
// from a later pass, and on a loaded machine passes come a second or more apart: a tile that went
// see-through at once showed its cell's empty picture in the meantime. So a camera that turns live
// keeps the look it had (its waiting words, over its last picture where one is kept) until the
// texture has been marked three times while the wall draws something in its cell: the first two
// may be of passes that began before the picture arrived (one told to the view and not taken yet,
// one being scaled to the view's size), and the compositor leaves the cell black until the
// camera's first decoded picture there. UI thread only.
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

#include "app/video/tile.h"

class LiveReveal {
 public:
  static constexpr int kMarks = 3;

  // The status a tile of `serial` shows for the camera's `status`: the same, but while a live
  // camera's first picture is on its way, the status it had before (none, when it had none), and
  // once it is late, starting. `placed`: the engine has the camera at the tile's cell, `cell`.
  std::optional<TileStatus> shown(const QString& serial, const std::optional<TileStatus>& status, bool placed,
                                  int cell);
  // True while the status shown for `serial` is held back.
  bool waits(const QString& serial) const { return waits_.contains(serial); }
  bool waiting() const { return !waits_.isEmpty(); }
  // The wall texture was marked: true when some camera is shown live from now on. A mark counts
  // for a camera only while it is placed and `drawn` says the wall draws something in its cell.
  bool marked(const std::function<bool(int cell)>& drawn = {});
  // The cells of the placed cameras held back.
  QList<int> placedCells() const;
  // The limit for the pictures passed: every camera held back that is placed in a cell `drawn`
  // says the wall draws something in is shown live from now on; the others are late (shown
  // starting) until the wall draws them. True when any changed.
  bool release(const std::function<bool(int cell)>& drawn = {});
  // `serial` was held back past the limit, its cell not drawn.
  bool late(const QString& serial) const;
  // Forgets the cameras not in `serials` (gone from the wall: back, they wait again).
  void keepOnly(const QSet<QString>& serials);

 private:
  struct Wait {
    int marksLeft = kMarks;
    int cell = -1;      // where it is placed; -1: not placed
    bool late = false;  // its cell still black (or not its own) at the limit
  };
  QSet<QString> revealed_;             // live and shown so
  QHash<QString, Wait> waits_;         // live, held back
  QHash<QString, TileStatus> before_;  // the last status that was not live
};
