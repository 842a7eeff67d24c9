/*
 * Polls for alerts and turns each page into state that views can read: the merged list, banners,
 * lit cameras and the unseen count. Two timers drive it: one starts polls, the other ends banners
 * and lights whose time is up. Changes are announced through _tell(), which stamps the moment
 * before it emits, so listeners that read changedAt() agree on it. The first successful page just
 * fills the set of known ids; later pages are compared with it to find fresh alerts.
 */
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
  // Copied before the wait, so the media addresses use the origin as it was when the request went
  // out.
  const QString origin = client->origin();
  const QJsonValue reply = co_await client->get(QStringLiteral("/v2/alerts"), _newestPage());
  co_return VavivizAlert::parsePage(reply, _mediaOf(origin));
}

}  // namespace

AlertFeed::AlertFeed(Fetch fetch, std::function<void()> chime, QObject *parent)
    : QObject(parent),
      fetch_(std::move(fetch)),
      chime_(std::move(chime)),
      clock_([] { return QDateTime::currentDateTime(); }) {
  pollTimer_.setInterval(kPollPeriod);
  expiryTimer_.setInterval(std::chrono::seconds(1));
  // QCoro starts a task at once, so the poll runs although the returned task is dropped.
  connect(&pollTimer_, &QTimer::timeout, this, [this] { poll(); });
  connect(&expiryTimer_, &QTimer::timeout, this, [this] { _expire(); });
}

void AlertFeed::start() {
  pollTimer_.start();
  expiryTimer_.start();
  poll();
}

QCoro::Task<> AlertFeed::poll() {
  // A timer tick during a slow request is skipped, so two polls never overlap.
  if (busy_ || disposed_) co_return;
  busy_ = true;
  QPointer<AlertFeed> self(this);
  std::optional<QList<VavivizAlert>> page;
  bool signedOut = false;
  try {
    page = co_await fetch_();
  } catch (const ApiException &error) {
    // The client has already ended the sign-in; that is no failure of the feed.
    signedOut = error.status() == 401;
  } catch (...) {
  }
  // The feed may have been destroyed during the wait; no member may be touched before this test.
  if (!self) co_return;
  busy_ = false;
  if (disposed_) co_return;
  if (!page) {
    // A 401 neither counts as a failure nor resets the count.
    if (!signedOut) _failed();
    co_return;
  }

  failures_ = 0;
  health_ = FeedHealth::ok;
  const QDateTime now = clock_();
  QList<VavivizAlert> fresh;
  for (const VavivizAlert &alert : *page) {
    const bool known = seen_.contains(alert.id());
    // Noted even when it is not fresh, so an alert is judged once. One first met 900 s old is past
    // the 600 s window and never becomes a banner.
    seen_.insert(alert.id());
    // An alert stamped in the future counts as fresh too.
    if (!known && primed_ && alert.time().msecsTo(now) <= std::chrono::milliseconds(kFreshWindow).count())
      fresh.append(alert);
  }
  primed_ = true;

  // The new page comes first, then held alerts it lacks. With 50 in the page and 180 held, 48 of
  // them in both, the result is 50 + 132 = 182.
  QSet<QString> inPage;
  for (const VavivizAlert &alert : *page) inPage.insert(alert.id());
  QList<VavivizAlert> alerts = *page;
  for (const VavivizAlert &alert : alerts_) {
    if (alerts.size() >= kMostAlerts) break;
    if (!inPage.contains(alert.id())) alerts.append(alert);
  }
  alerts_ = alerts.mid(0, kMostAlerts);

  if (!fresh.isEmpty()) {
    unseen_ += static_cast<int>(fresh.size());
    for (const VavivizAlert &alert : fresh) {
      bannerUntil_.insert_or_assign(alert.id(), now.addSecs(kBannerTime.count()));
      if (!alert.cameraKey().isEmpty())
        lit_.insert_or_assign(alert.cameraKey(), Light{alert, now.addSecs(kLitTime.count())});
    }
    // Two fresh alerts before three held banners make five, so the oldest drops off.
    QList<VavivizAlert> banners = fresh;
    banners.append(banners_);
    banners_ = banners.mid(0, kMostBanners);
    if (!muted_ && chime_) chime_();
  }
  // Told even when nothing is fresh, so views reword their ages after each successful poll.
  _tell();
}

void AlertFeed::_tell() {
  changedAt_ = clock_();
  emit changed();
}

// The third failure in a row turns the feed stale and tells listeners once; further failures stay
// quiet until a poll succeeds.
void AlertFeed::_failed() {
  failures_ += 1;
  if (failures_ >= 3 && health_ != FeedHealth::stale) {
    health_ = FeedHealth::stale;
    _tell();
  }
}

void AlertFeed::_expire() {
  const QDateTime now = clock_();
  QList<VavivizAlert> kept;
  for (const VavivizAlert &alert : banners_) {
    const auto until = bannerUntil_.find(alert.id());
    // A banner with no recorded end counts as ended, and so does one ending exactly now.
    if (until != bannerUntil_.end() && until->second > now) kept.append(alert);
  }
  const bool bannersChanged = kept.size() < banners_.size();
  if (bannersChanged) banners_ = kept;
  const auto ended = std::erase_if(lit_, [&now](const auto &entry) { return entry.second.until <= now; });
  std::erase_if(bannerUntil_, [&now](const auto &entry) { return entry.second <= now; });
  if (bannersChanged || ended > 0) _tell();
}

std::optional<VavivizAlert> AlertFeed::litOn(const QString &cameraKey) const {
  const auto entry = lit_.find(cameraKey);
  // Checks the time itself, since the expiry tick can come up to a second after the light's end.
  if (cameraKey.isEmpty() || entry == lit_.end() || entry->second.until <= clock_()) return std::nullopt;
  return entry->second.alert;
}

// Takes away the banner alone; the alert stays in the list and its camera stays lit.
void AlertFeed::dismiss(const QString &id) {
  const auto removed = banners_.removeIf([&id](const VavivizAlert &alert) { return alert.id() == id; });
  if (removed > 0) _tell();
}

void AlertFeed::markSeen() {
  if (unseen_ == 0) return;
  unseen_ = 0;
  _tell();
}

void AlertFeed::setMuted(bool muted) {
  if (muted_ == muted) return;
  muted_ = muted;
  _tell();
}

void AlertFeed::dispose() {
  disposed_ = true;
  pollTimer_.stop();
  expiryTimer_.stop();
  disconnect(this, &AlertFeed::changed, nullptr, nullptr);
}

AlertFeed::Fetch alertsFetch(ApiClient *client) {
  // Holds a bare pointer, so the client must outlive the returned function.
  return [client] { return _fetchAlerts(client); };
}
