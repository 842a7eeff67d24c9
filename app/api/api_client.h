#pragma once

#include "app/platform/file_map.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QUrl;

// Query parameters in the order they are sent.
using ApiQuery = QList<QPair<QString, QString>>;

// The one client of the cloud REST API. Every call answers the reply's JSON value (the "data" of
// a {"success","data"} envelope; null for an empty body; the raw text of a body that is not JSON)
// or throws ApiException with a sentence for the user. It holds the tokens, keeps them in the
// secure store and renews them once, shared by all waiting requests, when the server answers 401.
// UI thread only.
class ApiClient : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{20000};
  static constexpr std::chrono::milliseconds kRenewalTimeout{15000};

  // `origin` as cloudOrigin() gives it; an empty origin fails every request as unreachable.
  ApiClient(_FileMap store, QString origin, QObject *parent = nullptr);
  ~ApiClient() override;

  QCoro::Task<QJsonValue> get(QString path, ApiQuery query = {});
  QCoro::Task<QJsonValue> post(QString path, QJsonObject body, bool auth = true,
                               std::chrono::milliseconds timeout = kRequestTimeout);
  QCoro::Task<QJsonValue> put(QString path, QJsonObject body);
  // The REST "delete".
  QCoro::Task<QJsonValue> del(QString path);

  // Loads both tokens from the secure store.
  void restore();
  // The refresh token is replaced only by a non-empty one.
  void setTokens(const QString &access, const QString &refresh = QString());
  // Forgets both tokens, in memory and in the store.
  void clear();
  bool signedIn() const;
  // The access token's claims (its middle part), or an empty object.
  QJsonObject claims() const;
  // Null when none is held.
  QString accessToken() const { return _access; }
  QString origin() const { return _origin; }

  // Run after a request with authorisation was still refused after renewal; the tokens are
  // already cleared then.
  std::function<void()> onExpired;

  static constexpr std::chrono::milliseconds kStationWait{20000};

  // An extra screen's client. The station process owns the tokens in the store and renews them
  // there: here they change only in memory, no renewal is ever sent (it would rotate the
  // station's refresh token away), and a 401 waits up to `wait` for a newer access token in the
  // store before the call is retried once; none comes, and this process's session ends.
  void followStation(std::chrono::milliseconds wait = kStationWait);
  bool followsStation() const { return _stationWait.has_value(); }

  // Multiplies every time-out (the defaults above and those callers pass); tests shrink them.
  void setTimeScale(double factor) { _timeScale = factor; }

  struct Renewal;

 private:
  struct Answer;
  enum class Renewed { yes, refused, noAnswer, unreachable };

  QCoro::Task<QJsonValue> _send(QString method, QString path, bool auth, std::optional<QJsonObject> body,
                                ApiQuery query, std::chrono::milliseconds timeout);
  QCoro::Task<Answer> _attempt(QByteArray method, QUrl url, bool auth, std::optional<QByteArray> body,
                               std::chrono::milliseconds timeout);
  QCoro::Task<Renewed> _renew(QString refused);
  QCoro::Task<Renewed> _runRenewal(QString refreshToken);
  QCoro::Task<Renewed> _awaitStation(QString refused, std::chrono::milliseconds wait);
  std::chrono::milliseconds _scaled(std::chrono::milliseconds timeout) const;

  QNetworkAccessManager *_http;
  _FileMap _store;
  QString _origin;
  QString _access;
  QString _refresh;
  std::shared_ptr<Renewal> _renewal;
  double _timeScale = 1.0;
  std::optional<std::chrono::milliseconds> _stationWait;
};

// `text` percent-encoded as one path segment ("a/b" -> "a%2Fb"), for ids and serials in paths.
QString pathSegment(const QString &text);
