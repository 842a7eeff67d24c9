/*
 * Answers questions about a camera's last known state by comparing its phase name, and turns
 * bridge phases into text.
 */
#include "app/video/tile.h"

bool TileStatus::failed() const {
  return state == QLatin1String("offline") || state == QLatin1String("authFailed") || state == QLatin1String("error");
}

bool TileStatus::tryingAgain() const {
  return attempt >= 1 && (state == QLatin1String("queued") || state == QLatin1String("connecting") ||
                          state == QLatin1String("reconnecting"));
}

TileStatus TileStatus::withStats(std::optional<double> newFps, std::optional<double> newKbps,
                                 std::optional<int> newWidth, std::optional<int> newHeight) const {
  // An empty argument clears the old figure; nothing is kept from before.
  TileStatus copy = *this;
  copy.fps = newFps;
  copy.kbps = newKbps;
  copy.width = newWidth;
  copy.height = newHeight;
  return copy;
}

QString toString(VideoPhase phase) {
  // Indexed by the enum's value, so the order must match VideoPhase.
  static const char* const names[] = {"stopped", "starting", "running", "failed"};
  return QStringLiteral("VideoPhase.") + QString::fromLatin1(names[int(phase)]);
}
