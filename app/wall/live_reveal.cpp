/*
 * Delays the live status of a camera until the wall can show it. shown() is asked for each status:
 * one that is not live is remembered and ends any wait, and a live one opens a wait and is
 * answered with the remembered status. marked() counts a wait down and release() cuts it short or
 * makes it late; a finished wait moves the camera to revealed_, and shown() then passes its status
 * through.
 */
#include "app/wall/live_reveal.h"

std::optional<TileStatus> LiveReveal::shown(const QString& serial, const std::optional<TileStatus>& status, bool placed,
                                            int cell) {
  if (!status || status->state != QLatin1String("live")) {
    revealed_.remove(serial);
    waits_.remove(serial);
    if (status)
      before_.insert(serial, *status);
    else
      before_.remove(serial);
    return status;
  }
  if (revealed_.contains(serial)) return status;
  Wait& wait = waits_[serial];
  const int at = placed ? cell : -1;
  // Going from cell 2 to cell 5, or from 2 to not placed, starts the count at three again.
  if (wait.cell != at) {
    wait.cell = at;  // placed, or moved on: the marks count from here
    wait.marksLeft = kMarks;
  }
  if (wait.late) {
    // Live, but the wall does not show it yet: the user sees it on its way, not an empty cell.
    return TileStatus(QStringLiteral("starting"));
  }
  const auto before = before_.constFind(serial);
  return before == before_.constEnd() ? std::nullopt : std::optional<TileStatus>(*before);
}

bool LiveReveal::marked(const std::function<bool(int cell)>& drawn) {
  bool any = false;
  for (auto it = waits_.begin(); it != waits_.end();) {
    // Without `drawn` each mark counts for every wait, placed or not; with it, a cell is needed to
    // ask about.
    const bool there = it->cell >= 0 || !drawn;
    if (!there || (drawn && !drawn(it->cell))) {
      it->marksLeft = kMarks;  // nothing of the camera there yet
      ++it;
      continue;
    }
    if (--it->marksLeft > 0) {
      ++it;
      continue;
    }
    // The key is read before erase(), which makes the iterator invalid.
    revealed_.insert(it.key());
    it = waits_.erase(it);
    any = true;
  }
  return any;
}

QList<int> LiveReveal::placedCells() const {
  QList<int> cells;
  for (const Wait& wait : waits_)
    if (wait.cell >= 0) cells.append(wait.cell);
  return cells;
}

bool LiveReveal::release(const std::function<bool(int cell)>& drawn) {
  bool any = false;
  for (auto it = waits_.begin(); it != waits_.end();) {
    if (!drawn || (it->cell >= 0 && drawn(it->cell))) {
      revealed_.insert(it.key());
      it = waits_.erase(it);
      any = true;
      continue;
    }
    any = any || !it->late;
    it->late = true;
    ++it;
  }
  return any;
}

bool LiveReveal::late(const QString& serial) const {
  const auto it = waits_.constFind(serial);
  return it != waits_.constEnd() && it->late;
}

void LiveReveal::keepOnly(const QSet<QString>& serials) {
  const auto gone = [&serials](const QString& serial) { return !serials.contains(serial); };
  revealed_.removeIf(gone);
  waits_.removeIf([&gone](auto it) { return gone(it.key()); });
  before_.removeIf([&gone](auto it) { return gone(it.key()); });
}
