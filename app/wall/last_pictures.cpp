/*
 * Cuts a camera's cell out of the wall frame and keeps such pictures by serial, within limits of
 * age and total pixels.
 */
#include "app/wall/last_pictures.h"

#include "app/wall/wall_view.h"

QImage cellPicture(const QImage& frame, const Layout& layout, int index) {
  if (frame.isNull() || index < 0 || index >= layout.cells()) return {};
  const QRect cell = wallCellRect(layout, index, QSizeF(frame.size())).toAlignedRect() & frame.rect();
  return cell.isEmpty() ? QImage() : frame.copy(cell);
}

// Expired pictures go first, even when `picture` is null, which leaves an earlier one in place. Of
// 1920x1080 pictures seven fit (14,515,200 pixels); an eighth drops the oldest. A single picture
// over the budget stays.
void LastPictures::keep(const QString& serial, QImage picture, Clock::time_point now) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (now - it->at > kKeep)
      it = kept_.erase(it);
    else
      ++it;
  }
  if (picture.isNull()) return;
  kept_.insert(serial, {std::move(picture), now});
  // Over the budget: the oldest go, never the one just kept.
  while (pixels() > kMostPixels && kept_.size() > 1) {
    auto oldest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it.key() != serial && (oldest == kept_.end() || it->at < oldest->at)) oldest = it;
    kept_.erase(oldest);
  }
}

QImage LastPictures::of(const QString& serial, Clock::time_point now) const {
  const auto it = kept_.constFind(serial);
  // Age is checked here as well, because keep is what clears out old pictures and may not have run
  // since.
  if (it == kept_.constEnd() || now - it->at > kKeep) return {};
  return it->picture;
}

void LastPictures::forget(const QString& serial) { kept_.remove(serial); }

qint64 LastPictures::pixels() const {
  qint64 total = 0;
  for (const Kept& kept : kept_) total += qint64(kept.picture.width()) * kept.picture.height();
  return total;
}
