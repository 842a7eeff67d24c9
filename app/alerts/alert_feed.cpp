#include "app/alerts/alert_feed.h"

#include "app/api/api_client.h"
#include "app/api/api_exception.h"

#include <QPointer>

#include <algorithm>

namespace {

// Kept out of the coroutine: g++ 12 rejects initializer lists in coroutine bodies.
ApiQuery _newestPage() {
  return {{QStringLiteral("limit"), QStringLiteral("50")}, {QStringLiteral("offset"), QStringLiteral("0")}};
}

VavivizAlert::MediaUrl _mediaOf(const QString &origin) {
  return [origin](const QString &key) { return mediaUrl(origin, key); };
}

QCoro::Task<QList<VavivizAlert>> _fetchAlerts(ApiClient *client) {
  const QString origin = client->origin();
  const QJsonValue reply = co_await client->get(QStringLiteral("/v2/alerts"), _newestPage());
  co_return VavivizAlert::parsePage(reply, _mediaOf(origin));
}

}  // namespace

AlertFeed::AlertFeed(Fetch fetch, std::function<void()> chime, QObject *parent)
    : QObject(parent),
      _fetch(std::move(fetch)),
      _chime(std::move(chime)),
      _clock([] { return QDateTime::currentDateTime(); }) {
  _pollTimer.setInterval(kPollPeriod);
  _expiryTimer.setInterval(std::chrono::seconds(1));
  connect(&_pollTimer, &QTimer::timeout, this, [this] { poll(); });
  connect(&_expiryTimer, &QTimer::timeout, this, [this] { _expire(); });
}

void AlertFeed::start() {
  _pollTimer.start();
  _expiryTimer.start();
  poll();
}

QCoro::Task<> AlertFeed::poll() {
  if (_busy || _disposed) co_return;
  _busy = true;
  QPointer<AlertFeed> self(this);
  std::optional<QList<VavivizAlert>> page;
  bool signedOut = false;
  try {
    page = co_await _fetch();
  } catch (const ApiException &error) {
    // The client has already ended the sign-in; that is no failure of the feed.
    signedOut = error.status() == 401;
  } catch (...) {
  }
  if (!self) co_return;
  _busy = false;
  if (_disposed) co_return;
  if (!page) {
    if (!signedOut) _failed();
    co_return;
  }

  _failures = 0;
  _health = FeedHealth::ok;
  const QDateTime now = _clock();
  QList<VavivizAlert> fresh;
  for (const VavivizAlert &alert : *page) {
    const bool known = _seen.contains(alert.id());
    _seen.insert(alert.id());
    // An alert stamped in the future counts as fresh too.
    if (!known && _primed && alert.time().msecsTo(now) <= std::chrono::milliseconds(kFreshWindow).count())
      fresh.append(alert);
  }
  _primed = true;

  QSet<QString> inPage;
  for (const VavivizAlert &alert : *page) inPage.insert(alert.id());
  QList<VavivizAlert> alerts = *page;
  for (const VavivizAlert &alert : _alerts) {
    if (alerts.size() >= kMostAlerts) break;
    if (!inPage.contains(alert.id())) alerts.append(alert);
  }
  _alerts = alerts.mid(0, kMostAlerts);

  if (!fresh.isEmpty()) {
    _unseen += static_cast<int>(fresh.size());
    for (const VavivizAlert &alert : fresh) {
      _bannerUntil.insert_or_assign(alert.id(), now.addSecs(kBannerTime.count()));
      if (!alert.cameraKey().isEmpty())
        _lit.insert_or_assign(alert.cameraKey(), Light{alert, now.addSecs(kLitTime.count())});
    }
    QList<VavivizAlert> banners = fresh;
    banners.append(_banners);
    _banners = banners.mid(0, kMostBanners);
    if (!_muted && _chime) _chime();
  }
  emit changed();
}

void AlertFeed::_failed() {
  _failures += 1;
  if (_failures >= 3 && _health != FeedHealth::stale) {
    _health = FeedHealth::stale;
    emit changed();
  }
}

void AlertFeed::_expire() {
  const QDateTime now = _clock();
  QList<VavivizAlert> kept;
  for (const VavivizAlert &alert : _banners) {
    const auto until = _bannerUntil.find(alert.id());
    if (until != _bannerUntil.end() && until->second > now) kept.append(alert);
  }
  const bool bannersChanged = kept.size() < _banners.size();
  if (bannersChanged) _banners = kept;
  const auto ended = std::erase_if(_lit, [&now](const auto &entry) { return entry.second.until <= now; });
  std::erase_if(_bannerUntil, [&now](const auto &entry) { return entry.second <= now; });
  if (bannersChanged || ended > 0) emit changed();
}

std::optional<VavivizAlert> AlertFeed::litOn(const QString &cameraKey) const {
  const auto entry = _lit.find(cameraKey);
  if (cameraKey.isEmpty() || entry == _lit.end() || entry->second.until <= _clock()) return std::nullopt;
  return entry->second.alert;
}

void AlertFeed::dismiss(const QString &id) {
  const auto removed = _banners.removeIf([&id](const VavivizAlert &alert) { return alert.id() == id; });
  if (removed > 0) emit changed();
}

void AlertFeed::markSeen() {
  if (_unseen == 0) return;
  _unseen = 0;
  emit changed();
}

void AlertFeed::setMuted(bool muted) {
  if (_muted == muted) return;
  _muted = muted;
  emit changed();
}

void AlertFeed::dispose() {
  _disposed = true;
  _pollTimer.stop();
  _expiryTimer.stop();
  disconnect(this, &AlertFeed::changed, nullptr, nullptr);
}

AlertFeed::Fetch alertsFetch(ApiClient *client) {
  return [client] { return _fetchAlerts(client); };
}
