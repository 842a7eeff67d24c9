#pragma once
// When a live camera's tile lets the wall picture show through. The engine calls a camera live as
// soon as its first picture reached the compositor, but the wall texture shows that picture only
// from a later pass, and on a loaded machine passes come a second or more apart: a tile that went
// see-through at once showed its cell's empty picture in the meantime. So a camera that turns live
// keeps the look it had (its waiting words, over its last picture where one is kept) until the
// texture has been marked three times since: the first two may be of passes that began before the
// picture arrived (one told to the view and not taken yet, one being scaled to the view's size).
// UI thread only.
#include <QHash>
#include <QSet>
#include <QString>
#include <optional>

#include "app/video/tile.h"

class LiveReveal {
 public:
  static constexpr int kMarks = 3;

  // The status a tile of `serial` shows for the camera's `status`: the same, but while a live
  // camera's first picture is on its way, the status it had before (none, when it had none).
  std::optional<TileStatus> shown(const QString& serial, const std::optional<TileStatus>& status);
  // True while the status shown for `serial` is held back.
  bool waits(const QString& serial) const { return marksLeft_.contains(serial); }
  bool waiting() const { return !marksLeft_.isEmpty(); }
  // The wall texture was marked: true when some camera is shown live from now on.
  bool marked();
  // Every camera held back is shown live from now on (its picture took too long); true when any.
  bool release();
  // Forgets the cameras not in `serials` (gone from the wall: back, they wait again).
  void keepOnly(const QSet<QString>& serials);

 private:
  QSet<QString> revealed_;             // live and shown so
  QHash<QString, int> marksLeft_;      // live, held back until so many more marks
  QHash<QString, TileStatus> before_;  // the last status that was not live
};
