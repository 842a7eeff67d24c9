/*
 * Keeps the sign-in state and the account's plan, and turns subscription replies into display
 * text. Password, code and phone approval each end in _accept, which hands the tokens to the
 * ApiClient, moves the phase to signedIn, emits changed() and starts a plan load. That load is not
 * awaited and reports with a changed() of its own. The phase falls back to signedOut on signOut or
 * when the client calls onExpired, while claims are read from the client whenever they are asked
 * for.
 */
#include "app/api/session.h"

#include "app/api/api_client.h"
#include "app/api/api_exception.h"
#include "app/api/json_read.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

namespace {

const QString kEnded = QStringLiteral("Your session has ended. Sign in again.");

// Braced JSON literals stay out of coroutine bodies: g++ 12 rejects initializer lists there.
QJsonObject _loginBody(const QString &email, const QString &password) {
  // The address loses surrounding spaces but the password goes as typed, since a space can belong
  // to it.
  return {{QStringLiteral("email"), email.trimmed()}, {QStringLiteral("password"), password}};
}

QJsonObject _codeBody(const QString &mfaToken, const QString &code) {
  return {{QStringLiteral("mfa_token"), mfaToken}, {QStringLiteral("code"), code.trimmed()}};
}

QJsonValue _defaultPayload(const QString &id) { return QJsonObject{{QStringLiteral("sessionId"), id}}; }

QString _compactJson(const QJsonValue &value) {
  // QJsonDocument takes only an array or object at its root, so the value is wrapped in an array
  // and the two brackets are cut off: the text abc becomes ["abc"] and then "abc", quotes kept.
  const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// A whole number in a feature value ("30", 30, "-1"); anything else is none.
std::optional<qint64> _count(const QString &text) {
  bool ok = false;
  const qint64 n = text.trimmed().toLongLong(&ok);
  return ok ? std::optional<qint64>(n) : std::nullopt;
}

QJsonObject _subscription(const QJsonValue &reply) {
  QJsonObject object = jsonObject(reply);
  if (object.value(QLatin1String("data")).isObject()) object = object.value(QLatin1String("data")).toObject();
  return object;
}

QString _shortDate(const QDateTime &local) {
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Needs a valid date: an invalid one has month 0, which would index before the table.
  const QDate d = local.date();
  return QStringLiteral("%1 %2 %3").arg(d.day()).arg(QLatin1String(months[d.month() - 1])).arg(d.year());
}

}  // namespace

QString toString(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::restoring:
      return QStringLiteral("SessionPhase.restoring");
    case SessionPhase::signedOut:
      return QStringLiteral("SessionPhase.signedOut");
    case SessionPhase::signedIn:
      return QStringLiteral("SessionPhase.signedIn");
  }
  return QString();
}

// A plan named Plus with cloud_storage_days "30" gives "Plus plan · cloud clips kept 30 days"; "1"
// drops the s, a negative count reads as no limit, and 0 or no number adds no note.
QString planLine(const QJsonValue &reply) {
  if (!reply.isObject()) return QStringLiteral("Free plan");
  const QJsonObject subscription = _subscription(reply);
  const QJsonValue plan = subscription.value(QLatin1String("plan"));
  if (!plan.isObject()) return QStringLiteral("Free plan");
  QString name = jsonText(plan.toObject().value(QLatin1String("name"))).trimmed();
  if (name.isEmpty()) name = QStringLiteral("Free");
  std::optional<qint64> days;
  for (const QJsonValue &feature : plan.toObject().value(QLatin1String("features")).toArray()) {
    const QJsonObject entry = jsonObject(feature);
    if (feature.isObject() && entry.value(QLatin1String("feature_key")) == QLatin1String("cloud_storage_days"))
      days = _count(jsonText(entry.value(QLatin1String("feature_value"))));
  }
  QString note;
  if (days && *days < 0)
    note = QStringLiteral(" · cloud clips kept without limit");
  else if (days && *days > 0)
    note = QStringLiteral(" · cloud clips kept %1 day%2").arg(*days).arg(*days == 1 ? "" : "s");
  return name + QStringLiteral(" plan") + note;
}

QList<PlanRow> planRows(const QJsonValue &reply) {
  if (!reply.isObject()) return {};
  const QJsonObject subscription = _subscription(reply);
  QHash<QString, QString> features;
  const QJsonObject plan = jsonObject(subscription.value(QLatin1String("plan")));
  for (const QJsonValue &feature : plan.value(QLatin1String("features")).toArray()) {
    const QJsonObject entry = jsonObject(feature);
    if (feature.isObject())
      features.insert(jsonText(entry.value(QLatin1String("feature_key"))),
                      jsonText(entry.value(QLatin1String("feature_value"))));
  }
  QList<PlanRow> rows;
  // Adds a row only when the feature is present and a whole number. For cloud_cameras, "4" gives
  // "4 cameras", "1" gives "1 camera", "0" gives "None" and "-1" gives "No limit".
  const auto countRow = [&](const char *label, const char *key, const char *one, const char *many, const char *none) {
    if (!features.contains(QLatin1String(key))) return;
    const std::optional<qint64> n = _count(features.value(QLatin1String(key)));
    if (!n) return;
    QString value;
    if (*n < 0)
      value = QStringLiteral("No limit");
    else if (*n == 0)
      value = QLatin1String(none);
    else
      value = QStringLiteral("%1 %2").arg(*n).arg(QLatin1String(*n == 1 ? one : many));
    rows.append({QLatin1String(label), value});
  };
  countRow("Cloud recording", "cloud_cameras", "camera", "cameras", "None");
  countRow("Cloud clips kept", "cloud_storage_days", "day", "days", "Not kept");
  countRow("Ask Nerin", "ai_credits_monthly", "question a month", "questions a month", "None");
  const QString status = jsonText(subscription.value(QLatin1String("status")));
  // The period's end is a renewal only for an active subscription; a missing status therefore
  // gives "Ends", and no Status row below.
  if (const auto end = jsonLocalTime(subscription.value(QLatin1String("current_period_end"))))
    rows.append(
        {status == QLatin1String("active") ? QStringLiteral("Renews") : QStringLiteral("Ends"), _shortDate(*end)});
  if (!status.isEmpty() && status != QLatin1String("active"))
    rows.append({QStringLiteral("Status"), status.left(1).toUpper() + status.mid(1)});
  return rows;
}

Session::Session(ApiClient *client, QObject *parent)
    : QObject(parent), _client(client), _now([] { return QDateTime::currentDateTime(); }) {
  // The client is not owned and may outlive this object, hence the guarded pointer. Phase and
  // message are both set before the signal, so a listener sees them together.
  _client->onExpired = [self = QPointer<Session>(this)] {
    if (!self) return;
    self->_phase = SessionPhase::signedOut;
    self->_message = kEnded;
    emit self->changed();
  };
}

// Ends the restoring phase; changed() is emitted for either outcome so that listeners learn of it.
QCoro::Task<> Session::restore() {
  _client->restore();
  _phase = _client->signedIn() ? SessionPhase::signedIn : SessionPhase::signedOut;
  emit changed();
  if (_phase == SessionPhase::signedIn) _startPlanLoad();
  co_return;
}

QCoro::Task<std::optional<QString>> Session::signIn(QString email, QString password) {
  const QJsonValue reply = co_await _client->post(QStringLiteral("/v2/auth/login"), _loginBody(email, password), false);
  const QJsonObject object = jsonObject(reply);
  // No tokens yet: the phase stays as it is and nothing is emitted until verifyCode brings them.
  if (object.value(QLatin1String("mfa_required")) == QJsonValue(true))
    co_return std::optional<QString>(jsonText(object.value(QLatin1String("mfa_token"))));
  co_await _acceptTokensOf(object);
  co_return std::optional<QString>();
}

QCoro::Task<> Session::verifyCode(QString mfaToken, QString code) {
  const QJsonValue reply =
      co_await _client->post(QStringLiteral("/v2/auth/mfa/verify-login"), _codeBody(mfaToken, code), false);
  co_await _acceptTokensOf(jsonObject(reply));
}

QCoro::Task<> Session::_acceptTokensOf(QJsonObject reply) {
  // The camel-case names are accepted when the snake-case ones are missing.
  co_await _accept(jsonText(jsonEither(reply, QStringLiteral("access_token"), QStringLiteral("accessToken"))),
                   jsonText(jsonEither(reply, QStringLiteral("refresh_token"), QStringLiteral("refreshToken"))));
}

QCoro::Task<> Session::_accept(QString access, QString refresh) {
  // Thrown before anything is changed here, so a reply without an access token leaves phase and
  // message as they were.
  if (access.isEmpty()) throw ApiException(0, QStringLiteral("Sign-in succeeded but no session was returned."));
  // The tokens go in before the signal and the plan load, since listeners may read the claims and
  // the load sends its request through this client.
  _client->setTokens(access, refresh);
  _message.reset();
  _phase = SessionPhase::signedIn;
  emit changed();
  _startPlanLoad();
  co_return;
}

QCoro::Task<VavivizCode> Session::newVavivizCode() {
  const QJsonObject reply = jsonObject(co_await _client->get(QStringLiteral("/v2/auth/vaviviz/session")));
  VavivizCode code;
  code.id = jsonText(reply.value(QLatin1String("sessionId")));
  if (code.id.isEmpty()) throw ApiException(0, QStringLiteral("No sign-in code was returned."));
  // Without a readable expiry the code is given 300 s by the session's own clock: received at
  // 12:00:00, it ends at 12:05:00.
  code.expires = jsonLocalTime(reply.value(QLatin1String("expiresAt"))).value_or(_now().addSecs(300));
  const QJsonValue payload = reply.value(QLatin1String("qrPayload"));
  code.payload = _compactJson(payload.isUndefined() ? _defaultPayload(code.id) : payload);
  co_return code;
}

// Asks once, so the caller repeats it. This reply names its tokens differently from the password
// one and so goes to _accept directly.
QCoro::Task<bool> Session::checkVavivizCode(QString id) {
  const QJsonObject reply =
      jsonObject(co_await _client->get(QStringLiteral("/v2/auth/vaviviz/status/") + pathSegment(id)));
  if (reply.value(QLatin1String("authenticated")) != QJsonValue(true)) co_return false;
  co_await _accept(jsonText(reply.value(QLatin1String("token"))), jsonText(reply.value(QLatin1String("refreshToken"))));
  co_return true;
}

QCoro::Task<> Session::signOut() {
  _client->clear();
  _plan.reset();
  _phase = SessionPhase::signedOut;
  emit changed();
  co_return;
}

QCoro::Task<> Session::loadPlan() {
  // The session can be destroyed while the request is under way, so after the await only locals
  // are used until this pointer has been checked.
  QPointer<Session> self(this);
  std::optional<QString> plan;
  QList<PlanRow> rows;
  try {
    const QJsonValue reply = co_await _client->get(QStringLiteral("/v2/subscriptions/current"));
    plan = ::planLine(reply);
    rows = ::planRows(reply);
  } catch (const ApiException &e) {
    // A 404 shows as the free plan without rows; any other failure leaves both empty, which
    // replaces an earlier plan.
    if (e.status() == 404) plan = QStringLiteral("Free plan");
  } catch (...) {
  }
  if (!self) co_return;
  _plan = plan;
  _planRows = rows;
  emit changed();
}

// The session is passed as an argument because a coroutine lambda's captures live in the temporary
// lambda, which is gone after this statement while the load may still be suspended; arguments are
// copied into the coroutine.
void Session::_startPlanLoad() {
  // Not awaited: the plan may arrive after the phase change, with its own notification.
  [](Session *session) -> QCoro::Task<> { co_await session->loadPlan(); }(this);
}

QString Session::email() const { return jsonText(_client->claims().value(QLatin1String("email"))); }

QString Session::boundSite() const { return jsonText(_client->claims().value(QLatin1String("site_id"))); }

// A missing or empty permission list allows everything. Otherwise can("cameras", "edit") needs an
// entry equal to "*", "cameras:*" or "cameras:edit".
bool Session::can(const QString &area, const QString &action) const {
  const QJsonValue permissions = _client->claims().value(QLatin1String("permissions"));
  if (!permissions.isArray() || permissions.toArray().isEmpty()) return true;
  const QString areaAll = area + QStringLiteral(":*");
  const QString exact = area + QLatin1Char(':') + action;
  for (const QJsonValue &entry : permissions.toArray()) {
    if (entry == QLatin1String("*") || entry == areaAll || entry == exact) return true;
  }
  return false;
}
