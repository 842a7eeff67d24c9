#include "app/wall/live_reveal.h"

std::optional<TileStatus> LiveReveal::shown(const QString& serial, const std::optional<TileStatus>& status) {
  if (!status || status->state != QLatin1String("live")) {
    revealed_.remove(serial);
    marksLeft_.remove(serial);
    if (status)
      before_.insert(serial, *status);
    else
      before_.remove(serial);
    return status;
  }
  if (revealed_.contains(serial)) return status;
  if (!marksLeft_.contains(serial)) marksLeft_.insert(serial, kMarks);
  const auto before = before_.constFind(serial);
  return before == before_.constEnd() ? std::nullopt : std::optional<TileStatus>(*before);
}

bool LiveReveal::marked() {
  bool any = false;
  for (auto it = marksLeft_.begin(); it != marksLeft_.end();) {
    if (--it.value() > 0) {
      ++it;
      continue;
    }
    revealed_.insert(it.key());
    it = marksLeft_.erase(it);
    any = true;
  }
  return any;
}

bool LiveReveal::release() {
  const bool any = !marksLeft_.isEmpty();
  for (auto it = marksLeft_.cbegin(); it != marksLeft_.cend(); ++it) revealed_.insert(it.key());
  marksLeft_.clear();
  return any;
}

void LiveReveal::keepOnly(const QSet<QString>& serials) {
  const auto gone = [&serials](const QString& serial) { return !serials.contains(serial); };
  revealed_.removeIf(gone);
  marksLeft_.removeIf([&gone](auto it) { return gone(it.key()); });
  before_.removeIf([&gone](auto it) { return gone(it.key()); });
}
