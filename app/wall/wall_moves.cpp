// Moving the selection from cell to cell by the layout's geometry, and leaving an enlarged camera.
#include <QPointF>

#include "app/wall/wall_controller.h"

int _moveTarget(const Layout& layout, const QList<bool>& filled, int from, int dx, int dy) {
  const int cells = layout.cells();
  auto centre = [&](int i) {
    const Cell c = layout.cell(i);
    return QPointF(c.column + c.width / 2.0, c.row + c.height / 2.0);
  };
  const QPointF here = centre(from);
  int best = -1;
  double bestScore = 0;
  for (int i = 0; i < cells && i < filled.size(); ++i) {
    // The starting cell and empty cells are no candidates, so an answer of 0 or more names a cell
    // that holds a camera.
    if (i == from || !filled[i]) continue;
    const QPointF there = centre(i);
    const double ahead = dx != 0 ? (there.x() - here.x()) * dx : (there.y() - here.y()) * dy;
    const double aside = dx != 0 ? std::abs(there.y() - here.y()) : std::abs(there.x() - here.x());
    // Not in the key's direction, or too far off its line.
    if (ahead <= 0.01 || aside > 0.45 * ahead) continue;
    // Distance off the line weighs 2.5 times distance ahead. Moving right, a cell 1.5 ahead and
    // 0.5 aside scores 2.75 and loses to one 2 ahead and level, which scores 2. On equal scores
    // the lower cell index stays.
    const double score = ahead + 2.5 * aside;
    if (best < 0 || score < bestScore) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}

bool WallController::moveSelection(int dx, int dy) {
  const int cells = layout_.cells();
  const QList<std::optional<Camera>> tiles = this->tiles();
  QList<bool> filled;
  int from = -1;
  for (int i = 0; i < cells && i < tiles.size(); ++i) {
    filled.append(tiles[i].has_value());
    if (from < 0 && tiles[i] && selected_ && tiles[i]->serial() == *selected_) from = i;
  }
  if (from < 0) {
    for (const auto& tile : tiles)
      if (tile) {
        select(tile->serial());
        return true;
      }
    return false;
  }
  const int to = _moveTarget(layout_.layout, filled, from, dx, dy);
  // The selection stays put here; the key handler takes false on a left or right arrow as its cue
  // to turn the page.
  if (to < 0) return false;
  select(tiles[to]->serial());
  return true;
}

void WallController::exitZoom() {
  if (!zoomedFrom_) return;
  // Layout and page are read before the reset discards them. The selection is left as it is.
  layout_ = zoomedFrom_->layout;
  page_ = zoomedFrom_->page;
  zoomedFrom_.reset();
  _notify();
  _spawnApply();
}
