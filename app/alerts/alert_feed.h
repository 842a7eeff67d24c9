#pragma once

#include "app/api/vaviviz_alert.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

class ApiClient;

enum class FeedHealth { starting, ok, stale };

// The station's live view of the account's alerts: polls the cloud every 8 s and keeps the
// recent alerts, the newest as banners, the cameras to light up, the unseen count, a health flag
// and the mute flag; sounds the chime once per poll that brings fresh alerts. Emits changed()
// after every change. UI thread only.
class AlertFeed : public QObject {
  Q_OBJECT

 public:
  using Fetch = std::function<QCoro::Task<QList<VavivizAlert>>()>;
  using Clock = std::function<QDateTime()>;

  static constexpr std::chrono::seconds kPollPeriod{8};
  static constexpr std::chrono::seconds kBannerTime{30};
  static constexpr std::chrono::seconds kLitTime{60};
  static constexpr std::chrono::seconds kFreshWindow{600};
  static constexpr int kMostAlerts = 200;
  static constexpr int kMostBanners = 4;

  // Nothing runs until start().
  AlertFeed(Fetch fetch, std::function<void()> chime, QObject *parent = nullptr);

  // The local clock; tests set their own.
  void setClock(Clock clock) { clock_ = std::move(clock); }

  // Starts the poll and expiry timers and polls at once. Once per feed.
  void start();
  // One poll; also run by the poll timer. Never fails.
  QCoro::Task<> poll();
  // The expiry tick, run every second: drops ended banners and lights.
  void _expire();

  // The alert lighting that camera while its light lasts, else none.
  std::optional<VavivizAlert> litOn(const QString &cameraKey) const;
  void dismiss(const QString &id);
  void markSeen();
  void setMuted(bool muted);
  // Stops the timers and tells nobody any more; a poll in flight ends without effect.
  void dispose();

  const QList<VavivizAlert> &alerts() const { return alerts_; }    // newest first
  const QList<VavivizAlert> &banners() const { return banners_; }  // newest first
  int unseen() const { return unseen_; }
  // The feed's clock when it last told its listeners (the clock now before it ever did). Every
  // view of the alerts words their ages against this one moment, so that they agree.
  QDateTime changedAt() const { return changedAt_.isValid() ? changedAt_ : clock_(); }
  FeedHealth health() const { return health_; }
  bool muted() const { return muted_; }

 signals:
  void changed();

 private:
  struct Light {
    VavivizAlert alert;
    QDateTime until;
  };

  void _failed();
  // Notes the moment and emits changed().
  void _tell();

  Fetch fetch_;
  std::function<void()> chime_;
  Clock clock_;
  QDateTime changedAt_;
  QList<VavivizAlert> alerts_;
  QList<VavivizAlert> banners_;
  int unseen_ = 0;
  FeedHealth health_ = FeedHealth::starting;
  bool muted_ = false;
  QSet<QString> seen_;
  std::map<QString, Light> lit_;              // by camera key
  std::map<QString, QDateTime> bannerUntil_;  // by alert id
  bool primed_ = false;
  int failures_ = 0;
  QTimer pollTimer_;
  QTimer expiryTimer_;
  bool busy_ = false;
  bool disposed_ = false;
};

// The root's fetch: an authenticated GET "/v2/alerts" (limit 50, offset 0), parsed with the
// cloud's media addresses.
AlertFeed::Fetch alertsFetch(ApiClient *client);
