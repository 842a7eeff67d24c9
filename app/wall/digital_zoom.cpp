/*
 * Keeps a zoom view for each magnified camera and turns a camera's status into the words and
 * colour of its tile. Zooming and panning read the stored view, compute a new one through
 * ZoomView::fit, which holds it within the cell, and store it with _set, the one place that
 * changes views_ and emits changed. The wording half holds no state: describe picks by the status,
 * with _retryText and _ago for its times.
 */
#include "app/wall/digital_zoom.h"

#include <algorithm>
#include <cmath>

#include "app/api/cameras.h"

namespace {

const QColor kGrey = QColor(0x5C, 0x6A, 0x7E);
const QColor kGreen = QColor(0x10, 0xB9, 0x81);
const QColor kAmber = QColor(0xF5, 0x9E, 0x0B);
const QColor kRed = QColor(0xEF, 0x44, 0x44);

// Rounds up, so 2300 ms reads "in 3 s"; 1000 ms or less, also zero or below, reads "now". Without
// a retry time there is no text, and the caller picks another.
std::optional<QString> _retryText(const TileStatus& status) {
  if (!status.retryMs) return std::nullopt;
  const int seconds = int(std::ceil(*status.retryMs / 1000.0));
  return seconds > 1 ? QStringLiteral("Trying again in %1 s").arg(seconds) : QStringLiteral("Trying again now");
}

}  // namespace

// ---- zoom ---------------------------------------------------------------------------------------

ZoomView ZoomView::fit(double scale, double u, double v) {
  // At scale s the visible part is 1/s wide, so its centre must stay half of that from the edges:
  // 0.25 to 0.75 at scale 2, exactly 0.5 at scale 1.
  const double s = std::clamp(scale, 1.0, 8.0);
  const double low = 0.5 / s, high = 1 - 0.5 / s;
  return ZoomView{s, std::clamp(u, low, high), std::clamp(v, low, high)};
}

// A drag covers less of the picture the larger the scale, and the centre moves against it: at
// scale 2 a drag of 0.2 takes u from 0.5 to 0.4.
ZoomView ZoomView::panned(double dx, double dy) const { return fit(scale, u - dx / scale, v - dy / scale); }

ZoomView ZoomView::zoomedAt(double factor, double pu, double pv) const {
  // Clamped before the centre is computed, so that at the limit of 8 a further step in does not
  // shift the picture. From scale 1 with factor 2 and pu 0.75, u becomes 0.5 + 0.25 - 0.125 =
  // 0.625, and the point under the pointer stays 0.75. Near an edge fit may still move it.
  const double next = std::clamp(factor * scale, 1.0, 8.0);
  return fit(next, u + (pu - 0.5) / scale - (pu - 0.5) / next, v + (pv - 0.5) / scale - (pv - 0.5) / next);
}

ZoomView DigitalZoom::of(const QString& serial) const { return views_.value(serial, ZoomView{}); }

bool DigitalZoom::zoomed(const QString& serial) const { return of(serial).scale > 1.001; }

void DigitalZoom::zoomAt(const QString& serial, double factor, double u, double v) {
  _set(serial, of(serial).zoomedAt(factor, u, v));
}

void DigitalZoom::pan(const QString& serial, double dx, double dy) { _set(serial, of(serial).panned(dx, dy)); }

void DigitalZoom::reset(const QString& serial) { _set(serial, ZoomView{}); }

// A view at rest is removed rather than stored, and resetting a camera that has none emits
// nothing.
void DigitalZoom::_set(const QString& serial, ZoomView view) {
  if (view.scale > 1.001) {
    views_.insert(serial, view);
    emit changed();
  } else if (views_.remove(serial)) {
    emit changed();
  }
}

// ---- what a tile says -------------------------------------------------------------------------------

TileWords describe(const std::optional<TileStatus>& status, const Camera& camera) {
  if (!status) return {false, std::nullopt, QStringLiteral("Waiting"), kGrey};
  const QString& state = status->state;
  if (state == QLatin1String("live")) return {false, std::nullopt, QStringLiteral("Live"), kGreen};
  if (state == QLatin1String("queued")) return {true, std::nullopt, QStringLiteral("Waiting to connect"), kAmber};
  if (state == QLatin1String("connecting")) {
    std::optional<QString> detail;
    if (status->attempt >= 2) detail = QStringLiteral("Attempt %1").arg(status->attempt);
    return {true, detail, QStringLiteral("Connecting"), kAmber};
  }
  if (state == QLatin1String("authenticating"))
    return {true, std::nullopt, QStringLiteral("Signing in to the camera"), kAmber};
  if (state == QLatin1String("starting")) return {true, std::nullopt, QStringLiteral("Starting video"), kAmber};
  if (state == QLatin1String("reconnecting"))
    return {true, _retryText(*status), QStringLiteral("Reconnecting"), kAmber};
  if (state == QLatin1String("offline")) {
    // Must come before the retry and last-seen details, which would otherwise hide that the
    // station has paused its attempts.
    if (status->reason == QLatin1String("resting"))
      return {false,
              QStringLiteral("The station has stopped trying. It tries again when the camera is back, and every %1 "
                             "minutes.")
                  .arg(camera.cellular() ? 30 : 10),
              QStringLiteral("Cannot be reached"), kRed};
    std::optional<QString> detail = _retryText(*status);
    if (!detail && camera.lastSeenAt()) detail = QStringLiteral("Last seen ") + _ago(*camera.lastSeenAt());
    if (!detail) detail = QStringLiteral("Check its power and network");
    return {false, detail, QStringLiteral("Camera offline"), kRed};
  }
  if (state == QLatin1String("authFailed"))
    return {false, QStringLiteral("Hold its reset button about 10 seconds, then set it up again in the mobile app"),
            QStringLiteral("Password refused: reset the camera"), kRed};
  if (state == QLatin1String("error"))
    return {false, _retryText(*status).value_or(QStringLiteral("It will be tried again")),
            QStringLiteral("Could not play"), kRed};
  // Reached by a state not named above; a missing status was answered as "Waiting" at the top.
  return {false, std::nullopt, QStringLiteral("Idle"), kGrey};
}

// Units are cut, not rounded: 119 s is "1 min ago", 47 h is "1 d ago". A moment in the future
// gives "just now".
QString _ago(const QDateTime& moment, const QDateTime& now) {
  const qint64 seconds = moment.secsTo(now);
  const qint64 minutes = seconds / 60, hours = minutes / 60, days = hours / 24;
  if (minutes < 1) return QStringLiteral("just now");
  if (minutes < 60) return QStringLiteral("%1 min ago").arg(minutes);
  if (hours >= 24) return QStringLiteral("%1 d ago").arg(days);
  return QStringLiteral("%1 h ago").arg(hours);
}
