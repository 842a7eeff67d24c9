/*
 * Keeps one Move for each camera between its old and its new cell. moved() adds the entry, over()
 * starts the count of marks once the camera is placed and hands out the picture, and marked() or
 * release() removes the entry, after which over() returns a null image.
 */
#include "app/wall/live_moves.h"

#include "app/wall/live_reveal.h"

void LiveMoves::moved(const QString& serial, QImage picture) {
  Move& move = moves_[serial];
  if (move.picture.isNull()) move.picture = std::move(picture);
  // Below zero means not counting: the count starts in over(), once the camera is placed.
  move.marksLeft = -1;
  move.late = false;
}

QImage LiveMoves::over(const QString& serial, bool placed, int cell) {
  const auto it = moves_.find(serial);
  if (it == moves_.end()) return {};
  if (!placed) {
    it->marksLeft = -1;  // moved on again, or not there yet
    it->late = false;
  } else if (it->marksLeft < 0 || it->cell != cell) {
    it->marksLeft = LiveReveal::kMarks;
    it->cell = cell;
    it->late = false;
  }
  return it->picture;
}

QList<int> LiveMoves::placedCells() const {
  QList<int> cells;
  for (const Move& move : moves_)
    if (move.marksLeft >= 0 && move.cell >= 0) cells.append(move.cell);
  return cells;
}

bool LiveMoves::marked(const std::function<bool(int cell)>& drawn) {
  bool any = false;
  for (auto it = moves_.begin(); it != moves_.end();) {
    if (it->marksLeft >= 0 && drawn && !drawn(it->cell)) {
      it->marksLeft = LiveReveal::kMarks;  // nothing of the camera there yet
      ++it;
      continue;
    }
    // The test for a negative count comes first, so an unplaced camera is not counted down. From
    // 3, two marks leave 2 and 1, and the third reaches 0 and removes the entry.
    if (it->marksLeft < 0 || --it->marksLeft > 0) {
      ++it;
      continue;
    }
    it = moves_.erase(it);
    any = true;
  }
  return any;
}

bool LiveMoves::release(const std::function<bool(int cell)>& drawn) {
  bool any = false;
  for (auto it = moves_.begin(); it != moves_.end();) {
    if (it->marksLeft < 0) {
      ++it;
    } else if (drawn && !drawn(it->cell)) {
      // Only turning late is a change; a camera already late does not report again.
      any = any || !it->late;
      it->late = true;
      ++it;
    } else {
      it = moves_.erase(it);
      any = true;
    }
  }
  return any;
}

bool LiveMoves::late(const QString& serial) const {
  const auto it = moves_.constFind(serial);
  return it != moves_.constEnd() && it->late;
}

void LiveMoves::keepOnly(const QSet<QString>& serials) {
  moves_.removeIf([&serials](auto it) { return !serials.contains(it.key()); });
}
